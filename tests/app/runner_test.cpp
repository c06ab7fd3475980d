// The operation runner and the confirmations, without a network: contract checks, the one
// pending operation and its polls, stale detection by target and identity, cancelling, and
// every confirmation outcome. Sessions that need a peer use device profiles, whose relay
// requests and events are driven by hand here.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "actions/encoding.hpp"
#include "app/app_fixture.hpp"
#include "library/sample_library.hpp"
#include "support/scoped_env.hpp"

namespace remote {
namespace {

using Reply = ui::OperationReply;
using Status = Reply::Status;
using ui::ContractClass;
namespace kinds = relay::stream_event;

// Dereferenced while the program initialises its globals, so the text has to be a well-formed
// UUID; there is no check for a failed parse.
const Uuid id_c = *Uuid::parse("33333333-3333-4333-8333-333333333333");

// A profile for a device, whose host is an endpoint id and whose port is 0. which selects the
// sample id and is not range-checked; another value under the same profile id gives the same
// connection a different target, as the confirmation test does with 2.
ConnectionProfile device_profile(const Uuid& id, std::string name, int which = 0) {
    ConnectionProfile out = profile(id, std::move(name), ConnectionKind::Mavo);
    out.host = sample_endpoint_ids()[static_cast<std::size_t>(which)];
    out.port = 0;
    return out;
}

// The declared class is passed separately from the operation and is not derived from it, so a test
// can send a payload under the wrong class on purpose.
ui::OperationRequest request(ContractClass contract, const RemoteOperation& operation) {
    return {contract, "remote.operation", encode_operation(operation)};
}

// Starts each test with one SSH profile that may not connect, since the grant is unset, and two
// device profiles that may. Device sessions put their relay requests in a queue the test can read,
// and device_event plays the relay's part.
struct RunnerFixture : Fixture {
    testing::ScopedEnv env;
    RunnerFixture() {
        env.unset("REMOTE_LIVE_SESSIONS");
        store(profile(id_a, "Alpha"));
        store(device_profile(id_b, "Bench device"));
        store(device_profile(id_c, "Other device", 1));
    }
    // The direct path: the reply is the final outcome, and there is no id to poll.
    Reply perform(ContractClass contract, const RemoteOperation& operation) {
        return app->perform_operation(request(contract, operation));
    }
    // The background path: an operation that goes on is followed through poll_operation with the
    // same id. The class is fixed to Live here; a test that needs another class calls
    // begin_operation itself.
    Reply begin(ui::OperationId id, const RemoteOperation& operation) {
        return app->begin_operation(id, request(ContractClass::Live, operation));
    }
    // The relay's answer for the current device session.
    void device_event(decltype(relay::WorkspaceStreamEvent::kind) kind) {
        // The event is stamped with the current session's stream, so this cannot stand for a late
        // event from a replaced session. A failed ASSERT leaves just this helper, and the calling
        // test goes on.
        const DeviceSession* device = app->device_session();
        ASSERT_NE(device, nullptr);
        app->handle_platform_event({device->stream, std::move(kind)});
    }
};

TEST(Runner, PerformChecksTheNameTheClassAndThePayload) {
    RunnerFixture f;
    struct Case {
        const char* what;
        ui::OperationRequest request;
        Reply reply;
    };
    // A well-formed id that belongs to no stored profile, so the lookup fails and not the parsing.
    const Uuid missing = *Uuid::parse("44444444-4444-4444-8444-444444444444");
    const auto failed = [](std::string_view why) { return Reply::failed(std::string(why)); };
    // The cases share one fixture and run in order. A refused request must therefore leave the app
    // as it was; the last row is the one that completes, and the route check after the loop sees
    // its effect.
    const Case cases[] = {
        {"no contract class", request(ContractClass::None, operation::ShowConnections{}),
         Reply::not_handled()},
        {"another action's name",
         {ContractClass::View, "remote.action", "{}"},
         Reply::not_handled()},
        {"live payload declared view", request(ContractClass::View, operation::Connect{id_b}),
         failed("remote operation kind does not match its declared contract")},
        {"view payload declared live", request(ContractClass::Live, operation::ShowConnections{}),
         failed("remote operation kind does not match its declared contract")},
        {"edit of a missing profile",
         request(ContractClass::View, operation::EditConnection{missing}),
         failed("saved connection no longer exists")},
        {"connect to a missing profile", request(ContractClass::Live, operation::Connect{missing}),
         failed("saved connection no longer exists")},
        {"disconnect without that session",
         request(ContractClass::Live, operation::Disconnect{id_a}),
         failed("that remote session is no longer active")},
        {"text without a terminal", request(ContractClass::Live, operation::SendText{id_a, "ls\n"}),
         failed("text input requires a connected SSH terminal")},
        {"trust without an observed key",
         request(ContractClass::Live,
                 operation::TrustSshHostKey{id_a, {"ssh-ed25519", "SHA256:x"}}),
         failed("the observed SSH host key is stale; reconnect to inspect the current key")},
        {"forget without a changed key",
         request(ContractClass::Live, operation::ForgetSshHostKey{id_a}),
         failed("only the currently observed changed SSH host key can be forgotten")},
        {"new form", request(ContractClass::View, operation::NewConnectionForm{}),
         Reply::completed()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.app->perform_operation(c.request), c.reply) << c.what;
    EXPECT_EQ(f.app->route, RemoteRoute(route::NewForm{}));
    // The payload is cut-off JSON. The wording of the failure is left open, and the test asks just
    // for a failure with some text.
    const Reply garbage = f.app->perform_operation({ContractClass::Live, "remote.operation", "{"});
    EXPECT_EQ(garbage.status, Status::Failed);
    EXPECT_FALSE(garbage.message.empty());
}

TEST(Runner, AConnectThatCannotStartFailsAtOnceAndStartsNothing) {
    RunnerFixture f;  // live sessions not granted
    const Reply reply = f.begin(1, operation::Connect{id_a});
    EXPECT_EQ(reply.status, Status::Failed);
    // The agent gets the same reason that readiness_reason gives for the profile, so the two texts
    // cannot drift apart.
    EXPECT_EQ(reply.message, readiness_reason(*f.app->find_connection(id_a)));
    EXPECT_FALSE(session_status(f.app->live));
    EXPECT_EQ(f.app->route, RemoteRoute(route::List{}));
    // A failed start must leave the slot empty. If it stayed taken, the next begin would be told
    // that another operation is still running.
    EXPECT_FALSE(f.app->pending_operation);
    // The helper declares Live, but the payload is a view operation, so it is refused with a
    // reason. The next check declares View itself, and that is not handled at all, even though
    // Connect is a live operation.
    EXPECT_EQ(f.begin(2, operation::ShowConnections{}),
              Reply::failed("view operations do not start background work"));
    EXPECT_EQ(f.app->begin_operation(3, request(ContractClass::View, operation::Connect{id_b})),
              Reply::not_handled());
}

// When a session last started and what Remote learnt of the host are kept in the document: a
// change synchronised from elsewhere, or the next start of the application, keeps them. Presence
// is written at most once a minute for a profile; a change within the minute follows at its end.
TEST(Runner, LastUseAndPresenceOutliveSynchronisationAndARestart) {
    RunnerFixture f;
    // Two clocks with separate jobs: wall time stamps the last use and dates its label, steady
    // time measures the minute between presence writes. The app holds lambdas that refer to these
    // variables, so the test moves time by changing them.
    std::int64_t wall = 1'797'000'000;
    double steady = 1000;
    f.app->wall_clock = [&] { return wall; };
    f.app->steady_clock = [&] { return steady; };
    // Reads the document and not the app's copy. find_connection gives the app's view, and the
    // test needs both because they differ while a presence change is waiting.
    const auto stored = [&](const Uuid& id) {
        for (const ConnectionProfile& profile : load_connections(f.document))
            if (profile.id == id) return profile;
        return ConnectionProfile{};
    };
    // The text a screen reader gets for the row. A missing row gives "no row", so a failed check
    // says so instead of following a null pointer.
    const auto row_label = [&](const Uuid& id) {
        const auto tree = f.app->accessibility();
        const auto* row = ui::a11y::find(tree, "remote.connection:" + id.to_string() + ":select");
        return row ? row->label : std::string("no row");
    };
    ASSERT_EQ(f.begin(7, operation::Connect{id_b}), Reply::pending());
    f.device_event(kinds::SurfaceShared{1280, 720});
    ASSERT_EQ(f.app->poll_operation(7, false), Reply::completed());
    f.app->learn_presence(id_b, Presence::Online);  // what the page does once connected
    // The first presence is written at once, as no earlier write holds it back. That write, at
    // steady time 1000, starts the minute checked below.
    EXPECT_EQ(stored(id_b).last_used_at, wall);
    EXPECT_EQ(stored(id_b).last_used, readable_utc(wall)) << "readable for older readers";
    EXPECT_EQ(stored(id_b).presence, Presence::Online);

    // Another connection saved (here, or on another device): nothing of that is lost.
    rename_connection(f.document, id_a, "Alpha renamed");
    f.document.commit();
    f.app->document_changed(f.document);
    // Just the wall clock moves. The label ages by 12 minutes, while the steady clock stays at
    // 1000, so the minute since the presence write has not begun to run down.
    wall += 12 * 60;
    // Connecting had moved the app to the session page; the rows whose labels are read here belong
    // to the list.
    f.app->update(message::ShowList{});
    EXPECT_EQ(f.app->find_connection(id_b)->presence, Presence::Online);
    EXPECT_NE(row_label(id_b).find("online"), std::string::npos) << row_label(id_b);
    EXPECT_TRUE(row_label(id_b).ends_with("last used 12 min ago")) << row_label(id_b);

    // The host stops answering: offline at once here, in the document after the minute.
    f.app->learn_presence(id_b, Presence::Offline);
    EXPECT_EQ(f.app->find_connection(id_b)->presence, Presence::Offline);
    EXPECT_EQ(stored(id_b).presence, Presence::Online);
    // The last write was at 1000 and the steady clock still reads 1000, so the whole 60 seconds
    // remain. The deadline lets the waiting write happen without any further input.
    const auto deadline = f.app->next_deadline(0);
    ASSERT_TRUE(deadline);
    EXPECT_NEAR(*deadline, 60, 0.01) << "the minute since the last write";
    // 61 seconds take the clock past the end of the minute. The test then makes the write by hand,
    // and afterwards no deadline may be left, or the app would keep waking for nothing.
    steady += 61;
    f.app->write_waiting_presence();
    EXPECT_EQ(stored(id_b).presence, Presence::Offline);
    EXPECT_FALSE(f.app->presence_deadline());

    // The next start of the application reads both back.
    f.app->disconnect();
    // A second app that shares nothing with the first but the document, so whatever it knows of
    // the profile was read from there.
    std::unique_ptr<RemoteApp> restarted = build_remote_app("");
    remote_descriptor().register_actions(*restarted);
    // A day later, so a last use stamped again while loading would differ from the stored one and
    // be noticed.
    restarted->wall_clock = [&] { return wall + 86400; };
    restarted->document_changed(f.document);
    const ConnectionProfile* again = restarted->find_connection(id_b);
    ASSERT_NE(again, nullptr);
    // Compared with the original number because wall itself has moved on by 720 seconds since the
    // connect.
    EXPECT_EQ(again->last_used_at, 1'797'000'000);
    EXPECT_EQ(again->presence, Presence::Offline);
}

TEST(Runner, ADeviceConnectStaysPendingUntilTheSurfaceIsShared) {
    RunnerFixture f;
    f.app->wall_clock = [] { return std::int64_t{1'797'000'000}; };
    // Pending means the session has started but is not yet usable. The page and the last-use time
    // are set at the start, before any answer from the relay.
    ASSERT_EQ(f.begin(7, operation::Connect{id_b}), Reply::pending());
    EXPECT_EQ(f.app->route, RemoteRoute(route::Session{id_b}));
    EXPECT_EQ(f.app->find_connection(id_b)->last_used_at, 1'797'000'000);
    // One operation at a time, whatever is asked next.
    for (const RemoteOperation& next :
         {RemoteOperation(operation::SendText{id_b, "x"}),
          RemoteOperation(operation::Connect{id_c}), RemoteOperation(operation::ShowConnections{})})
        EXPECT_EQ(f.begin(8, next), Reply::failed("another remote operation is still running"));
    // Polling with an id that is not the pending one must neither fail nor use up the outcome that
    // the real caller is waiting for.
    EXPECT_EQ(f.app->poll_operation(99, false), Reply::no_outcome()) << "another id";
    EXPECT_EQ(f.app->poll_operation(7, false), Reply::no_outcome()) << "still connecting";
    // The peer has answered but shares nothing yet, so the operation goes on waiting. The next
    // event, with a surface size, is what completes it.
    f.device_event(kinds::NotSharedYet{});
    EXPECT_EQ(f.app->poll_operation(7, false), Reply::no_outcome());
    f.device_event(kinds::SurfaceShared{1280, 720});
    EXPECT_EQ(f.app->poll_operation(7, false), Reply::completed());
    EXPECT_FALSE(f.app->pending_operation);
    EXPECT_EQ(f.app->poll_operation(7, false), Reply::no_outcome()) << "reported once";
}

TEST(Runner, PollsReportHowAPendingConnectEnded) {
    struct Case {
        const char* what;
        // What happens between the begin and the poll.
        std::function<void(RunnerFixture&)> then;
        Reply reply;
    };
    // One ending belongs to the attempt itself and keeps its own reason. In the other three the
    // attempt's session is no longer the current one. In the last row the target is still id_b, so
    // comparing targets is not enough and the session's identity has to differ.
    const Case cases[] = {
        {"the relay ended it",
         [](RunnerFixture& f) {
             f.device_event(kinds::Ended{relay::EndReason::RelayDisconnected, {}});
         },
         Reply::failed("Encrypted relay disconnected", "remote.connect_failed")},
        {"the user disconnected", [](RunnerFixture& f) { f.app->update(message::Disconnect{}); },
         Reply::failed("the connection attempt was superseded by a newer session",
                       "remote.session_replaced")},
        {"another session started", [](RunnerFixture& f) { f.app->update(message::Connect{id_c}); },
         Reply::failed("the connection attempt was superseded by a newer session",
                       "remote.session_replaced")},
        {"the same profile started again", [](RunnerFixture& f) { f.app->start_session(id_b); },
         Reply::failed("the connection attempt was superseded by a newer session",
                       "remote.session_replaced")},
    };
    for (const Case& c : cases) {
        // A new app for each row, since the step in between leaves a different session, or none,
        // behind.
        RunnerFixture f;
        ASSERT_EQ(f.begin(1, operation::Connect{id_b}), Reply::pending()) << c.what;
        c.then(f);
        EXPECT_EQ(f.app->poll_operation(1, false), c.reply) << c.what;
        // Reporting the outcome also frees the slot, for a failure just as for a success.
        EXPECT_FALSE(f.app->pending_operation) << c.what;
    }
}

TEST(Runner, CancellingDisconnectsOnlyTheSessionTheConnectStarted) {
    {
        RunnerFixture f;
        ASSERT_EQ(f.begin(1, operation::Connect{id_b}), Reply::pending());
        // Taken before the cancel, because the session that holds the stream id is gone
        // afterwards. The open request is then drained from the queue, so the comparison below
        // sees nothing but what the cancel sent.
        const relay::StreamId stream = f.app->device_session()->stream;
        (void)f.app->take_platform_requests();
        EXPECT_EQ(f.app->poll_operation(1, true),
                  Reply::cancelled("remote connection attempt cancelled"));
        EXPECT_FALSE(session_status(f.app->live));
        EXPECT_EQ(f.app->take_platform_requests(),
                  (DeviceRequests{relay::CloseWorkspaceStream{stream}}));
    }
    {
        RunnerFixture f;
        ASSERT_EQ(f.begin(1, operation::Connect{id_b}), Reply::pending());
        const relay::StreamId first = f.app->device_session()->stream;
        (void)f.app->take_platform_requests();
        f.app->update(message::Connect{id_c});  // a newer session closes the stream it replaces
        const DeviceRequests requests = f.app->take_platform_requests();
        // Fatal because both entries are indexed next. The order matters: the old stream is closed
        // before the new one is opened.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0], relay::RelayRequest(relay::CloseWorkspaceStream{first}));
        EXPECT_TRUE(std::holds_alternative<relay::OpenWorkspaceStream>(requests[1]));
        // The cancel is still acknowledged although its session has already been replaced. It must
        // compare the session it started with the current one, or it would close the connection to
        // id_c.
        EXPECT_EQ(f.app->poll_operation(1, true),
                  Reply::cancelled("remote connection attempt cancelled"));
        EXPECT_EQ(f.app->session_target, id_c) << "the newer session is left alone";
        EXPECT_TRUE(f.app->device_session());
    }
}

// An agent that begins an operation and never polls it does not block the next one: the slot
// clears once the operation's session has ended, or after it has gone unpolled for 30 seconds,
// and a late poll still learns what became of it.
TEST(Runner, AnAbandonedOperationGivesWayToTheNext) {
    {
        RunnerFixture f;
        ASSERT_EQ(f.begin(1, operation::Connect{id_b}), Reply::pending());
        f.device_event(kinds::Ended{relay::EndReason::RelayDisconnected, {}});
        // The second begin itself notices that the first operation's session has ended and frees
        // the slot; no poll comes before it. The first outcome is kept aside for the late poll
        // below.
        EXPECT_EQ(f.begin(2, operation::Connect{id_c}), Reply::pending()) << "its session ended";
        EXPECT_EQ(f.app->poll_operation(1, false),
                  Reply::failed("Encrypted relay disconnected", "remote.connect_failed"));
        EXPECT_EQ(f.app->poll_operation(1, false), Reply::no_outcome()) << "reported once";
        // Collecting the old outcome must not disturb the session that the second operation
        // started.
        EXPECT_EQ(f.app->session_target, id_c);
    }
    {
        RunnerFixture f;
        ASSERT_EQ(f.begin(1, operation::Connect{id_b}), Reply::pending());
        auto& connect = std::get<pending::Connect>(*f.app->pending_operation);
        // Moves the recorded time into the past instead of waiting. 29 seconds is just under the
        // limit of 30, so the slot is still held; 31 seconds further down is just over it.
        connect.asked -= std::chrono::seconds(29);
        EXPECT_EQ(f.begin(2, operation::Connect{id_c}),
                  Reply::failed("another remote operation is still running"))
            << "still connecting, and asked about 29 seconds ago";
        EXPECT_EQ(f.app->poll_operation(1, false), Reply::no_outcome());
        std::get<pending::Connect>(*f.app->pending_operation).asked -= std::chrono::seconds(31);
        EXPECT_EQ(f.begin(2, operation::Connect{id_c}), Reply::pending()) << "unpolled for 31 s";
        // The old caller gets a code of its own, so it can tell being given up on from a
        // connection that failed or was replaced.
        const Reply late = f.app->poll_operation(1, false);
        EXPECT_EQ(late.status, Status::Failed);
        EXPECT_EQ(late.code, "remote.operation_abandoned");
        EXPECT_EQ(f.app->poll_operation(2, false), Reply::no_outcome()) << "the new one runs on";
    }
}

// Deleting the profile of the live session ends that session at once, whether the person
// confirmed the delete or an agent sent it.
TEST(Runner, DeletingTheLiveSessionsProfileEndsTheSession) {
    {
        RunnerFixture f;
        f.app->start_session(id_b);
        f.device_event(kinds::SurfaceShared{640, 480});
        f.app->update(message::CancelForm{});  // the list, with the session in the background
        // The person's route: the request opens the question, Confirm answers it, and settle()
        // carries the delete through to the document.
        f.app->update(message::RequestDelete{id_b});
        f.app->update(message::Confirm{});
        f.settle();
        EXPECT_FALSE(session_status(f.app->live));
        EXPECT_FALSE(f.app->session_target);
        // The agents' tree must follow as well, or it would go on offering actions on a session
        // that has ended.
        EXPECT_TRUE(f.app->build_resources(&f.document)
                        .front()
                        .find("remote.session:" + id_b.to_string()) == nullptr);
    }
    {
        RunnerFixture f;
        f.app->start_session(id_b);
        f.device_event(kinds::SurfaceShared{640, 480});
        // The agent's route goes straight to the action host, with no question in between, yet it
        // has to end the session in the same way.
        dispatch_remote_action(f.app->action_host(), app_id, action::DeleteConnection{id_b});
        f.settle();
        EXPECT_FALSE(session_status(f.app->live));
        // The session page was open here, since this block never went back to the list. Its
        // profile no longer exists, so the app has to leave that page.
        EXPECT_EQ(f.app->route, RemoteRoute(route::List{}));
    }
}

// Enter on a row that cannot connect, while another session runs: the reason, and the session
// stays.
TEST(Runner, AStartThatCannotHappenDoesNotDropTheRunningSession) {
    RunnerFixture f;  // SSH is not granted
    f.app->start_session(id_b);
    f.device_event(kinds::SurfaceShared{640, 480});
    f.app->update(message::CancelForm{});
    // Enter acts on the selected row, so Alpha is selected first, while the session of id_b goes
    // on in the background.
    f.app->update(message::Select{id_a});
    f.app->input(ui::KeyEvent{.key = ui::NamedKey::Enter}, 0);
    // The reason is given as a notice on the list. Opening Alpha's session page would have made it
    // the target and dropped the running session.
    EXPECT_EQ(f.app->notice,
              "SSH is installed, but this build has not been granted live network access.");
    EXPECT_EQ(session_status(f.app->live), SessionStatus::connected());
    EXPECT_EQ(f.app->session_target, id_b);
    EXPECT_EQ(f.app->route, RemoteRoute(route::List{}));

    // With nothing running, the session page says why, as before.
    f.app->disconnect();
    // The same profile and the same refusal, but now there is no session to protect, so its page
    // may open and show the reason.
    f.app->update(message::RequestConnect{id_a});
    EXPECT_EQ(f.app->route, RemoteRoute(route::Session{id_a}));
}

TEST(Runner, StartingASessionSetsThePageEvenWhenItCannotStart) {
    RunnerFixture f;
    // Stored under id_c, so it takes the place of the fixture's second device with a kind that has
    // no backend.
    f.store(profile(id_c, "Windows box", ConnectionKind::Rdp));
    // Left over from an imagined earlier session. Starting another has to clear both, even if the
    // start fails, or the new page would open fullscreen with buttons still held down.
    f.app->fullscreen = true;
    f.app->vnc_buttons = 5;
    f.app->start_session(id_c);
    EXPECT_EQ(f.app->route, RemoteRoute(route::Session{id_c}));
    EXPECT_EQ(f.app->session_target, id_c);
    EXPECT_FALSE(f.app->fullscreen);
    EXPECT_EQ(f.app->vnc_buttons, 0);
    EXPECT_EQ(session_status(f.app->live),
              SessionStatus::unavailable(std::string(
                  readiness_message(TransportReadiness::BackendUnavailable, ConnectionKind::Rdp))));

    // The largest value leaves no next identity. Wrapping round could give a new session the
    // number of an old one, and a stale operation would then match it, so the start fails and asks
    // for a restart.
    f.app->session_identity = std::numeric_limits<std::uint64_t>::max();
    f.app->start_session(id_b);
    EXPECT_EQ(session_status(f.app->live),
              SessionStatus::failed("remote session identity exhausted; restart the application"));
    // Even this failure has a page, so the person sees the message where the session would have
    // been.
    EXPECT_EQ(f.app->route, RemoteRoute(route::Session{id_b}));

    // Unlike the two failures above, an id with no profile has nothing to show, so the target from
    // the previous start stays.
    f.app->start_session(*Uuid::parse("44444444-4444-4444-8444-444444444444"));
    EXPECT_EQ(f.app->session_target, id_b) << "an unknown profile starts nothing";
}

TEST(Runner, TheLoginUserComesFromTheProfileThenUserThenRoot) {
    struct Case {
        std::string profile_user;
        std::optional<std::string> user_variable;
        std::string expected;
    };
    // The profile's user wins over the variable: "alice" with USER set to "bob" gives "alice".
    // Root is used when the variable is unset or is not valid text. In the \xff literal the escape
    // ends at the letter o, which is not a hex digit; a letter from a to f there would be read as
    // part of it.
    const Case cases[] = {
        {"alice", "bob", "alice"},  {"", "bob", "bob"},
        {"", std::nullopt, "root"}, {"", std::string("b\xffob"), "root"},  // not Unicode
        {"", std::string(), ""},                                           // whatever text it holds
    };
    for (const Case& c : cases) {
        // Created inside the loop, so each case sets up USER for itself.
        testing::ScopedEnv env;
        if (c.user_variable) {
            env.set("USER", *c.user_variable);
        } else {
            env.unset("USER");
        }
        ConnectionProfile ssh = profile(id_a, "Alpha");
        ssh.user = c.profile_user;
        EXPECT_EQ(ssh_login_user(ssh), c.expected);
    }
}

TEST(Confirmations, RequestsOpenTheRightQuestionOrSayWhyNot) {
    RunnerFixture f;
    // Takes over id_c from the fixture's second device, giving the test a profile that exists but
    // cannot connect.
    f.store(profile(id_c, "Windows box", ConnectionKind::Rdp));
    const Uuid missing = *Uuid::parse("44444444-4444-4444-8444-444444444444");
    f.app->update(message::RequestConnect{missing});
    EXPECT_EQ(f.app->notice, "That saved connection no longer exists.");
    f.app->update(message::RequestDelete{missing});
    EXPECT_EQ(f.app->notice, "That saved connection no longer exists.");

    // RDP cannot connect: no question, the session page says why.
    f.app->update(message::RequestConnect{id_c});
    EXPECT_FALSE(f.app->confirmation);
    EXPECT_EQ(f.app->route, RemoteRoute(route::Session{id_c}));

    f.app->update(message::RequestConnect{id_b});
    // The question keeps a signature of the target as it was when asked, next to the id. Confirm
    // compares it with the profile of that moment, which is how the next test catches a change.
    EXPECT_EQ(f.app->confirmation, PendingConfirmation(ConfirmConnect{
                                       id_b, target_signature(*f.app->find_connection(id_b))}));
    // Opening a question also clears the notice left by the requests for a missing profile, so old
    // advice does not stand beside it.
    EXPECT_TRUE(f.app->notice.empty());

    // No SSH session has seen a host key here, so there is nothing to trust or to forget. Both
    // requests explain that in a notice.
    f.app->update(message::RequestTrustHostKey{id_a});
    EXPECT_EQ(f.app->notice,
              "No new SSH host key is waiting for trust. Changed keys must be forgotten before "
              "they can be reviewed again.");
    f.app->update(message::RequestForgetHostKey{id_a});
    EXPECT_EQ(f.app->notice,
              "Only a currently changed SSH host key can be forgotten. Reconnect to revalidate "
              "this target first.");

    f.app->update(message::Cancel{});
    EXPECT_FALSE(f.app->confirmation);
    // The notice says outright that nothing happened, so a cancelled question cannot be taken for
    // a completed action.
    EXPECT_EQ(f.app->notice, "Action cancelled. No connection or profile was changed.");
}

TEST(Confirmations, ConfirmingChecksThatTheTargetIsStillTheSame) {
    RunnerFixture f;
    f.app->update(message::RequestConnect{id_b});
    // Another device points the profile elsewhere while the question is open.
    ConnectionProfile moved = device_profile(id_b, "Bench device", 2);
    // Same id and same name, but another endpoint. What changed is where the connection leads, so
    // an answer to the old question must not start it.
    f.store(moved);
    f.app->update(message::Confirm{});
    EXPECT_EQ(f.app->notice,
              "This connection changed while confirmation was open. Review the current profile, "
              "then try again.");
    EXPECT_FALSE(session_status(f.app->live));

    // Asked again, the question takes its signature from the moved profile. What invalidates it
    // this time is the delete that follows.
    f.app->update(message::RequestConnect{id_b});
    delete_connection(f.document, id_b);
    f.document.commit();
    f.app->document_changed(f.document);
    f.app->update(message::Confirm{});
    // A removed profile has its own text, because the advice to review the current profile would
    // make no sense for it.
    EXPECT_EQ(f.app->notice, "The saved connection was removed before confirmation.");

    // The counterpart: this profile was not touched while its question was open, so the same
    // Confirm goes ahead.
    f.app->update(message::RequestConnect{id_c});
    f.app->update(message::Confirm{});
    EXPECT_TRUE(f.app->device_session()) << "unchanged: the session starts";
    EXPECT_EQ(f.app->route, RemoteRoute(route::Session{id_c}));
}

TEST(Confirmations, ARenameDoesNotBlockADelete) {
    RunnerFixture f;
    // Selecting the row that will be deleted makes the last checks meaningful, as the selection
    // has to move somewhere else.
    f.app->update(message::Select{id_b});
    f.app->update(message::RequestDelete{id_b});
    // Just the name changes. The delete is about this profile wherever it points and whatever it
    // is called, so the open question stays valid, unlike a connect after a change of target.
    rename_connection(f.document, id_b, "Renamed elsewhere");
    f.document.commit();
    f.app->document_changed(f.document);
    f.app->update(message::Confirm{});
    // The row is gone from the app as soon as the answer is given, before settle() has run the
    // delete against the document.
    EXPECT_EQ(f.app->find_connection(id_b), nullptr);
    // settle() returns the actions it ran. Exactly one is expected, so confirming must not queue
    // the delete twice or add an action of another kind.
    const auto ran = f.settle();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_NE(ran[0].payload_json.find("DeleteConnection"), std::string::npos);
    EXPECT_EQ(f.app->selected, id_a) << "the first visible row: Alpha, then Other device";
    // Without this check an empty document would let the loop below pass without comparing
    // anything; the other two profiles must have survived.
    EXPECT_FALSE(load_connections(f.document).empty());
    for (const auto& stored : load_connections(f.document))
        EXPECT_NE(stored.id, id_b);
}

}  // namespace
}  // namespace remote
