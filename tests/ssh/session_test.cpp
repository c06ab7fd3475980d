// SSH sessions against a real OpenSSH server on 127.0.0.1.
#include "ssh/session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ssh/connection.hpp"
#include "ssh_server.hpp"
#include "support/loopback.hpp"
#include "support/run_command.hpp"
#include "support/sign_in.hpp"
#include "vt/terminal_selection.hpp"

namespace remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SshServer;

// How many descriptors the process holds open.
std::ptrdiff_t open_files() {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

// Bytes as the session takes them.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class SshSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        server = SshServer::start(why);
        if (!server) GTEST_FAIL() << "the test server did not start: " << why;
        known_hosts = server->dir() / "trust" / "known-hosts.json";
        fs::create_directories(known_hosts.parent_path());
        fs::permissions(known_hosts.parent_path(), fs::perms(0700));
    }

    // Sessions end asynchronously: the next test (or the process's exit) waits for them.
    void TearDown() override {
        for (int i = 0; i < 500 && running_ssh_workers() > 0; ++i)
            std::this_thread::sleep_for(10ms);
    }

    SshSessionParams params(SshCredentials credentials) const {
        return {.host = "127.0.0.1",
                .user = server->user(),
                .known_hosts = known_hosts,
                .credentials = std::move(credentials),
                .port = server->port()};
    }
    HostKeyIdentity server_identity() const {
        const auto [algorithm, fingerprint] = server->host_key_fingerprint("ed25519");
        return {algorithm, fingerprint};
    }
    void trust_server() const {
        ASSERT_TRUE(trust_host_key(known_hosts, "127.0.0.1", server->port(), server_identity()));
    }
    // Waits until the status leaves Connecting (or `until` holds).
    static SessionStatus settle(SshSession& session, SessionStatus::Kind until) {
        for (int i = 0; i < 1000; ++i) {
            pump_ssh_output(session);
            const SessionStatus status = ssh_status(session);
            if (status.kind == until || status.kind == SessionStatus::Kind::Failed ||
                status.kind == SessionStatus::Kind::Closed) {
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return ssh_status(session);
    }
    static bool screen_shows(SshSession& session, std::string_view text) {
        for (int i = 0; i < 500; ++i) {
            pump_ssh_output(session);
            if (screen_text(session.screen).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::unique_ptr<SshSession> start(SshCredentials credentials) const {
        auto session = start_ssh_session(params(std::move(credentials)));
        EXPECT_TRUE(session);
        return session ? std::move(*session) : nullptr;
    }

    std::unique_ptr<SshServer> server;
    fs::path known_hosts;
};

TEST_F(SshSessionTest, AnUnknownKeyIsRefusedBeforeAuthenticationAndRecorded) {
    auto session = start(SshKeyFile{server->client_key(), std::nullopt});
    const SessionStatus status = settle(*session, SessionStatus::Kind::Connected);
    const HostKeyIdentity identity = server_identity();
    EXPECT_EQ(status,
              SessionStatus::failed("SSH host key for 127.0.0.1:" + std::to_string(server->port()) +
                                    " needs explicit trust: ssh-ed25519 " + identity.fingerprint));
    EXPECT_EQ(ssh_host_key_problem(*session),
              HostKeyProblem(UnknownKey{identity, {"127.0.0.1", server->port()}}));
    EXPECT_EQ(server->log().find("Accepted publickey"), std::string::npos);
    EXPECT_EQ(server->log().find("Failed publickey"), std::string::npos)
        << "no credential was offered to an untrusted host";
}

TEST_F(SshSessionTest, AChangedOrUnreadableStoreBlocksTheConnection) {
    const HostKeyIdentity pinned{"ssh-ed25519", "SHA256:" + std::string(43, 'Q')};
    ASSERT_TRUE(trust_host_key(known_hosts, "127.0.0.1", server->port(), pinned));
    auto changed = start(SshKeyFile{server->client_key(), std::nullopt});
    const SessionStatus status = settle(*changed, SessionStatus::Kind::Connected);
    EXPECT_NE(status.message.find("SSH host key changed for 127.0.0.1:"), std::string::npos)
        << status.message;
    EXPECT_TRUE(std::holds_alternative<ChangedKey>(*ssh_host_key_problem(*changed)));

    std::ofstream(known_hosts, std::ios::trunc) << "{\"entries\": [";
    auto unreadable = start(SshKeyFile{server->client_key(), std::nullopt});
    const SessionStatus broken = settle(*unreadable, SessionStatus::Kind::Connected);
    EXPECT_TRUE(broken.message.starts_with("SSH host-key store is unavailable: "))
        << broken.message;
}

TEST_F(SshSessionTest, KeyLoginRunsAShellThroughTheQueues) {
    trust_server();
    auto session = start(SshKeyFile{server->client_key(), std::nullopt});
    ASSERT_EQ(settle(*session, SessionStatus::Kind::Connected), SessionStatus::connected());
    EXPECT_TRUE(screen_shows(*session, "$")) << "the prompt arrives before anything is typed";
    ASSERT_TRUE(send_ssh_input(*session, bytes_of("echo round-$((6*7))-trip\r")));
    EXPECT_TRUE(screen_shows(*session, "round-42-trip")) << screen_text(session->screen);

    // A program that asks where the cursor is gets the terminal's answer on its input.
    ASSERT_TRUE(send_ssh_input(*session, bytes_of("bash -c 'printf \"\\033[6n\"; read -rs -d R at; "
                                                  "echo \"answer=${at#??}.\"'\r")));
    std::string shown;
    std::size_t answer = std::string::npos;
    for (int i = 0; i < 500 && answer == std::string::npos; ++i) {
        pump_ssh_output(*session);
        shown = screen_text(session->screen);
        // The first is the command as typed, the second what it printed.
        if (const auto typed = shown.find("answer="); typed != std::string::npos)
            answer = shown.find("answer=", typed + 1);
        if (answer == std::string::npos) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(answer, std::string::npos) << shown;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(shown[answer + 7]))) << shown;
    EXPECT_EQ(session->screen.dropped_replies(), 0u);

    auto acknowledged = send_ssh_text(*session, bytes_of("stty size\r"));
    ASSERT_TRUE(acknowledged);
    EXPECT_TRUE(screen_shows(*session, "24 80")) << "the pseudo-terminal is 80 × 24";
    for (int i = 0; i < 200 && !acknowledged->try_recv(); ++i)
        std::this_thread::sleep_for(10ms);

    // The exit status alone does not end the session; the end-of-file after it does.
    ASSERT_TRUE(send_ssh_input(*session, bytes_of("exit 3\r")));
    EXPECT_EQ(settle(*session, SessionStatus::Kind::Closed), SessionStatus::closed());
    const auto late = send_ssh_input(*session, bytes_of("x"));
    for (int i = 0; i < 100 && send_ssh_input(*session, bytes_of("x")); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(send_ssh_input(*session, bytes_of("x")).error(),
              "SSH session input channel is closed");
}

TEST_F(SshSessionTest, AnEncryptedKeyNeedsItsPassphrase) {
    trust_server();
    auto right = start(SshKeyFile{server->encrypted_client_key(), SshServer::passphrase});
    EXPECT_EQ(settle(*right, SessionStatus::Kind::Connected), SessionStatus::connected());
    auto wrong = start(SshKeyFile{server->encrypted_client_key(), "guess"});
    const SessionStatus failed = settle(*wrong, SessionStatus::Kind::Connected);
    EXPECT_TRUE(
        failed.message.starts_with("load key " + server->encrypted_client_key().string() + ": "))
        << failed.message;
    auto missing = start(SshKeyFile{server->dir() / "no-such-key", std::nullopt});
    EXPECT_TRUE(settle(*missing, SessionStatus::Kind::Connected).message.starts_with("load key "));
}

// Without a named key, the SSH agent's keys come first, then the usual key files in turn: one that
// cannot be read (encrypted, with no passphrase) is passed over, and an RSA key signs with SHA-2,
// as the server demands.
TEST_F(SshSessionTest, WithoutANamedKeyTheAgentThenTheUsualFilesAreTried) {
    trust_server();
    // An agent holding the test key, and no key file at all.
    const fs::path socket = server->dir() / "agent.sock";
    const std::string started =
        testing::run_command("ssh-agent -a " + socket.string() + " -s 2>/dev/null");
    const std::size_t pid_at = started.find("SSH_AGENT_PID=");
    ASSERT_NE(pid_at, std::string::npos) << started;
    const int agent_pid = std::atoi(started.c_str() + pid_at + 14);
    struct StopAgent {
        int pid;
        ~StopAgent() { ::kill(pid, SIGTERM); }
    } stop{agent_pid};
    ASSERT_EQ(std::system(("SSH_AUTH_SOCK=" + socket.string() + " ssh-add " +
                           server->client_key().string() + " >/dev/null 2>&1")
                              .c_str()),
              0);
    auto through_agent = start(SshKeySearch{socket.string(), {}, std::nullopt});
    EXPECT_EQ(settle(*through_agent, SessionStatus::Kind::Connected), SessionStatus::connected());

    // No agent: an encrypted key the server knows asks for its passphrase (again after a wrong
    // one); an RSA key signs with SHA-2.
    auto encrypted = start(SshKeySearch{"", {server->encrypted_client_key()}, std::nullopt});
    auto asked = testing::next_question(*encrypted->secrets);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->second, (SecretQuestion{.kind = SecretQuestion::Kind::Passphrase,
                                             .prompt = "Passphrase for " +
                                                       server->encrypted_client_key().string()}));
    EXPECT_EQ(ssh_status(*encrypted), SessionStatus::connecting());
    ASSERT_TRUE(encrypted->secrets->answer(asked->first, {"guess"}));
    auto again = testing::next_question(*encrypted->secrets, asked->first);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->second.retry);
    ASSERT_TRUE(encrypted->secrets->answer(again->first, {SshServer::passphrase}));
    EXPECT_EQ(settle(*encrypted, SessionStatus::Kind::Connected), SessionStatus::connected());

    const fs::path rsa = server->dir() / "id_rsa";
    ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 2048 -N '' -f " + rsa.string() +
                           " </dev/null >/dev/null 2>&1 && cat " + rsa.string() + ".pub >> " +
                           (server->dir() / "authorized_keys").string())
                              .c_str()),
              0);
    auto through_files = start(SshKeySearch{"", {rsa}, std::nullopt});
    EXPECT_EQ(settle(*through_files, SessionStatus::Kind::Connected), SessionStatus::connected());

    // A key the server does not know is not unlocked: nobody is asked for its passphrase.
    const fs::path stranger = server->dir() / "id_stranger";
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N secret -f " + stranger.string() +
                           " </dev/null >/dev/null 2>&1")
                              .c_str()),
              0);
    auto refused = start(SshKeySearch{"", {stranger}, std::nullopt});
    EXPECT_EQ(settle(*refused, SessionStatus::Kind::Connected),
              SessionStatus::failed("Authentication failed"));
    EXPECT_EQ(refused->secrets->question(), std::nullopt);
}

