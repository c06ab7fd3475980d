// The person's other devices as the rendezvous says they are: the discovered devices, and the
// presence of each device profile in the list.
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "app/remote_app.hpp"
#include "base/unicode.hpp"
#include "library/connection_document.hpp"
#include "platform/relay.hpp"

namespace remote {

namespace {

namespace relay = platform::relay;

constexpr std::size_t device_name_characters = 64;
constexpr double presence_hold_seconds = 60;

// What this device calls itself: its host name.
std::string own_device_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return peer_text(name, device_name_characters);
}

}  // namespace

void RemoteApp::start_presence(std::string_view url, const relay::DeviceKey& key) {
    const auto address = relay::parse_rendezvous(url);
    if (!address) {
        std::fprintf(stderr, "remote: REMOTE_RENDEZVOUS: %s\n", address.error().c_str());
        return;
    }
    presence_board = relay::PresenceBoard::start(
        {.address = *address, .key = key, .name = own_device_name(), .announce = true},
        [news = presence_news] {
            news->store(true);
            ui::wake_event_loop();
        });
}

void RemoteApp::follow_device_presence() {
    if (!presence_board) return;
    presence_news->store(false);
    // The devices worth hearing of: every device profile's, but this device's own.
    struct Known {
        relay::EndpointId id;
        std::string name;  // the first profile's, until the device names itself
    };
    std::vector<Known> known;
    for (const ConnectionProfile& profile : connections) {
        if (profile.kind != ConnectionKind::Mavo || profile.host == own_device_id) continue;
        const auto id = relay::EndpointId::parse(profile.host);
        if (!id) continue;
        const bool seen = std::any_of(known.begin(), known.end(),
                                      [&](const Known& other) { return other.id == *id; });
        if (!seen) known.push_back({*id, profile.name});
    }
    std::vector<relay::EndpointId> ids;
    for (const Known& device : known)
        ids.push_back(device.id);
    presence_board->watch(ids);

    const relay::PresenceBoard::Snapshot snapshot = presence_board->snapshot();
    const bool heard = snapshot.link == relay::PresenceBoard::Link::Connected;
    std::vector<DiscoveredDevice> found;
    for (const Known& device : known) {
        const std::string text = device.id.to_string();
        const auto note = snapshot.devices.find(text);
        DiscoveredDevice shown{.name = device.name, .endpoint_id = text, .online = false};
        if (note != snapshot.devices.end()) {
            std::string name = peer_text(note->second.name, device_name_characters);
            if (!name.empty()) shown.name = std::move(name);
            shown.online = heard && note->second.online;
        }
        found.push_back(std::move(shown));
    }
    if (found != devices) {
        devices = std::move(found);
        needs_repaint = true;
    }

    const double now = steady_clock();
    for (ConnectionProfile& profile : connections) {
        if (profile.kind != ConnectionKind::Mavo) continue;
        const auto note = snapshot.devices.find(profile.host);
        Presence presence = Presence::Unknown;
        if (heard && note != snapshot.devices.end())
            presence = note->second.online ? Presence::Online : Presence::Offline;
        if (profile.presence != presence) {
            profile.presence = presence;
            needs_repaint = true;
        }
        // What cannot be heard says nothing about the device: the stored word stays.
        if (presence == Presence::Unknown) {
            held_presence.erase(profile.id);
            continue;
        }
        HeldPresence& held = held_presence[profile.id];
        if (held.state != presence) held = {presence, now, false};
        if (!held.stored && now - held.since >= presence_hold_seconds && open_document) {
            record_presence(*open_document, profile.id, presence);
            held.stored = true;
        }
    }
}

}  // namespace remote
