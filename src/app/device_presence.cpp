// The person's other devices as the rendezvous says they are: the discovered devices, and the
// presence of each device profile in the list.
#include <algorithm>
#include <cstdio>

#include "app/remote_app.hpp"
#include "base/unicode.hpp"
#include "library/connection_document.hpp"
#include "platform/relay.hpp"
#include "share/authorized_devices.hpp"

namespace remote {

namespace {

namespace relay = platform::relay;

constexpr double presence_hold_seconds = 60;

}  // namespace

void RemoteApp::start_presence(std::string_view url, const relay::DeviceKey& key) {
    const auto address = relay::parse_rendezvous(url);
    if (!address) {
        std::fprintf(stderr, "remote: REMOTE_RENDEZVOUS: %s\n", address.error().c_str());
        return;
    }
    presence_board = relay::PresenceBoard::start(
        {.address = *address, .key = key, .name = this_device_name(), .announce = true},
        [news = presence_news] {
            news->store(true);
            ui::wake_event_loop();
        });
}

void RemoteApp::follow_device_presence() {
    if (sample_library) return;  // made-up devices, heard of from nowhere
    // Each frame asks; the work is done only when the devices, the names or what the
    // rendezvous said changed, or a presence finished its minute.
    std::vector<std::string> asked;
    for (const DeviceRecord& record : device_records)
        asked.push_back(record.endpoint_id + record.name);
    for (const ConnectionProfile& profile : connections)
        if (profile.kind == ConnectionKind::Mavo)
            asked.push_back(profile.id.to_string() + profile.host + profile.name +
                            std::string(presence_word(profile.presence)));
    const auto due = presence_deadline();
    if (asked == presence_asked && !presence_news->exchange(false) &&
        !(due && *due <= steady_clock()))
        return;
    presence_asked = std::move(asked);
    // The devices worth hearing of: every device profile's and every device the document
    // lists, but this device itself.
    struct Known {
        relay::EndpointId id;
        std::string name;  // the record's, else the first profile's, until the device speaks
    };
    std::vector<Known> known;
    const auto add = [&](std::string_view text, const std::string& name) {
        const auto id = relay::EndpointId::parse(text);
        if (!id || id->to_string() == own_device_id) return;
        const auto seen = std::find_if(known.begin(), known.end(),
                                       [&](const Known& other) { return other.id == *id; });
        if (seen == known.end()) {
            known.push_back({*id, name});
        } else if (seen->name.empty()) {
            seen->name = name;
        }
    };
    for (const DeviceRecord& record : device_records)
        add(record.endpoint_id, record.name);
    for (const ConnectionProfile& profile : connections)
        if (profile.kind == ConnectionKind::Mavo) add(profile.host, profile.name);
    std::vector<relay::EndpointId> ids;
    for (const Known& device : known)
        ids.push_back(device.id);
    relay::PresenceBoard::Snapshot snapshot;
    if (presence_board) {
        presence_board->watch(ids);
        snapshot = presence_board->snapshot();
    }
    const bool heard = snapshot.link == relay::PresenceBoard::Link::Connected;
    // Which of them this device already lets in: its own list, as remote-share reads it.
    std::optional<AuthorizedDevices> allowed;
    if (const auto path = AuthorizedDevices::default_path()) {
        if (auto list = AuthorizedDevices::load(*path)) allowed = std::move(*list);
    }
    std::vector<DiscoveredDevice> found;
    for (const Known& device : known) {
        const std::string text = device.id.to_string();
        const auto note = snapshot.devices.find(text);
        DiscoveredDevice shown{.name = device.name,
                               .endpoint_id = text,
                               .online = false,
                               .allowed = allowed && allowed->find(device.id)};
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

    // Without a rendezvous, what sessions taught stays as it is.
    if (!presence_board) return;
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

void RemoteApp::allow_device(std::size_t index) {
    if (index >= devices.size() || sample_library) return;
    const DiscoveredDevice device = devices[index];
    const auto id = relay::EndpointId::parse(device.endpoint_id);
    const auto path = AuthorizedDevices::default_path();
    if (!id || !path) {
        notice =
            "This device has nowhere to keep the devices it allows (set XDG_STATE_HOME or "
            "HOME)";
        return;
    }
    auto list = AuthorizedDevices::load(*path);
    if (!list) {
        notice = "The devices this one allows cannot be read: " + list.error();
        return;
    }
    const auto name = device_name(device.name);
    list->allow(*id, name ? *name : std::string());
    if (auto saved = list->save(*path); !saved) {
        notice = "The devices this one allows cannot be saved: " + saved.error();
        return;
    }
    notice = (device.name.empty() ? std::string("The device") : device.name) +
             " can now see and control this device while it shares its screen";
    presence_asked.clear();  // the list is read again
    needs_repaint = true;
}

}  // namespace remote
