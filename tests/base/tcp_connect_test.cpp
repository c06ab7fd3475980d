// Reaching a server for a session: a person who lets the session go is never kept waiting on a
// slow name lookup or an unanswered connect.
#include "base/tcp_connect.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/loopback.hpp"

namespace remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TcpConnect, ConnectsOrSaysWhyNot) {
    std::uint16_t port = 0;
    const int listener = testing::bind_loopback(port);
    ASSERT_EQ(::listen(listener, 4), 0);
    const auto connected = connect_tcp("127.0.0.1", port, [] { return false; });
    ASSERT_TRUE(connected) << connected.error().message;
    ::close(*connected);
    ::close(listener);

    const auto refused = connect_tcp("127.0.0.1", testing::free_port(), [] { return false; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TcpFailure::Kind::Refused);
    EXPECT_EQ(refused.error().message, "Connection refused");

    const auto nowhere = connect_tcp(
        "nowhere.invalid", 22, [] { return false; },
        [](const std::string&, const std::string&, const addrinfo&, addrinfo** found) {
            *found = nullptr;
            return EAI_NONAME;
        });
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind, TcpFailure::Kind::NoAddress);
}

// The drop is noticed while the lookup or the connect is still waiting: the attempt ends within
// 100 ms of it.
TEST(TcpConnect, ADropEndsAWaitingLookupOrConnectAtOnce) {
    const auto slow_lookup = [](const std::string& host, const std::string& service,
                                const addrinfo& hints, addrinfo** found) {
        std::this_thread::sleep_for(3s);  // a name server that does not answer
        return ::getaddrinfo(host.c_str(), service.c_str(), &hints, found);
    };
    const testing::HungPort hung;
    struct Case {
        const char* what;
        std::uint16_t port;
        Resolver resolve;
    };
    for (const Case& c : {Case{"during the lookup", 22, slow_lookup},
                          Case{"during the connect", hung.port, system_resolver()}}) {
        std::atomic<bool> dropped{false};
        Clock::time_point dropped_at;
        std::thread dropper([&] {
            std::this_thread::sleep_for(100ms);
            dropped_at = Clock::now();
            dropped = true;
        });
        const auto given_up = connect_tcp(
            "127.0.0.1", c.port, [&] { return dropped.load(); }, c.resolve);
        const auto ended = Clock::now();
        dropper.join();
        ASSERT_FALSE(given_up) << c.what;
        EXPECT_EQ(given_up.error().kind, TcpFailure::Kind::Dropped) << c.what;
        EXPECT_LT(ended - dropped_at, 100ms) << c.what;
    }
}

}  // namespace
}  // namespace remote
