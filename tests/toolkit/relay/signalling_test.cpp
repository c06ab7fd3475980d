#include "toolkit/relay/signalling.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "toolkit/relay/input_wire.hpp"

namespace mavo_relay {
namespace {

using namespace signalling;
using nlohmann::json;

DeviceKey key_of(std::uint8_t fill) {
    EndpointId::SecretSeed seed{};
    seed.fill(fill);
    return DeviceKey::from_seed(seed);
}

constexpr std::int64_t now = 1'800'000'000'000;

// A body as a sender would write it, to be changed field by field.
json body_from(const DeviceKey& from, const EndpointId& to, std::int64_t at = now) {
    return {{"v", 1},
            {"from", from.id().to_string()},
            {"to", to.to_string()},
            {"at", at},
            {"nonce", std::string(32, 'a')},
            {"kind", "offer"},
            {"session", "s1"},
            {"sdp", "v=0\r\n"}};
}

// Signed by `signer` and sealed to `to`, whatever the body says.
std::vector<std::uint8_t> packet(const DeviceKey& signer, const EndpointId& to,
                                 const std::string& body) {
    const auto signature =
        signer.sign({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    std::vector<std::uint8_t> bytes(signature.begin(), signature.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return seal_to(to, bytes);
}

TEST(Signalling, EveryKindArrivesWhole) {
    const DeviceKey viewer = key_of(1), target = key_of(2);
    Inbox inbox(target, [&](const EndpointId& from) { return from == viewer.id(); });
    const std::vector<Message> messages = {
        {"stream-1", Offer{"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}},
        {"stream-1", Answer{"v=0\r\n"}},
        {"stream-1", Candidate{0, "candidate:1 1 UDP 2122252543 198.18.0.2 40000 typ host"}},
        {"stream-1", Candidate{1, ""}},
        {"stream-1", Bye{"closed"}},
    };
    for (const Message& message : messages) {
        const auto sealed = seal(viewer, target.id(), message, now);
        ASSERT_FALSE(sealed.empty());
        const auto received = inbox.open(sealed, now + 500);
        ASSERT_TRUE(received) << received.error();
        EXPECT_EQ(received->from, viewer.id());
        EXPECT_EQ(received->at_ms, now);
        EXPECT_EQ(received->message, message);
    }
    // What breaks a bound is never sent.
    EXPECT_TRUE(seal(viewer, target.id(), {"", Bye{}}, now).empty());
    EXPECT_TRUE(
        seal(viewer, target.id(), {"s", Offer{std::string(max_sdp_bytes + 1, 'x')}}, now).empty());
    EXPECT_TRUE(seal(viewer, target.id(), {"s", Candidate{16, "c"}}, now).empty());
}

// Nothing in the middle can read, forge, change, redirect or replay a message, and the inbox
// takes messages only from the devices it wants, each once.
TEST(Signalling, WhatTheInboxDropsAndWhy) {
    const DeviceKey viewer = key_of(1), target = key_of(2), stranger = key_of(3);
    const auto wanted = [&](const EndpointId& from) { return from == viewer.id(); };
    const std::string good = body_from(viewer, target.id()).dump();
    const auto with = [&](const char* field, json value) {
        json body = body_from(viewer, target.id());
        if (value.is_null()) {
            body.erase(field);
        } else {
            body[field] = std::move(value);
        }
        return packet(viewer, target.id(), body.dump());
    };
    std::vector<std::uint8_t> tampered = packet(viewer, target.id(), good);
    tampered[tampered.size() / 2] ^= 1;

    struct Case {
        std::string what;
        std::vector<std::uint8_t> bytes;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"larger than 64 KiB", std::vector<std::uint8_t>(max_packet_bytes + 1, 0), "64 KiB"},
        {"sealed to another device", packet(viewer, stranger.id(), good), "not sealed to this"},
        {"changed on the way", tampered, "not sealed to this"},
        {"signed by another key", packet(stranger, target.id(), good), "signature"},
        {"from a device not wanted",
         packet(stranger, target.id(), body_from(stranger, target.id()).dump()), "not allowed"},
        {"meant for another device",
         packet(viewer, target.id(), body_from(viewer, stranger.id()).dump()),
         "meant for another device"},
        {"older than 60 s", with("at", now - 60'001), "60 s"},
        {"from the future", with("at", now + 60'001), "60 s"},
        {"no signature", seal_to(target.id(), std::vector<std::uint8_t>(64, 0)), "no signature"},
        {"not JSON", packet(viewer, target.id(), "{\"v\":1,"), "not a JSON object"},
        {"of another version", with("v", 2), "unknown version"},
        {"of an unknown kind", with("kind", "shell"), "unknown kind"},
        {"an offer with no description", with("sdp", nullptr), "no session description"},
        {"no nonce", with("nonce", "abc"), "no nonce"},
        {"no session", with("session", ""), "no kind or session"},
        {"a sender that is not a key", with("from", std::string(64, '0')), "not a device"},
    };
    for (const Case& c : cases) {
        Inbox inbox(target, wanted);
        const auto received = inbox.open(c.bytes, now);
        ASSERT_FALSE(received) << c.what << " was taken";
        EXPECT_NE(received.error().find(c.said), std::string::npos)
            << c.what << ": " << received.error();
    }

    // Replayed: the same packet, or the same nonce sealed again, is taken once.
    Inbox inbox(target, wanted);
    const auto first = packet(viewer, target.id(), good);
    EXPECT_TRUE(inbox.open(first, now));
    const auto again = inbox.open(first, now + 1000);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("seen before"), std::string::npos) << again.error();
    EXPECT_FALSE(inbox.open(packet(viewer, target.id(), good), now + 2000));
    // Refused messages leave no mark: a forged copy first does not stop the real one.
    Inbox fresh(target, wanted);
    EXPECT_FALSE(fresh.open(packet(stranger, target.id(), good), now));
    EXPECT_TRUE(fresh.open(first, now));
}

TEST(InputWire, EachKindRoundTripsAndEverythingElseIsRefused) {
    using namespace input;
    for (const InputEvent& event : std::vector<InputEvent>{
             PointerMoved{0, 0}, PointerMoved{1919.5, 1079}, PointerButton{true, 272},
             PointerButton{false, 274}, Key{true, 30}, Key{false, 767}, PrimaryPress{}}) {
        const std::string text = wire::encode_input(event);
        EXPECT_LE(text.size(), wire::max_input_bytes);
        EXPECT_EQ(wire::decode_input(text), event) << text;
    }
    for (const std::string& text :
         std::vector<std::string>{"",
                                  "[]",
                                  "{}",
                                  "[4]",
                                  "[0,1]",
                                  "[0,1,2,3]",
                                  "[0,-1,0]",
                                  "[0,1e9,0]",
                                  "[0,\"1\",2]",
                                  "[1,true,271]",
                                  "[1,true,280]",
                                  "[1,1,272]",
                                  "[2,true,30]",
                                  "[2,true,30,1]",
                                  "[2,true,0,0]",
                                  "[2,true,768,0]",
                                  "[2,true,-30,0]",
                                  "[2,true,30.5,0]",
                                  "[3,false]",
                                  "[3]",
                                  "[-1,true]",
                                  "[0,NaN,0]",
                                  "[2,true,30,0]  " + std::string(200, ' ')}) {
        EXPECT_FALSE(wire::decode_input(text)) << text;
    }
}

}  // namespace
}  // namespace mavo_relay
