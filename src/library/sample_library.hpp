// The fixed library shown in sample mode, so that every view and review state can be seen
// without a network: eight saved connections and four discovered devices. Host names are in
// reserved domains and addresses in private ranges; nothing here is meant to be reached.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "library/connection_profile.hpp"

namespace remote {

// A peer device the relay reported: its name, its endpoint id and whether it is reachable now.
struct DiscoveredDevice {
    std::string name;
    std::string endpoint_id;
    bool online = false;
    bool allowed = false;  // this device lets it see and control its screen

    bool operator==(const DiscoveredDevice&) const = default;
};

// The endpoint ids of the four sample devices, derived from fixed secret seeds.
std::array<std::string, 4> sample_endpoint_ids();

// The eight rows, in their listed order, with fresh random ids.
std::vector<ConnectionProfile> sample_connections();

std::vector<DiscoveredDevice> sample_devices();

}  // namespace remote
