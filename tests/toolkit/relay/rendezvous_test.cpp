#include "toolkit/relay/rendezvous.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "mqtt_broker.hpp"
#include "support/loopback.hpp"
#include "toolkit/relay/signalling.hpp"

namespace mavo_relay {
namespace {

using namespace std::chrono_literals;
using remote::testing::MqttBroker;

TEST(Rendezvous, ReadsTheAddress) {
    struct Case {
        const char* url;
        std::optional<RendezvousAddress> expected;
    };
    const Case cases[] = {
        {"mqtt://broker.example:1884", RendezvousAddress{false, "broker.example", 1884, "", ""}},
        {"mqtt://broker.example", RendezvousAddress{false, "broker.example", 1883, "", ""}},
        {"mqtts://broker.example/", RendezvousAddress{true, "broker.example", 8883, "", ""}},
        {"mqtt://ann:s3cr:et@127.0.0.1:1883",
         RendezvousAddress{false, "127.0.0.1", 1883, "ann", "s3cr:et"}},
        {"mqtt://ann@[::1]:1999", RendezvousAddress{false, "::1", 1999, "ann", ""}},
        {"http://broker.example", std::nullopt},
        {"mqtt://", std::nullopt},
        {"mqtt://broker.example:0", std::nullopt},
        {"mqtt://broker.example:65536", std::nullopt},
        {"mqtt://broker.example:88x", std::nullopt},
        {"mqtt://broker.example:", std::nullopt},
        {"mqtt://broker.example/topic", std::nullopt},
        {"mqtt://:pw@broker.example", std::nullopt},
        {"mqtt://[::1", std::nullopt},
        {"mqtt://bro ker", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_rendezvous(c.url);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.expected) << c.url;
        } else {
            ASSERT_FALSE(parsed) << c.url;
            EXPECT_EQ(parsed.error().find("pw"), std::string::npos) << parsed.error();
        }
    }
}

DeviceKey key_of(std::uint8_t fill) {
    EndpointId::SecretSeed seed{};
    seed.fill(fill);
    return DeviceKey::from_seed(seed);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Packets a device's inbox received, waited for.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::string> lost;

    void add(std::vector<std::uint8_t> packet) {
        std::lock_guard lock(mutex);
        packets.push_back(std::move(packet));
        changed.notify_all();
    }
    void add_lost(std::string why) {
        std::lock_guard lock(mutex);
        lost.push_back(std::move(why));
        changed.notify_all();
    }
    bool wait_packets(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return packets.size() >= count; });
    }
    bool wait_lost(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return !lost.empty(); });
    }
};

std::unique_ptr<Rendezvous> connect_as(const std::string& url, const EndpointId& own,
                                       Received& received, std::string& why) {
    auto address = parse_rendezvous(url);
    if (!address) {
        why = address.error();
        return nullptr;
    }
    auto rendezvous = Rendezvous::connect(
        *address, own, [&](std::vector<std::uint8_t> packet) { received.add(std::move(packet)); },
        [&](std::string lost) { received.add_lost(std::move(lost)); }, 5s);
    if (!rendezvous) {
        why = rendezvous.error();
        return nullptr;
    }
    return std::move(*rendezvous);
}

// A viewer and a target meet on a broker that wants a password: what one seals to the other
// arrives whole and opens; the same bytes published again by anyone are refused as a replay.
TEST(Rendezvous, CarriesSealedMessagesBetweenInboxesAndAReplayIsRefused) {
    std::string why;
    auto broker = MqttBroker::start(why, std::pair<std::string, std::string>{"remote", "pw1"});
    ASSERT_TRUE(broker) << why;
    const DeviceKey viewer = key_of(1), target = key_of(2);
    Received at_viewer, at_target;
    auto viewer_end = connect_as(broker->url(), viewer.id(), at_viewer, why);
    ASSERT_TRUE(viewer_end) << why;
    auto target_end = connect_as(broker->url(), target.id(), at_target, why);
    ASSERT_TRUE(target_end) << why;

    const signalling::Message offer{"s1", signalling::Offer{"v=0\r\n"}};
    const auto sealed = signalling::seal(viewer, target.id(), offer, now_ms());
    ASSERT_TRUE(viewer_end->publish(target.id(), sealed));
    ASSERT_TRUE(at_target.wait_packets(1));
    signalling::Inbox inbox(target, [&](const EndpointId& from) { return from == viewer.id(); });
    {
        std::lock_guard lock(at_target.mutex);
        EXPECT_EQ(at_target.packets[0], sealed);
        const auto opened = inbox.open(at_target.packets[0], now_ms());
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->message, offer);
    }

    // Someone on the broker replays what they saw.
    const auto file = broker->dir() / "replayed";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed.data()),
               static_cast<std::streamsize>(sealed.size()));
    ASSERT_TRUE(broker->publish_file(inbox_topic(target.id()), file));
    ASSERT_TRUE(at_target.wait_packets(2));
    {
        std::lock_guard lock(at_target.mutex);
        const auto replayed = inbox.open(at_target.packets[1], now_ms());
        ASSERT_FALSE(replayed);
        EXPECT_NE(replayed.error().find("seen before"), std::string::npos) << replayed.error();
    }

    // The viewer's inbox got nothing meant for the target.
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(at_viewer.mutex);
    EXPECT_TRUE(at_viewer.packets.empty());
}

TEST(Rendezvous, SaysWhyItCannotConnect) {
    std::string why;
    auto broker = MqttBroker::start(why, std::pair<std::string, std::string>{"remote", "right"});
    ASSERT_TRUE(broker) << why;
    const DeviceKey device = key_of(3);
    Received received;
    const std::string port = std::to_string(broker->port());
    struct Case {
        std::string url;
        std::string says;
    };
    const Case cases[] = {
        {"mqtt://remote:wrong@127.0.0.1:" + port, "refused"},
        {"mqtt://127.0.0.1:" + port, "refused"},
        {"mqtt://127.0.0.1:" + std::to_string(remote::testing::free_port()),
         "could not be reached"},
    };
    for (const Case& c : cases) {
        std::string failed;
        EXPECT_FALSE(connect_as(c.url, device.id(), received, failed)) << c.url;
        EXPECT_NE(failed.find(c.says), std::string::npos) << c.url << ": " << failed;
        EXPECT_EQ(failed.find("wrong"), std::string::npos) << failed;
    }
}

TEST(Rendezvous, SaysSoWhenTheBrokerGoesAway) {
    std::string why;
    auto broker = MqttBroker::start(why);
    ASSERT_TRUE(broker) << why;
    Received received;
    auto end = connect_as(broker->url(), key_of(4).id(), received, why);
    ASSERT_TRUE(end) << why;
    broker->kill();
    ASSERT_TRUE(received.wait_lost());
    std::lock_guard lock(received.mutex);
    EXPECT_NE(received.lost[0].find("rendezvous was lost"), std::string::npos) << received.lost[0];
}

}  // namespace
}  // namespace mavo_relay
