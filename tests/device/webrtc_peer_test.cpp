#include "toolkit/relay/webrtc_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "toolkit/callstream/video_decoder.hpp"
#include "x_server.hpp"

namespace mavo_relay {
namespace {

using namespace std::chrono_literals;

TEST(IceServers, ReadsTheList) {
    const auto both = parse_ice_servers(" stun:198.18.0.1  turn:ann:pw@198.18.0.1:3479 ");
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->stun, "stun://198.18.0.1:3478");
    EXPECT_EQ(both->turn, std::vector<std::string>{"turn://ann:pw@198.18.0.1:3479"});
    const auto empty = parse_ice_servers("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, IceServers{});
    EXPECT_EQ(parse_ice_servers("stun:[::1]:5000")->stun, "stun://[::1]:5000");
    EXPECT_EQ(parse_ice_servers("turns:a:b@relay.example")->turn[0],
              "turns://a:b@relay.example:5349");
    EXPECT_EQ(parse_ice_servers("turn:a:b@relay.example?transport=tcp")->turn[0],
              "turn://a:b@relay.example:3478?transport=tcp");
    for (const char* bad : {"stun://host", "turn:host:3478", "turn:ann@host", "http:host",
                            "stun:ann:pw@host", "stun:"})
        EXPECT_FALSE(parse_ice_servers(bad)) << bad;
}

// A relay that shares a secret with its users (coturn's use-auth-secret) takes a user name that
// carries its expiry and a password derived from both; the values here were computed apart.
TEST(IceServers, DerivesTimeLimitedRelayPasswordsFromASharedSecret) {
    const auto epoch = std::chrono::system_clock::time_point{};
    const TurnCredentials credentials =
        time_limited_turn_credentials("ann", "relay secret", epoch + std::chrono::days(1));
    EXPECT_EQ(credentials.user, "86400:ann");
    EXPECT_EQ(credentials.password, "wEtNZSW3qtpj5tpLQYq+L96ZXYU=");

    // A day from now, escaped for webrtcbin, which splits at the first colon before decoding.
    const auto derived =
        parse_ice_servers("stun:198.18.1.1 turn:ann@198.18.1.1", "relay secret", epoch);
    ASSERT_TRUE(derived) << derived.error();
    EXPECT_EQ(derived->turn,
              std::vector<std::string>{
                  "turn://86400%3Aann:wEtNZSW3qtpj5tpLQYq%2BL96ZXYU%3D@198.18.1.1:3478"});
    // A password given is used as written (escaped by whoever wrote it), secret or not.
    EXPECT_EQ(parse_ice_servers("turn:86400%3Aann:pw@198.18.1.1:3479", "relay secret")->turn[0],
              "turn://86400%3Aann:pw@198.18.1.1:3479");
    // Without the secret, a user alone is not enough, and the error says what is missing.
    const auto missing = parse_ice_servers("turn:ann@198.18.1.1");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("REMOTE_TURN_SECRET"), std::string::npos) << missing.error();
}

// Two ends wired to each other in this process, as signalling would: descriptions and
// candidates go straight across.
struct Link {
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<WebRtcPeer> viewer, target;
    std::vector<std::pair<std::uint32_t, std::string>> to_target, to_viewer;  // before both exist
    std::optional<std::string> offer, answer;
    std::vector<std::string> messages_at_target;
    std::vector<std::string> failures;
    bool viewer_open = false;
    std::vector<std::vector<std::uint8_t>> units;
    std::uint32_t width = 0, height = 0;

