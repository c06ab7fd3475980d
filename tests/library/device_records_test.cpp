/*
 * Exercises device name records kept inside a connection document: writing a device's own record,
 * trading changes between two documents, and reading back only well-formed entries with cleaned
 * names. The document tests build theirs in memory, fill them through record_own_device or with
 * raw puts under devices_key, and judge the outcome mainly through load_device_records. Device ids
 * come from fixed seeds, so a failure repeats on the next run. The last test uses no document and
 * checks how an environment variable decides this device's name.
 */
#include "library/device_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "library/connection_document.hpp"
#include "platform/endpoint_id.hpp"
#include "support/scoped_env.hpp"

namespace remote {
namespace {

// Fills the whole seed with one byte, so the same number gives the same valid id on each call and
// the tests can name a device by number.
std::string device_id(std::uint8_t fill) {
    platform::EndpointId::SecretSeed seed{};
    seed.fill(fill);
    return platform::EndpointId::from_secret_seed(seed).to_string();
}

// Changes only the hex letters a to f, so "3fa" becomes "3FA": the same digits in another
// spelling.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Each device writes its own record; through sync each learns the other, and what only this
// version knows is kept by everything that only knows the connections.
TEST(DeviceRecords, EachDeviceWritesItsOwnAndLearnsTheOthersThroughSync) {
    const std::string laptop_id = device_id(1), desk_id = device_id(2);
    doc::Document laptop, desk;
    record_own_device(laptop, laptop_id, "Laptop");
    laptop.commit();
    record_own_device(desk, desk_id, "Desk");
    desk.commit();
    laptop.apply_changes(desk.changes());
    desk.apply_changes(laptop.changes());
    const std::vector<DeviceRecord> both = {{laptop_id, "Laptop"}, {desk_id, "Desk"}};
    // Which of the two ids is lower depends on the derived keys, so both sides are put in id order
    // before comparing. The list is taken by value, leaving the caller's copy as it was.
    const auto sorted = [](std::vector<DeviceRecord> records) {
        std::sort(records.begin(), records.end(),
                  [](const auto& a, const auto& b) { return a.endpoint_id < b.endpoint_id; });
        return records;
    };
    EXPECT_EQ(sorted(load_device_records(laptop)), sorted(both));
    // Compared unsorted on purpose: both documents must give the same order, not just the same
    // set.
    EXPECT_EQ(load_device_records(laptop), load_device_records(desk));

    // Writing the same record again writes nothing; a new name is written.
    const auto heads = laptop.heads();
    record_own_device(laptop, laptop_id, "Laptop");
    laptop.commit();
    // Equal heads after a commit show that the repeated write left no change to commit.
    EXPECT_EQ(laptop.heads(), heads);
    record_own_device(laptop, laptop_id, "Travel laptop");
    // The laptop's record is at index 0 if its id sorts first, else at 1. The read comes before a
    // commit, so pending writes must already be visible.
    EXPECT_EQ(sorted(load_device_records(laptop)).at(laptop_id < desk_id ? 0 : 1).name,
              "Travel laptop");

    // A reader that knows only the connections edits them and passes over the records.
    const Uuid id = *Uuid::parse("11111111-1111-4111-8111-111111111111");
    apply_action(desk, action::UpsertConnection{.id = id,
                                                .name = "Desk",
                                                .host = desk_id,
                                                .kind = ConnectionKind::Mavo,
                                                .auth = AuthMethod::DeviceIdentity});
    apply_action(desk, action::RenameConnection{id, "Desk at home"});
    // The connection's host is the desk's own id, so this also shows that deleting a connection
    // leaves the device record with that id alone.
    apply_action(desk, action::DeleteConnection{id});
    std::vector<ConnectionProfile> memory;
    std::optional<Uuid> selected;
    bool adopted = false;
    synchronize_connections(desk, {.connections = memory,
                                   .selected = selected,
                                   .search = "",
                                   .session_target = {},
                                   .adopted = adopted});
    // The laptop is still "Laptop" here, because "Travel laptop" was written after the exchange
    // and never passed to desk.
    EXPECT_EQ(sorted(load_device_records(desk)), sorted(both));
}

TEST(DeviceRecords, OnlyRecordsOfRealDevicesAreReadAndTheirNamesAreCleaned) {
    doc::Document document;
    const doc::ObjId devices =
        *document.put_object(doc::ObjId::root(), devices_key, doc::ObjType::Map);
    // Writes a record directly, past the checks of record_own_device, so that malformed entries
    // get into the document. With nullopt the map is made but has no name.
    const auto record = [&](const std::string& key, std::optional<doc::Scalar> name) {
        const doc::ObjId map = *document.put_object(devices, key, doc::ObjType::Map);
        if (name) (void)document.put(map, "name", *name);
    };
    const std::string good = device_id(3);
    record(good, doc::Scalar(std::string("Desk\tat\x1b[31mhome\u202e")));
    record(upper(device_id(4)), doc::Scalar(std::string("Another spelling")));
    record("not a device", doc::Scalar(std::string("Stray")));
    record(std::string(64, '0'), doc::Scalar(std::string("Not a key")));  // no such point
    record(device_id(5), doc::Scalar(std::int64_t{7}));                   // a name that is no text
    record(device_id(6), std::nullopt);
    record(device_id(7), doc::Scalar(std::string(300, 'n')));
    (void)document.put(devices, device_id(8), doc::Scalar(std::string("a scalar, not a record")));

    const auto records = load_device_records(document);
    std::vector<std::string> ids;
    for (const DeviceRecord& read : records)
        ids.push_back(read.endpoint_id);
    std::vector<std::string> expected = {good, device_id(5), device_id(6), device_id(7)};
    std::sort(expected.begin(), expected.end());
    // Of the eight entries four are dropped: the upper-case id, the two keys that are no device
    // id, and the scalar. The ids are not sorted first, so loading must return them in ascending
    // order.
    EXPECT_EQ(ids, expected);
    // "(none)" tells a record that was not read from one read with an empty name.
    const auto name_of = [&](const std::string& id) {
        for (const DeviceRecord& read : records)
            if (read.endpoint_id == id) return read.name;
        return std::string("(none)");
    };
    // The tab turns into a space, while the escape character and the direction override each
    // become U+FFFD. The harmless "[31m" stays as text.
    EXPECT_EQ(name_of(good), "Desk at\uFFFD[31mhome\uFFFD");
    EXPECT_EQ(name_of(device_id(5)), "");
    EXPECT_EQ(name_of(device_id(6)), "");
    EXPECT_EQ(name_of(device_id(7)), std::string(64, 'n') + "\u2026");  // the cut marked
    // Nothing is written for a text that is not a device's id.
    doc::Document empty;
    record_own_device(empty, "not a device", "Laptop");
    // Not even the empty devices map may be left behind by a refused id.
    EXPECT_FALSE(empty.get(doc::ObjId::root(), devices_key));
}

TEST(DeviceRecords, ADeviceIsCalledWhatItIsToldElseItsHostName) {
    {
        testing::ScopedEnv named;
        named.set("REMOTE_DEVICE_NAME", "Kitchen\nscreen");
        EXPECT_EQ(this_device_name(), "Kitchen screen");
    }
    testing::ScopedEnv unnamed;
    unnamed.unset("REMOTE_DEVICE_NAME");
    // The host name differs between machines, so only its presence can be checked.
    EXPECT_FALSE(this_device_name().empty());
}

}  // namespace
}  // namespace remote
