/*
 * Exercises a RemoteApp by sending it widget events and messages, then checking the state it
 * holds: route, form fields, focus, selection and session. An edit travels in two stages: the
 * update changes the app's memory at once, and the document follows only when the fixture's settle
 * runs the dispatched actions. In the other direction, document_changed replaces memory with what
 * the document holds. The last three tests build a whole app from a state name instead, and their
 * outcome depends on the MAVO_REMOTE_SAMPLE environment variable.
 */
#include "app/remote_app.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "actions/data_action.hpp"
#include "actions/encoding.hpp"
#include "app/app_fixture.hpp"
#include "app/launch.hpp"
#include "library/connection_document.hpp"
#include "library/visible_connections.hpp"
#include "support/scoped_env.hpp"

namespace remote {
namespace {

using ui::widget::ActionKind;
using ui::widget::WidgetEvent;

TEST(RemoteApp, StartsOnTheListWithNothingSelectedOrOpen) {
    const RemoteApp app;
    EXPECT_EQ(app.route, RemoteRoute(route::List{}));
    EXPECT_FALSE(app.selected);
    EXPECT_FALSE(app.confirmation);
    EXPECT_FALSE(session_status(app.live));
    EXPECT_TRUE(app.scale_to_fit);
    EXPECT_FALSE(app.fullscreen);
    // Inputs are addressed by field index: 1 is the name, 2 the host and 3 the port, the same
    // numbers that FocusField takes.
    EXPECT_EQ(app.inputs[2].placeholder(), "hostname or IP");
}

TEST(RemoteApp, ThePortFieldKeepsOnlyDigitsInTheFormAndInTheWidget) {
    Fixture f;
    f.app->update(message::NewConnection{});
    // The letter is dropped from "2a2", leaving "22". The form value and the widget's own text are
    // stored separately, so both are checked; if only the form were filtered, the screen would
    // still show the letter.
    EXPECT_TRUE(f.widget("remote.field:port", ActionKind::SetText, "2a2"));
    EXPECT_EQ(f.app->fields.port, "22");
    EXPECT_EQ(f.app->inputs[3].text(), "22");
    EXPECT_EQ(f.app->focused, Field::Port);
    EXPECT_TRUE(f.widget("remote.field:name", ActionKind::SetText, "  Box "));
    EXPECT_EQ(f.app->fields.name, "  Box ") << "kept as typed";
    // Setting text in the name field moved the focus there, and that loss of focus is what marks
    // the port as touched.
    EXPECT_TRUE(f.app->touched_port) << "the port field lost focus on the form";
    EXPECT_FALSE(f.widget("remote.field:colour", ActionKind::SetText, "red"));
}

TEST(RemoteApp, KindSwitchingSetsPortAndAuthentication) {
    Fixture f;
    f.app->update(message::NewConnection{});
    // One switch of the connection kind and the state expected after it. The steps share a single
    // form, so each row starts from the result of the row before and their order matters.
    struct Step {
        std::string id;
        std::string port_before;  // typed before the switch; "-" keeps what is there
        ConnectionKind kind;
        std::string port;
        AuthMethod auth;
    };
    using enum ConnectionKind;
    // Traced from a new form, which is SSH with port 22: VNC replaces 22 by 5900 because 22 was
    // only SSH's suggestion. An empty port or " 0 " counts as no choice and is replaced as well,
    // while 2222 survives the move from SSH to VNC. Mavo uses no port, so it clears even the
    // chosen 2222, and going back to SSH suggests 22 again and returns the authentication to a
    // password.
    const std::vector<Step> steps = {
        // The port the old kind suggested follows the new kind; one the person chose stays.
        {"remote.kind:VNC", "-", Vnc, "5900", AuthMethod::Password},
        {"remote.kind:VNC", "", Vnc, "5900", AuthMethod::Password},
        {"remote.kind:RDP", " 0 ", Rdp, "3389", AuthMethod::Password},
        {"remote.kind:SSH", "-", Ssh, "22", AuthMethod::Password},
        {"remote.kind:VNC", "2222", Vnc, "2222", AuthMethod::Password},
        {"remote.kind:Mavo", "-", Mavo, "", AuthMethod::DeviceIdentity},
        {"remote.kind:SSH", "-", Ssh, "22", AuthMethod::Password},
        {"remote.kind:ssh", "8022", Ssh, "8022", AuthMethod::Password},  // lenient: reads as SSH
    };
    for (const Step& step : steps) {
        // Written straight into the form, past the digit filter of the widget, which is how " 0 "
        // can keep its spaces.
        if (step.port_before != "-") f.app->fields.port = step.port_before;
        EXPECT_TRUE(f.widget(step.id, ActionKind::Toggle)) << step.id;
        EXPECT_EQ(f.app->fields.kind, step.kind) << step.id;
        EXPECT_EQ(f.app->fields.port, step.port) << step.id;
        EXPECT_EQ(f.app->fields.auth, step.auth) << step.id;
        EXPECT_EQ(f.app->inputs[3].text(), step.port) << "widgets refreshed";
    }
    f.widget("remote.kind:Mavo");
    EXPECT_EQ(f.app->inputs[2].placeholder(), "certified Mavo endpoint id");

    // Public key is accepted under SSH. Moving to VNC must then reset it, or the form would hold a
    // pair that cannot be saved; once on VNC, the same button event is refused and the password
    // method stays.
    f.widget("remote.kind:SSH");
    EXPECT_TRUE(f.widget("remote.auth:public-key"));
    EXPECT_EQ(f.app->fields.auth, AuthMethod::PublicKey);
    f.widget("remote.kind:VNC");
    EXPECT_EQ(f.app->fields.auth, AuthMethod::Password) << "not allowed for VNC";
    EXPECT_FALSE(f.widget("remote.auth:public-key"));
    EXPECT_EQ(f.app->fields.auth, AuthMethod::Password);
}

// The boolean from the fixture's widget call tells whether the app used the event. A malformed
// identifier must be refused and must also leave the route alone.
TEST(RemoteApp, ConnectionIdentifiersNeedAUuidAndAKnownVerb) {
    Fixture f;
    f.store(profile(id_a, "Alpha"));
    const std::string id = id_a.to_string();
    // The cases cover a bad id, no verb, an unknown verb, an empty id, an id with an extra
    // character, and a trailing colon. In the last one the split leaves an empty verb and an id
    // part ending in ":edit", so neither half is valid.
    for (const std::string& bad : std::vector<std::string>{
             "remote.connection:not-a-uuid:edit", "remote.connection:" + id,
             "remote.connection:" + id + ":explode", "remote.connection::edit",
             "remote.connection:" + id + "x:edit", "remote.connection:" + id + ":edit:"}) {
        EXPECT_FALSE(f.widget(bad)) << bad;
        EXPECT_EQ(f.app->route, RemoteRoute(route::List{})) << bad;
    }
    // The URN form of a UUID contains colons itself. Splitting at the first colon would cut it to
    // "urn", while splitting at the last leaves "urn:uuid:" plus the id, which still parses, and
    // "edit" as the verb.
    EXPECT_TRUE(f.widget("remote.connection:urn:uuid:" + id + ":edit"))
        << "split at the last colon";
    EXPECT_EQ(f.app->route, RemoteRoute(route::EditForm{id_a}));
    EXPECT_FALSE(f.widget(f.connection_id(id_a, "edit"), ActionKind::Toggle)) << "activation only";
}

// While a confirmation is pending it acts as a modal dialog: events for the list, the form, the
// navigation and the search field are refused and change neither route nor focus.
TEST(RemoteApp, AnOpenConfirmationLetsOnlyItsOwnButtonsThrough) {
    Fixture f;
    f.store(profile(id_a, "Alpha"));
    f.app->confirmation = ConfirmDelete{id_a, "sig"};
    for (const std::string id : {"remote.connection.new", "remote.nav.toggle", "remote.form.save",
                                 "remote.field:search"}) {
        EXPECT_FALSE(f.widget(id)) << id;
    }
    EXPECT_FALSE(f.widget(f.connection_id(id_a, "select")));
    EXPECT_EQ(f.app->route, RemoteRoute(route::List{}));
    EXPECT_FALSE(f.app->focused);
    EXPECT_TRUE(f.widget("remote.confirmation.cancel"));
    EXPECT_FALSE(f.app->confirmation);
    // The text "sig" is a plain literal and not a signature computed from the profile. The checks
    // below therefore cover only that the button is used and the dialog closes, not what becomes
    // of the row.
    f.app->confirmation = ConfirmDelete{id_a, "sig"};
    EXPECT_TRUE(f.widget("remote.confirmation.confirm"));
    EXPECT_FALSE(f.app->confirmation);
}

// Follows one save through both stages: the list in memory changes first, the action carries the
// same values, and the document matches memory once that action has run.
TEST(RemoteApp, SavingANewProfileDispatchesTheUpsertAndTheDocumentConfirmsIt) {
    Fixture f;
    f.widget("remote.connection.new");
    EXPECT_EQ(f.app->focused, Field::Name);
    f.widget("remote.field:name", ActionKind::SetText, " Build box ");
    f.widget("remote.field:host", ActionKind::SetText, "build.example.com");
    f.widget("remote.field:user", ActionKind::SetText, "ci");
    f.widget("remote.field:group", ActionKind::SetText, "lab");
    f.widget("remote.form.save");

    ASSERT_EQ(f.app->connections.size(), 1u) << "patched in memory at once";
    // A copy is taken because the list can be replaced when the document reports back, which would
    // leave a reference dangling. The id is created during the save, so the later checks have to
    // read it from here.
    const ConnectionProfile saved = f.app->connections[0];
    EXPECT_EQ(saved.name, "Build box");
    EXPECT_EQ(f.app->selected, saved.id);
    EXPECT_EQ(f.app->route, RemoteRoute(route::List{}));
    EXPECT_FALSE(f.app->focused);
    EXPECT_TRUE(load_connections(f.document).empty()) << "the update function never writes";

    const auto ran = f.settle();
    ASSERT_EQ(ran.size(), 1u);
    // The payload is decoded and compared as an action rather than as text, so the check does not
    // depend on JSON formatting. It shows the form's conversions: the name is trimmed and the port
    // text "22" has become the number 22.
    EXPECT_EQ(
        decode_action(ran[0].payload_json),
        RemoteAction(action::UpsertConnection{saved.id, "Build box", "build.example.com", 22, "ci",
                                              ConnectionKind::Ssh, AuthMethod::Password, "lab"}));
    EXPECT_EQ(load_connections(f.document), f.app->connections);
    EXPECT_EQ(f.app->action_host().reports().recent().back().invocations.back().label,
              "Upsert connection");
}

// The upsert action carries no favourite flag, last use or presence. Those values must be taken
// over from the existing row, both in memory and when the document is written, or each edit would
// erase them.
TEST(RemoteApp, SavingAnEditedProfileKeepsWhatTheFormDoesNotShow) {
    Fixture f;
    ConnectionProfile stored = profile(id_a, "Alpha");
    stored.favorite = true;
    stored.last_used = "2h ago";
    stored.presence = Presence::Online;
    f.store(stored);

    f.widget(f.connection_id(id_a, "edit"));
    EXPECT_EQ(f.app->fields.port, "22");
    f.widget("remote.field:name", ActionKind::SetText, "Alpha 2");
    f.widget("remote.form.save");
    f.settle();
    ASSERT_EQ(f.app->connections.size(), 1u) << "replaced, not appended";
    EXPECT_EQ(f.app->connections[0].name, "Alpha 2");
    EXPECT_TRUE(f.app->connections[0].favorite);
    EXPECT_EQ(f.app->connections[0].last_used, "2h ago");
    EXPECT_EQ(f.app->connections[0].presence, Presence::Online);
    EXPECT_EQ(load_connections(f.document), f.app->connections);
}

TEST(RemoteApp, AFailedSaveMarksTheFormAndFocusesTheFirstProblem) {
    // A form that must not be saved, with the focus before and after the attempt. The value in
    // focused_before is dereferenced below, so each case has to set one.
    struct Case {
        std::string label;
        ConnectionFields fields;
        std::optional<Field> focused_before;
        std::optional<Field> focused_after;
    };
    using enum ConnectionKind;
    // Focus goes to the first invalid text field in the order name, host, port. A name of one
    // space counts as empty, and "studio" fails only because a Mavo host must be an endpoint id.
    // In the last case the text fields are all valid and authentication has no text field to
    // focus, so the focus stays on the group.
    const std::vector<Case> cases = {
        {"empty name", {.name = " ", .host = "h.test"}, Field::Group, Field::Name},
        {"empty host", {.name = "n", .host = ""}, Field::Group, Field::Host},
        {"device node not an endpoint id",
         {.name = "n",
          .host = "studio",
          .port = "",
          .auth = AuthMethod::DeviceIdentity,
          .kind = Mavo},
         Field::Name,
         Field::Host},
        {"empty port", {.name = "n", .host = "h.test", .port = " "}, Field::Name, Field::Port},
        {"only the authentication is wrong",
         {.name = "n",
          .host = "h.test",
          .port = "5900",
          .auth = AuthMethod::PublicKey,
          .kind = Vnc},
         Field::Group,
         Field::Group},
    };
    for (const Case& item : cases) {
        // A fresh fixture for each case, since the submitted flag, the touched flags and the focus
        // would otherwise carry over.
        Fixture f;
        f.app->update(message::NewConnection{});
        // Assigning the fields directly allows combinations the widgets refuse, such as VNC with a
        // public key.
        f.app->fields = item.fields;
        f.app->update(message::FocusField{static_cast<std::size_t>(*item.focused_before)});
        f.app->update(message::SaveForm{});
        EXPECT_TRUE(f.app->submitted) << item.label;
        EXPECT_EQ(f.app->focused, item.focused_after) << item.label;
        EXPECT_EQ(f.app->route, RemoteRoute(route::NewForm{})) << item.label;
        EXPECT_TRUE(f.app->connections.empty()) << item.label;
        // Nothing may be dispatched by a rejected save, so there is no action to run and the
        // document stays as it was.
        EXPECT_TRUE(f.settle().empty()) << item.label;
    }
}

TEST(RemoteApp, LeavingAFormFieldMarksItTouchedOnlyOnTheForm) {
    Fixture f;
    // Index 1 is the name field. Moving away from it while the list is shown must not count as a
    // visit to the form.
    f.app->update(message::FocusField{1});
    f.app->update(message::FocusField{0});
    EXPECT_FALSE(f.app->touched_name) << "not on the list";

    f.app->update(message::NewConnection{});
    f.app->update(message::FocusField{2});
    EXPECT_TRUE(f.app->touched_name);
    f.app->update(message::FocusField{3});
    EXPECT_TRUE(f.app->touched_host);
    // Cancelling also takes the focus from the port field. The touched flag depends on the route
    // at that moment, so changing the route before dropping the focus keeps the port unmarked.
    f.app->update(message::CancelForm{});
    EXPECT_FALSE(f.app->touched_port) << "the route left the form first";
    EXPECT_FALSE(f.app->focused);

    // The name and host flags are still set from the form just cancelled; opening a new form has
    // to clear them, or untouched fields would show errors straight away.
    f.app->update(message::NewConnection{});
    EXPECT_FALSE(f.app->touched_name || f.app->touched_host || f.app->touched_port);
    EXPECT_EQ(f.app->focused, Field::Name);
    f.app->update(message::FocusField{9});
    EXPECT_EQ(f.app->focused, Field::Name) << "no such field";
}

TEST(RemoteApp, FavouritesFlipInMemoryAndReachTheDocument) {
    Fixture f;
    f.store(profile(id_a, "Alpha"));
    EXPECT_TRUE(f.widget(f.connection_id(id_a, "favorite"), ActionKind::Toggle));
    EXPECT_TRUE(f.app->connections[0].favorite);
    f.settle();
    EXPECT_TRUE(load_connections(f.document)[0].favorite);

    // No profile with id_b was stored, so there is no row to flip.
    f.app->update(message::ToggleFavorite{id_b});
    EXPECT_TRUE(f.settle().empty()) << "an unknown id dispatches nothing";
}

TEST(RemoteApp, SearchAndKeyboardNavigationMoveTheSelection) {
    Fixture f;
    // Storing Alpha selects it, and storing Beta afterwards does not move the selection.
    f.store(profile(id_a, "Alpha"));
    f.store(profile(id_b, "Beta"));
    EXPECT_EQ(f.app->selected, id_a) << "the first synchronisation selected the first row";
    // Any value other than zero will do; it lets the check below prove that a new search scrolls
    // the list back to the top.
    f.app->list_scroll = 120;
    f.widget("remote.field:search", ActionKind::SetText, "bet");
    EXPECT_EQ(f.app->search, "bet");
    EXPECT_EQ(f.app->selected, id_b) << "Alpha is no longer listed";
    EXPECT_EQ(f.app->list_scroll, 0);
    EXPECT_EQ(f.app->focused, Field::Search);

    EXPECT_FALSE(f.widget(f.connection_id(id_a, "select"), ActionKind::Navigate)) << "filtered out";
    EXPECT_EQ(f.app->selected, id_b);
    // Clearing the search lists Alpha again, so the navigation refused a moment ago now succeeds.
    f.widget("remote.field:search", ActionKind::SetText, "");
    EXPECT_TRUE(f.widget(f.connection_id(id_a, "select"), ActionKind::Navigate));
    EXPECT_EQ(f.app->selected, id_a);
    // Keyboard navigation can land on a row outside the visible part of the list, so it also asks
    // for that row to be scrolled into view.
    EXPECT_EQ(f.app->scroll_into_view, id_a);
    EXPECT_TRUE(f.widget(f.connection_id(id_b, "select")));
    EXPECT_EQ(f.app->selected, id_b);
}

TEST(RemoteApp, PickingADeviceFillsTheFormForIt) {
    Fixture f;
    f.app->devices = sample_devices();
    f.app->update(message::NewConnection{});
    // The number is a zero-based index into the device list. The device's endpoint id becomes the
    // host, and because the kind becomes Mavo the port is emptied and authentication uses the
    // device identity.
    EXPECT_TRUE(f.widget("remote.device:2"));
    EXPECT_EQ(f.app->fields.name, "Living Room TV");
    EXPECT_EQ(f.app->fields.host, f.app->devices[2].endpoint_id);
    EXPECT_EQ(f.app->fields.kind, ConnectionKind::Mavo);
    EXPECT_EQ(f.app->fields.auth, AuthMethod::DeviceIdentity);
    EXPECT_EQ(f.app->fields.port, "");
    EXPECT_EQ(f.app->inputs[2].text(), f.app->devices[2].endpoint_id);
    EXPECT_EQ(f.app->focused, Field::Name);

    const ConnectionFields before = f.app->fields;
    // With four sample devices the valid indexes are 0 to 3, so 4 is the first one past the end. A
    // well-formed number is used even when no device matches, whereas "one" and "-1" below do not
    // parse as an index and are refused.
    EXPECT_TRUE(f.widget("remote.device:4")) << "out of range: used, but ignored";
    EXPECT_EQ(f.app->fields, before);
    EXPECT_FALSE(f.widget("remote.device:one"));
    EXPECT_FALSE(f.widget("remote.device:-1"));
}

TEST(RemoteApp, NavigationAndSessionToggles) {
    Fixture f;
    // At a width of 1280 the navigation counts as open before anyone has toggled it, so the first
    // toggle stores Closed and the second Open.
    f.app->layout({0, 0, 1280, 800});
    EXPECT_TRUE(f.app->navigation_open());
    f.widget("remote.nav.toggle");
    EXPECT_EQ(f.app->navigation, NavigationSetting::Closed);
    f.widget("remote.nav.toggle");
    EXPECT_EQ(f.app->navigation, NavigationSetting::Open);

    EXPECT_TRUE(f.widget("remote.session.scale", ActionKind::Toggle));
    EXPECT_FALSE(f.app->scale_to_fit);
    // Scaling responds to a toggle event, but fullscreen accepts only an activation.
    EXPECT_FALSE(f.widget("remote.session.fullscreen", ActionKind::Toggle));
    EXPECT_TRUE(f.widget("remote.session.fullscreen"));
    EXPECT_TRUE(f.app->fullscreen);
}

TEST(RemoteApp, DisconnectEndsTheSessionAndCountsTheIdentity) {
    Fixture f;
    f.store(profile(id_a, "Alpha"));
    f.app->show_simulated_session(id_a, SessionStatus::connecting());
    EXPECT_EQ(f.app->route, RemoteRoute(route::Session{id_a}));
    // The counter moves at both ends of a session: showing one makes it 1 and disconnecting makes
    // it 2, so a value noted during the session no longer matches afterwards.
    EXPECT_EQ(f.app->session_identity, 1u);
    f.app->fullscreen = true;
    f.widget("remote.session.disconnect");
    EXPECT_EQ(f.app->route, RemoteRoute(route::List{}));
    EXPECT_FALSE(f.app->session_target);
    EXPECT_FALSE(f.app->fullscreen);
    EXPECT_FALSE(session_status(f.app->live));
    EXPECT_EQ(f.app->session_identity, 2u);

    // At its maximum the counter must stay put. An unsigned increment would wrap to 0 and start
    // repeating values that earlier sessions had used.
    f.app->session_identity = std::numeric_limits<std::uint64_t>::max();
    f.app->update(message::Disconnect{});
    EXPECT_EQ(f.app->session_identity, std::numeric_limits<std::uint64_t>::max());
}

TEST(RemoteApp, TheDocumentReplacesMemoryAndARemovedSessionTargetDisconnects) {
    Fixture f;
    f.store(profile(id_a, "Alpha"));
    f.store(profile(id_b, "Beta"));
    f.app->update(message::Select{id_b});
    f.app->show_simulated_session(id_b, SessionStatus::connected());

    // The document is changed and committed before the app is told, as document_changed reads the
    // rows from the document it is given.
    rename_connection(f.document, id_a, "Alpha 2");
    f.document.commit();
    f.app->document_changed(f.document);
    EXPECT_EQ(f.app->connections[0].name, "Alpha 2");
    EXPECT_EQ(f.app->route, RemoteRoute(route::Session{id_b})) << "the session stays";

    // Beta is both the selected row and the session target, so one deletion has to repair both:
    // the selection falls back to Alpha, and the session ends with the route on the list.
    delete_connection(f.document, id_b);
    f.document.commit();
    // Cleared first so that the check after the call proves this very change asked for a repaint.
    f.app->needs_repaint = false;
    f.app->document_changed(f.document);
    EXPECT_TRUE(f.app->needs_repaint);
    EXPECT_EQ(f.app->connections.size(), 1u);
    EXPECT_EQ(f.app->selected, id_a);
    EXPECT_EQ(f.app->route, RemoteRoute(route::List{}));
    EXPECT_FALSE(f.app->session_target);
}

// Turns sample mode on for one scope. The destructor also runs when a failed ASSERT returns early,
// so the variable does not leak into later tests. Create it before build_remote_app, whose result
// depends on the variable.
class ScopedSample {
  public:
    ScopedSample() { ::setenv("MAVO_REMOTE_SAMPLE", "1", 1); }
    ~ScopedSample() { ::unsetenv("MAVO_REMOTE_SAMPLE"); }
};

TEST(ReviewStates, DriveTheSampleLibraryThroughOrdinaryMessages) {
    ScopedSample sample;
    testing::ScopedEnv env;
    env.unset("REMOTE_LIVE_SESSIONS");  // never reach the sample addresses
    // Builds the expected status from the same readiness message the app can draw on, so the
    // wording is not repeated here and may change without breaking the cases.
    const auto needs_access = [](ConnectionKind kind) {
        return SessionStatus::unavailable(
            std::string(readiness_message(TransportReadiness::CapabilityRequired, kind)));
    };
    struct Case {
        std::string state;
        std::string route_name;  // the session's profile, or "form", or "list"
        std::optional<SessionStatus> status;
    };
    // Each state name is paired with the screen it must open and the live status it must show. The
    // empty name and an unknown one both end on the plain list, and the confirm states stay on the
    // list too because a dialog does not change the route.
    const std::vector<Case> cases = {
        {"", "list", std::nullopt},
        {"narrow", "list", std::nullopt},
        {"form", "form", std::nullopt},
        {"form-mavo", "form", std::nullopt},
        {"session-rdp", "Win Workstation",
         SessionStatus::unavailable(
             "RDP profiles are preserved, but this Mavo build has no RDP client backend.")},
        {"session-mavo", "Studio Node", SessionStatus::connecting()},
        {"session-connecting", "Build Box", SessionStatus::connecting()},
        {"session-failed", "Backup Vault", SessionStatus::failed("Connection refused")},
        {"session-ssh", "Build Box", needs_access(ConnectionKind::Ssh)},
        {"session-vnc", "Backup Vault", needs_access(ConnectionKind::Vnc)},
        {"confirm-connect", "list", std::nullopt},
        {"confirm-delete", "list", std::nullopt},
        {"confirm-ssh-trust", "list", std::nullopt},
        {"no-such-state", "list", std::nullopt},
    };
    for (const Case& item : cases) {
        const auto app = build_remote_app(item.state);
        ASSERT_EQ(app->connections.size(), 8u);
        EXPECT_EQ(app->devices.size(), 4u);
        EXPECT_EQ(session_status(app->live), item.status) << item.state;
        std::string where = "list";
        if (is_form(app->route)) where = "form";
        // A session route holds only an id, so the profile is looked up to compare by name. The
        // session target has to agree with the route.
        if (const auto* session = std::get_if<route::Session>(&app->route)) {
            where = app->find_connection(session->id)->name;
            EXPECT_EQ(app->session_target, session->id);
        }
        EXPECT_EQ(where, item.route_name) << item.state;
    }
    // Returns a copy, so the row does not depend on the app's list. An unknown name gives a
    // default profile, which makes the comparisons below fail instead of dereferencing nothing.
    const auto by_name = [](const RemoteApp& app, std::string_view name) {
        for (const auto& row : app.connections)
            if (row.name == name) return row;
        return ConnectionProfile{};
    };
    const auto connect = build_remote_app("confirm-connect");
    const ConnectionProfile studio = by_name(*connect, "Studio Node");
    // A confirmation stores the id together with a signature computed from the profile, so the
    // expected value is derived from the row itself.
    EXPECT_EQ(connect->confirmation,
              PendingConfirmation(ConfirmConnect{studio.id, target_signature(studio)}));
    const auto remove = build_remote_app("confirm-delete");
    // The row to delete is the first one as displayed with an empty search, which need not be the
    // first in storage order. The row is copied out before the temporary list of pointers goes
    // away.
    const ConnectionProfile first = *visible_connections(remove->connections, "").front();
    EXPECT_EQ(remove->confirmation,
              PendingConfirmation(ConfirmDelete{first.id, target_signature(first)}));
    const auto trust = build_remote_app("confirm-ssh-trust");
    const ConnectionProfile build_box = by_name(*trust, "Build Box");
    // Trusting a host key needs more than the other confirmations: the key type and fingerprint,
    // and the host and port they belong to.
    EXPECT_EQ(trust->confirmation, PendingConfirmation(ConfirmTrust{
                                       build_box.id,
                                       target_signature(build_box),
                                       {"ssh-ed25519", "SHA256:DemoFingerprintForVisualReviewOnly"},
                                       {build_box.host, build_box.port}}));

    const auto mavo_form = build_remote_app("form-mavo");
    EXPECT_EQ(mavo_form->fields.kind, ConnectionKind::Mavo);
    EXPECT_EQ(mavo_form->fields.auth, AuthMethod::DeviceIdentity);
    EXPECT_EQ(mavo_form->fields.port, "");
}

// Without the variable there are no sample rows or devices, so a session state has no profile to
// open and falls back to the list. The narrow state needs no data and still closes the navigation.
TEST(ReviewStates, OutsideSampleModeOnlyTheLayoutApplies) {
    ::unsetenv("MAVO_REMOTE_SAMPLE");
    const auto app = build_remote_app("session-failed");
    EXPECT_TRUE(app->connections.empty());
    EXPECT_TRUE(app->devices.empty());
    EXPECT_EQ(app->route, RemoteRoute(route::List{}));
    EXPECT_EQ(build_remote_app("narrow")->layout_override, NavigationSetting::Closed);
}

TEST(ReviewStates, SampleRowsAreStoredOnlyInAnEmptyDocument) {
    ScopedSample sample;
    doc::Document empty;
    // Building the app fills only its memory with sample rows. The first document_changed decides
    // which side wins: an empty document receives the rows, and one with content replaces them.
    const auto seeding = build_remote_app("");
    seeding->document_changed(empty);
    auto stored = load_connections(empty);
    auto shown = seeding->connections;
    // Both copies are sorted by id because only the set of rows matters here, not the order in
    // which the document returns them.
    std::ranges::sort(stored, {}, &ConnectionProfile::id);
    std::ranges::sort(shown, {}, &ConnectionProfile::id);
    EXPECT_EQ(stored, shown);

    // One stored profile is enough to count as content. The eight sample rows must vanish from
    // memory and must not be added to the document, which still holds a single row at the end.
    doc::Document filled;
    upsert_connection(filled, profile(id_a, "Mine"));
    const auto adopting = build_remote_app("");
    adopting->document_changed(filled);
    ASSERT_EQ(adopting->connections.size(), 1u);
    EXPECT_EQ(adopting->connections[0].name, "Mine");
    EXPECT_EQ(load_connections(filled).size(), 1u);
}

}  // namespace
}  // namespace remote
