// The desktop keyring through a real Secret Service: a keyring daemon on a private session bus
// (the tests run under tests/support/with_keyring.sh, each in a process of its own).
#include "keyring/desktop_keyring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app_fixture.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh_server.hpp"
#include "support/scoped_env.hpp"

namespace remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The other three places each differ from `first` in a single string: `moved` in the account,
// `second` in the profile, `passphrase` in the purpose. A keyring that left one of the three out
// of its lookup would hand back a wrong secret below.
TEST(DesktopKeyring, KeepsRecallsAndForgetsBySavedConnection) {
    const auto keyring = open_desktop_keyring();
    ASSERT_NE(keyring, nullptr) << "the Secret Service on the test's bus answers";
    const SecretPlace first{"profile-1", "ada@box.test:22", "password"};
    const SecretPlace moved{"profile-1", "ada@other.test:22", "password"};
    const SecretPlace second{"profile-2", "ada@box.test:22", "password"};
    const SecretPlace passphrase{"profile-1", "ada@box.test:22", "passphrase /home/ada/.ssh/id"};
    // An absent secret is nullopt, not an empty Secret; the check needs a keyring that holds
    // nothing from an earlier run.
    EXPECT_EQ(keyring->recall(first), std::nullopt);
    ASSERT_TRUE(keyring->keep(first, "one"));
    ASSERT_TRUE(keyring->keep(moved, "moved"));
    ASSERT_TRUE(keyring->keep(second, "two"));
    ASSERT_TRUE(keyring->keep(first, "one again")) << "keeping again replaces";
    EXPECT_EQ(keyring->recall(first), Secret("one again"));
    EXPECT_EQ(keyring->recall(moved), Secret("moved")) << "filed by account as well";
    EXPECT_EQ(keyring->recall(passphrase), std::nullopt) << "a password is never a passphrase";
    ASSERT_TRUE(keyring->keep(passphrase, "phrase"));
    EXPECT_EQ(keyring->recall(first), Secret("one again"));
    // Forgetting goes by the profile alone, so it takes the passwords of both accounts at once,
    // while profile-2 keeps its own for the same account and purpose.
    ASSERT_TRUE(keyring->forget("profile-1"));
    EXPECT_EQ(keyring->recall(first), std::nullopt);
    EXPECT_EQ(keyring->recall(moved), std::nullopt);
    EXPECT_EQ(keyring->recall(second), Secret("two"));
}

TEST(DesktopKeyring, WithoutASessionBusThereIsNone) {
    testing::ScopedEnv env;
    // Unsetting the address is not enough: D-Bus clients can fall back to a socket called `bus` in
    // XDG_RUNTIME_DIR, so that is pointed at the temporary directory.
    env.unset("DBUS_SESSION_BUS_ADDRESS").set("XDG_RUNTIME_DIR", ::testing::TempDir());
    EXPECT_EQ(open_desktop_keyring(), nullptr);
}

// Remembered on the page, a password signs in again without a question until the edit form
// forgets it.
TEST(DesktopKeyring, APasswordRememberedOnThePageSignsInAgainUntilForgotten) {
    std::string why;
    auto server = testing::SshServer::start(why);
    ASSERT_TRUE(server) << why;
    if (!server->passwords()) GTEST_SKIP() << "password logins need root to make a test user";
    const fs::path trust = server->dir() / "trust" / "known-hosts.json";
    fs::create_directories(trust.parent_path());
    fs::permissions(trust.parent_path(), fs::perms(0700));
    testing::ScopedEnv env;
    // Set before the Fixture builds the application. Without REMOTE_LIVE_SESSIONS an SSH profile
    // is not ready to connect, and an inherited REMOTE_SSH_PASSWORD must not take part.
    env.set("REMOTE_LIVE_SESSIONS", "1")
        .set("REMOTE_SSH_KNOWN_HOSTS", trust.string())
        .unset("REMOTE_SSH_PASSWORD");
    const auto [algorithm, fingerprint] = server->host_key_fingerprint("ed25519");
    ASSERT_TRUE(trust_host_key(trust, "127.0.0.1", server->port(), {algorithm, fingerprint}));

    Fixture f;
    ASSERT_NE(f.app->keyring, nullptr) << "the application finds the keyring itself";
    ConnectionProfile account = profile(id_a, "Password shell");
    account.host = "127.0.0.1";
    account.port = server->port();
    account.user = server->user();
    account.auth = AuthMethod::Password;
    f.store(account);

    // Until the session is asked a new question or stops connecting.
    std::uint64_t answered = 0;
    // Polls every 10 ms, up to 2000 times, so for about 20 seconds. A question counts when its
    // number is above `answered`, which then rises to it; the one just submitted, if still
    // showing, is passed over. A timeout returns silently, so the callers check the outcome.
    const auto settle = [&] {
        for (int i = 0; i < 2000; ++i) {
            const auto status = session_status(f.app->live);
            const auto question = f.app->secret_question();
            if (question && question->first > answered) {
                answered = question->first;
                return;
            }
            if (!status || status->kind != SessionStatus::Kind::Connecting) return;
            std::this_thread::sleep_for(10ms);
        }
    };
    f.app->start_session(id_a);
    settle();
    ASSERT_TRUE(f.app->secret_question());
    ASSERT_TRUE(
        f.widget("remote.session.secret", ActionKind::SetText, testing::SshServer::password));
    ASSERT_TRUE(f.widget("remote.session.remember", ActionKind::Toggle));
    ASSERT_TRUE(f.widget("remote.session.secret-submit"));
    settle();
    EXPECT_EQ(session_status(f.app->live), SessionStatus::connected());
    f.app->disconnect();

    // Back to 0, so a question in the new session is noticed even if its numbers start again at 1.
    answered = 0;
    f.app->start_session(id_a);
    settle();
    // settle stops at a new question, so a connected session with none open signed in without
    // asking.
    EXPECT_EQ(f.app->secret_question(), std::nullopt);
    EXPECT_EQ(session_status(f.app->live), SessionStatus::connected());
    f.app->disconnect();

    // The forget button belongs to the edit form, so the form has to be opened first.
    f.app->update(message::EditConnection{id_a});
    ASSERT_TRUE(f.widget("remote.form.forget-secret"));
    EXPECT_EQ(f.app->notice, "Saved password forgotten.");
    answered = 0;
    f.app->start_session(id_a);
    settle();
    EXPECT_TRUE(f.app->secret_question()) << "asked again once forgotten";
    f.app->disconnect();
    // Waits up to about five seconds for the SSH workers to end before the application, the
    // environment and the server are torn down.
    for (int i = 0; i < 500 && running_ssh_workers() > 0; ++i)
        std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace remote
