// The person's devices in the replicated document: each device writes one record of its own,
// its endpoint id and the name it gives itself, under the root key "devices" (a map keyed by
// the id's text). Every device of the person learns the others' ids through sync, without
// copying them by hand. Readers that do not know the key pass over it and keep it.
//
// Knowing a device is not trusting it: who may control a device is still decided on that
// device, in its own list of authorized devices.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/document.hpp"

namespace remote {

namespace doc = platform::doc;

inline constexpr std::string_view devices_key = "devices";
// A name as it is read or written: cleaned like any text from a peer, at most this long.
inline constexpr std::size_t device_name_characters = 64;
// Records read at most: more is not a person's devices.
inline constexpr std::size_t max_device_records = 256;

struct DeviceRecord {
    std::string endpoint_id;  // 64 lower-case hexadecimal digits, a real key
    std::string name;         // cleaned, at most device_name_characters; may be empty
    bool operator==(const DeviceRecord&) const = default;
};

// The well-formed records, in key order: a key that is not a device's id, or an entry that is
// not a map, is passed over (and left in place).
std::vector<DeviceRecord> load_device_records(const doc::Document& document);

// Writes this device's record, only what changed; nothing for an id that is not a device's.
void record_own_device(doc::Document& document, std::string_view endpoint_id,
                       std::string_view name);

// What this device calls itself: REMOTE_DEVICE_NAME when set, else its host name; cleaned.
std::string this_device_name();

}  // namespace remote