    template <class Predicate>
    bool wait(Predicate predicate, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, predicate);
    }
    void note(auto change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

PeerCallbacks viewer_callbacks(Link& link) {
    PeerCallbacks callbacks;
    callbacks.description = [&](std::string sdp) { link.note([&] { link.offer = sdp; }); };
    callbacks.candidate = [&](std::uint32_t mline, std::string candidate) {
        link.note([&] { link.to_target.emplace_back(mline, candidate); });
    };
    callbacks.channel_open = [&] { link.note([&] { link.viewer_open = true; }); };
    callbacks.access_unit = [&](std::vector<std::uint8_t> unit, std::uint32_t w, std::uint32_t h) {
        link.note([&] {
            link.units.push_back(std::move(unit));
            link.width = w;
            link.height = h;
        });
    };
    callbacks.failed = [&](std::string why) { link.note([&] { link.failures.push_back(why); }); };
    return callbacks;
}

PeerCallbacks target_callbacks(Link& link) {
    PeerCallbacks callbacks;
    callbacks.description = [&](std::string sdp) { link.note([&] { link.answer = sdp; }); };
    callbacks.candidate = [&](std::uint32_t mline, std::string candidate) {
        link.note([&] { link.to_viewer.emplace_back(mline, candidate); });
    };
    callbacks.message = [&](std::string text) {
        link.note([&] { link.messages_at_target.push_back(text); });
    };
    callbacks.failed = [&](std::string why) { link.note([&] { link.failures.push_back(why); }); };
    return callbacks;
}

// Hands each end's candidates to the other as they come, until `done` (asked under the link's
// lock) or 20 s.
void cross_candidates(Link& link, WebRtcPeer& viewer, WebRtcPeer& target,
                      const std::function<bool()>& done) {
    std::size_t sent_to_target = 0, sent_to_viewer = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::pair<std::uint32_t, std::string>> for_target, for_viewer;
        {
            std::lock_guard lock(link.mutex);
            for_target.assign(link.to_target.begin() + static_cast<long>(sent_to_target),
                              link.to_target.end());
            for_viewer.assign(link.to_viewer.begin() + static_cast<long>(sent_to_viewer),
                              link.to_viewer.end());
            sent_to_target = link.to_target.size();
            sent_to_viewer = link.to_viewer.size();
            if (done()) return;
        }
        for (const auto& [mline, candidate] : for_target)
            target.add_remote_candidate(mline, candidate);
        for (const auto& [mline, candidate] : for_viewer)
            viewer.add_remote_candidate(mline, candidate);
        std::this_thread::sleep_for(20ms);
    }
}

// A description whose certificate fingerprint is another's: every "a=fingerprint" line's last
// digit changed, as a party in the middle with its own certificate would write it.
std::string with_another_fingerprint(std::string sdp) {
    for (std::size_t at = 0; (at = sdp.find("a=fingerprint:", at)) != std::string::npos; ++at) {
        const std::size_t end = sdp.find_first_of("\r\n", at);
        char& last = sdp[end - 1];
        last = last == '0' ? '1' : '0';
    }
    return sdp;
}

// The target's screen, a known colour, reaches the viewer as H.264 over a real WebRTC link on
// loopback, with the size of the screen; the viewer's data channel reaches the target.
TEST(WebRtcPeer, TheTargetsScreenReachesTheViewerAndTheViewersTextReachesTheTarget) {
    std::string why;
    auto screen = remote::testing::XServer::start(640, 360, why);
    ASSERT_TRUE(screen) << why;
    ASSERT_TRUE(screen->paint_root(0x2080c0));

    Link link;
    WebRtcPeer::Options target_options;
    target_options.role = WebRtcPeer::Role::Target;
    target_options.display = screen->display();
    target_options.local_addresses = {"127.0.0.1"};
    auto target = WebRtcPeer::start(target_options, target_callbacks(link));
    ASSERT_TRUE(target) << target.error();

    WebRtcPeer::Options viewer_options;
    viewer_options.local_addresses = {"127.0.0.1"};
    auto viewer = WebRtcPeer::start(viewer_options, viewer_callbacks(link));
    ASSERT_TRUE(viewer) << viewer.error();

    ASSERT_TRUE(link.wait([&] { return link.offer.has_value(); }));
    EXPECT_NE(link.offer->find("a=recvonly"), std::string::npos) << *link.offer;
    EXPECT_NE(link.offer->find("webrtc-datachannel"), std::string::npos) << *link.offer;
    EXPECT_NE(link.offer->find("a=group:BUNDLE"), std::string::npos) << *link.offer;
    EXPECT_NE(link.offer->find("nack"), std::string::npos) << *link.offer;
    ASSERT_TRUE((*target)->set_remote_description(*link.offer));
    ASSERT_TRUE(link.wait([&] { return link.answer.has_value(); }));
    EXPECT_NE(link.answer->find("a=sendonly"), std::string::npos) << *link.answer;
    ASSERT_TRUE((*viewer)->set_remote_description(*link.answer));

    // Candidates cross as they come, until the channel opens and pictures flow.
    cross_candidates(link, **viewer, **target, [&] {
        return (link.viewer_open && link.units.size() >= 3) || !link.failures.empty();
    });
    {
        std::lock_guard lock(link.mutex);
        ASSERT_TRUE(link.failures.empty()) << link.failures[0];
        ASSERT_TRUE(link.viewer_open);
        ASSERT_GE(link.units.size(), 3u);
        EXPECT_EQ(link.width, 640u);
        EXPECT_EQ(link.height, 360u);
    }

    // The pictures decode to the screen's colour.
    mavo_callstream::VideoDecoder decoder;
    std::optional<mavo_callstream::Picture> picture;
    {
        std::lock_guard lock(link.mutex);
        for (const auto& unit : link.units)
            if (auto decoded = decoder.decode(unit)) picture = *decoded;
    }
    ASSERT_TRUE(picture.has_value());
    const auto& image = **picture;
    // Away from the middle, where the target's pointer is drawn.
    const std::uint8_t* seen =
        image.pixels().data() + (static_cast<std::size_t>(100) * 640 + 120) * 4;
    EXPECT_NEAR(seen[0], 0x20, 12);
    EXPECT_NEAR(seen[1], 0x80, 12);
    EXPECT_NEAR(seen[2], 0xc0, 12);

    ASSERT_TRUE((*viewer)->send("[2,true,30,0]"));
    ASSERT_TRUE(link.wait([&] { return !link.messages_at_target.empty(); }));
    EXPECT_EQ(link.messages_at_target[0], "[2,true,30,0]");
}

// The encrypted link is bound to the signed descriptions: an end whose DTLS certificate is not
// the one its description announced (someone in the middle) is not believed. Nothing it sends
// is taken, and the link fails saying so.
TEST(WebRtcPeer, AnEndWhoseCertificateIsNotTheAnnouncedOneIsNotBelieved) {
    std::string why;
    auto screen = remote::testing::XServer::start(320, 200, why);
    ASSERT_TRUE(screen) << why;
    for (const bool tamper_offer : {true, false}) {
        SCOPED_TRACE(tamper_offer ? "the target is given another's offer"
                                  : "the viewer is given another's answer");
        Link link;
        WebRtcPeer::Options target_options;
        target_options.role = WebRtcPeer::Role::Target;
        target_options.display = screen->display();
        target_options.local_addresses = {"127.0.0.1"};
        auto target = WebRtcPeer::start(target_options, target_callbacks(link));
        ASSERT_TRUE(target) << target.error();
        WebRtcPeer::Options viewer_options;
        viewer_options.local_addresses = {"127.0.0.1"};
        auto viewer = WebRtcPeer::start(viewer_options, viewer_callbacks(link));
        ASSERT_TRUE(viewer) << viewer.error();
        ASSERT_TRUE(link.wait([&] { return link.offer.has_value(); }));
        ASSERT_TRUE((*target)->set_remote_description(
            tamper_offer ? with_another_fingerprint(*link.offer) : *link.offer));
        ASSERT_TRUE(link.wait([&] { return link.answer.has_value(); }));
        ASSERT_TRUE((*viewer)->set_remote_description(
            tamper_offer ? *link.answer : with_another_fingerprint(*link.answer)));
        cross_candidates(link, **viewer, **target, [&] { return !link.failures.empty(); });
        // The viewer's input, in case its channel opened.
        (*viewer)->send("[2,true,30,0]");
        std::this_thread::sleep_for(300ms);
        std::lock_guard lock(link.mutex);
        ASSERT_FALSE(link.failures.empty());
        EXPECT_NE(link.failures[0].find("not the device that signed"), std::string::npos)
            << link.failures[0];
        if (tamper_offer) {
            EXPECT_TRUE(link.messages_at_target.empty()) << "the target took input from the middle";
        } else {
            EXPECT_TRUE(link.units.empty()) << "the viewer took pictures from the middle";
            EXPECT_FALSE(link.viewer_open);
        }
    }
}

}  // namespace
}  // namespace mavo_relay
