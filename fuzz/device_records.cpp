// Device records come from other devices through the synced document: any key, any kind of
// value. The input is read as lines "<kind><key>\t<name>" that build the "devices" map (kind m:
// a record with a text name, n: a record with a number for a name, e: an empty record, s: a
// scalar where a record belongs); reading must keep to its bounds, and writing this device's
// own record must read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "library/device_records.hpp"
#include "platform/endpoint_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote;
    doc::Document document;
    const auto devices = document.put_object(doc::ObjId::root(), devices_key, doc::ObjType::Map);
    if (!devices) std::abort();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string last_name;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        const char kind = line[0];
        line.remove_prefix(1);
        const auto tab = line.find('\t');
        const std::string key(line.substr(0, tab));
        const std::string name(tab == std::string_view::npos ? "" : line.substr(tab + 1));
        if (kind == 's') {
            (void)document.put(*devices, key, doc::Scalar(name));
            continue;
        }
        const auto record = document.put_object(*devices, key, doc::ObjType::Map);
        if (!record) continue;
        if (kind == 'm') (void)document.put(*record, "name", doc::Scalar(name));
        if (kind == 'n') (void)document.put(*record, "name", doc::Scalar(std::int64_t{1}));
        last_name = name;
    }
    const auto records = load_device_records(document);
    if (records.size() > max_device_records) std::abort();
    for (const DeviceRecord& record : records) {
        const auto id = platform::EndpointId::parse(record.endpoint_id);
        if (!id || id->to_string() != record.endpoint_id) std::abort();
        if (!is_valid_utf8(record.name) || record.name.size() > 4 * (device_name_characters + 1))
            std::abort();
    }
    // This device's own record, whatever it is called, reads back cleaned.
    static const std::string own = platform::EndpointId::from_secret_seed({5}).to_string();
    record_own_device(document, own, last_name);
    bool found = false;
    for (const DeviceRecord& record : load_device_records(document))
        found |= record.endpoint_id == own &&
                 record.name == peer_text(last_name, device_name_characters);
    if (!found && load_device_records(document).size() < max_device_records) std::abort();
    return 0;
}