TEST_F(SshSessionTest, PasswordsAreCheckedByTheServer) {
    if (!server->passwords()) GTEST_SKIP() << "password logins need root to make a test user";
    trust_server();
    auto right = start(SshPassword{SshServer::password});
    EXPECT_EQ(settle(*right, SessionStatus::Kind::Connected), SessionStatus::connected());
    auto wrong = start(SshPassword{"not the password"});
    EXPECT_EQ(settle(*wrong, SessionStatus::Kind::Connected),
              SessionStatus::failed("Authentication failed"));
}

// A trust store of its own in the server's directory that trusts the server's Ed25519 key;
// empty when it could not be made.
fs::path trusting_store(const SshServer& server) {
    const fs::path known_hosts = server.dir() / "trust" / "known-hosts.json";
    fs::create_directories(known_hosts.parent_path());
    fs::permissions(known_hosts.parent_path(), fs::perms(0700));
    const auto [algorithm, fingerprint] = server.host_key_fingerprint("ed25519");
    if (!trust_host_key(known_hosts, "127.0.0.1", server.port(), {algorithm, fingerprint}))
        return {};
    return known_hosts;
}

// A server that signs in through PAM only (keyboard-interactive, no password method): the
// password answers its hidden prompt; a wrong one is refused.
TEST(SshKeyboardInteractive, APamServerTakesThePasswordAtItsPrompt) {
    std::string why;
    auto server = SshServer::start(
        why, "UsePAM yes\nKbdInteractiveAuthentication yes\nPasswordAuthentication no");
    ASSERT_TRUE(server) << why;
    if (!server->passwords()) GTEST_SKIP() << "password logins need root to make a test user";
    const fs::path known_hosts = trusting_store(*server);
    ASSERT_FALSE(known_hosts.empty());
    const auto connect = [&](const char* password) {
        auto session = start_ssh_session({.host = "127.0.0.1",
                                          .user = server->user(),
                                          .known_hosts = known_hosts,
                                          .credentials = SshPassword{password},
                                          .port = server->port()});
        EXPECT_TRUE(session);
        SessionStatus status = ssh_status(**session);
        for (int i = 0; i < 1000 && status.kind == SessionStatus::Kind::Connecting; ++i) {
            std::this_thread::sleep_for(10ms);
            status = ssh_status(**session);
        }
        return status;
    };
    EXPECT_EQ(connect(SshServer::password), SessionStatus::connected()) << server->log();
    EXPECT_EQ(connect("not the password").message, "Authentication failed");

    // Without a password in the environment, the server's own prompt is shown as it wrote it,
    // hidden as it asked; a refused answer brings the prompt back as asked again.
    auto asked = start_ssh_session({.host = "127.0.0.1",
                                    .user = server->user(),
                                    .known_hosts = known_hosts,
                                    .credentials = SshPassword{},
                                    .port = server->port()});
    ASSERT_TRUE(asked);
    SecretExchange& exchange = *(*asked)->secrets;
    auto first = testing::next_question(exchange);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second.kind, SecretQuestion::Kind::Password) << "its lone hidden prompt";
    EXPECT_EQ(first->second.prompt, "Password: ");
    EXPECT_FALSE(first->second.echo);
    EXPECT_FALSE(first->second.retry);
    ASSERT_TRUE(exchange.answer(first->first, {"not the password"}));
    auto second = testing::next_question(exchange, first->first);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->second.prompt, "Password: ");
    EXPECT_TRUE(second->second.retry);
    ASSERT_TRUE(exchange.answer(second->first, {SshServer::password}));
    SessionStatus status = ssh_status(**asked);
    for (int i = 0; i < 1000 && status.kind == SessionStatus::Kind::Connecting; ++i) {
        std::this_thread::sleep_for(10ms);
        status = ssh_status(**asked);
    }
    EXPECT_EQ(status, SessionStatus::connected()) << server->log();
    asked->reset();
    for (int i = 0; i < 500 && running_ssh_workers() > 0; ++i)
        std::this_thread::sleep_for(10ms);
}

