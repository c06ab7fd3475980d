// VNC sessions against a real VNC server on 127.0.0.1, and against scripted servers for what a
// real one will not send.
#include "rfb/session.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "rfb/bytes.hpp"
#include "rfb/cut_text.hpp"
#include "rfb/link_quality.hpp"
#include "support/loopback.hpp"
#include "support/sign_in.hpp"
#include "vnc_server.hpp"
#include "x_display.hpp"

namespace remote {
namespace {

using namespace std::chrono_literals;
using rfb::testing::Bytes;
using testing::VncServer;

SessionStatus wait_while(const VncSession& session, SessionStatus::Kind kind,
                         std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (vnc_status(session).kind == kind && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return vnc_status(session);
}

// The first frame after generation 0 whose centre pixel is `wanted`.
bool shows(const VncSession& session, std::uint32_t wanted_rgb) {
    std::optional<std::uint64_t> taken;
    for (int i = 0; i < 500; ++i) {
        if (auto frame = rfb::take_new_snapshot(*session.frames, taken);
            frame && frame->generation > 0) {
            const std::size_t centre =
                (std::size_t{frame->height} / 2 * frame->width + frame->width / 2) * 4;
            const auto& p = *frame->pixels;
            const std::uint32_t rgb =
                (std::uint32_t{p[centre]} << 16) | (p[centre + 1] << 8) | p[centre + 2];
            if (rgb == wanted_rgb && p[centre + 3] == 255) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// How soon a dropped session's worker ends. The address sanitizer makes freeing a large
// framebuffer slow (it poisons every byte), so its builds get more time.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto drop_limit = 300ms;
#else
constexpr auto drop_limit = 100ms;
#endif

// Drops the session and returns how long its worker took to end (2 s at the most).
std::chrono::steady_clock::duration drop(std::unique_ptr<VncSession>& session) {
    const auto dropped = std::chrono::steady_clock::now();
    session.reset();
    while (running_vnc_workers() > 0 && std::chrono::steady_clock::now() - dropped < 2s)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(running_vnc_workers(), 0u);
    return std::chrono::steady_clock::now() - dropped;
}

// Drops a connected session: its worker ends soon and the status stays as it was.
void expect_drop_ends_the_worker(std::unique_ptr<VncSession>& session) {
    const auto status = session->status;
    EXPECT_LT(drop(session), 500ms);
    EXPECT_EQ(status->get(), SessionStatus::connected()) << "a dropped session keeps its status";
}

class VncSessionTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int i = 0; i < 500 && running_vnc_workers() > 0; ++i)
            std::this_thread::sleep_for(10ms);
    }
};

TEST_F(VncSessionTest, ShowsARealServersDesktopWithoutSecurity) {
    std::string why;
    auto server = VncServer::start(why);
    ASSERT_TRUE(server) << why;
    auto session = start_vnc_session("127.0.0.1", server->port(), std::nullopt);
    ASSERT_TRUE(session);
    EXPECT_EQ(wait_while(**session, SessionStatus::Kind::Connecting), SessionStatus::connected());
    // The status says connected a moment before the first frame is there: the picture first.
    EXPECT_TRUE(shows(**session, VncServer::root_colour));
    EXPECT_EQ(vnc_framebuffer_size(**session), (std::pair<std::uint16_t, std::uint16_t>{320, 240}));
    EXPECT_TRUE(send_vnc_input(**session, vnc::Pointer{1, 10, 10}));
    EXPECT_TRUE(send_vnc_input(**session, vnc::Pointer{0, 10, 10}));

    expect_drop_ends_the_worker(*session);
}

// A session let go while a key and a button are down lets go of them first, on Xvnc and on an
// x11vnc sharing its display (which would otherwise leave them held for good).
TEST_F(VncSessionTest, LettingASessionGoInTheMiddleOfAPressLeavesNothingHeld) {
    std::string why;
    auto server = VncServer::start(why);
    ASSERT_TRUE(server) << why;
    auto shared = testing::X11vnc::start(server->display(), why);
    ASSERT_TRUE(shared) << why;
    const auto held = [&] {
        return testing::held_down(server->display()).value_or(testing::HeldDown{{-1}, 0});
    };
    for (const std::uint16_t port : {server->port(), shared->port()}) {
        auto session = start_vnc_session("127.0.0.1", port, std::nullopt);
        ASSERT_TRUE(session);
        ASSERT_EQ(wait_while(**session, SessionStatus::Kind::Connecting),
                  SessionStatus::connected())
            << port;
        const VncInput pressed[] = {vnc::Key{true, 0xFFE3}, vnc::Key{true, 0x61},
                                    vnc::Pointer{1, 300, 200}};
        ASSERT_TRUE(send_vnc_input(**session, pressed));
        for (int i = 0; i < 200 && held().keycodes.size() < 2; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(held().keycodes.size(), 2u) << "Control and A went down through " << port;
        session->reset();
        for (int i = 0; i < 200 && held().any(); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(held().any())
            << "still down after the session through " << port
            << " went: " << held().keycodes.size() << " keys, buttons " << held().buttons;
    }
}

TEST_F(VncSessionTest, AuthenticatesWithTheRightPasswordOnly) {
    std::string why;
    auto server = VncServer::start(why, "hunter22");
    ASSERT_TRUE(server) << why;
    auto right = start_vnc_session("127.0.0.1", server->port(), "hunter22");
    EXPECT_EQ(wait_while(**right, SessionStatus::Kind::Connecting), SessionStatus::connected());
    EXPECT_TRUE(shows(**right, VncServer::root_colour));
    auto wrong = start_vnc_session("127.0.0.1", server->port(), "guess");
    const SessionStatus failed = wait_while(**wrong, SessionStatus::Kind::Connecting);
    EXPECT_EQ(failed.kind, SessionStatus::Kind::Failed);
    EXPECT_FALSE(failed.message.empty());
    EXPECT_NE(failed.message, "authentication failed") << "the server's reason is shown";
}

// Without a password in the environment the session asks for one once the server wants it; a
// refused answer costs a connection and is asked again, up to three tries. An answer the person
// asked to be remembered is kept, and the next session uses it without asking.
TEST_F(VncSessionTest, AsksForThePasswordAgainWhenRefusedAndRemembersItWhenAsked) {
    std::string why;
    auto server = VncServer::start(why, "hunter22");
    ASSERT_TRUE(server) << why;
    auto keeper = std::make_shared<testing::MemoryKeeper>();
    const SignInHelp help{keeper, {"profile-1", "127.0.0.1:" + std::to_string(server->port())}};
    auto session = start_vnc_session("127.0.0.1", server->port(), std::nullopt, help);
    ASSERT_TRUE(session);
    SecretExchange& exchange = *(*session)->secrets;
    auto first = testing::next_question(exchange);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, (SecretQuestion{.kind = SecretQuestion::Kind::Password,
                                             .prompt = "VNC password for 127.0.0.1",
                                             .rememberable = true}));
    EXPECT_EQ(vnc_status(**session), SessionStatus::connecting());
    ASSERT_TRUE(exchange.answer(first->first, {"guess", true}));
    auto second = testing::next_question(exchange, first->first);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->second.retry);
    EXPECT_TRUE(keeper->kept.empty()) << "a refused answer is never kept";
    ASSERT_TRUE(exchange.answer(second->first, {"hunter22", true}));
    EXPECT_EQ(wait_while(**session, SessionStatus::Kind::Connecting), SessionStatus::connected());
    EXPECT_EQ(keeper->kept.begin()->second, "hunter22");
    session->reset();

    auto again = start_vnc_session("127.0.0.1", server->port(), std::nullopt, help);
    EXPECT_EQ(wait_while(**again, SessionStatus::Kind::Connecting), SessionStatus::connected());
    EXPECT_EQ((*again)->secrets->question(), std::nullopt);
    again->reset();

    // Three refusals end the attempt.
    auto refused = start_vnc_session("127.0.0.1", server->port(), std::nullopt);
    std::uint64_t seen = 0;
    for (int i = 0; i < 3; ++i) {
        auto question = testing::next_question(*(*refused)->secrets, seen);
        ASSERT_TRUE(question) << "try " << i;
        seen = question->first;
        ASSERT_TRUE((*refused)->secrets->answer(seen, {"guess", false}));
    }
    EXPECT_EQ(wait_while(**refused, SessionStatus::Kind::Connecting),
              SessionStatus::failed("the VNC password was refused 3 times"));
}

// Nobody answers the connect: letting the session go ends the attempt at once.
TEST_F(VncSessionTest, ADropEndsAnUnansweredConnectAtOnce) {
    const testing::HungPort hung;
    auto session = start_vnc_session("127.0.0.1", hung.port, std::nullopt);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(vnc_status(**session), SessionStatus::connecting());
    EXPECT_LT(drop(*session), drop_limit);
}

TEST_F(VncSessionTest, ARefusedConnectionSaysSo) {
    auto session = start_vnc_session("127.0.0.1", testing::free_port(), std::nullopt);
    EXPECT_EQ(wait_while(**session, SessionStatus::Kind::Connecting),
              SessionStatus::failed("Connection refused"));
}

// A one-connection server that plays a script: it sends `greeting`, then hands the connection to
// `play`, which may read what the client sends and reply.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::function<void(int)> play) {
        listener_ = testing::bind_loopback(port_);
        ::listen(listener_, 1);
        thread_ = std::thread([this, play = std::move(play)] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            play(fd);
            ::close(fd);
        });
    }
    ~ScriptedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

