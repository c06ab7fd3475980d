// The operation runner and the confirmations against real peers on loopback: a private sshd
// (explicit trust, then a shell that echoes text delivered by an agent; a changed key forgotten;
// a pin already gone), a real VNC server, and the relay's simulated device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "actions/encoding.hpp"
#include "app/app_fixture.hpp"
#include "library/sample_library.hpp"
#include "ssh_server.hpp"
#include "support/private_network.hpp"
#include "support/run_command.hpp"
#include "support/scoped_env.hpp"
#include "support/sign_in.hpp"
#include "support/text_lines.hpp"
#include "toolkit/relay/relay_host.hpp"
#include "vnc_server.hpp"
#include "vt/terminal_selection.hpp"

namespace remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reply = ui::OperationReply;
using ui::ContractClass;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

struct LiveFixture : Fixture {
    testing::ScopedEnv env;
    fs::path trust_dir =
        fs::path(::testing::TempDir()) / ("remote-live-runner-" + std::to_string(::getpid()));
    fs::path trust_file = trust_dir / "known-hosts.json";

    LiveFixture() {
        fs::remove_all(trust_dir);
        fs::create_directories(trust_dir);
        fs::permissions(trust_dir, fs::perms(0700));
        env.set("REMOTE_LIVE_SESSIONS", "1").set("REMOTE_SSH_KNOWN_HOSTS", trust_file.string());
    }
    ~LiveFixture() {
        app->disconnect();
        for (int i = 0; i < 500 && (running_ssh_workers() || running_vnc_workers()); ++i)
            std::this_thread::sleep_for(10ms);
        fs::remove_all(trust_dir);
    }

    Reply begin(ui::OperationId id, const RemoteOperation& operation) {
        return app->begin_operation(
            id, {ContractClass::Live, "remote.operation", encode_operation(operation)});
    }
    Reply perform(const RemoteOperation& operation) {
        return app->perform_operation(
            {ContractClass::Live, "remote.operation", encode_operation(operation)});
    }
    // Polls (pumping terminal output, as painting does) until there is an outcome.
    Reply outcome(ui::OperationId id, const std::function<void()>& pump = {}) {
        for (int i = 0; i < 2000; ++i) {
            if (SshSession* ssh = app->ssh_session()) pump_ssh_output(*ssh);
            if (pump) pump();
            Reply reply = app->poll_operation(id, false);
            if (reply.status != Reply::Status::NoOutcome) return reply;
            std::this_thread::sleep_for(10ms);
        }
        return Reply::no_outcome();
    }
    // Waits until the live session's status leaves Connecting.
    std::optional<SessionStatus> settled_status() {
        for (int i = 0; i < 2000; ++i) {
            auto status = session_status(app->live);
            if (!status || status->kind != SessionStatus::Kind::Connecting) return status;
            std::this_thread::sleep_for(10ms);
        }
        return session_status(app->live);
    }
};

// A 1280 × 800 screen the application paints on, as the window does.
struct Painter {
    ui::TextShaper shaper;
    ui::TextRenderer sans{shaper, ui::FontFamily::Sans};
    ui::TextRenderer mono{shaper, ui::FontFamily::Mono};
    ui::Scene scene;

    void paint(RemoteApp& app) {
        scene = ui::Scene({1280, 800});
        ui::Frame frame{scene, sans, mono, 0, 1};
        app.paint(frame);
    }
};

struct LiveSsh : ::testing::Test, LiveFixture {
    std::unique_ptr<testing::SshServer> server;

    void SetUp() override {
        std::string why;
        server = testing::SshServer::start(why);
        ASSERT_TRUE(server) << "the test server did not start: " << why;
        env.set("REMOTE_SSH_KEY", server->client_key().string()).unset("REMOTE_SSH_KEY_PASSPHRASE");
        ConnectionProfile ssh = profile(id_a, "Test shell");
        ssh.host = "127.0.0.1";
        ssh.port = server->port();
        ssh.user = server->user();
        ssh.auth = AuthMethod::PublicKey;
        store(ssh);
    }
    HostKeyIdentity server_identity() const {
        const auto [algorithm, fingerprint] = server->host_key_fingerprint("ed25519");
        return {algorithm, fingerprint};
    }
};