// A server that wants a key and then a password takes the profile's key, and then the password
// asked on the page, as OpenSSH's client asks for it; a refused one is asked again.
TEST(SshKeyThenPassword, TheKeyIsTakenAndThenThePasswordIsAsked) {
    std::string why;
    auto server = SshServer::start(
        why, "AuthenticationMethods publickey,password\nPasswordAuthentication yes");
    ASSERT_TRUE(server) << why;
    if (!server->passwords()) GTEST_SKIP() << "password logins need root to make a test user";
    const fs::path known_hosts = trusting_store(*server);
    ASSERT_FALSE(known_hosts.empty());
    auto session = start_ssh_session({.host = "127.0.0.1",
                                      .user = server->user(),
                                      .known_hosts = known_hosts,
                                      .credentials = SshKeyFile{server->client_key(), std::nullopt},
                                      .port = server->port()});
    ASSERT_TRUE(session);
    SecretExchange& exchange = *(*session)->secrets;
    auto first = testing::next_question(exchange);
    ASSERT_TRUE(first) << server->log();
    EXPECT_EQ(first->second.kind, SecretQuestion::Kind::Password);
    EXPECT_EQ(first->second.prompt, "Password for " + server->user() + "@127.0.0.1");
    EXPECT_FALSE(first->second.retry);
    ASSERT_TRUE(exchange.answer(first->first, {"not the password"}));
    auto second = testing::next_question(exchange, first->first);
    ASSERT_TRUE(second) << server->log();
    EXPECT_TRUE(second->second.retry);
    ASSERT_TRUE(exchange.answer(second->first, {SshServer::password}));
    SessionStatus status = ssh_status(**session);
    for (int i = 0; i < 1000 && status.kind == SessionStatus::Kind::Connecting; ++i) {
        std::this_thread::sleep_for(10ms);
        status = ssh_status(**session);
    }
    EXPECT_EQ(status, SessionStatus::connected()) << server->log();
    const std::string log = server->log();
    EXPECT_NE(log.find("Partial publickey"), std::string::npos) << log;
    EXPECT_NE(log.find("Accepted password"), std::string::npos) << log;
    session->reset();
    for (int i = 0; i < 500 && running_ssh_workers() > 0; ++i)
        std::this_thread::sleep_for(10ms);
}