    static void send(int fd, const Bytes& bytes) {
        (void)::send(fd, bytes.data.data(), bytes.data.size(), MSG_NOSIGNAL);
    }
    // Reads exactly `count` bytes (or fewer when the client goes).
    static std::vector<std::uint8_t> receive(int fd, std::size_t count) {
        std::vector<std::uint8_t> out(count);
        std::size_t at = 0;
        while (at < count) {
            const ssize_t got = ::recv(fd, out.data() + at, count - at, 0);
            if (got <= 0) break;
            at += static_cast<std::size_t>(got);
        }
        out.resize(at);
        return out;
    }
    // The handshake of a 3.8 server with security None and a 4 × 2 desktop (or another size),
    // up to and including the client's setup messages.
    static void greet(int fd, std::uint16_t width = 4, std::uint16_t height = 2) {
        send(fd, Bytes{}.text("RFB 003.008\n"));
        receive(fd, 12);
        send(fd, Bytes{}.u8(1).u8(1));
        receive(fd, 1);
        send(fd, Bytes{}.u32(0));
        receive(fd, 1);
        Bytes init = Bytes{}.u16(width).u16(height);
        for (std::uint8_t byte : rfb::PixelFormat::client().encode())
            init.u8(byte);
        send(fd, init.u32(4).text("fake"));
        // SetPixelFormat, SetEncodings with the list for a link not yet measured, a request.
        receive(fd, 20 + 4 + 4 * rfb::encoding_list(rfb::LinkQuality{}.choice()).size() + 10);
    }

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(VncSessionTest, FollowsTheServerMessagesItKnowsAndStopsAtOthers) {
    struct Case {
        std::string label;
        Bytes after_setup;
        SessionStatus expected;
    };
    const std::vector<Case> cases = {
        {"bell, empty cut text, colour map, then close",
         Bytes{}.u8(2).u8(3).repeat(0, 3).u32(0).u8(1).u8(0).u16(0).u16(2).repeat(7, 12),
         SessionStatus::closed()},
        {"unknown message", Bytes{}.u8(150), SessionStatus::failed("unknown server message 150")},
        {"closed in the middle of an update",
         Bytes{}.u8(0).u8(0).u16(1).rect(0, 0, 4, 2, 0).repeat(1, 5), SessionStatus::closed()},
        {"a bad update", Bytes{}.u8(0).u8(0).u16(1).rect(0, 0, 1, 1, 99),
         SessionStatus::failed("unsupported RFB encoding 99")},
    };
    for (const Case& item : cases) {
        ScriptedServer server([&](int fd) {
            ScriptedServer::greet(fd);
            ScriptedServer::send(fd, item.after_setup);
            std::this_thread::sleep_for(200ms);
        });
        auto session = start_vnc_session("127.0.0.1", server.port(), std::nullopt);
        wait_while(**session, SessionStatus::Kind::Connecting);
        EXPECT_EQ(wait_while(**session, SessionStatus::Kind::Connected), item.expected)
            << item.label;
    }

    // It reads the client's version before closing: closing on unread bytes would reset the
    // connection instead of ending it.
    ScriptedServer early([](int fd) {
        ScriptedServer::send(fd, Bytes{}.text("RFB 003.008\n"));
        (void)ScriptedServer::receive(fd, 12);
    });
    auto session = start_vnc_session("127.0.0.1", early.port(), std::nullopt);
    EXPECT_EQ(wait_while(**session, SessionStatus::Kind::Connecting),
              SessionStatus::failed("failed to fill whole buffer"))
        << "an end before the session is connected is a failure";
}

TEST_F(VncSessionTest, AsksForUpdatesAboutTwiceASecondWhileIdle) {
    std::vector<std::vector<std::uint8_t>> requests;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::atomic<int> received{0};
    ScriptedServer server([&](int fd) {
        ScriptedServer::greet(fd);
        for (int i = 0; i < 3; ++i) {
            auto request = ScriptedServer::receive(fd, 10);
            if (request.size() < 10) return;
            requests.push_back(request);
            times.push_back(std::chrono::steady_clock::now());
            ++received;
        }
    });
    auto session = start_vnc_session("127.0.0.1", server.port(), std::nullopt);
    wait_while(**session, SessionStatus::Kind::Connecting);
    for (int i = 0; i < 300 && received < 3; ++i)
        std::this_thread::sleep_for(10ms);
    session->reset();
    while (running_vnc_workers() > 0)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], (std::vector<std::uint8_t>{3, 1, 0, 0, 0, 0, 0, 4, 0, 2}))
        << "incremental, whole";
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(times[2] - times[1]).count();
    EXPECT_GE(gap, 450);
    EXPECT_LE(gap, 750);
}