TEST_F(LiveSsh, ExplicitTrustThenTextDeliveredAndAcknowledged) {
    LiveSsh& f = *this;
    // First contact: refused until trusted, and nothing trusted on its own.
    ASSERT_EQ(f.begin(1, operation::Connect{id_a}), Reply::pending());
    const Reply refused = f.outcome(1);
    EXPECT_EQ(refused.code, "remote.connect_failed");
    EXPECT_NE(refused.message.find("needs explicit trust"), std::string::npos) << refused.message;
    EXPECT_FALSE(fs::exists(f.trust_file));
    const auto problem = f.app->recorded_host_key_problem(id_a);
    ASSERT_TRUE(problem && std::holds_alternative<UnknownKey>(*problem));
    EXPECT_EQ(std::get<UnknownKey>(*problem).observed, f.server_identity());

    // Agents are offered the trust action for exactly that key.
    {
        const auto tree = f.app->build_resources(&f.document);
        const auto* session = tree.front().find("remote.session:" + id_a.to_string());
        ASSERT_NE(session, nullptr);
        const auto* trust = session->action("trust-host-key");
        ASSERT_NE(trust, nullptr);
        ASSERT_EQ(trust->parameters().size(), 1u);
        EXPECT_EQ(trust->parameters()[0].name, "fingerprint");
        EXPECT_TRUE(trust->parameters()[0].required);
        EXPECT_EQ(
            trust->encode(actions::ActionArgs({{"fingerprint", f.server_identity().fingerprint}}))
                .payload_json,
            encode_operation(operation::TrustSshHostKey{id_a, f.server_identity()}));
        // A fingerprint the agent did not verify, or none, pins nothing.
        for (const std::string& made_up :
             {std::string("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), std::string()}) {
            const auto payload =
                trust->encode(actions::ActionArgs({{"fingerprint", made_up}})).payload_json;
            const Reply refused_trust =
                f.app->perform_operation({ContractClass::Live, "remote.operation", payload});
            EXPECT_EQ(refused_trust.status, Reply::Status::Failed);
            EXPECT_EQ(refused_trust.code, "remote.host_key_mismatch");
            EXPECT_FALSE(fs::exists(f.trust_file));
        }
        EXPECT_EQ(trust->description(),
                  "Explicitly trust " + f.server_identity().algorithm + " " +
                      f.server_identity().fingerprint +
                      " for this device only after out-of-band verification.");
        EXPECT_EQ(session->action("forget-host-key"), nullptr);
    }

    // The person trusts it through the confirmation; the session starts again and connects.
    f.app->update(message::RequestTrustHostKey{id_a});
    ASSERT_TRUE(f.app->confirmation);
    f.app->update(message::Confirm{});
    EXPECT_NE(read_text(f.trust_file).find(f.server_identity().fingerprint), std::string::npos);
    ASSERT_EQ(f.settled_status(), SessionStatus::connected());

    // An agent sends text; the acknowledgement completes the operation and the shell echoes it.
    ASSERT_EQ(f.begin(2, operation::SendText{id_a, "echo remote-$((40+2))-ok\n"}),
              Reply::pending());
    EXPECT_EQ(f.outcome(2), Reply::completed());
    bool echoed = false;
    for (int i = 0; i < 500 && !echoed; ++i) {
        pump_ssh_output(*f.app->ssh_session());
        echoed =
            screen_text(f.app->ssh_session()->screen).find("remote-42-ok") != std::string::npos;
        if (!echoed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(echoed);
    EXPECT_EQ(f.perform(operation::Disconnect{id_a}), Reply::completed());
    EXPECT_FALSE(session_status(f.app->live));
}

// The window is never left showing what was: whatever the worker changes (a failure with its key,
// the connection, output) asks for a frame on its own, with no input and nobody polling, and a
// connected session that is quiet asks for none.
TEST_F(LiveSsh, EveryChangeOfTheWorkerAsksForAFrameAndAQuietSessionForNone) {
    LiveSsh& f = *this;
    Painter painter;
    f.app->layout({0, 0, 1280, 800});
    f.app->set_animations_off(true);
    const double now = 100;
    const auto settle = [&] {  // paints while frames are wanted, as the loop does
        for (int i = 0; i < 50 && f.app->redraw_needed(); ++i) {
            f.app->reset_redraw();
            painter.paint(*f.app);
        }
    };
    const auto asks_for_a_frame = [&] {
        for (int i = 0; i < 1000; ++i) {
            if (f.app->redraw_needed()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };

    // Frames are painted only when asked for, as the loop does; what the worker does must still
    // reach the page.
    const auto painted_when_asked = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            settle();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    f.app->update(message::RequestConnect{id_a});
    f.app->update(message::Confirm{});
    ASSERT_TRUE(painted_when_asked([&] { return painter.scene.find_text("Trust key"); }))
        << "the refusal for the unknown key, with its question";
    EXPECT_EQ(session_status(f.app->live)->kind, SessionStatus::Kind::Failed);
    EXPECT_FALSE(f.app->redraw_needed());

    f.app->update(message::RequestTrustHostKey{id_a});
    f.app->update(message::Confirm{});
    ASSERT_TRUE(painted_when_asked([&] {
        return session_status(f.app->live) == SessionStatus::connected() &&
               painter.scene.find_text("Disconnect") && f.app->ssh_session() &&
               screen_text(f.app->ssh_session()->screen).find("$") != std::string::npos;
    })) << "the connected page, with the shell's prompt\n"
        << (f.app->ssh_session() ? screen_text(f.app->ssh_session()->screen) : "");
    // The prompt arrives, is painted, and then nothing more happens.
    const auto quiet = [&] {
        for (int i = 0; i < 100; ++i) {
            settle();
            std::this_thread::sleep_for(20ms);
            if (!f.app->redraw_needed()) return true;
        }
        return false;
    };
    ASSERT_TRUE(quiet());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(f.app->redraw_needed());
    EXPECT_FALSE(f.app->animation_pending());
    EXPECT_FALSE(f.app->next_deadline(now)) << "a quiet session wakes the loop for nothing";
    // A size the page wanted is waited for only while the page shows the terminal.
    f.app->terminal_size_wanted = {GridFit{100, 30}, now};
    EXPECT_EQ(f.app->next_deadline(now), now + RemoteApp::terminal_resize_delay);
    f.app->update(message::ShowList{});
    EXPECT_FALSE(f.app->next_deadline(now));
    f.app->update(message::OpenSession{});

    ASSERT_TRUE(send_ssh_input(*f.app->ssh_session(), std::vector<std::uint8_t>{'\r'}));
    EXPECT_TRUE(asks_for_a_frame()) << "the shell's new prompt";
}

// A shell that exits leaves its last screen under "Session ended", with "Reconnect": one press
// starts the same connection again without a question, and the old screen stays until the new
// session connects.
TEST_F(LiveSsh, AnEndedSessionReconnectsInOnePressKeepingItsLastScreen) {
    LiveSsh& f = *this;
    Painter painter;
    f.app->layout({0, 0, 1280, 800});
    f.app->set_animations_off(true);
    const auto paint = [&] {
        f.app->reset_redraw();
        painter.paint(*f.app);
    };
    const auto shows = [&](std::string_view text) {
        for (const ui::draw::Text* run : painter.scene.texts())
            if (run->text.find(text) != std::string::npos) return true;
        return false;
    };
    ASSERT_EQ(f.begin(1, operation::Connect{id_a}), Reply::pending());
    ASSERT_EQ(f.outcome(1).code, "remote.connect_failed");
    f.app->update(message::RequestTrustHostKey{id_a});
    f.app->update(message::Confirm{});
    ASSERT_EQ(f.settled_status(), SessionStatus::connected());
    ASSERT_TRUE(send_ssh_input(*f.app->ssh_session(),
                               std::vector<std::uint8_t>{'e', 'c', 'h', 'o', ' ', 'b', 'y', 'e',
                                                         '-', '1', ';', 'e', 'x', 'i', 't', '\r'}));
    for (int i = 0; i < 500 && session_status(f.app->live)->kind != SessionStatus::Kind::Closed;
         ++i) {
        paint();
        std::this_thread::sleep_for(10ms);
    }
    paint();
    ASSERT_EQ(session_status(f.app->live), SessionStatus::closed());
    EXPECT_TRUE(shows("Session ended"));
    EXPECT_TRUE(shows("bye-1"));
    EXPECT_TRUE(shows("Reconnect"));

    // Pointed elsewhere since it started, the connection is a new one: that is asked first.
    ConnectionProfile moved = *f.app->find_connection(id_a);
    moved.port = static_cast<std::uint16_t>(moved.port + 1);
    f.store(moved);
    ASSERT_TRUE(f.widget("remote.session.reconnect"));
    EXPECT_TRUE(f.app->confirmation);
    f.app->update(message::Cancel{});
    moved.port = f.server->port();
    f.store(moved);

    const std::uint64_t before = f.app->session_identity;
    ASSERT_TRUE(f.widget("remote.session.reconnect"));
    EXPECT_FALSE(f.app->confirmation) << "nothing is asked";
    EXPECT_EQ(f.app->session_identity, before + 1);
    EXPECT_EQ(session_status(f.app->live)->kind, SessionStatus::Kind::Connecting);
    paint();
    EXPECT_TRUE(shows("bye-1")) << "the last screen stays while the new session connects";
    ASSERT_EQ(f.settled_status(), SessionStatus::connected());
    for (int i = 0; i < 100 && shows("bye-1"); ++i) {
        paint();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(shows("bye-1")) << "the new session's screen replaces it";
    EXPECT_FALSE(f.widget("remote.session.reconnect")) << "only an ended session reconnects";
}

// A live session is one press away from anywhere, and nothing drops it unasked: its row opens its
// page, so does the rail and Control+S, an agent's connect finds it, and connecting elsewhere asks
// first, naming what it ends.
TEST_F(LiveSsh, ALiveSessionIsOnePressAwayAndEndsOnlyWhenAsked) {
    LiveSsh& f = *this;
    ConnectionProfile other = profile(id_b, "Other shell");
    other.host = "127.0.0.1";
    other.port = f.server->port();
    other.auth = AuthMethod::PublicKey;
    f.store(other);
    ASSERT_EQ(f.begin(1, operation::Connect{id_a}), Reply::pending());
    ASSERT_EQ(f.outcome(1).code, "remote.connect_failed");
    f.app->update(message::RequestTrustHostKey{id_a});
    f.app->update(message::Confirm{});
    ASSERT_EQ(f.settled_status(), SessionStatus::connected());
    const std::uint64_t identity = f.app->session_identity;
    const std::string row = "remote.connection:" + id_a.to_string();
    const auto same_session_shown = [&] {
        return std::holds_alternative<route::Session>(f.app->route) &&
               std::get<route::Session>(f.app->route).id == id_a && !f.app->confirmation &&
               f.app->session_identity == identity &&
               session_status(f.app->live) == SessionStatus::connected();
    };

    f.app->update(message::ShowList{});
    const auto tree = f.app->accessibility();
    const auto* open = ui::a11y::find(tree, row + ":open");
    ASSERT_NE(open, nullptr) << "the row opens the session";
    EXPECT_EQ(open->label, "Open session");
    EXPECT_EQ(ui::a11y::find(tree, row + ":connect"), nullptr);
    const auto* rail = ui::a11y::find(tree, "remote.nav.session");
    ASSERT_NE(rail, nullptr);
    EXPECT_EQ(rail->label, "Test shell: connected");

    EXPECT_TRUE(f.widget(row + ":open"));
    EXPECT_TRUE(same_session_shown());
    f.app->update(message::ShowList{});
    f.app->update(message::RequestConnect{id_a});  // Enter on the selected row
    EXPECT_TRUE(same_session_shown()) << "the row's default action asks nothing";
    f.app->update(message::NewConnection{});
    EXPECT_TRUE(f.widget("remote.nav.session"));
    EXPECT_TRUE(same_session_shown());
    f.app->update(message::ShowList{});
    f.app->input(ui::KeyEvent{.key = std::string("s"), .modifiers = {.control = true}}, 0);
    EXPECT_TRUE(same_session_shown()) << "Control+S";
    f.app->update(message::ShowList{});
    EXPECT_EQ(f.begin(2, operation::Connect{id_a}), Reply::completed());
    EXPECT_TRUE(same_session_shown()) << "an agent's connect";

    // Another connection asks first, and says what it ends; cancelled, nothing changes.
    f.app->update(message::RequestConnect{id_b});
    ASSERT_TRUE(f.app->confirmation);
    const auto* dialog = ui::a11y::find(f.app->accessibility(), "remote.confirmation.confirm");
    ASSERT_NE(dialog, nullptr);
    bool named = false;
    for (const auto& node : f.app->accessibility().children)
        if (node.role == ui::a11y::Role::Dialog)
            named = node.label == "Connect to Other shell?" &&
                    node.description.starts_with("This ends the session to Test shell.");
    EXPECT_TRUE(named);
    f.app->update(message::Cancel{});
    f.app->update(message::OpenSession{});
    EXPECT_TRUE(same_session_shown());
}

// A person's way through the same: the page offers the key, the dialog pins it, and keys typed on
// the page reach the shell while the page shows its answer.
TEST_F(LiveSsh, APersonTrustsTheKeyOnThePageAndTypesIntoTheShell) {
    LiveSsh& f = *this;
    Painter painter;
    ui::Scene& scene = painter.scene;
    f.app->layout({0, 0, 1280, 800});
    const auto paint = [&] { painter.paint(*f.app); };
    const auto press = [&](const std::string& id) {
        paint();
        const ui::a11y::AccessNode root = f.app->accessibility();
        const ui::a11y::AccessNode* node = ui::a11y::find(root, id);
        ASSERT_TRUE(node && node->bounds) << id;
        const ui::Point at = node->bounds->center();
        f.app->input(ui::PointerEvent{.kind = ui::PointerEvent::Kind::Press, .position = at}, 0);
        f.app->input(ui::PointerEvent{.kind = ui::PointerEvent::Kind::Release, .position = at}, 0);
    };
    const auto key = [&](ui::KeyEvent event) { f.app->input(event, 0); };

    f.app->start_session(id_a);
    const auto refused = f.settled_status();
    ASSERT_TRUE(refused && refused->kind == SessionStatus::Kind::Failed);
    paint();
    EXPECT_NE(scene.find_text("Trust key"), nullptr);
    EXPECT_EQ(scene.find_text("Retry"), nullptr);
    press("remote.session.trust-key");
    ASSERT_TRUE(std::holds_alternative<ConfirmTrust>(*f.app->confirmation));
    press("remote.confirmation.confirm");
    ASSERT_EQ(f.settled_status(), SessionStatus::connected());

    const auto type = [&](std::string_view text) {
        for (char c : text) {
            const std::string typed(1, c);
            key({.key = typed, .text = typed});
        }
    };
    // Whether the screen shows `line` as a row of its own, soon.
    const auto wait_for_line = [&](std::string_view line) {
        for (int i = 0; i < 500; ++i) {
            paint();
            if (testing::row_of_line(screen_text(f.app->ssh_session()->screen), line)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    type("echo typed-$((6*7))");
    key({.key = ui::NamedKey::Enter});
    const auto answered = [&] {
        for (const ui::draw::Text* run : scene.texts()) {
            if (run->text.find("typed-42") != std::string::npos &&
                run->text.find("echo") == std::string::npos)
                return true;
        }
        return false;
    };
    bool shown = false;
    for (int i = 0; i < 500 && !shown; ++i) {
        paint();
        shown = answered();
        if (!shown) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(shown) << screen_text(f.app->ssh_session()->screen);
    const ui::a11y::AccessNode root = f.app->accessibility();
    EXPECT_EQ(ui::a11y::find(root, "remote.session.surface")->label, "Interactive SSH terminal");

    // Escape and Control+W belong to the shell here (Control+W deletes a word); Remote's own
    // shortcuts take Shift as well.
    type("echo keep drop");
    key({.key = "w", .code = "KeyW", .modifiers = {.control = true}});
    type("kept");
    key({.key = ui::NamedKey::Enter});
    EXPECT_TRUE(wait_for_line("keep kept")) << screen_text(f.app->ssh_session()->screen);
    EXPECT_TRUE(std::holds_alternative<route::Session>(f.app->route));
    key({.key = ui::NamedKey::Escape});
    EXPECT_TRUE(std::holds_alternative<route::Session>(f.app->route));
    EXPECT_EQ(session_status(f.app->live), SessionStatus::connected());
    key({.key = "w", .code = "KeyW", .modifiers = {.shift = true, .control = true}});
    EXPECT_TRUE(std::holds_alternative<route::List>(f.app->route));
    EXPECT_FALSE(session_status(f.app->live));
}

// Without a password in the environment the page asks for it: a hidden field, focused, that
// Enter submits. A wrong one is asked again with "Wrong password"; the right one, remembered
// when the switch says so, signs in now and the next time without asking. Nothing of the text
// reaches the painted frame or the accessibility tree. Escape gives up and goes back to the list.
TEST_F(LiveSsh, APersonSignsInOnThePageAndTheSecretNeverShows) {
    LiveSsh& f = *this;
    if (!server->passwords()) GTEST_SKIP() << "password logins need root to make a test user";
    f.env.unset("REMOTE_SSH_PASSWORD");
    ConnectionProfile account = profile(id_b, "Password shell");
    account.host = "127.0.0.1";
    account.port = server->port();
    account.user = server->user();
    account.auth = AuthMethod::Password;
    f.store(account);
    ASSERT_TRUE(trust_host_key(f.trust_file, "127.0.0.1", server->port(), server_identity()));
    auto keeper = std::make_shared<testing::MemoryKeeper>();
    f.app->keyring = keeper;

    Painter painter;
    ui::Scene& scene = painter.scene;
    f.app->layout({0, 0, 1280, 800});
    const auto paint = [&] { painter.paint(*f.app); };
    const auto key = [&](ui::KeyEvent event) { f.app->input(event, 0); };
    const auto type = [&](std::string_view text) {
        for (char c : text) {
            const std::string typed(1, c);
            key({.key = typed, .text = typed});
        }
    };
    // The question numbered above `after`, once the page shows it.
    const auto asked = [&](std::uint64_t after) -> std::optional<SecretQuestion> {
        for (int i = 0; i < 2000; ++i) {
            paint();
            if (auto question = f.app->secret_question(); question && question->first > after) {
                paint();
                return question->second;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    };
    const auto nothing_shows = [&](std::string_view secret) {
        for (const ui::draw::Text* run : scene.texts())
            EXPECT_EQ(run->text.find(secret), std::string::npos) << run->text;
        const std::string tree = ui::a11y::to_json(f.app->accessibility());
        EXPECT_EQ(tree.find(secret), std::string::npos) << tree;
    };

    f.app->start_session(id_b);
    const auto first = asked(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(session_status(f.app->live), SessionStatus::connecting());
    const ui::a11y::AccessNode root = f.app->accessibility();
    const ui::a11y::AccessNode* field = ui::a11y::find(root, "remote.session.secret");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->role, ui::a11y::Role::Password);
    EXPECT_EQ(field->label, "Password for " + server->user() + "@127.0.0.1");
    EXPECT_TRUE(field->states.focused);
    EXPECT_EQ(ui::a11y::find(root, "remote.session.status")->label, "Connecting");
    EXPECT_EQ(ui::a11y::find(root, "remote.session.disconnect")->label, "Cancel");
    ASSERT_NE(ui::a11y::find(root, "remote.session.remember"), nullptr);

    type("wrong-guess");
    paint();
    nothing_shows("wrong-guess");
    EXPECT_NE(scene.find_text("•••••••••••"), nullptr);
    key({.key = ui::NamedKey::Enter});
    const auto second = asked(f.app->secret_question_seen);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->retry);
    EXPECT_NE(scene.find_text("Wrong password"), nullptr);
    EXPECT_EQ(ui::a11y::find(f.app->accessibility(), "remote.session.secret-refused")->label,
              "Wrong password");
    EXPECT_EQ(f.app->secret_input.text(), "") << "a new question starts empty";

    type(testing::SshServer::password);
    paint();
    nothing_shows(testing::SshServer::password);
    EXPECT_TRUE(f.widget("remote.session.remember", ActionKind::Toggle));
    key({.key = ui::NamedKey::Enter});
    EXPECT_EQ(f.settled_status(), SessionStatus::connected());
    EXPECT_EQ(f.app->secret_input.text(), "");
    ASSERT_EQ(keeper->kept.size(), 1u);
    EXPECT_EQ(keeper->kept.begin()->first,
              (std::tuple<std::string, std::string, std::string>{
                  id_b.to_string(), server->user() + "@127.0.0.1:" + std::to_string(server->port()),
                  "password"}));

    f.app->disconnect();
    f.app->start_session(id_b);
    EXPECT_EQ(f.settled_status(), SessionStatus::connected()) << "the keyring answers";

    // Forgotten from the edit form: asked again, and Escape ends the attempt.
    f.app->disconnect();
    f.app->update(message::EditConnection{id_b});
    EXPECT_TRUE(f.widget("remote.form.forget-secret"));
    EXPECT_TRUE(keeper->kept.empty());
    f.app->start_session(id_b);
    ASSERT_TRUE(asked(0));
    type("typed");
    key({.key = ui::NamedKey::Escape});
    EXPECT_TRUE(std::holds_alternative<route::List>(f.app->route));
    EXPECT_FALSE(session_status(f.app->live));
    EXPECT_EQ(f.app->secret_input.text(), "");
}

// The terminal takes the size that fits the page: the pseudo-terminal starts at it, and a new
// size (the window's, or the zoom's) reaches the server once it has held for a moment.
TEST_F(LiveSsh, TheTerminalFollowsThePageAndTheZoomAndTheServerIsTold) {
    LiveSsh& f = *this;
    ui::TextShaper shaper;
    ui::TextRenderer sans(shaper, ui::FontFamily::Sans), mono(shaper, ui::FontFamily::Mono);
    ui::Scene scene;
    double now = 0;
    const auto paint_at = [&](ui::Size size) {
        f.app->layout({0, 0, size.width, size.height});
        scene = ui::Scene(size);
        ui::Frame frame{scene, sans, mono, now, 1};
        f.app->paint(frame);
    };
    ASSERT_TRUE(trust_host_key(f.trust_file, "127.0.0.1", f.server->port(), f.server_identity()));
    f.app->layout({0, 0, 1280, 800});
    f.app->start_session(id_a);
    ASSERT_EQ(f.settled_status(), SessionStatus::connected());
    SshSession& ssh = *f.app->ssh_session();
    const GridFit wide = f.app->terminal_fit();
    EXPECT_EQ((GridFit{ssh.screen.width(), ssh.screen.height()}), wide);
    EXPECT_GT(wide.columns, 120u);
    EXPECT_GT(wide.rows, 25u);
    // The server's idea of the size, as a shell reports it.
    const auto stty_size = [&] {
        const std::string marker = "size-" + std::to_string(static_cast<int>(now * 10));
        const std::string command = "echo " + marker + " $(stty size)\n";
        EXPECT_TRUE(send_ssh_input(
            ssh, {reinterpret_cast<const std::uint8_t*>(command.data()), command.size()}));
        for (int i = 0; i < 500; ++i) {
            pump_ssh_output(ssh);
            const std::string text = screen_text(ssh.screen);
            // The answer, not the echoed command: the marker followed by two numbers.
            for (std::size_t at = text.find(marker + " "); at != std::string::npos;
                 at = text.find(marker + " ", at + 1)) {
                unsigned rows = 0, columns = 0;
                if (std::sscanf(text.c_str() + at + marker.size(), " %u %u", &rows, &columns) == 2)
                    return GridFit{columns, rows};
            }
            std::this_thread::sleep_for(10ms);
        }
        return GridFit{};
    };
    EXPECT_EQ(stty_size(), wide);

    // A smaller window: nothing is sent until the size has held for a moment.
    paint_at({760, 420});
    const GridFit small = f.app->terminal_fit();
    EXPECT_LT(small.columns, wide.columns);
    EXPECT_EQ(ssh.screen.width(), wide.columns) << "not yet";
    now += 0.05;
    paint_at({760, 420});
    EXPECT_EQ(ssh.screen.width(), wide.columns) << "not yet";
    now += 0.1;
    paint_at({760, 420});
    EXPECT_EQ((GridFit{ssh.screen.width(), ssh.screen.height()}), small);
    EXPECT_EQ(stty_size(), small);

    // Zooming the text in gives fewer, larger cells; the server hears of it too.
    f.app->input(
        ui::KeyEvent{.key = "=", .code = "Equal", .modifiers = {.shift = true, .control = true}},
        now);
    f.app->input(
        ui::KeyEvent{.key = "=", .code = "Equal", .modifiers = {.shift = true, .control = true}},
        now);
    paint_at({760, 420});
    now += 0.2;
    paint_at({760, 420});
    const GridFit zoomed = f.app->terminal_fit();
    EXPECT_LT(zoomed.columns, small.columns);
    EXPECT_EQ(stty_size(), zoomed);

    // A tiny window still gets the smallest useful terminal.
    paint_at({200, 150});
    now += 0.2;
    paint_at({200, 150});
    EXPECT_EQ(stty_size(), smallest_grid);
}

// Selecting, copying and pasting with the pointer and the keys, scrolling back, against a real
// shell.
TEST_F(LiveSsh, SelectionCopyPasteAndScrollbackAsAPersonUsesThem) {
    LiveSsh& f = *this;
    struct Clipboard final : ui::Clipboard {
        Clipboard() { ui::set_clipboard(this); }
        ~Clipboard() override { ui::set_clipboard(nullptr); }
        std::string get() override { return text; }
        void set(const std::string& value) override { text = value; }
        std::string get_primary() override { return primary; }
        void set_primary(const std::string& value) override { primary = value; }
        std::string text, primary;
    } clipboard;
    ui::TextShaper shaper;
    ui::TextRenderer sans(shaper, ui::FontFamily::Sans), mono(shaper, ui::FontFamily::Mono);
    ui::Scene scene;
    double now = 10;
    const auto paint = [&] {
        scene = ui::Scene({1000, 700});
        ui::Frame frame{scene, sans, mono, now, 1};
        f.app->paint(frame);
    };
    ASSERT_TRUE(trust_host_key(f.trust_file, "127.0.0.1", f.server->port(), f.server_identity()));
    f.app->layout({0, 0, 1000, 700});
    f.app->start_session(id_a);
    ASSERT_EQ(f.settled_status(), SessionStatus::connected());
    SshSession& ssh = *f.app->ssh_session();
    const auto send = [&](std::string_view text) {
        ASSERT_TRUE(
            send_ssh_input(ssh, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    };
    // The row of the screen that is exactly `line` (trailing blanks aside), once it appears.
    const auto row_of = [&](std::string_view line) -> std::optional<std::size_t> {
        for (int i = 0; i < 500; ++i) {
            paint();
            if (auto row = testing::row_of_line(screen_text(ssh.screen), line)) return row;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    };
    const auto cell_point = [&](std::size_t row, std::size_t column) {
        namespace m = terminal_metrics;
        const ui::Rect area = *f.app->surface_rect;
        const float k = f.app->terminal_scale();
        return ui::Point{
            area.x + m::inset * k + (static_cast<float>(column) + 0.5f) * m::cell_advance * k,
            area.y + m::inset * k + (static_cast<float>(row) + 0.5f) * m::line_height * k};
    };
    using Kind = ui::PointerEvent::Kind;
    const auto pointer = [&](Kind kind, ui::Point at,
                             ui::PointerButton button = ui::PointerButton::Primary) {
        f.app->input(ui::PointerEvent{.kind = kind, .position = at, .button = button}, now);
    };
    const auto key = [&](ui::KeyEvent event) { f.app->input(event, now); };
    const ui::Modifiers control_shift{.shift = true, .control = true};

    send("echo 'hello selection'\n");
    const auto row = row_of("hello selection");
    ASSERT_TRUE(row) << screen_text(ssh.screen);
    // A drag over "selection" selects exactly it; it becomes the primary selection at once and
    // the clipboard's on Control+Shift+C.
    pointer(Kind::Press, cell_point(*row, 6));
    pointer(Kind::Move, cell_point(*row, 10));
    pointer(Kind::Move, cell_point(*row, 14));
    pointer(Kind::Release, cell_point(*row, 14));
    EXPECT_EQ(clipboard.primary, "selection");
    EXPECT_EQ(clipboard.text, "");
    key({.key = "c", .code = "KeyC", .modifiers = control_shift});
    EXPECT_EQ(clipboard.text, "selection");
    // A double click takes the word, a triple click the line.
    now += 1;
    for (int click = 0; click < 2; ++click) {
        pointer(Kind::Press, cell_point(*row, 2));
        pointer(Kind::Release, cell_point(*row, 2));
        now += 0.1;
    }
    EXPECT_EQ(clipboard.primary, "hello");
    pointer(Kind::Press, cell_point(*row, 2));
    pointer(Kind::Release, cell_point(*row, 2));
    EXPECT_EQ(clipboard.primary, "hello selection");
    now += 1;

    // Control+Shift+V pastes the clipboard; the middle button the primary selection.
    clipboard.text = "echo pasted-$((6*7))";
    key({.key = "v", .code = "KeyV", .modifiers = control_shift});
    key({.key = ui::NamedKey::Enter});
    EXPECT_TRUE(row_of("pasted-42"));
    clipboard.primary = "echo middle-$((6*7))";
    pointer(Kind::Press, cell_point(2, 2), ui::PointerButton::Middle);
    pointer(Kind::Release, cell_point(2, 2), ui::PointerButton::Middle);
    key({.key = ui::NamedKey::Enter});
    EXPECT_TRUE(row_of("middle-42"));

    // Where the program has not asked for pasted text to be marked (cat, unlike the shell's
    // prompt), text with line breaks waits for a yes.
    // The shell's prompt turns the marking on, and a command it runs finds it off.
    const auto wait_for_marking = [&](bool on) {
        for (int i = 0; i < 500 && ssh.screen.modes().bracketed_paste != on; ++i) {
            paint();
            std::this_thread::sleep_for(10ms);
        }
        return ssh.screen.modes().bracketed_paste == on;
    };
    ASSERT_TRUE(wait_for_marking(true));
    send("cat\n");
    ASSERT_TRUE(wait_for_marking(false));
    clipboard.text = "first-line\nsecond-line\n";
    key({.key = "v", .code = "KeyV", .modifiers = control_shift});
    ASSERT_TRUE(f.app->confirmation && std::holds_alternative<ConfirmPaste>(*f.app->confirmation));
    EXPECT_EQ(std::get<ConfirmPaste>(*f.app->confirmation).lines, 2u);
    f.app->update(message::Confirm{});
    EXPECT_TRUE(row_of("second-line"));
    key({.key = "c", .code = "KeyC", .modifiers = {.control = true}});  // Control+C ends cat

    // A paste far larger than one message arrives whole.
    ASSERT_TRUE(wait_for_marking(true));
    send("stty raw -echo; head -c 300000 | wc -c; stty sane\n");
    ASSERT_TRUE(wait_for_marking(false));
    std::this_thread::sleep_for(200ms);  // head is reading
    clipboard.text = std::string(300000, 'p');
    key({.key = "v", .code = "KeyV", .modifiers = control_shift});
    EXPECT_TRUE(row_of("300000")) << screen_text(ssh.screen) << "\nnotice: " << f.app->notice;

    // Lines that left the screen are kept; the wheel and Shift+Page Up scroll back to them, a
    // key returns to the bottom. New output returns the view to the bottom too, so the shell
    // stays quiet (no prompt) while the view is scrolled.
    send("clear; seq 1 200; sleep 2\n");
    ASSERT_TRUE(row_of("200"));
    EXPECT_GE(ssh.screen.history_size(), 170u);
    f.app->input(ui::WheelEvent{.lines_y = 1, .position = cell_point(3, 3)}, now);
    EXPECT_EQ(f.app->terminal_scrolled, 3u);
    key({.key = ui::NamedKey::PageUp, .modifiers = {.shift = true}});
    EXPECT_EQ(f.app->terminal_scrolled, 3u + ssh.screen.height() - 1);
    paint();
    EXPECT_EQ(("\n" + screen_text(ssh.screen)).find("\n150\n"), std::string::npos);
    EXPECT_NE(scene.find_text("150"), nullptr) << "a line from the history is painted";
    key({.key = "x", .text = "x"});
    EXPECT_EQ(f.app->terminal_scrolled, 0u);
    key({.key = ui::NamedKey::Backspace});

    // A program that asks for the pointer gets presses and releases in its encoding (the tty
    // echoes them here); Shift keeps the pointer for selecting.
    ASSERT_TRUE(wait_for_marking(true));
    send("printf '\\033[?1000h\\033[?1006h'; cat\n");
    ASSERT_TRUE(wait_for_marking(false));
    for (int i = 0; i < 500 && ssh.screen.modes().mouse == MouseTracking::Off; ++i) {
        paint();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ssh.screen.modes().mouse, MouseTracking::Clicks);
    ASSERT_TRUE(ssh.screen.modes().mouse_sgr);
    const std::size_t bottom = ssh.screen.cursor_row();
    pointer(Kind::Press, cell_point(bottom, 4));
    pointer(Kind::Release, cell_point(bottom, 4));
    const std::string at = std::to_string(5) + ";" + std::to_string(bottom + 1);
    bool reported = false;
    for (int i = 0; i < 500 && !reported; ++i) {
        paint();
        reported =
            screen_text(ssh.screen).find("^[[<0;" + at + "M^[[<0;" + at + "m") != std::string::npos;
        if (!reported) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reported) << screen_text(ssh.screen);
    f.app->input(
        ui::PointerEvent{
            .kind = Kind::Press, .position = cell_point(0, 0), .modifiers = {.shift = true}},
        now);
    f.app->input(
        ui::PointerEvent{
            .kind = Kind::Release, .position = cell_point(0, 0), .modifiers = {.shift = true}},
        now);
    EXPECT_TRUE(f.app->terminal_click.count == 1) << "Shift+press selected here";
    key({.key = "c", .code = "KeyC", .modifiers = {.control = true}});
    send("printf '\\033[?1000l\\033[?1006l'\n");

    // The terminal's node carries what the screen shows, its size and its cursor.
    send("echo node-$((6*7))\n");
    ASSERT_TRUE(row_of("node-42"));
    const ui::a11y::AccessNode root = f.app->accessibility();
    const ui::a11y::AccessNode* surface = ui::a11y::find(root, "remote.session.surface");
    ASSERT_TRUE(surface && surface->grid);
    EXPECT_EQ(surface->value, screen_text(ssh.screen));
    EXPECT_NE(surface->value.find("\nnode-42\n"), std::string::npos);
    EXPECT_EQ(surface->grid->columns, ssh.screen.width());
    EXPECT_EQ(surface->grid->rows, ssh.screen.height());
    EXPECT_EQ(surface->grid->cursor_row, ssh.screen.cursor_row());

    // A session that ends leaves its last screen on show, under the card.
    send("echo bye-$((6*7)); exit\n");
    for (int i = 0; i < 500 && session_status(f.app->live) == SessionStatus::connected(); ++i) {
        paint();
        std::this_thread::sleep_for(10ms);
    }
    paint();
    EXPECT_EQ(session_status(f.app->live), SessionStatus::closed());
    EXPECT_NE(scene.find_text("Session ended"), nullptr);
    EXPECT_NE(scene.find_text("bye-42"), nullptr) << "the last screen is painted";
}

TEST_F(LiveSsh, AChangedKeyIsForgottenOnlyWhileItIsTheObservedProblem) {
    LiveSsh& f = *this;
    const HostKeyIdentity other{"ssh-ed25519",
                                "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
    ASSERT_TRUE(trust_host_key(f.trust_file, "127.0.0.1", f.server->port(), other));
    f.app->start_session(id_a);
    auto status = f.settled_status();
    ASSERT_TRUE(status);
    EXPECT_NE(status->message.find("Connection blocked"), std::string::npos) << status->message;
    {
        const auto tree = f.app->build_resources(&f.document);
        const auto* session = tree.front().find("remote.session:" + id_a.to_string());
        ASSERT_NE(session, nullptr);
        EXPECT_NE(session->action("forget-host-key"), nullptr);
        EXPECT_EQ(session->action("trust-host-key"), nullptr);
    }
    // Trust is not how a changed key is handled.
    EXPECT_EQ(
        f.perform(operation::TrustSshHostKey{id_a, f.server_identity()}),
        Reply::failed("the observed SSH host key is stale; reconnect to inspect the current key"));
    f.app->update(message::RequestTrustHostKey{id_a});
    EXPECT_FALSE(f.app->confirmation);

    f.app->update(message::RequestForgetHostKey{id_a});
    ASSERT_TRUE(f.app->confirmation);
    f.app->update(message::Confirm{});
    EXPECT_EQ(
        f.app->notice,
        "Forgot the local SSH host-key pin. Reconnect to review the next key before trusting it.");
    EXPECT_FALSE(session_status(f.app->live)) << "disconnected";
    EXPECT_EQ(read_text(f.trust_file).find(other.fingerprint), std::string::npos);
}

TEST_F(LiveSsh, ForgettingAPinThatIsAlreadyGoneKeepsTheSession) {
    LiveSsh& f = *this;
    const HostKeyIdentity other{"ssh-ed25519",
                                "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"};
    ASSERT_TRUE(trust_host_key(f.trust_file, "127.0.0.1", f.server->port(), other));
    f.app->start_session(id_a);
    (void)f.settled_status();
    f.app->update(message::RequestForgetHostKey{id_a});
    ASSERT_TRUE(f.app->confirmation);
    ASSERT_TRUE(forget_host_key(f.trust_file, "127.0.0.1", f.server->port()));  // elsewhere
    f.app->update(message::Confirm{});
    EXPECT_EQ(f.app->notice, "No local SSH host-key pin was found for this target.");
    EXPECT_EQ(f.app->route, RemoteRoute(route::Session{id_a}));
    EXPECT_TRUE(f.app->ssh_session());
}

// The profile is edited (by another device, or an agent) between the refused connect and the
// decision: the key seen at one target is never pinned for, or forgotten at, another.
TEST_F(LiveSsh, TrustAndForgetActOnTheTargetWhereTheKeyWasSeen) {
    LiveSsh& f = *this;
    f.app->start_session(id_a);
    (void)f.settled_status();
    ConnectionProfile moved = *f.app->find_connection(id_a);
    moved.host = "localhost";
    f.store(moved);
    const std::string notice =
        "This connection no longer points at 127.0.0.1:" + std::to_string(f.server->port()) +
        ", where the SSH host key was seen. Reconnect to review the key of its current target.";

    f.app->update(message::RequestTrustHostKey{id_a});
    EXPECT_FALSE(f.app->confirmation);
    EXPECT_EQ(f.app->notice, notice);
    const Reply refused = f.perform(operation::TrustSshHostKey{id_a, f.server_identity()});
    EXPECT_EQ(refused.status, Reply::Status::Failed);
    EXPECT_EQ(refused.code, "remote.connection_changed");
    EXPECT_FALSE(fs::exists(f.trust_file)) << "nothing pinned for localhost or 127.0.0.1";

    // Back where it was seen: the question names that target, and that target is pinned.
    moved.host = "127.0.0.1";
    f.store(moved);
    f.app->update(message::RequestTrustHostKey{id_a});
    ASSERT_TRUE(f.app->confirmation);
    const auto& question = std::get<ConfirmTrust>(*f.app->confirmation);
    EXPECT_EQ(question.target, (HostKeyTarget{"127.0.0.1", f.server->port()}));
    f.app->update(message::Confirm{});
    const auto known = load_known_hosts(f.trust_file);
    ASSERT_TRUE(known) << known.error();
    ASSERT_EQ(known->entries.size(), 1u);
    EXPECT_EQ(known->entries[0].host, "127.0.0.1");
    EXPECT_EQ(f.settled_status(), SessionStatus::connected());

    // A changed key: the pin of another host is never forgotten in its place.
    f.app->disconnect();
    ASSERT_TRUE(forget_host_key(f.trust_file, "127.0.0.1", f.server->port()));
    const HostKeyIdentity other{"ssh-ed25519",
                                "SHA256:CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"};
    ASSERT_TRUE(trust_host_key(f.trust_file, "127.0.0.1", f.server->port(), other));
    ASSERT_TRUE(trust_host_key(f.trust_file, "localhost", f.server->port(), other));
    f.app->start_session(id_a);
    (void)f.settled_status();
    moved.host = "localhost";
    f.store(moved);
    f.app->update(message::RequestForgetHostKey{id_a});
    EXPECT_FALSE(f.app->confirmation);
    EXPECT_EQ(f.app->notice, notice);
    EXPECT_EQ(f.perform(operation::ForgetSshHostKey{id_a}).code, "remote.connection_changed");
    EXPECT_EQ(load_known_hosts(f.trust_file)->entries.size(), 2u) << "both pins kept";
}

TEST_F(LiveSsh, TrustIsRefusedWhenTheObservedKeyMovedOn) {
    LiveSsh& f = *this;
    f.app->start_session(id_a);
    (void)f.settled_status();
    f.app->update(message::RequestTrustHostKey{id_a});
    ASSERT_TRUE(f.app->confirmation);
    // The question was about a key the server no longer presents.
    std::get<ConfirmTrust>(*f.app->confirmation).observed.fingerprint = "SHA256:moved-on";
    f.app->update(message::Confirm{});
    EXPECT_EQ(f.app->notice,
              "The observed SSH host key changed before it was trusted. Review it again.");
    EXPECT_FALSE(fs::exists(f.trust_file));
}

TEST(LiveRunner, VncAndDeviceConnectsCompleteOnceConnected) {
    LiveFixture f;
    std::string why;
    auto vnc = testing::VncServer::start(why);
    ASSERT_TRUE(vnc) << "the VNC server did not start: " << why;
    f.env.unset("REMOTE_VNC_PASSWORD");
    ConnectionProfile screen = profile(id_a, "Test screen", ConnectionKind::Vnc);
    screen.host = "127.0.0.1";
    screen.port = vnc->port();
    f.store(screen);
    ASSERT_EQ(f.begin(1, operation::Connect{id_a}), Reply::pending());
    EXPECT_EQ(f.outcome(1), Reply::completed());
    std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
    for (int i = 0; i < 300 && !size; ++i) {
        size = vnc_framebuffer_size(*std::get<live::Vnc>(f.app->live).session);
        if (!size) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(size, std::pair(testing::VncServer::width, testing::VncServer::height));

    // On the page, the pointer lands where it points on the fitted picture.
    {
        ui::TextShaper shaper;
        ui::TextRenderer sans(shaper, ui::FontFamily::Sans), mono(shaper, ui::FontFamily::Mono);
        f.app->layout({0, 0, 1280, 800});
        for (int i = 0; i < 300 && !f.app->image_rect; ++i) {
            ui::Scene scene({1280, 800});
            ui::Frame frame{scene, sans, mono, 0, 1};
            f.app->paint(frame);
            if (!f.app->image_rect) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(f.app->image_rect);
        const ui::Rect image = *f.app->image_rect;
        // The middle of framebuffer pixel (80, 180).
        f.app->input(ui::PointerEvent{.position = {image.x + image.width * (80.5f / 320),
                                                   image.y + image.height * (180.5f / 240)}},
                     0);
        std::string where;
        for (int i = 0; i < 200 && where.find("x:80 y:180") == std::string::npos; ++i) {
            where = testing::run_command("DISPLAY=" + vnc->display() +
                                         " xdotool getmouselocation 2>&1");
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_NE(where.find("x:80 y:180"), std::string::npos) << where;
    }

    // The device: the relay host and its simulated device, pumped as the launcher pumps them.
    mavo_relay::RelayHost host([] {}, mavo_relay::relay_backend(mavo_relay::RelayMode::Simulated));
    ConnectionProfile device = profile(id_b, "Bench device", ConnectionKind::Mavo);
    device.host = sample_endpoint_ids()[0];
    device.port = 0;
    f.store(device);
    ASSERT_EQ(f.begin(2, operation::Connect{id_b}), Reply::pending());
    EXPECT_EQ(f.outcome(2,
                        [&] {
                            host.submit(f.app->take_platform_requests());
                            for (auto& event : host.take_events())
                                f.app->handle_platform_event(std::move(event));
                        }),
              Reply::completed());
    f.app->disconnect();
    host.submit(f.app->take_platform_requests());
}

// A VNC profile through a saved SSH profile, as a person meets it, against a VNC server that only
// the gateway can reach (both inside a network namespace of the test's own, sshd's port carried
// out of it): the gateway's unknown host key stops the first try on the page, "Trust key" pins
// it where it was seen and connects again, with the SSH profile's key from the environment; the
// page says which gateway; and an agent's connect completes the same way.
TEST(LiveGateway, APersonTrustsTheGatewaysKeyAndSeesTheDesktopBehindIt) {
    testing::PrivateNetwork network;
    if (!network) GTEST_SKIP() << network.why();
    std::unique_ptr<testing::SshServer> sshd;
    std::unique_ptr<testing::VncServer> vnc;
    std::string why;
    ASSERT_TRUE(network.inside([&] {
        sshd = testing::SshServer::start(why);
        if (sshd) vnc = testing::VncServer::start(why, "hunter22");
    }));
    ASSERT_TRUE(sshd && vnc) << why;
    const std::uint16_t gateway_port = network.forward(sshd->port());

    LiveFixture f;  // after the servers: its session ends before they go
    f.env.set("REMOTE_SSH_KEY", sshd->client_key().string())
        .unset("REMOTE_SSH_KEY_PASSPHRASE")
        .set("REMOTE_VNC_PASSWORD", "hunter22");
    ConnectionProfile jump = profile(id_a, "Jump");
    jump.host = "127.0.0.1";
    jump.port = gateway_port;
    jump.user = sshd->user();
    jump.auth = AuthMethod::PublicKey;
    ConnectionProfile desk = profile(id_b, "Desk", ConnectionKind::Vnc);
    desk.host = "localhost";
    desk.port = vnc->port();
    desk.gateway = id_a;
    f.store(jump);
    f.store(desk);

    Painter painter;
    f.app->layout({0, 0, 1280, 800});
    const auto shows = [&](const std::string& text) {
        painter.paint(*f.app);
        return painter.scene.find_text(text) != nullptr;
    };
    f.app->update(message::RequestConnect{id_b});
    ASSERT_TRUE(f.app->confirmation &&
                std::holds_alternative<ConfirmConnect>(*f.app->confirmation));
    f.app->update(message::Confirm{});
    const auto refused = f.settled_status();
    ASSERT_TRUE(refused && refused->kind == SessionStatus::Kind::Failed);
    EXPECT_NE(refused->message.find("needs explicit trust"), std::string::npos) << refused->message;
    const std::string target = "localhost:" + std::to_string(vnc->port()) + " · via Jump";
    EXPECT_TRUE(shows(target + " · VNC"));
    EXPECT_TRUE(shows("Trust key"));
    EXPECT_FALSE(shows("Retry"));

    f.app->update(message::RequestTrustHostKey{id_b});
    ASSERT_TRUE(f.app->confirmation && std::holds_alternative<ConfirmTrust>(*f.app->confirmation));
    EXPECT_EQ(std::get<ConfirmTrust>(*f.app->confirmation).target,
              (HostKeyTarget{"127.0.0.1", gateway_port}));
    f.app->update(message::Confirm{});
    ASSERT_EQ(f.settled_status(), SessionStatus::connected());
    EXPECT_NE(read_text(f.trust_file).find("\"port\": " + std::to_string(gateway_port)),
              std::string::npos)
        << read_text(f.trust_file);
    bool pictured = false;
    for (int i = 0; i < 500 && !pictured; ++i) {
        pictured = shows("· " + target + " · framebuffer") && f.app->image_rect;
        if (!pictured) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(pictured) << "the desktop behind the gateway, on the page";

    f.app->disconnect();
    ASSERT_EQ(f.begin(1, operation::Connect{id_b}), Reply::pending());
    const Reply reply = f.outcome(1);
    const auto status = session_status(f.app->live);
    EXPECT_EQ(reply, Reply::completed()) << (status ? status->message : "no session");
}

}  // namespace
}  // namespace remote
