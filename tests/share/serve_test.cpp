// remote-share serve against viewers made by hand from the same parts as Remote's: a broker of
// the test's own on 127.0.0.1, WebRTC on loopback, the shared screen on Xvfb. They send what
// Remote never would: input that is not input, requests from devices not allowed, a second
// viewer, messages tampered with, replayed or stale; and a viewer that vanishes mid-press.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "mqtt_broker.hpp"
#include "platform/relay.hpp"
#include "sharing_device.hpp"
#include "support/run_command.hpp"
#include "x_display.hpp"
#include "x_server.hpp"

namespace remote {
namespace {

namespace fs = std::filesystem;
namespace relay = platform::relay;
namespace signalling = relay::signalling;
using namespace std::chrono_literals;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

relay::DeviceKey key_of(std::uint8_t fill) {
    relay::EndpointId::SecretSeed seed{};
    seed.fill(fill);
    return relay::DeviceKey::from_seed(seed);
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(25ms);
    }
    return true;
}

// A viewer built by hand: it signs and seals as Remote does, and sends what it is told to.
class Viewer {
  public:
    Viewer(relay::DeviceKey key, const relay::EndpointId& target, const std::string& rendezvous)
        : key_(std::move(key)),
          target_(target),
          inbox_(key_, [target](const relay::EndpointId& from) { return from == target; }) {
        auto rendezvous_end = relay::Rendezvous::connect(
            *relay::parse_rendezvous(rendezvous), key_.id(),
            [this](std::vector<std::uint8_t> packet) { on_packet(packet); }, [](std::string) {});
        if (!rendezvous_end) {
            why_ = rendezvous_end.error();
            return;
        }
        rendezvous_ = std::move(*rendezvous_end);
        relay::WebRtcPeer::Options options;
        options.local_addresses = {"127.0.0.1"};
        relay::PeerCallbacks callbacks;
        callbacks.description = [this](std::string sdp) { publish(signalling::Offer{sdp}); };
        callbacks.candidate = [this](std::uint32_t mline, std::string candidate) {
            publish(signalling::Candidate{mline, candidate});
        };
        callbacks.channel_open = [this] { note([&] { open_ = true; }); };
        callbacks.access_unit = [this](std::vector<std::uint8_t>, std::uint32_t, std::uint32_t) {
            note([&] { ++units_; });
        };
        auto peer = relay::WebRtcPeer::start(options, std::move(callbacks));
        if (!peer) {
            why_ = peer.error();
            return;
        }
        peer_ = std::move(*peer);
    }
    ~Viewer() {
        peer_.reset();
        rendezvous_.reset();
    }

    const std::string& why() const { return why_; }
    bool open() {
        std::lock_guard lock(mutex_);
        return open_ && units_ > 0;
    }
    std::optional<std::string> bye() {
        std::lock_guard lock(mutex_);
        return bye_;
    }
    bool send(const std::string& text) { return peer_->send(text); }
    // Goes away without a word, as a viewer whose machine lost power.
    void vanish() {
        peer_.reset();
        rendezvous_.reset();
    }

  private:
    template <class Change>
    void note(Change change) {
        std::lock_guard lock(mutex_);
        change();
    }
    void publish(signalling::Body body) {
        rendezvous_->publish(target_, signalling::seal(key_, target_, {session_, body}, now_ms()));
    }
    void on_packet(const std::vector<std::uint8_t>& packet) {
        auto received = inbox_.open(packet, now_ms());
        if (!received || !peer_) return;
        if (const auto* answer = std::get_if<signalling::Answer>(&received->message.body)) {
            peer_->set_remote_description(answer->sdp);
        } else if (const auto* candidate =
                       std::get_if<signalling::Candidate>(&received->message.body)) {
            peer_->add_remote_candidate(candidate->mline, candidate->candidate);
        } else if (const auto* bye = std::get_if<signalling::Bye>(&received->message.body)) {
            note([&] { bye_ = bye->reason; });
        }
    }

