// SSH sessions against servers that misbehave on purpose (scripted, on paramiko): channels too
// small to carry input, windows that never open, a slow banner, a disconnect text full of
// escapes; and a connect that nobody answers. The worker neither spins nor grows, says what
// happened, and ends soon after the session is let go, without sending a credential after that.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/unicode.hpp"
#include "hostile_ssh_server.hpp"
#include "ssh/session.hpp"
#include "support/loopback.hpp"
#include "support/sign_in.hpp"

namespace remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HostileSshServer;

// CPU time (clock ticks) used so far by the running thread named `name`, if there is one.
std::optional<long> thread_cpu_ticks(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        std::getline(comm, seen);
        if (seen != name) continue;
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }
    return std::nullopt;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

class HostileSsh : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int i = 0; i < 500 && running_ssh_workers() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        fs::remove_all(dir);
    }
    // A server in `mode` whose key is already trusted, so that sessions get past the key check.
    std::unique_ptr<HostileSshServer> trusted_server(const std::string& mode) {
        std::string why;
        auto server = HostileSshServer::start(mode, why);
        EXPECT_TRUE(server) << why;
        if (!server) return nullptr;
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0700));
        const auto [algorithm, fingerprint] = server->host_key_fingerprint();
        EXPECT_TRUE(
            trust_host_key(known_hosts, "127.0.0.1", server->port(), {algorithm, fingerprint}));
        return server;
    }
    std::unique_ptr<SshSession> start(std::uint16_t port) {
        auto session = start_ssh_session({.host = "127.0.0.1",
                                          .user = "tester",
                                          .known_hosts = known_hosts,
                                          .credentials = SshPassword{"hunter2"},
                                          .port = port,
                                          .input_stall_limit = 2s});
        EXPECT_TRUE(session);
        return session ? std::move(*session) : nullptr;
    }
    static SessionStatus settle(const SshSession& session, SessionStatus::Kind from) {
        for (int i = 0; i < 1000 && ssh_status(session).kind == from; ++i)
            std::this_thread::sleep_for(10ms);
        return ssh_status(session);
    }
    // Drops the session and returns how long its worker took to end.
    static Clock::duration drop(std::unique_ptr<SshSession>& session) {
        const auto dropped = Clock::now();
        session.reset();
        while (running_ssh_workers() > 0 && Clock::now() - dropped < 5s)
            std::this_thread::sleep_for(2ms);
        return Clock::now() - dropped;
    }

    fs::path dir = fs::temp_directory_path() / ("remote-hostile-" + std::to_string(::getpid()));
    fs::path known_hosts = dir / "known-hosts.json";
};