TEST_F(VncSessionTest, DroppingEndsAWorkerStuckInTheMiddleOfAnUpdate) {
    ScriptedServer stalling([](int fd) {
        ScriptedServer::greet(fd);
        ScriptedServer::send(fd, Bytes{}.u8(0).u8(0).u16(1));  // an update that never finishes
        ScriptedServer::receive(fd, 1 << 20);                  // until the client goes
    });
    auto session = start_vnc_session("127.0.0.1", stalling.port(), std::nullopt);
    ASSERT_EQ(wait_while(**session, SessionStatus::Kind::Connecting), SessionStatus::connected());
    std::this_thread::sleep_for(100ms);
    expect_drop_ends_the_worker(*session);
}

// A 4096 × 4096 desktop, then one update of 4096 full-screen copies (65 KB on the wire, hours
// of copying): refused at the fifth copy, and a drop meanwhile ends the worker at once.
TEST_F(VncSessionTest, AnUpdateOfEndlessCopiesIsRefusedAndADropStopsIt) {
    Bytes flood = Bytes{}.u8(0).u8(0).u16(4096);
    for (int i = 0; i < 4096; ++i)
        flood.rect(0, 0, 4096, 4096, 1).u16(0).u16(0);
    {
        ScriptedServer server([&](int fd) {
            ScriptedServer::greet(fd, 4096, 4096);
            ScriptedServer::send(fd, flood);
            ScriptedServer::receive(fd, 1 << 20);
        });
        auto session = start_vnc_session("127.0.0.1", server.port(), std::nullopt);
        wait_while(**session, SessionStatus::Kind::Connecting);
        EXPECT_EQ(wait_while(**session, SessionStatus::Kind::Connected),
                  SessionStatus::failed("RFB update exceeds its pixel work budget"));
    }
    {
        std::atomic<bool> sent{false};
        ScriptedServer server([&](int fd) {
            ScriptedServer::greet(fd, 4096, 4096);
            ScriptedServer::send(fd, flood);
            sent = true;
            ScriptedServer::receive(fd, 1 << 20);
        });
        auto session = start_vnc_session("127.0.0.1", server.port(), std::nullopt);
        ASSERT_EQ(wait_while(**session, SessionStatus::Kind::Connecting),
                  SessionStatus::connected());
        while (!sent)
            std::this_thread::sleep_for(1ms);
        EXPECT_LT(drop(*session), drop_limit);
    }
}