    relay::DeviceKey key_;
    relay::EndpointId target_;
    signalling::Inbox inbox_;
    const std::string session_ = "hand-made-" + std::to_string(::getpid());
    std::unique_ptr<relay::Rendezvous> rendezvous_;
    std::unique_ptr<relay::WebRtcPeer> peer_;
    std::string why_;
    std::mutex mutex_;
    bool open_ = false;
    std::size_t units_ = 0;
    std::optional<std::string> bye_;
};

class ServeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        screen_ = testing::XServer::start(320, 200, why);
        ASSERT_TRUE(screen_) << why;
        broker_ = testing::MqttBroker::start(why);
        ASSERT_TRUE(broker_) << why;
        state_ = fs::path(::testing::TempDir()) / ("remote-serve-" + std::to_string(::getpid()));
        fs::remove_all(state_);
        fs::create_directories(state_);
        fs::permissions(state_, fs::perms(0700));
        serve_.emplace(REMOTE_SHARE_BINARY, "", state_, screen_->display(), broker_->url(),
                       std::vector<std::string>{"REMOTE_ICE_ADDRESSES=127.0.0.1"});
        ASSERT_TRUE(serve_->said("waiting for a viewer")) << serve_->log();
        auto target = relay::EndpointId::parse(share("id"));
        ASSERT_TRUE(target) << target.error();
        target_.emplace(*target);
    }
    void TearDown() override {
        serve_.reset();
        fs::remove_all(state_);
    }
    std::string share(const std::string& arguments) const {
        return testing::share_command(REMOTE_SHARE_BINARY, state_, arguments);
    }
    void allow(const relay::DeviceKey& viewer, const std::string& name) {
        share("allow " + viewer.id().to_string() + " " + name);
    }
    std::unique_ptr<Viewer> connect(const relay::DeviceKey& key) {
        auto viewer = std::make_unique<Viewer>(key, *target_, broker_->url());
        EXPECT_EQ(viewer->why(), "");
        return viewer;
    }

    std::unique_ptr<testing::XServer> screen_;
    std::unique_ptr<testing::MqttBroker> broker_;
    fs::path state_;
    std::optional<testing::SharingDevice> serve_;
    std::optional<relay::EndpointId> target_;
};

TEST_F(ServeTest, RefusesInputThatIsNotInputAndLetsGoOfWhatAVanishedViewerHeld) {
    const relay::DeviceKey key = key_of(1);
    allow(key, "Laptop");
    auto viewer = connect(key);
    ASSERT_TRUE(eventually([&] { return viewer->open(); })) << serve_->log();

    for (const std::string& hostile : std::vector<std::string>{
             "[", "[9]", "[2,true,99999,0]", "[2,true,30]", "[0,1e400,0]", "[1,true,999]",
             std::string(4096, '['), "{\"alive\":2}", "[2,\"yes\",30,0]"})
        viewer->send(hostile);
    ASSERT_TRUE(serve_->said("refused input from the viewer")) << serve_->log();
    auto held = testing::held_down(screen_->display());
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->any()) << "nothing refused was injected";

    // A key and a button pressed, and the viewer gone mid-press.
    ASSERT_TRUE(viewer->send("[2,true,42,0]"));  // Left Shift
    ASSERT_TRUE(viewer->send("[1,true,272]"));
    ASSERT_TRUE(eventually([&] {
        const auto now = testing::held_down(screen_->display());
        return now && now->buttons != 0 && !now->keycodes.empty();
    })) << serve_->log();
    viewer->vanish();
    EXPECT_TRUE(serve_->said("ended: the viewer went silent", 15s)) << serve_->log();
    held = testing::held_down(screen_->display());
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->any()) << "a key or button stayed held on the target";
}

TEST_F(ServeTest, RefusesADeviceNotAllowedAndASecondViewerAndEndsAStreamWhenDenied) {
    // Not allowed: refused, and its id printed for the owner.
    const relay::DeviceKey stranger = key_of(2);
    auto refused = connect(stranger);
    ASSERT_TRUE(eventually([&] { return refused->bye().has_value(); })) << serve_->log();
    EXPECT_EQ(*refused->bye(), "revoked");
    EXPECT_TRUE(serve_->said("remote-share allow " + stranger.id().to_string())) << serve_->log();
    refused.reset();

    const relay::DeviceKey first = key_of(3), second = key_of(4);
    allow(first, "Laptop");
    allow(second, "Phone");
    auto viewer = connect(first);
    ASSERT_TRUE(eventually([&] { return viewer->open(); })) << serve_->log();
    auto other = connect(second);
    ASSERT_TRUE(eventually([&] { return other->bye().has_value(); })) << serve_->log();
    EXPECT_EQ(*other->bye(), "busy");
    EXPECT_FALSE(viewer->bye().has_value()) << "the first viewer keeps its stream";

    share("deny " + first.id().to_string());
    ASSERT_TRUE(eventually([&] { return viewer->bye().has_value(); })) << serve_->log();
    EXPECT_EQ(*viewer->bye(), "revoked");
}

