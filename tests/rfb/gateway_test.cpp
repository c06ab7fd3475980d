// VNC sessions through an SSH gateway, against a real sshd and a real VNC server that only the
// gateway can reach: both run in a network namespace the test makes, and only sshd's port is
// carried into it from the test's loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "rfb/session.hpp"
#include "ssh_server.hpp"
#include "support/private_network.hpp"
#include "support/sign_in.hpp"
#include "vnc_server.hpp"

namespace remote {
namespace {

using namespace std::chrono_literals;
using testing::SshServer;
using testing::VncServer;
namespace fs = std::filesystem;

SessionStatus wait_while(const VncSession& session, SessionStatus::Kind kind) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (vnc_status(session).kind == kind && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return vnc_status(session);
}

// Whether a frame after the first, empty one shows `rgb` at its centre.
bool shows(const VncSession& session, std::uint32_t rgb) {
    std::optional<std::uint64_t> taken;
    for (int i = 0; i < 1000; ++i) {
        if (auto frame = rfb::take_new_snapshot(*session.frames, taken);
            frame && frame->generation > 0) {
            const std::size_t centre =
                (std::size_t{frame->height} / 2 * frame->width + frame->width / 2) * 4;
            const auto& p = *frame->pixels;
            if (((std::uint32_t{p[centre]} << 16) | (p[centre + 1] << 8) | p[centre + 2]) == rgb)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Drops the session; true when its worker ended (within a bound that only a hang exceeds).
bool dropped_worker_ends(std::unique_ptr<VncSession>& session) {
    session.reset();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (running_vnc_workers() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return running_vnc_workers() == 0;
}

class VncGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!network) GTEST_SKIP() << network.why();
        std::string why;
        const bool entered = network.inside([&] {
            sshd = SshServer::start(why);
            if (sshd) vnc = VncServer::start(why, "hunter22");
        });
        ASSERT_TRUE(entered) << "cannot enter the namespace made a moment ago";
        ASSERT_TRUE(sshd && vnc) << why;
        gateway_port = network.forward(sshd->port());
        trust_dir = fs::temp_directory_path() /
                    ("remote-gateway-" + std::to_string(::getpid()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(trust_dir);
        ::chmod(trust_dir.c_str(), 0700);
    }
    void TearDown() override {
        for (int i = 0; i < 500 && running_vnc_workers() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        std::error_code ignored;
        if (!trust_dir.empty()) fs::remove_all(trust_dir, ignored);
    }

    SshLogin login(SshCredentials credentials) const {
        return {.host = "127.0.0.1",
                .user = sshd->user(),
                .known_hosts = trust_dir / "known-hosts.json",
                .credentials = std::move(credentials),
                .port = gateway_port};
    }

    testing::PrivateNetwork network;
    std::unique_ptr<SshServer> sshd;
    std::unique_ptr<VncServer> vnc;
    std::uint16_t gateway_port = 0;
    fs::path trust_dir;
};

// The VNC server listens only on the namespace's loopback, so the session sees its desktop only
// through the gateway. The gateway's unknown host key stops the first try, as it would an SSH
// session, and once trusted the session connects, takes input, and ends when dropped.
TEST_F(VncGatewayTest, ReachesAServerOnlyTheGatewayCanSee) {
    const SshKeyFile key{sshd->client_key(), std::nullopt};
    auto first = start_vnc_session("localhost", vnc->port(), "hunter22", {}, login(key));
    ASSERT_TRUE(first);
    const SessionStatus refused = wait_while(**first, SessionStatus::Kind::Connecting);
    const auto [algorithm, fingerprint] = sshd->host_key_fingerprint("ed25519");
    EXPECT_EQ(refused,
              SessionStatus::failed("SSH host key for 127.0.0.1:" + std::to_string(gateway_port) +
                                    " needs explicit trust: " + algorithm + " " + fingerprint));
    const auto problem = (*first)->gateway_problem->get();
    ASSERT_TRUE(problem && std::holds_alternative<UnknownKey>(*problem));
    const UnknownKey& unknown = std::get<UnknownKey>(*problem);
    EXPECT_EQ(unknown.target, (HostKeyTarget{"127.0.0.1", gateway_port}));
    ASSERT_TRUE(trust_host_key(trust_dir / "known-hosts.json", "127.0.0.1", gateway_port,
                               unknown.observed));

    auto session = start_vnc_session("localhost", vnc->port(), "hunter22", {}, login(key));
    ASSERT_TRUE(session);
    ASSERT_EQ(wait_while(**session, SessionStatus::Kind::Connecting), SessionStatus::connected())
        << vnc_status(**session).message << sshd->log();
    // The status says connected a moment before the first frame is there: the picture first.
    EXPECT_TRUE(shows(**session, VncServer::root_colour));
    EXPECT_EQ(vnc_framebuffer_size(**session),
              (std::pair<std::uint16_t, std::uint16_t>{VncServer::width, VncServer::height}));
    EXPECT_TRUE(send_vnc_input(**session, vnc::Pointer{1, 10, 10}));
    EXPECT_TRUE(send_vnc_input(**session, vnc::Pointer{0, 10, 10}));
    // Idle past a few update requests, the channel's read time-outs keep the session alive.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(vnc_status(**session), SessionStatus::connected());
    EXPECT_FALSE((*session)->gateway_problem->get());

    const auto status = (*session)->status;
    EXPECT_TRUE(dropped_worker_ends(*session));
    EXPECT_EQ(status->get(), SessionStatus::connected()) << "a dropped session keeps its status";
}

// Without secrets in the environment the gateway's password and then the VNC password are asked
// through the session's one exchange; a refused VNC password is asked again over the same
// gateway connection, without signing in there again.
TEST_F(VncGatewayTest, AsksForTheGatewaysPasswordAndTheServersThroughOneExchange) {
    if (!sshd->passwords()) GTEST_SKIP() << "password logins need a user of the test's own (root)";
    ASSERT_TRUE(trust_host_key(trust_dir / "known-hosts.json", "127.0.0.1", gateway_port,
                               {sshd->host_key_fingerprint("ed25519").first,
                                sshd->host_key_fingerprint("ed25519").second}));
    auto session =
        start_vnc_session("localhost", vnc->port(), std::nullopt, {}, login(SshPassword{}));
    ASSERT_TRUE(session);
    const SecretExchange& exchange = *(*session)->secrets;

    const auto ssh_question = testing::next_question(exchange);
    ASSERT_TRUE(ssh_question);
    EXPECT_EQ(ssh_question->second.kind, SecretQuestion::Kind::Password);
    EXPECT_EQ(ssh_question->second.prompt, "Password for " + sshd->user() + "@127.0.0.1");
    ASSERT_TRUE(
        (*session)->secrets->answer(ssh_question->first, {Secret(SshServer::password), false}));

    const auto vnc_question = testing::next_question(exchange, ssh_question->first);
    ASSERT_TRUE(vnc_question);
    EXPECT_EQ(vnc_question->second.prompt, "VNC password for localhost");
    ASSERT_TRUE((*session)->secrets->answer(vnc_question->first, {Secret("guess"), false}));
    const auto again = testing::next_question(exchange, vnc_question->first);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->second.retry);
    EXPECT_EQ(again->second.prompt, "VNC password for localhost") << "not the gateway's again";
    ASSERT_TRUE((*session)->secrets->answer(again->first, {Secret("hunter22"), false}));

    EXPECT_EQ(wait_while(**session, SessionStatus::Kind::Connecting), SessionStatus::connected());
    EXPECT_TRUE(shows(**session, VncServer::root_colour));
    EXPECT_TRUE(dropped_worker_ends(*session));
}

// What the gateway says when it cannot reach the server, or will not let the session in.
TEST_F(VncGatewayTest, AGatewayThatCannotConnectSaysSo) {
    ASSERT_TRUE(trust_host_key(trust_dir / "known-hosts.json", "127.0.0.1", gateway_port,
                               {sshd->host_key_fingerprint("ed25519").first,
                                sshd->host_key_fingerprint("ed25519").second}));
    std::uint16_t closed = 0;
    ASSERT_TRUE(network.inside([&] { closed = testing::free_port(); }));
    auto nobody = start_vnc_session("localhost", closed, "hunter22", {},
                                    login(SshKeyFile{sshd->client_key(), std::nullopt}));
    const SessionStatus unreachable = wait_while(**nobody, SessionStatus::Kind::Connecting);
    EXPECT_EQ(unreachable.kind, SessionStatus::Kind::Failed);
    EXPECT_TRUE(unreachable.message.starts_with(
        "The SSH server could not connect to localhost:" + std::to_string(closed) + ": "))
        << unreachable.message;

    const fs::path stranger = trust_dir / "stranger";
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + stranger.string() +
                           " </dev/null >/dev/null")
                              .c_str()),
              0);
    auto refused = start_vnc_session("localhost", vnc->port(), "hunter22", {},
                                     login(SshKeyFile{stranger, std::nullopt}));
    EXPECT_EQ(wait_while(**refused, SessionStatus::Kind::Connecting),
              SessionStatus::failed("Authentication failed"));
}

}  // namespace
}  // namespace remote
