/*
 * Keeps the devices as nested maps: the root holds the devices map, which holds a map for each id,
 * whose "name" is a string. Reading walks down that path and skips entries of another shape;
 * writing walks the same path and creates the maps it finds missing. Both sides go through
 * EndpointId, so a key is written in the spelling that reading accepts, and both clean names to
 * the same length.
 */
#include "library/device_records.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <variant>

#include "base/unicode.hpp"
#include "platform/endpoint_id.hpp"

namespace remote {

namespace {

// Missing keys, scalars and objects of another type come back alike as nullopt, which reading
// skips and writing answers by putting a map there.
std::optional<doc::ObjId> map_at(const doc::Document& document, const doc::ObjId& parent,
                                 std::string_view key) {
    const auto value = document.get(parent, key);
    if (!value) return std::nullopt;
    const auto* object = std::get_if<doc::ObjectRef>(&*value);
    if (!object || object->type != doc::ObjType::Map) return std::nullopt;
    return object->id;
}

std::string name_at(const doc::Document& document, const doc::ObjId& record) {
    const auto value = document.get(record, "name");
    const auto* scalar = value ? std::get_if<doc::Scalar>(&*value) : nullptr;
    const auto* text = scalar ? std::get_if<std::string>(scalar) : nullptr;
    return text ? peer_text(*text, device_name_characters) : std::string();
}

}  // namespace

std::vector<DeviceRecord> load_device_records(const doc::Document& document) {
    std::vector<DeviceRecord> records;
    const auto devices = map_at(document, doc::ObjId::root(), devices_key);
    if (!devices) return records;
    for (std::string_view key : document.key_views(*devices)) {
        // Counts the records accepted so far, so skipped keys do not use up the limit.
        if (records.size() == max_device_records) break;
        // Only the canonical spelling: one device, one record.
        const auto id = platform::EndpointId::parse(key);
        if (!id || id->to_string() != key) continue;
        const auto record = map_at(document, *devices, key);
        if (!record) continue;
        records.push_back({std::string(key), name_at(document, *record)});
    }
    return records;
}

void record_own_device(doc::Document& document, std::string_view endpoint_id,
                       std::string_view name) {
    const auto id = platform::EndpointId::parse(endpoint_id);
    if (!id) return;
    const std::string key = id->to_string();
    const std::string cleaned = peer_text(name, device_name_characters);
    auto devices = map_at(document, doc::ObjId::root(), devices_key);
    if (!devices) {
        auto made = document.put_object(doc::ObjId::root(), devices_key, doc::ObjType::Map);
        if (!made) return;
        devices = *made;
    }
    auto record = map_at(document, *devices, key);
    if (!record) {
        auto made = document.put_object(*devices, key, doc::ObjType::Map);
        if (!made) return;
        record = *made;
    }
    // Compares the stored text as it is, uncleaned, so a differing name is rewritten while an
    // equal one adds no change to the replicated document.
    const auto current = document.get(*record, "name");
    const auto* scalar = current ? std::get_if<doc::Scalar>(&*current) : nullptr;
    const auto* text = scalar ? std::get_if<std::string>(scalar) : nullptr;
    if (text && *text == cleaned) return;
    (void)document.put(*record, "name", doc::Scalar(cleaned));
}

std::string this_device_name() {
    // A variable set to the empty string counts as unset.
    if (const char* named = std::getenv("REMOTE_DEVICE_NAME"); named && *named)
        return peer_text(named, device_name_characters);
    // The zeroed last byte is kept from gethostname, so a name cut short still ends in a NUL.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return peer_text(name, device_name_characters);
}

}  // namespace remote