// Without a password in the environment the session asks for it, after the host key was judged;
// a refused one is asked again ("Wrong password"), three tries in all. An answer the person asked
// to be remembered is kept once the server took it, and used before asking the next time.
TEST_F(SshSessionTest, APasswordIsAskedForAgainWhenRefusedAndRememberedWhenAsked) {
    if (!server->passwords()) GTEST_SKIP() << "password logins need root to make a test user";
    trust_server();
    auto keeper = std::make_shared<testing::MemoryKeeper>();
    SshSessionParams asking = params(SshPassword{});
    asking.sign_in = {keeper, {"profile-1", server->user() + "@127.0.0.1"}};
    auto session = start_ssh_session(asking);
    ASSERT_TRUE(session);
    SecretExchange& exchange = *(*session)->secrets;
    auto first = testing::next_question(exchange);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second,
              (SecretQuestion{.kind = SecretQuestion::Kind::Password,
                              .prompt = "Password for " + server->user() + "@127.0.0.1",
                              .rememberable = true}));
    ASSERT_TRUE(exchange.answer(first->first, {"not the password", true}));
    auto second = testing::next_question(exchange, first->first);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->second.retry);
    ASSERT_TRUE(exchange.answer(second->first, {SshServer::password, true}));
    EXPECT_EQ(settle(**session, SessionStatus::Kind::Connected), SessionStatus::connected());
    EXPECT_EQ(keeper->kept.size(), 1u);
    EXPECT_EQ(keeper->kept.begin()->second, SshServer::password);

    auto remembered = start_ssh_session(asking);
    EXPECT_EQ(settle(**remembered, SessionStatus::Kind::Connected), SessionStatus::connected());
    EXPECT_EQ((*remembered)->secrets->question(), std::nullopt);

    auto refused = start(SshPassword{});
    std::uint64_t seen = 0;
    for (int i = 0; i < 3; ++i) {
        auto question = testing::next_question(*refused->secrets, seen);
        ASSERT_TRUE(question) << "try " << i;
        EXPECT_EQ(question->second.retry, i > 0);
        EXPECT_FALSE(question->second.rememberable) << "there is no keyring to keep it in";
        seen = question->first;
        ASSERT_TRUE(refused->secrets->answer(seen, {"not the password"}));
    }
    EXPECT_EQ(settle(*refused, SessionStatus::Kind::Connected),
              SessionStatus::failed("Authentication failed: the password was refused 3 times"));

    // Letting the session go while it asks ends it, without a word.
    session->reset();
    remembered->reset();
    auto abandoned = start(SshPassword{});
    ASSERT_TRUE(testing::next_question(*abandoned->secrets));
    const auto status = abandoned->status;
    abandoned.reset();
    for (int i = 0; i < 200 && running_ssh_workers() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(running_ssh_workers(), 0u);
    EXPECT_EQ(status->get(), SessionStatus::connecting());
}