// The client's next cut-text message, past its update requests and encodings: its signed
// length and its body. Nothing when the client goes first.
std::optional<std::pair<std::int32_t, std::vector<std::uint8_t>>> next_cut_text(int fd) {
    for (;;) {
        const auto type = ScriptedServer::receive(fd, 1);
        if (type.empty()) return std::nullopt;
        if (type[0] == 3) {
            ScriptedServer::receive(fd, 9);
        } else if (type[0] == 2) {
            const auto header = ScriptedServer::receive(fd, 3);
            if (header.size() < 3) return std::nullopt;
            ScriptedServer::receive(fd, 4 * ((std::size_t{header[1]} << 8) | header[2]));
        } else if (type[0] == 6) {
            const auto header = ScriptedServer::receive(fd, 7);
            if (header.size() < 7) return std::nullopt;
            const auto length = static_cast<std::int32_t>(
                (std::uint32_t{header[3]} << 24) | (std::uint32_t{header[4]} << 16) |
                (std::uint32_t{header[5]} << 8) | header[6]);
            const std::uint32_t size = length < 0 ? 0u - static_cast<std::uint32_t>(length)
                                                  : static_cast<std::uint32_t>(length);
            return std::pair(length, ScriptedServer::receive(fd, size));
        } else {
            ADD_FAILURE() << "unexpected client message " << int{type[0]};
            return std::nullopt;
        }
    }
}

