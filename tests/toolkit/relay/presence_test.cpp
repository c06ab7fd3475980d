#include "toolkit/relay/presence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "mqtt_broker.hpp"

namespace mavo_relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using remote::testing::MqttBroker;

DeviceKey key_of(std::uint8_t fill) {
    EndpointId::SecretSeed seed{};
    seed.fill(fill);
    return DeviceKey::from_seed(seed);
}

std::string text_of(const std::vector<std::uint8_t>& packet) {
    return {packet.begin() + signature_bytes, packet.end()};
}

// A packet whose body is `body`, signed by `key` as a note is.
std::vector<std::uint8_t> signed_as_note(const DeviceKey& key, const std::string& body) {
    const std::string text = "remote-presence\n" + body;
    const auto signature =
        key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    std::vector<std::uint8_t> packet(signature.begin(), signature.end());
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

TEST(Presence, ANoteReadsBackOnlyAsItsOwnDevicesAndWhole) {
    const DeviceKey desk = key_of(1), other = key_of(2);
    const auto note = sign_presence(desk, "Desk at home", true, 1'700'000'000'000);
    ASSERT_FALSE(note.empty());
    const auto opened = open_presence(note, desk.id());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->id, desk.id());
    EXPECT_EQ(opened->name, "Desk at home");
    EXPECT_TRUE(opened->online);
    EXPECT_EQ(opened->at_ms, 1'700'000'000'000);

    // Read from another device's topic, it is not that device's.
    EXPECT_FALSE(open_presence(note, other.id()));
    // One byte changed anywhere breaks it.
    for (std::size_t at : {std::size_t{0}, signature_bytes + 3, note.size() - 2}) {
        auto changed = note;
        changed[at] ^= 0x20;
        EXPECT_FALSE(open_presence(changed, desk.id())) << at;
    }
    // Another device signs a note that names this one: a forgery.
    const std::string body = text_of(note);
    const auto forged = open_presence(signed_as_note(other, body), desk.id());
    ASSERT_FALSE(forged);
    EXPECT_NE(forged.error().find("not signed by"), std::string::npos) << forged.error();
    // A signed text that is not a note (the signature covers a context of its own).
    const auto plain = desk.sign({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    std::vector<std::uint8_t> unframed(plain.begin(), plain.end());
    unframed.insert(unframed.end(), body.begin(), body.end());
    EXPECT_FALSE(open_presence(unframed, desk.id()));
}

TEST(Presence, SignedNotesThatBreakTheRulesAreRefused) {
    const DeviceKey desk = key_of(1);
    const std::string id = desk.id().to_string();
    const auto note = [&](json body) { return signed_as_note(desk, body.dump()); };
    const json good = {{"v", 1},      {"kind", "presence"}, {"id", id},
                       {"name", "D"}, {"online", false},    {"at", 5}};
    ASSERT_TRUE(open_presence(note(good), desk.id()));
    const auto with = [&](const char* key, json value) {
        json body = good;
        body[key] = std::move(value);
        return body;
    };
    json missing_name = good;
    missing_name.erase("name");
    const std::pair<const char*, json> cases[] = {
        {"version", with("v", 2)},
        {"kind", with("kind", "offer")},
        {"another id", with("id", key_of(2).id().to_string())},
        {"name too long", with("name", std::string(max_presence_name_bytes + 1, 'n'))},
        {"name not text", with("name", 7)},
        {"online not a flag", with("online", "yes")},
        {"time not a number", with("at", "now")},
        {"no name", missing_name},
        {"not an object", json::array({good})},
    };
    for (const auto& [what, body] : cases)
        EXPECT_FALSE(open_presence(note(body), desk.id())) << what;
    EXPECT_FALSE(open_presence(signed_as_note(desk, "{\"v\":1,"), desk.id()));
    EXPECT_FALSE(open_presence(std::vector<std::uint8_t>(signature_bytes, 0), desk.id()));
    EXPECT_FALSE(open_presence(std::vector<std::uint8_t>(max_presence_bytes + 1, '{'), desk.id()));
    // What the sender is held to: no name beyond the bound, nothing that is not UTF-8.
    EXPECT_TRUE(
        sign_presence(desk, std::string(max_presence_name_bytes + 1, 'n'), true, 0).empty());
    EXPECT_TRUE(sign_presence(desk, "\xff\xfe", true, 0).empty());
}

TEST(Presence, ASenderThatFloodsIsHeldToItsRateAndSaidOnce) {
    SenderLimit limit(3, 1s);
    const auto start = SenderLimit::Clock::now();
    bool first = false;
    int taken = 0, said = 0;
    for (int i = 0; i < 10; ++i) {
        taken += limit.take("a", start, first);
        said += first;
    }
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(said, 1);
    // Another sender is not held back by the first.
    EXPECT_TRUE(limit.take("b", start, first));
    // Time earns the flooding one another message, and no second word about it.
    EXPECT_TRUE(limit.take("a", start + 1s, first));
    EXPECT_FALSE(limit.take("a", start + 1s, first));
    EXPECT_FALSE(first);
}

// Waits until `board`'s snapshot satisfies `wanted`.
template <typename Wanted>
bool snapshot_when(const PresenceBoard& board, Wanted wanted,
                   std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (wanted(board.snapshot())) return true;
        std::this_thread::sleep_for(20ms);
    }
    return wanted(board.snapshot());
}

// Two devices on a private broker: each sees the other come and go, a note forged for one is
// ignored, and a broker that goes away leaves the watcher saying it cannot hear.
TEST(Presence, DevicesSeeEachOtherComeAndGoAndForgeriesAreIgnored) {
    std::string why;
    auto broker = MqttBroker::start(why);
    if (!broker) GTEST_SKIP() << why;
    const auto address = parse_rendezvous(broker->url());
    ASSERT_TRUE(address);
    const DeviceKey laptop = key_of(1), desk = key_of(2), stranger = key_of(3);

    auto watcher = PresenceBoard::start({.address = *address, .key = laptop, .name = "Laptop"}, {});
    watcher->watch({desk.id()});
    const std::string desk_id = desk.id().to_string();
    const auto desk_is = [&](bool online, const std::string& name = "Desk") {
        return [=](const PresenceBoard::Snapshot& seen) {
            const auto found = seen.devices.find(desk_id);
            return seen.link == PresenceBoard::Link::Connected && found != seen.devices.end() &&
                   found->second.online == online && found->second.name == name;
        };
    };
    {
        auto shared = PresenceBoard::start({.address = *address, .key = desk, .name = "Desk"}, {});
        EXPECT_TRUE(snapshot_when(*watcher, desk_is(true)));
    }
    // It said goodbye on the way out.
    EXPECT_TRUE(snapshot_when(*watcher, desk_is(false)));

    // A note for the desk, signed by another key, is left on the desk's topic: nothing changes.
    const auto forged_body = text_of(sign_presence(desk, "Forged", true, 1));
    const auto forged = signed_as_note(stranger, forged_body);
    const auto file = broker->dir() / "forged";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(forged.data()),
               static_cast<std::streamsize>(forged.size()));
    ASSERT_TRUE(broker->publish_file(presence_topic(desk.id()), file, true));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(desk_is(false)(watcher->snapshot()));

    // A device watched later is heard of from its retained note.
    auto late = PresenceBoard::start({.address = *address, .key = stranger, .name = "Late"}, {});
    watcher->watch({desk.id(), stranger.id()});
    EXPECT_TRUE(snapshot_when(*watcher, [&](const PresenceBoard::Snapshot& seen) {
        const auto found = seen.devices.find(stranger.id().to_string());
        return found != seen.devices.end() && found->second.online;
    }));

    broker->kill();
    EXPECT_TRUE(snapshot_when(*watcher, [](const PresenceBoard::Snapshot& seen) {
        return seen.link == PresenceBoard::Link::Unreachable && !seen.why.empty();
    }));
}

}  // namespace
}  // namespace mavo_relay