TEST_F(SshSessionTest, DroppingTheSessionDisconnectsTheServer) {
    trust_server();
    auto session = start(SshKeyFile{server->client_key(), std::nullopt});
    ASSERT_EQ(settle(*session, SessionStatus::Kind::Connected), SessionStatus::connected());
    const auto status = session->status;
    session.reset();
    for (int i = 0; i < 500 && status->get().kind != SessionStatus::Kind::Closed; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(status->get(), SessionStatus::closed());
    for (int i = 0; i < 300 && server->log().find("Received disconnect") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    const std::string log = server->log();
    EXPECT_NE(log.find("Received disconnect from 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find(":11:"), std::string::npos) << "reason 11, by application: " << log;
}

// However a session ends, neither the process nor the server is left holding the connection.
TEST_F(SshSessionTest, ASessionClosesItsConnectionHoweverItEnds) {
    const auto ended = [] {
        for (int i = 0; i < 500 && running_ssh_workers() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        return running_ssh_workers() == 0;
    };
    const auto before = open_files();
    auto refused = start(SshKeyFile{server->client_key(), std::nullopt});
    EXPECT_EQ(settle(*refused, SessionStatus::Kind::Connected).kind, SessionStatus::Kind::Failed);
    ASSERT_TRUE(ended());
    EXPECT_EQ(open_files(), before) << "after an untrusted host key";

    trust_server();
    auto session = start(SshKeyFile{server->client_key(), std::nullopt});
    ASSERT_EQ(settle(*session, SessionStatus::Kind::Connected), SessionStatus::connected());
    session.reset();
    ASSERT_TRUE(ended());
    refused.reset();
    EXPECT_EQ(open_files(), before) << "after a session that was let go";
}

// The library closes its descriptor itself when the connection fails under it, on whichever
// thread noticed; by the time the connection is freed that number may be another part of the
// process's file, socket or pipe, which must stay open.
TEST_F(SshSessionTest, AConnectionThatFailedUnderTheLibraryClosesNothingOfAnyoneElse) {
    trust_server();
    SshSetup setup{std::make_shared<HostKeyProblemSlot>(), nullptr, [] { return false; }};
    auto connection = open_ssh_connection({.host = "127.0.0.1",
                                           .user = server->user(),
                                           .known_hosts = known_hosts,
                                           .credentials = SshKeyFile{server->client_key(), {}},
                                           .port = server->port()},
                                          setup);
    ASSERT_TRUE(connection) << connection.error();
    ssh_session session = connection->get();
    const int library_fd = ssh_get_fd(session);
    ASSERT_GE(library_fd, 0);

    // As the application stops a worker: the socket is shut down under the library, which
    // finds it gone at its next read and closes its descriptor.
    ::shutdown(connection->fd(), SHUT_RDWR);
    ssh_set_blocking(session, 1);
    ssh_channel channel = ssh_channel_new(session);
    ASSERT_NE(channel, nullptr);
    EXPECT_NE(ssh_channel_open_session(channel), SSH_OK);
    ssh_channel_free(channel);
    ASSERT_EQ(ssh_get_fd(session), SSH_INVALID_SOCKET) << "the library kept its descriptor";

    // Whatever the process opens next takes the freed number.
    std::vector<int> others;
    for (int i = 0; i < 8; ++i)
        others.push_back(::eventfd(0, EFD_CLOEXEC));
    ASSERT_NE(std::find(others.begin(), others.end(), library_fd), others.end());
    const auto before = open_files();
    connection = failure("freed");
    for (int other : others)
        EXPECT_NE(::fcntl(other, F_GETFD), -1) << "descriptor " << other << " was closed";
    EXPECT_EQ(open_files(), before - 1)
        << "the connection's own descriptor is closed, and nothing else";
    for (int other : others)
        ::close(other);
}

TEST_F(SshSessionTest, TheUsersSshConfigurationIsNotRead) {
    // A configuration that would send the connection elsewhere if it were read.
    const fs::path home = server->dir() / "home";
    fs::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "config")
        << "Host *\n  HostName 192.0.2.1\n  Port 1\n  ProxyCommand false\n  Ciphers aes128-cbc\n";
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    trust_server();
    auto session = start(SshKeyFile{server->client_key(), std::nullopt});
    const SessionStatus status = settle(*session, SessionStatus::Kind::Connected);
    if (old_home) {
        ::setenv("HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    EXPECT_EQ(status, SessionStatus::connected());
}

// A flood of output is fed a slice at a time within each frame's budget; what is left waits for
// the next frame, and the result is the same as feeding it all at once.
TEST(SshOutput, EachFrameFeedsWithinItsBudgetAndTheRestWaits) {
    SshSession session(80, 24);
    auto [sender, receiver] = bounded_queue<std::vector<std::uint8_t>>(ssh_output_capacity);
    session.output = std::move(receiver);
    std::string flood;
    for (int i = 0; flood.size() < (3u << 20); ++i)  // 96 chunks: the queue holds 128
        flood += "\x1b[3" + std::to_string(i % 8) + ";1mcolour " + std::to_string(i) + "\x1b[0m ";
    TerminalScreen whole(80, 24);
    whole.feed(flood);
    for (std::size_t at = 0; at < flood.size(); at += 32 * 1024) {
        const std::string_view chunk = std::string_view(flood).substr(at, 32 * 1024);
        ASSERT_TRUE(sender.try_send({chunk.begin(), chunk.end()}));
    }
    ASSERT_TRUE(pump_ssh_output(session, 1ms));
    EXPECT_GT(session.output.size(), 0u) << "one frame did not take the whole flood";
    int frames = 1;
    while (pump_ssh_output(session, 1ms))
        ++frames;
    EXPECT_GT(frames, 2);
    EXPECT_EQ(screen_text(session.screen), screen_text(whole));
    EXPECT_EQ(session.screen.cursor_row(), whole.cursor_row());
    EXPECT_EQ(session.screen.cursor_column(), whole.cursor_column());
    EXPECT_FALSE(pump_ssh_output(session)) << "nothing left";
}

// Input checks, against a session whose worker never gets past connecting.
TEST(SshInput, LimitsAndBackPressure) {
    std::uint16_t port = 0;
    const int listener = testing::bind_loopback(port);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Accepts and says nothing: the worker waits for the server's identification.
    auto session = start_ssh_session({.host = "127.0.0.1",
                                      .user = "nobody",
                                      .known_hosts = "/nonexistent/known-hosts.json",
                                      .credentials = SshPassword{""},
                                      .port = port});
    ASSERT_TRUE(session);
    SshSession& s = **session;
    EXPECT_EQ(send_ssh_input(s, {}).error(), "SSH input cannot be empty");
    const std::vector<std::uint8_t> too_long(65537, 'x');
    EXPECT_EQ(send_ssh_input(s, too_long).error(),
              "SSH input exceeds the 64 KiB per-operation limit");
    EXPECT_EQ(send_ssh_text(s, too_long).error(),
              "SSH input exceeds the 64 KiB per-operation limit");
    const std::vector<std::uint8_t> largest(65536, 'x');
    EXPECT_TRUE(send_ssh_input(s, largest));
    for (int i = 1; i < 256; ++i)
        ASSERT_TRUE(send_ssh_input(s, bytes_of("k"))) << i;
    EXPECT_EQ(send_ssh_input(s, bytes_of("k")).error(),
              "SSH input is busy; wait for the remote session to catch up");
    EXPECT_EQ(ssh_status(s), SessionStatus::connecting());
    // Closing the listener resets the waiting connection: the worker ends before the test does.
    ::close(listener);
    for (int i = 0; i < 500 && ssh_status(s).kind == SessionStatus::Kind::Connecting; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ssh_status(s).kind, SessionStatus::Kind::Failed);
    EXPECT_TRUE(ssh_status(s).message.starts_with("connect: ")) << ssh_status(s).message;
    for (int i = 0; i < 100 && !s.input.is_closed(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(send_ssh_input(s, bytes_of("k")).error(), "SSH session input channel is closed");
}

// Pasted text as the remote program receives it, with the input queue of the given room; the
// queue is drained between pumps as a worker would.
struct PasteFixture {
    SshSession session{80, 24};
    QueueReceiver<SshInput> taken;

    explicit PasteFixture(std::size_t room) {
        auto [sender, receiver] = bounded_queue<SshInput>(room);
        session.input = std::move(sender);
        taken = std::move(receiver);
    }
    // Everything queued so far, in order; the number of messages in `pieces`.
    std::string drain(std::size_t* pieces = nullptr) {
        std::string out;
        while (auto item = taken.try_recv()) {
            EXPECT_LE(item->bytes.size(), ssh_input_limit);
            out.append(item->bytes.begin(), item->bytes.end());
            if (pieces) ++*pieces;
        }
        return out;
    }
};

TEST(SshPaste, LineEndsMarkersAndTheBracketedForm) {
    const struct {
        const char* name;
        bool bracketed;
        std::string text;
        std::string sent;
    } cases[] = {
        {"plain", false, "ls -l", "ls -l"},
        {"line ends become carriage returns", false, "a\nb\r\nc\r", "a\rb\rc\r"},
        // One line end stays one, whatever is left out inside it.
        {"a line end around a control", false, "a\r\x1b\nb\n\n", "a\rb\r\r"},
        {"bracketed", true, "echo one\necho two", "\x1b[200~echo one\recho two\x1b[201~"},
        // The text cannot end the paste early and run what follows as typed.
        {"markers inside lose their escapes", true, "x\x1b[201~rm -rf ~\n\x1b[200~y",
         "\x1b[200~x[201~rm -rf ~\r[200~y\x1b[201~"},
        // Taking a marker out would join the pieces around it into a real one.
        {"a marker hidden inside another", true,
         "echo harmless\x1b[20\x1b[201~1~\nid; touch /tmp/pwned\n",
         "\x1b[200~echo harmless[20[201~1~\rid; touch /tmp/pwned\r\x1b[201~"},
        {"other escapes go", false, "\x1b[1mbold\x1b]0;t\x07", "[1mbold]0;t"},
        // CSI and OSC in their one-character C1 forms, as UTF-8 and as a stray byte.
        {"C1 controls go", true,
         "a\xC2\x9B"
         "201~b\xC2\x9D"
         "0;x\xC2\x9C"
         "c\x9B",
         "\x1b[200~a201~b0;xc\xEF\xBF\xBD\x1b[201~"},
        {"controls other than tab and line ends go", false,
         "a\tb\x03"
         "c\x04\x15"
         "d\x7F"
         "e",
         "a\tbcde"},
        {"text beyond ASCII stays", false, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        PasteFixture f(8);
        if (c.bracketed) f.session.screen.feed("\x1b[?2004h");
        ASSERT_TRUE(paste_ssh_text(f.session, c.text)) << c.name;
        EXPECT_EQ(f.drain(), c.sent) << c.name;
    }
}

TEST(SshPaste, ALargePasteGoesInPiecesInOrderAndKeysWaitBehindIt) {
    PasteFixture f(4);  // room for four messages at a time
    std::string text;
    for (int i = 0; text.size() < 1'000'000; ++i)
        text += "line " + std::to_string(i) + " ";
    ASSERT_TRUE(paste_ssh_text(f.session, text));
    EXPECT_TRUE(pump_ssh_paste(f.session)) << "more than the queue holds is still waiting";
    // A key typed meanwhile goes after the paste, not into its middle.
    ASSERT_TRUE(queue_ssh_behind_paste(f.session, "\r"));
    std::string received;
    std::size_t pieces = 0;
    for (int round = 0; round < 100; ++round) {
        received += f.drain(&pieces);
        if (!pump_ssh_paste(f.session)) break;
    }
    received += f.drain(&pieces);
    EXPECT_EQ(received, text + "\r");
    EXPECT_GE(pieces, text.size() / ssh_input_limit);
    EXPECT_FALSE(pump_ssh_paste(f.session));

    // More than may wait is refused whole, with a reason; nothing of it is sent.
    PasteFixture full(1);
    const std::string huge(ssh_paste_limit + 1, 'x');
    const auto refused = paste_ssh_text(full.session, huge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The paste is too large: at most 16 MiB can wait to be sent.");
    EXPECT_EQ(full.drain(), "");
}

}  // namespace
}  // namespace remote