// Waits for the next text from the server's clipboard.
std::optional<std::string> next_server_text(VncSession& session) {
    for (int i = 0; i < 500; ++i) {
        if (auto text = take_vnc_cut_text(session)) return text;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// A server that takes only the plain messages gets Latin-1; one that announces the extended
// ones gets UTF-8 through notify, request and provide, and its malformed messages are read past.
TEST_F(VncSessionTest, CutTextFollowsWhatTheServerAnnounces) {
    namespace clipboard = rfb::clipboard;
    {
        std::optional<std::pair<std::int32_t, std::vector<std::uint8_t>>> received;
        ScriptedServer server([&](int fd) {
            ScriptedServer::greet(fd);
            ScriptedServer::send(
                fd, Bytes{}.u8(3).repeat(0, 3).u32(20).text("caf\xE9\nfrom the server"));
            received = next_cut_text(fd);
        });
        auto session = start_vnc_session("127.0.0.1", server.port(), std::nullopt);
        EXPECT_EQ(next_server_text(**session), "café\nfrom the server");
        send_vnc_cut_text(**session, "naïve €\nfrom here");
        for (int i = 0; i < 500 && !received; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->first, 17);
        EXPECT_EQ(std::string(received->second.begin(), received->second.end()),
                  "na\xEFve ?\nfrom here");
    }
    {
        // A server's message has the client's layout with another type.
        const auto from_server = [](std::vector<std::uint8_t> message) {
            message[0] = 3;
            return Bytes{message};
        };
        const std::uint32_t all = clipboard::caps | clipboard::text | clipboard::request |
                                  clipboard::peek | clipboard::notify | clipboard::provide;
        std::vector<std::optional<std::pair<std::int32_t, std::vector<std::uint8_t>>>> replies;
        std::atomic<bool> done{false};
        ScriptedServer server([&](int fd) {
            ScriptedServer::greet(fd);
            ScriptedServer::send(fd, Bytes{}.u8(3).repeat(0, 3).u32(0u - 8).u32(all).u32(1 << 20));
            replies.push_back(next_cut_text(fd));  // the client's caps
            ScriptedServer::send(
                fd, from_server(rfb::extended_cut_text(clipboard::notify | clipboard::text)));
            replies.push_back(next_cut_text(fd));  // its request
            // Data that is not zlib, then good text: the first is read past.
            ScriptedServer::send(fd, Bytes{}
                                         .u8(3)
                                         .repeat(0, 3)
                                         .u32(0u - 12)
                                         .u32(clipboard::provide | clipboard::text)
                                         .repeat(0xEE, 8));
            ScriptedServer::send(
                fd, from_server(rfb::provide_cut_text("café — 東京\nfrom the server")));
            replies.push_back(next_cut_text(fd));  // the notify of the local text
            ScriptedServer::send(
                fd, from_server(rfb::extended_cut_text(clipboard::request | clipboard::text)));
            replies.push_back(next_cut_text(fd));  // the text itself
            done = true;
        });
        auto session = start_vnc_session("127.0.0.1", server.port(), std::nullopt);
        EXPECT_EQ(next_server_text(**session), "café — 東京\nfrom the server");
        send_vnc_cut_text(**session, "naïve €\nfrom here");
        for (int i = 0; i < 500 && !done; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(replies.size(), 4u);
        for (const auto& reply : replies)
            ASSERT_TRUE(reply && reply->first < 0);
        const auto flags = [](const std::vector<std::uint8_t>& body) {
            return (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                   (std::uint32_t{body[2]} << 8) | body[3];
        };
        EXPECT_EQ(flags(replies[0]->second), clipboard::caps | clipboard::text |
                                                 clipboard::request | clipboard::notify |
                                                 clipboard::provide);
        EXPECT_EQ(flags(replies[1]->second), clipboard::request | clipboard::text);
        EXPECT_EQ(flags(replies[2]->second), clipboard::notify | clipboard::text);
        rfb::MemoryStream provided{replies[3]->second};
        auto text = rfb::read_extended_cut_text(
            provided, static_cast<std::uint32_t>(replies[3]->second.size()));
        ASSERT_TRUE(text);
        EXPECT_EQ(text->flags, clipboard::provide | clipboard::text);
        EXPECT_EQ(text->text, "naïve €\nfrom here");
    }
}

TEST(VncInputQueue, RefusesTheEventAfterTheLast256AndNeverSplitsAKeyFromItsRelease) {
    // Says nothing for a while: the worker waits in the handshake and takes no input.
    ScriptedServer silent([](int) { std::this_thread::sleep_for(300ms); });
    auto session = start_vnc_session("127.0.0.1", silent.port(), std::nullopt);
    for (int i = 0; i < 255; ++i)
        ASSERT_TRUE(send_vnc_input(**session, vnc::Key{true, 0x61})) << i;
    // One slot left: a press with its release does not fit, and neither goes in.
    const VncInput press_and_release[] = {vnc::Key{true, 0xFF0D}, vnc::Key{false, 0xFF0D}};
    EXPECT_EQ(send_vnc_input(**session, press_and_release).error(),
              "VNC input is busy; wait for the remote desktop to catch up");
    EXPECT_EQ((*session)->input.is_closed(), false);
    ASSERT_TRUE(send_vnc_input(**session, vnc::Key{true, 0x61})) << "the slot is still free";
    EXPECT_EQ(send_vnc_input(**session, vnc::Key{true, 0x61}).error(),
              "VNC input is busy; wait for the remote desktop to catch up");
    for (int i = 0; i < 200 && running_vnc_workers() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(send_vnc_input(**session, vnc::Key{true, 0x61}).error(),
              "VNC session input channel is closed");
}

TEST(VncInputEncoding, WritesKeyAndPointerEvents) {
    EXPECT_EQ(encode_vnc_input(vnc::Key{true, 0xFF0D}),
              (std::vector<std::uint8_t>{4, 1, 0, 0, 0, 0, 0xFF, 0x0D}));
    EXPECT_EQ(encode_vnc_input(vnc::Key{false, 0x20AC}),
              (std::vector<std::uint8_t>{4, 0, 0, 0, 0, 0, 0x20, 0xAC}));
    EXPECT_EQ(encode_vnc_input(vnc::Pointer{4, 300, 2}),
              (std::vector<std::uint8_t>{5, 4, 1, 44, 0, 2}));
}

}  // namespace
}  // namespace remote