// What anyone on the broker can publish: a message from an allowed viewer changed on the way,
// the same message again, one too old, one sealed to another device. Each is dropped, saying
// why, and none starts a stream.
TEST_F(ServeTest, DropsTamperedReplayedAndStaleSignalling) {
    const relay::DeviceKey key = key_of(5);
    allow(key, "Laptop");
    const auto publish = [&](const std::vector<std::uint8_t>& packet, const std::string& name) {
        const fs::path file = state_ / name;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(packet.data()),
                   static_cast<std::streamsize>(packet.size()));
        return broker_->publish_file(relay::inbox_topic(*target_), file);
    };
    const signalling::Message bye{"s1", signalling::Bye{"closed"}};
    auto tampered = signalling::seal(key, *target_, bye, now_ms());
    tampered[tampered.size() / 2] ^= 0x01;
    ASSERT_TRUE(publish(tampered, "tampered"));
    EXPECT_TRUE(serve_->said("dropped a message not sealed to this device")) << serve_->log();

    const auto fresh = signalling::seal(key, *target_, bye, now_ms());
    ASSERT_TRUE(publish(fresh, "fresh"));
    ASSERT_TRUE(publish(fresh, "replayed"));
    EXPECT_TRUE(serve_->said("seen before")) << serve_->log();

    ASSERT_TRUE(publish(signalling::seal(key, *target_, bye, now_ms() - 61'000), "stale"));
    EXPECT_TRUE(serve_->said("written more than 60 s from now")) << serve_->log();

    const relay::DeviceKey elsewhere = key_of(6);
    ASSERT_TRUE(publish(signalling::seal(key, elsewhere.id(), bye, now_ms()), "misdirected"));
    EXPECT_TRUE(eventually([&] {
        const std::string log = serve_->log();
        std::size_t count = 0;
        for (std::size_t at = 0;
             (at = log.find("not sealed to this device", at)) != std::string::npos; ++at)
            ++count;
        return count >= 2;
    })) << serve_->log();
    EXPECT_EQ(serve_->log().find("connected"), std::string::npos) << serve_->log();
}

TEST(Serve, SaysWhyItCannotShare) {
    const fs::path state =
        fs::path(::testing::TempDir()) / ("remote-serve-refusals-" + std::to_string(::getpid()));
    fs::create_directories(state);
    fs::permissions(state, fs::perms(0700));
    const std::string base = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_STATE_HOME=" + state.string() +
                             " REMOTE_RENDEZVOUS=mqtt://127.0.0.1:1 ";
    struct Case {
        std::string settings;
        std::string says;
    };
    const Case cases[] = {
        {"remote-share shares X11 sessions only"},
        {"WAYLAND_DISPLAY=wayland-0", "remote-share shares X11 sessions only"},
        {"DISPLAY=:99999", "cannot be opened"},
        {"DISPLAY=:0 REMOTE_RENDEZVOUS=", "set REMOTE_RENDEZVOUS"},
        {"DISPLAY=:0 REMOTE_RENDEZVOUS=http://x", "mqtt://"},
        {"DISPLAY=:0 REMOTE_ICE_SERVERS=stun://x", "REMOTE_ICE_SERVERS"},
    };
    for (const Case& c : cases) {
        const std::string out = testing::run_command(base + c.settings + " " + REMOTE_SHARE_BINARY +
                                                     " serve 2>&1; echo status=$?");
        EXPECT_NE(out.find(c.says), std::string::npos) << c.settings << ": " << out;
        EXPECT_NE(out.find("status=1"), std::string::npos) << c.settings << ": " << out;
    }
    fs::remove_all(state);
}

}  // namespace
}  // namespace remote