// A channel that takes at most 10 bytes a packet: the SSH library would send empty packets
// forever for any input. Refused before the session counts as connected.
TEST_F(HostileSsh, AChannelTooSmallForInputIsRefused) {
    auto server = trusted_server("tiny-packet");
    ASSERT_TRUE(server);
    auto session = start(server->port());
    const SessionStatus status = settle(*session, SessionStatus::Kind::Connecting);
    if (status.kind == SessionStatus::Kind::Connected) {
        // What would happen otherwise: input sends the worker into a loop it never leaves.
        ASSERT_TRUE(send_ssh_input(
            *session,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ls\r"), 3)));
        const auto before = thread_cpu_ticks("remote-ssh").value_or(0);
        std::this_thread::sleep_for(1s);
        ADD_FAILURE() << "connected; the worker used "
                      << thread_cpu_ticks("remote-ssh").value_or(0) - before
                      << " ticks of CPU in the second after the input";
        return;
    }
    EXPECT_EQ(status, SessionStatus::failed("The SSH server allows channel packets of only 10 "
                                            "bytes, too small to carry input."));
    EXPECT_NE(server->log().find("auth tester"), std::string::npos);
}

// A window that never opens: the input waits without spinning or growing, the session ends with
// a clear message once nothing has been taken for the limit, and a drop ends it at once.
TEST_F(HostileSsh, AWindowThatNeverOpensNeitherSpinsNorHoldsTheSession) {
    for (const bool let_go : {false, true}) {
        auto server = trusted_server("closed-window");
        ASSERT_TRUE(server);
        auto session = start(server->port());
        ASSERT_EQ(settle(*session, SessionStatus::Kind::Connecting), SessionStatus::connected());
        const std::string line(60'000, 'x');
        const long resident = resident_kib();
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(send_ssh_input(
                *session, std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
        }
        const long before = thread_cpu_ticks("remote-ssh").value_or(0);
        std::this_thread::sleep_for(1500ms);
        const long used = thread_cpu_ticks("remote-ssh").value_or(0) - before;
        EXPECT_LT(used, 15) << "CPU ticks (1/100 s) in 1.5 s of waiting";
        EXPECT_LT(resident_kib() - resident, 32 * 1024) << "KiB grown while waiting";
        if (let_go) {
            EXPECT_LT(drop(session), 100ms) << "the worker ends soon after the drop";
            continue;
        }
        EXPECT_EQ(settle(*session, SessionStatus::Kind::Connected),
                  SessionStatus::failed("The SSH server stopped accepting input: nothing was "
                                        "taken for 2 seconds."));
    }
}

// The person disconnects while the server has not even said hello: the worker ends at once and
// no password ever leaves.
TEST_F(HostileSsh, NoCredentialLeavesAfterTheSessionWasLetGo) {
    auto server = trusted_server("slow-banner");
    ASSERT_TRUE(server);
    auto session = start(server->port());
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(drop(session), 100ms);
    std::this_thread::sleep_for(2500ms);  // the banner comes, two seconds late
    EXPECT_EQ(server->log().find("auth"), std::string::npos) << server->log();
}

// Nobody answers the connect: a drop ends the attempt at once.
TEST_F(HostileSsh, ADropEndsAnUnansweredConnectAtOnce) {
    const testing::HungPort hung;
    auto session = start(hung.port);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ssh_status(*session), SessionStatus::connecting());
    EXPECT_LT(drop(session), 100ms);
}

// What a server says when it hangs up reaches the page as its words, bounded and cleaned.
TEST_F(HostileSsh, ADisconnectTextIsMarkedAsTheServersAndBounded) {
    auto server = trusted_server("disconnect");
    ASSERT_TRUE(server);
    auto session = start(server->port());
    const SessionStatus status = settle(*session, SessionStatus::Kind::Connecting);
    ASSERT_EQ(status.kind, SessionStatus::Kind::Failed);
    const std::string said = "\x1b[31mgo away\x07\r\n\u202e" + std::string(20'000, 'x');
    EXPECT_EQ(status.message, "The SSH server disconnected and said: \"" + peer_text(said) + "\"");
    EXPECT_EQ(status.message.find('\x1b'), std::string::npos);
    EXPECT_LT(status.message.size(), 600u);
}

// Keyboard-interactive prompts are the server's words: shown cleaned and bounded, never as
// escapes; a round of more prompts than a person could answer ends the attempt.
TEST_F(HostileSsh, AServersQuestionsAreShownCleanedAndAFloodOfThemIsRefused) {
    auto server = trusted_server("questions");
    ASSERT_TRUE(server);
    auto session = start_ssh_session({.host = "127.0.0.1",
                                      .user = "tester",
                                      .known_hosts = known_hosts,
                                      .credentials = SshPassword{},
                                      .port = server->port()});
    ASSERT_TRUE(session);
    auto question = testing::next_question(*(*session)->secrets);
    ASSERT_TRUE(question);
    const SecretQuestion& asked = question->second;
    EXPECT_EQ(asked.kind, SecretQuestion::Kind::Server);
    EXPECT_TRUE(asked.echo) << "shown as typed, as the server asked";
    EXPECT_EQ(asked.prompt, peer_text("\x1b[2JCode:\r\n ", 200));
    EXPECT_FALSE(asked.rememberable) << "a shown answer is a code, not a password";
    for (const std::string* text : {&asked.prompt, &asked.instruction}) {
        EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
        EXPECT_EQ(text->find("\u202e"), std::string::npos) << *text;
    }
    EXPECT_LT(asked.instruction.size(), 1000u);
    EXPECT_NE(asked.instruction.find("Type the code"), std::string::npos);
    ASSERT_TRUE((*session)->secrets->answer(question->first, {"123456"}));
    EXPECT_EQ(settle(**session, SessionStatus::Kind::Connecting),
              SessionStatus::failed("The SSH server asks 40 questions at once; at most 16 are "
                                    "answered"));
}

// A server that takes the password as a first step and then wants a code: the code's prompt is
// shown (a refused code asked again), and only the password is ever remembered.
TEST_F(HostileSsh, APasswordThenACodeSignsInAndOnlyThePasswordIsKept) {
    auto server = trusted_server("password-then-code");
    ASSERT_TRUE(server);
    auto keeper = std::make_shared<testing::MemoryKeeper>();
    auto session = start_ssh_session({.host = "127.0.0.1",
                                      .user = "tester",
                                      .known_hosts = known_hosts,
                                      .credentials = SshPassword{},
                                      .port = server->port(),
                                      .sign_in = {keeper, {"profile-1", "tester@127.0.0.1:22"}}});
    ASSERT_TRUE(session);
    SecretExchange& exchange = *(*session)->secrets;
    auto password = testing::next_question(exchange);
    ASSERT_TRUE(password);
    EXPECT_EQ(password->second.kind, SecretQuestion::Kind::Password);
    ASSERT_TRUE(exchange.answer(password->first, {"hunter2", true}));
    auto code = testing::next_question(exchange, password->first);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->second.prompt, "Code: ");
    EXPECT_EQ(code->second.kind, SecretQuestion::Kind::Server);
    EXPECT_EQ(refused_text(code->second.kind), "Not accepted");
    EXPECT_FALSE(code->second.retry) << "the password was right";
    EXPECT_FALSE(code->second.rememberable) << "a code is never remembered";
    ASSERT_TRUE(exchange.answer(code->first, {"000000", true}));
    auto again = testing::next_question(exchange, code->first);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->second.retry);
    EXPECT_TRUE(keeper->kept.empty()) << "nothing is kept before the server took it all";
    ASSERT_TRUE(exchange.answer(again->first, {"123456", true}));
    EXPECT_EQ(settle(**session, SessionStatus::Kind::Connecting), SessionStatus::connected());
    ASSERT_EQ(keeper->kept.size(), 1u);
    EXPECT_EQ(keeper->kept.begin()->second, "hunter2");
    EXPECT_EQ(std::get<2>(keeper->kept.begin()->first), "password");
}

}  // namespace
}  // namespace remote
