/*
 * Builds sample data from constants. The seeds give four endpoint ids that are the same on each
 * call, and both the connections and the devices take theirs from that one function, so the rows
 * "Studio Node" and "Workshop Laptop" carry the same ids as the devices of those names. The
 * profiles' own ids are new on each call, so two lists differ in them.
 */
#include "library/sample_library.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/endpoint_id.hpp"

namespace remote {
namespace {

// Fixed secret seeds: the derived ids stay the same from run to run.
platform::EndpointId::SecretSeed seed(std::uint8_t tag) {
    platform::EndpointId::SecretSeed bytes{};
    // The sum is cut to its low eight bits: tag 4 at i = 10 makes 148 + 110 + 5 = 263, stored as
    // 7.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(tag * 37u + i * 11u + 5u);
    return bytes;
}

ConnectionProfile row(std::string name, std::string host, std::uint16_t port, std::string user,
                      ConnectionKind kind, AuthMethod auth, std::string group, bool favorite,
                      std::string last_used, Presence presence) {
    // Designated initializers must follow the order in which ConnectionProfile declares its
    // members; reordering them there breaks this line.
    return {.id = Uuid::new_v4(),
            .name = std::move(name),
            .host = std::move(host),
            .port = port,
            .user = std::move(user),
            .kind = kind,
            .auth = auth,
            .group = std::move(group),
            .favorite = favorite,
            .last_used = std::move(last_used),
            .presence = presence};
}

// Insert or replace by id.
void upsert(std::vector<ConnectionProfile>& list, const ConnectionProfile& profile) {
    const auto found = std::ranges::find(list, profile.id, &ConnectionProfile::id);
    if (found != list.end()) {
        *found = profile;
    } else {
        // An id not yet in the list goes to the end, so rows with distinct ids keep the order they
        // are written in.
        list.push_back(profile);
    }
}

}  // namespace

std::array<std::string, 4> sample_endpoint_ids() {
    std::array<std::string, 4> ids;
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = platform::EndpointId::from_secret_seed(seed(static_cast<std::uint8_t>(i + 1)))
                     .to_string();
    return ids;
}

std::vector<ConnectionProfile> sample_connections() {
    using enum ConnectionKind;
    using enum AuthMethod;
    const auto ids = sample_endpoint_ids();
    std::vector<ConnectionProfile> list;
    for (const ConnectionProfile& profile : {
             // Rows that name an endpoint id as their host carry port 0 and no user.
             row("Build Box", "build-box.lab.test", 22, "admin", Ssh, PublicKey, "lab", true,
                 "12m ago", Presence::Online),
             row("Studio Node", ids[0], 0, "", Mavo, DeviceIdentity, "Mavo", true, "just now",
                 Presence::Online),
             row("Office NAS", "10.0.0.20", 5900, "media", Vnc, Password, "home", false, "2h ago",
                 Presence::Online),
             row("Win Workstation", "10.0.0.31", 3389, "alice", Rdp, Password, "work", false,
                 "yesterday", Presence::Offline),
             row("Edge Gateway", "edge.example.com", 2222, "root", Ssh, PublicKey, "prod", false,
                 "3d ago", Presence::Online),
             row("Pi Cluster Head", "192.168.4.2", 22, "pi", Ssh, Password, "lab", false, "1w ago",
                 Presence::Offline),
             row("Workshop Laptop", ids[1], 0, "", Mavo, DeviceIdentity, "Mavo", false, "5h ago",
                 Presence::Online),
             row("Backup Vault", "vault.example.net", 5901, "ops", Vnc, Password, "prod", false,
                 "Never", Presence::Unknown),
         }) {
        upsert(list, profile);
    }
    return list;
}

std::vector<DiscoveredDevice> sample_devices() {
    // The fourth member, allowed, is left out below and so stays false for the four devices.
    const auto ids = sample_endpoint_ids();
    return {
        {"Studio Node", ids[0], true},
        {"Workshop Laptop", ids[1], true},
        {"Living Room TV", ids[2], true},
        {"Garage Pi", ids[3], false},
    };
}

}  // namespace remote
