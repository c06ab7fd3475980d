// The interface as a user meets it: what each page paints and exposes to assistive technology,
// where clicks land, and which consumer a key reaches. Read from the scene and the accessibility
// tree; input goes in through the input hook as the toolkit delivers it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_fixture.hpp"
#include "app/view.hpp"
#include "support/scoped_env.hpp"

namespace remote {
namespace {

using ui::NamedKey;
using ui::a11y::AccessNode;
namespace fs = std::filesystem;

const Uuid id_c = *Uuid::parse("33333333-3333-4333-8333-333333333333");
const std::string endpoint = "a4b5c914e53a48dbc02f8f01fcb35389362a585d420a9b73f3a12226c8ceeef0";

// An application with a screen to paint on and input helpers.
struct Ui : Fixture {
    testing::ScopedEnv env;
    ui::TextShaper shaper;
    ui::TextRenderer sans{shaper, ui::FontFamily::Sans};
    ui::TextRenderer mono{shaper, ui::FontFamily::Mono};
    ui::Scene scene;
    double now = 0;

    explicit Ui(float width = 1280, float height = 800) {
        env.unset("REMOTE_LIVE_SESSIONS");
        app->set_animations_off(true);
        app->layout({0, 0, width, height});
    }
    void paint(float text_scale = 1) {
        scene = ui::Scene({app->content.width, app->content.height});
        ui::Frame frame{scene, sans, mono, now, 1, text_scale};
        app->paint(frame);
    }
    void input(ui::InputEvent event) {
        app->input(event, now);
        settle();
        paint();
    }
    void press(NamedKey key, ui::Modifiers modifiers = {}) {
        input(ui::KeyEvent{.key = key, .modifiers = modifiers});
    }
    void type(std::string character, ui::Modifiers modifiers = {}) {
        const bool shortcut = modifiers.control || modifiers.super;
        input(ui::KeyEvent{.key = character,
                           .text = shortcut ? std::string() : character,
                           .modifiers = modifiers});
    }
    void click(ui::Point at, ui::PointerButton button = ui::PointerButton::Primary) {
        input(ui::PointerEvent{.kind = ui::PointerEvent::Kind::Move, .position = at});
        input(ui::PointerEvent{
            .kind = ui::PointerEvent::Kind::Press, .position = at, .button = button});
        input(ui::PointerEvent{
            .kind = ui::PointerEvent::Kind::Release, .position = at, .button = button});
    }
    AccessNode tree() const { return app->accessibility(); }
    // The centre of a node's bounds in the current tree.
    ui::Point centre_of(const std::string& id) {
        const AccessNode root = tree();
        const AccessNode* node = ui::a11y::find(root, id);
        EXPECT_NE(node, nullptr) << id;
        if (!node || !node->bounds) {
            ADD_FAILURE() << id << " has no bounds";
            return {-1, -1};
        }
        return node->bounds->center();
    }
    bool has_node(const std::string& id) const {
        const AccessNode root = tree();
        return ui::a11y::find(root, id) != nullptr;
    }
    bool shows(std::string_view text) const { return scene.find_text(text) != nullptr; }
};

ConnectionProfile device(const Uuid& id, std::string name) {
    ConnectionProfile out = profile(id, std::move(name), ConnectionKind::Mavo);
    out.host = endpoint;
    out.port = 0;
    return out;
}

// The page of a device session ("Studio", stream 7) that is connected to a 1280 × 720 surface;
// the worker's ends, which no worker holds.
DeviceDecoderEnds show_connected_device(Ui& ui) {
    ui.store(device(id_b, "Studio"));
    ui.app->session_target = id_b;
    ui.app->route = route::Session{id_b};
    auto [session, worker_ends] = make_device_session(7, [] {});
    session.status = SessionStatus::connected();
    session.surface = SurfaceSize{1280, 720};
    ui.app->live = live::Device{std::move(session)};
    return std::move(worker_ends);
}

// ---- Shell ----

TEST(Shell, TheNavigationFollowsTheWidthAndItsOwnSetting) {
    Ui narrow(719);
    narrow.paint();
    EXPECT_TRUE(narrow.app->narrow);
    EXPECT_EQ(narrow.app->flap.reveal(), 0);
    EXPECT_TRUE(narrow.has_node("remote.nav.toggle"));
    EXPECT_FALSE(narrow.has_node("remote.nav.list"));
    EXPECT_EQ(narrow.app->page_left(), 64);

    Ui wide(720);
    wide.paint();
    EXPECT_FALSE(wide.app->narrow);
    EXPECT_EQ(wide.app->flap.reveal(), 1);
    EXPECT_FALSE(wide.app->animation_pending());
    EXPECT_FALSE(wide.has_node("remote.nav.toggle"));
    EXPECT_TRUE(wide.has_node("remote.nav.list"));

    // Opened by hand in the narrow layout, then widened and narrowed again: closed.
    narrow.click(narrow.centre_of("remote.nav.toggle"));
    EXPECT_TRUE(narrow.app->navigation_open());
    const AccessNode root = narrow.tree();
    EXPECT_EQ(ui::a11y::find(root, "remote.nav.toggle")->label, "Close navigation");
    EXPECT_TRUE(narrow.has_node("remote.nav.list"));
    narrow.app->layout({0, 0, 800, 800});
    narrow.app->layout({0, 0, 700, 800});
    EXPECT_FALSE(narrow.app->navigation_open());
}

TEST(Shell, ANarrowOpenNavigationClosesOnAPressOutsideItAndDoesNothingElse) {
    Ui ui(700);
    ui.store(profile(id_a, "Alpha"));
    ui.paint();
    ui.click(ui.centre_of("remote.nav.toggle"));
    ASSERT_TRUE(ui.app->navigation_open());
    ui.click(ui.centre_of("remote.connection.new"));  // on the rail: handled
    EXPECT_TRUE(std::holds_alternative<route::NewForm>(ui.app->route));
    ui.click(ui.centre_of("remote.nav.list"));
    ui.click({400, 90});  // the search field, under the scrim
    EXPECT_FALSE(ui.app->navigation_open());
    EXPECT_EQ(ui.app->focused, std::nullopt);
    ui.press(NamedKey::Escape);  // nothing open any more: nothing happens
    EXPECT_TRUE(std::holds_alternative<route::List>(ui.app->route));
}

TEST(Shell, PressesGoToTheTopmostTargetAndAConfirmationGatesThem) {
    Ui ui;
    ui.store(profile(id_a, "Alpha"));
    ui.paint();
    // The edit button lies on the card: the button wins.
    ui.click(ui.centre_of(ui.connection_id(id_a, "edit")));
    EXPECT_EQ(ui.app->route, RemoteRoute(route::EditForm{id_a}));
    ui.press(NamedKey::Escape);
    ui.click(ui.centre_of(ui.connection_id(id_a, "select")));
    EXPECT_EQ(ui.app->selected, id_a);
    EXPECT_TRUE(std::holds_alternative<route::List>(ui.app->route));

    // The pointer shows what a press would do.
    const auto cursor_at = [&](ui::Point at) {
        ui.input(ui::PointerEvent{.kind = ui::PointerEvent::Kind::Move, .position = at});
        return ui.app->cursor();
    };
    EXPECT_EQ(cursor_at(ui.centre_of("remote.field:search")), ui::PointerShape::Text);
    EXPECT_EQ(cursor_at(ui.centre_of(ui.connection_id(id_a, "edit"))), ui::PointerShape::Hand);
    EXPECT_EQ(cursor_at({700, 700}), ui::PointerShape::Arrow);

    // With a question open only its buttons respond, and keys answer it.
    ui.app->update(message::RequestDelete{id_a});
    ui.paint();
    ASSERT_TRUE(ui.app->confirmation);
    const AccessNode root = ui.tree();
    const AccessNode* dialog = ui::a11y::find(root, "remote.confirmation.confirm");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->label, "Delete");
    EXPECT_EQ(cursor_at(ui.centre_of(ui.connection_id(id_a, "edit"))), ui::PointerShape::Arrow);
    EXPECT_EQ(cursor_at(ui.centre_of("remote.confirmation.confirm")), ui::PointerShape::Hand);
    ui.click(ui.centre_of(ui.connection_id(id_a, "edit")));
    EXPECT_TRUE(std::holds_alternative<route::List>(ui.app->route));
    ui.type("n", {.control = true});
    EXPECT_TRUE(std::holds_alternative<route::List>(ui.app->route));
    EXPECT_TRUE(ui.app->confirmation);
    ui.press(NamedKey::Escape);
    EXPECT_FALSE(ui.app->confirmation);
    ui.app->update(message::RequestDelete{id_a});
    ui.press(NamedKey::Enter);
    EXPECT_FALSE(ui.app->confirmation);
    EXPECT_EQ(ui.app->find_connection(id_a), nullptr);
}

TEST(Shell, TheDialogAndTheNoticeSayWhatTheyAreFor) {
    Ui ui;
    ui.store(profile(id_a, "Alpha"));
    ui.app->confirmation =
        ConfirmTrust{id_a, "sig", {"ssh-ed25519", "SHA256:abc"}, {"box.example.com", 22}};
    ui.app->notice = "Nothing to trust for this connection.";
    ui.paint();
    EXPECT_TRUE(ui.shows("Trust SSH key for Alpha?"));
    EXPECT_TRUE(std::ranges::any_of(ui.scene.texts(), [](const ui::draw::Text* run) {
        return run->text.find("box.example.com:22") != std::string::npos;
    })) << "the question says where the key was seen";
    const AccessNode root = ui.tree();
    const AccessNode& dialog = root.children[root.children.size() - 2];
    EXPECT_EQ(dialog.role, ui::a11y::Role::Dialog);
    EXPECT_EQ(dialog.label, "Trust SSH key for Alpha?");
    EXPECT_EQ(dialog.description,
              "Verify ssh-ed25519 SHA256:abc for box.example.com:22 out of band. This "
              "device-private trust is checked again before connecting.");
    EXPECT_EQ(dialog.bounds, ui.app->content);
    ASSERT_EQ(dialog.children.size(), 2u);
    EXPECT_EQ(dialog.children[1].label, "Trust key");
    EXPECT_TRUE(dialog.children[0].bounds);

    const AccessNode& notice = root.children.back();
    EXPECT_EQ(notice.id, "remote.action.notice");
    EXPECT_EQ(notice.label, "Nothing to trust for this connection.");
    // The banner: 16 px from the right and bottom edges, 54 high, at most 520 wide.
    const auto* heading = ui.scene.find_text("Action needs review");
    ASSERT_NE(heading, nullptr);
    EXPECT_FLOAT_EQ(heading->origin.x, 1280 - 16 - 520 + 12);
    EXPECT_FLOAT_EQ(heading->origin.y, 800 - 16 - 54 + 9);

    // A profile that went away is named generically.
    ui.app->connections.clear();
    ui.paint();
    EXPECT_TRUE(ui.shows("Trust SSH key for this saved connection?"));
}

// At narrow widths the banner grows for its text, and a notice too long even for that ends
// with "…"; no line is drawn outside the card.
TEST(Shell, TheNoticeBannerHoldsItsTextAtNarrowWidths) {
    for (const float width : {360.0f, 500.0f, 1280.0f}) {
        Ui ui(width, 800);
        ui.app->notice =
            "This connection no longer points at build.example.com:2222, where the SSH host key "
            "was seen. Reconnect to review the key of its current target.";
        ui.paint();
        const auto* heading = ui.scene.find_text("Action needs review");
        ASSERT_NE(heading, nullptr);
        const float card_top = heading->origin.y - 9;
        std::string shown;
        for (const ui::draw::Text* run : ui.scene.texts()) {
            if (run->origin.y <= heading->origin.y) continue;
            EXPECT_LE(run->origin.y + 16, 800 - 16) << "inside the card at " << width;
            EXPECT_LE(ui.sans.measure(run->text, 12), std::min(520.0f, width - 32) - 24 + 0.5f);
            shown += (shown.empty() ? "" : " ") + run->text;
        }
        EXPECT_EQ(shown, ui.app->notice) << "all of it at " << width;
        EXPECT_LE(card_top, 800 - 16 - 54);
    }
    Ui tiny(200, 800);
    tiny.app->notice = std::string(40, 'x') + " " + std::string(400, 'y');
    for (int i = 0; i < 40; ++i)
        tiny.app->notice += " word";
    tiny.paint();
    const auto texts = tiny.scene.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(texts.back()->text.ends_with("…")) << texts.back()->text;
}

TEST(Shell, TooltipsAppearAfterTheHoverDelayAndGoOnOtherInput) {
    Ui ui;
    ui.paint();
    const ui::Point add = ui.centre_of("remote.nav.list");
    ui.input(ui::PointerEvent{.kind = ui::PointerEvent::Kind::Move, .position = add});
    EXPECT_TRUE(ui.app->animation_pending());  // a tooltip is on its way
    ui.now += 1;
    ui.paint();
    ASSERT_TRUE(ui.app->tooltips.shown());
    EXPECT_EQ(ui.app->tooltips.target()->text, "Connections");
    ui.type("x");
    EXPECT_FALSE(ui.app->tooltips.shown());
}

// ---- Keyboard ----

TEST(Keyboard, KeysReachTheirConsumersInOrder) {
    Ui ui;
    ui.store(profile(id_a, "Alpha"));
    ui.store(profile(id_b, "Beta", ConnectionKind::Vnc));
    ui.paint();

    // "/" focuses the search; Escape empties it and leaves it.
    ui.type("/");
    EXPECT_EQ(ui.app->focused, Field::Search);
    ui.type("b");
    EXPECT_EQ(ui.app->search, "b");
    ui.press(NamedKey::Escape);
    EXPECT_EQ(ui.app->search, "");
    EXPECT_EQ(ui.app->focused, std::nullopt);

    // Down with no selection selects the second row; Up the one before.
    ui.app->selected.reset();
    ui.press(NamedKey::ArrowDown);
    EXPECT_EQ(ui.app->selected, id_b);
    ui.press(NamedKey::ArrowUp);
    EXPECT_EQ(ui.app->selected, id_a);
    ui.app->selected.reset();
    ui.press(NamedKey::ArrowUp);
    EXPECT_EQ(ui.app->selected, id_a);

    // A profile that cannot connect opens its page at once, and the search keeps no focus there.
    ui.type("/");
    ui.press(NamedKey::Enter);
    ASSERT_EQ(ui.app->route, RemoteRoute(route::Session{id_a}));
    EXPECT_EQ(ui.app->focused, std::nullopt);
    ui.type("q");
    EXPECT_EQ(ui.app->search, "");
    ui.press(NamedKey::Escape);

    // Enter asks to connect the selection.
    ui.env.set("REMOTE_LIVE_SESSIONS", "1");
    ui.press(NamedKey::Enter);
    EXPECT_EQ(ui.app->confirmation, PendingConfirmation(ConfirmConnect{
                                        id_a, target_signature(*ui.app->find_connection(id_a))}));
    ui.press(NamedKey::Escape);

    // Control+N opens the form; Tab goes round its fields, choices and buttons, each once, and
    // Shift+Tab goes back. The device form has no user field to go to.
    ui.type("n", {.control = true});
    ASSERT_TRUE(std::holds_alternative<route::NewForm>(ui.app->route));
    EXPECT_EQ(ui.app->focused, Field::Name);
    // Where the keyboard is: a field, or the message of the control Tab moved to.
    const auto where = [&]() -> std::string {
        if (ui.app->focused) return "field " + std::to_string(static_cast<int>(*ui.app->focused));
        if (ui.app->keyboard_target)
            return "control " + std::to_string(ui.app->keyboard_target->message.index()) + "@" +
                   std::to_string(static_cast<int>(ui.app->keyboard_target->rect.x)) + "," +
                   std::to_string(static_cast<int>(ui.app->keyboard_target->rect.y));
        return "nowhere";
    };
    const auto round_of_tabs = [&] {
        const std::string start = where();
        std::vector<std::string> seen = {start};
        for (int i = 0; i < 40; ++i) {
            ui.press(NamedKey::Tab);
            if (where() == start) break;
            seen.push_back(where());
        }
        return seen;
    };
    const auto reached = [](const std::vector<std::string>& seen, const std::string& what) {
        return std::ranges::count(seen, what) == 1;
    };
    const auto control = [&](const RemoteMessage& message) {
        for (auto it = ui.app->hit_regions.rbegin(); it != ui.app->hit_regions.rend(); ++it) {
            if (it->message == message)
                return "control " + std::to_string(message.index()) + "@" +
                       std::to_string(static_cast<int>(it->rect.x)) + "," +
                       std::to_string(static_cast<int>(it->rect.y));
        }
        return std::string("not shown");
    };
    const std::vector<std::string> ssh_round = round_of_tabs();
    for (Field field : {Field::Name, Field::Host, Field::Port, Field::User, Field::Group})
        EXPECT_TRUE(reached(ssh_round, "field " + std::to_string(static_cast<int>(field))));
    for (const RemoteMessage& message :
         {RemoteMessage(message::SelectKind{ConnectionKind::Vnc}),
          RemoteMessage(message::SelectAuth{AuthMethod::PublicKey}),
          RemoteMessage(message::SaveForm{}), RemoteMessage(message::CancelForm{})})
        EXPECT_TRUE(reached(ssh_round, control(message))) << control(message);
    EXPECT_EQ(where(), "field 1") << "the round ends where it began";
    ui.press(NamedKey::Tab);
    const std::string second = where();
    ui.press(NamedKey::Tab);
    ui.press(NamedKey::Tab, {.shift = true});
    EXPECT_EQ(where(), second) << "Shift+Tab goes back";
    ui.app->update(message::SelectKind{ConnectionKind::Mavo});
    ui.app->update(message::FocusField{static_cast<std::size_t>(Field::Name)});
    ui.paint();
    const std::vector<std::string> device_round = round_of_tabs();
    EXPECT_FALSE(reached(device_round, "field " + std::to_string(static_cast<int>(Field::User))));
    EXPECT_TRUE(reached(device_round, control(message::SaveForm{})));

    // Control+F from any page shows the list with the search focused.
    ui.type("f", {.control = true});
    EXPECT_TRUE(std::holds_alternative<route::List>(ui.app->route));
    EXPECT_EQ(ui.app->focused, Field::Search);
}

// A held Enter repeats; only its first press saves, asks or answers.
// Control+Q quits; while a session has the keyboard, Control+Q is the remote's (a terminal's
// XON) and Remote's own key takes Shift as well.
TEST(Keyboard, ControlQQuitsUnlessTheSessionHasTheKeyboard) {
    Ui idle;
    idle.type("q", {.control = true});
    EXPECT_TRUE(idle.app->quit_requested());

    Ui ui;
    ui.store(profile(id_a, "Alpha"));
    auto ssh = std::make_unique<SshSession>(80, 24);
    ssh->status->set(SessionStatus::connected());
    auto [sender, receiver] = bounded_queue<SshInput>(8);
    ssh->input = std::move(sender);
    ui.app->session_target = id_a;
    ui.app->route = route::Session{id_a};
    ui.app->live = live::Ssh{std::move(ssh)};
    EXPECT_EQ(ui.app->window_title(), "Alpha — Remote");
    ui.type("q", {.control = true});
    EXPECT_FALSE(ui.app->quit_requested());
    const auto sent = receiver.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->bytes, std::vector<std::uint8_t>{0x11}) << "XON went to the shell";
    ui.type("Q", {.shift = true, .control = true});
    EXPECT_TRUE(ui.app->quit_requested());
}

TEST(Keyboard, RepeatedPressesNeverConfirmSaveOrConnect) {
    Ui ui;
    ui.env.set("REMOTE_LIVE_SESSIONS", "1");
    ui.store(device(id_b, "Studio"));
    const auto held_enter = [&] {
        ui.input(ui::KeyEvent{.repeat = true, .key = NamedKey::Enter, .code = "Enter"});
    };

    ui.type("n", {.control = true});
    for (const char* c : {"W", "e", "b"})
        ui.type(c);
    held_enter();
    EXPECT_TRUE(std::holds_alternative<route::NewForm>(ui.app->route)) << "not saved";

    ui.app->update(message::ShowList{});
    ui.app->update(message::Select{id_b});
    held_enter();
    EXPECT_FALSE(ui.app->confirmation) << "no question asked";
    ui.press(NamedKey::Enter);
    ASSERT_TRUE(ui.app->confirmation);
    for (int i = 0; i < 3; ++i)
        held_enter();
    EXPECT_TRUE(ui.app->confirmation) << "the question stays open";
    EXPECT_FALSE(session_status(ui.app->live)) << "nothing connected";
    ui.press(NamedKey::Enter);
    EXPECT_TRUE(session_status(ui.app->live));
}

// What has the keyboard follows what is shown.
TEST(Keyboard, FocusFollowsWhatIsShown) {
    Ui ui;
    ui.store(profile(id_a, "Alpha"));
    ui.store(profile(id_b, "Beta"));

    // A kind that hides the focused field takes the focus off it.
    ui.type("n", {.control = true});
    ui.app->update(message::FocusField{static_cast<std::size_t>(Field::User)});
    ui.app->update(message::SelectKind{ConnectionKind::Vnc});
    EXPECT_EQ(ui.app->focused, std::nullopt);
    ui.type("x");
    EXPECT_EQ(ui.app->fields.user, "") << "nothing typed into the hidden field";
    ui.app->update(message::FocusField{static_cast<std::size_t>(Field::Port)});
    ui.app->update(message::SelectKind{ConnectionKind::Mavo});
    EXPECT_EQ(ui.app->focused, std::nullopt);
    ui.app->update(message::FocusField{static_cast<std::size_t>(Field::Host)});
    ui.app->update(message::SelectKind{ConnectionKind::Ssh});
    EXPECT_EQ(ui.app->focused, Field::Host) << "a field still shown keeps it";
    ui.app->update(message::CancelForm{});

    // Pressing a row takes the focus out of the search, so the arrows move the selection.
    ui.paint();
    ui.type("/");
    ASSERT_EQ(ui.app->focused, Field::Search);
    ui.click(ui.centre_of(ui.connection_id(id_a, "select")));
    EXPECT_EQ(ui.app->selected, id_a);
    EXPECT_EQ(ui.app->focused, std::nullopt);
    ui.press(NamedKey::ArrowDown);
    EXPECT_EQ(ui.app->selected, id_b);
}

TEST(Keyboard, TheNarrowRailOpenOverAConnectedSessionTakesTheKeys) {
    Ui ui(600);
    const DeviceDecoderEnds worker_ends = show_connected_device(ui);
    ui.paint();
    (void)ui.app->take_platform_requests();
    ui.app->update(message::ToggleNavigation{});
    ui.paint();
    ASSERT_TRUE(ui.app->navigation_open());

    ui.input(ui::KeyEvent{.key = "a", .code = "KeyA", .text = "a"});
    ui.input(ui::KeyEvent{.pressed = false, .key = "a", .code = "KeyA"});
    EXPECT_TRUE(ui.app->take_platform_requests().empty()) << "the remote hears nothing";
    ui.input(ui::KeyEvent{.key = NamedKey::Escape, .code = "Escape"});
    EXPECT_FALSE(ui.app->navigation_open()) << "Escape closes the rail";
    EXPECT_TRUE(ui.app->take_platform_requests().empty());
    ui.input(ui::KeyEvent{.key = "a", .code = "KeyA", .text = "a"});
    EXPECT_EQ(ui.app->take_platform_requests().size(), 1u) << "closed: the remote has the keys";
}

TEST(Keyboard, TypingEditsTheFocusedFieldAndThePortKeepsOnlyDigits) {
    Ui ui;
    ui.type("n", {.control = true});
    for (const char* c : {"W", "e", "b"})
        ui.type(c);
    EXPECT_EQ(ui.app->fields.name, "Web");
    ui.press(NamedKey::Backspace);
    EXPECT_EQ(ui.app->fields.name, "We");
    ui.app->update(message::FocusField{static_cast<std::size_t>(Field::Port)});
    ui.app->set_field_text(Field::Port, "");
    for (const char* c : {"8", "a", "0", "b"})
        ui.type(c);
    EXPECT_EQ(ui.app->fields.port, "80");
    EXPECT_EQ(ui.app->inputs[static_cast<std::size_t>(Field::Port)].text(), "80");
    // Text an agent sets is held as the field shows it: one line, valid, bounded.
    EXPECT_TRUE(ui.widget("remote.field:group", ActionKind::SetText,
                          "lab\nrack \xff" + std::string(5000, 'x')));
    const std::string& group = ui.app->fields.group;
    EXPECT_EQ(group, ui.app->inputs[static_cast<std::size_t>(Field::Group)].text());
    EXPECT_EQ(group.find('\n'), std::string::npos);
    EXPECT_LE(group.size(), ui::TextInput::max_bytes);
    EXPECT_TRUE(group.starts_with("lab"));
    ui.app->set_field_text(Field::Group, "");

    // Enter on a form saves it.
    ui.app->update(message::FocusField{static_cast<std::size_t>(Field::Host)});
    for (const char* c : {"h", "o", "s", "t"})
        ui.type(c);
    ui.press(NamedKey::Enter);
    EXPECT_TRUE(std::holds_alternative<route::List>(ui.app->route));
    ASSERT_EQ(ui.app->connections.size(), 1u);
    EXPECT_EQ(ui.app->connections[0].port, 80);
}

// ---- List ----

// How long ago a profile was used, as of now; days are the local time zone's (here one an hour
// ahead of UTC, spelt so that it needs no time zone files).
TEST(List, LastUseReadsAsHowLongAgo) {
    struct ZoneAgain {
        ~ZoneAgain() { ::tzset(); }  // after the variable is restored
    } zone_again;
    testing::ScopedEnv env;
    env.set("TZ", "CET-1");
    ::tzset();
    const std::int64_t now = 1'797'213'000;  // 2026-12-14 02:50 there
    ConnectionProfile used = profile(id_a, "A");
    used.last_used = "Never";
    EXPECT_EQ(view::last_used_text(used, now), "Never") << "no time: the stored text";
    used.last_used = "3d ago";
    EXPECT_EQ(view::last_used_text(used, now), "3d ago");
    const std::pair<std::int64_t, std::string> cases[] = {
        {now, "just now"},
        {now - 59, "just now"},
        {now + 300, "just now"},  // a clock that was ahead
        {now - 60, "1 min ago"},
        {now - 12 * 60, "12 min ago"},
        {now - 2 * 3600 - 30 * 60, "2 h ago"},  // 00:20 today
        {now - 3 * 3600, "yesterday"},          // 23:50 yesterday
        {now - 26 * 3600, "yesterday"},         // 00:50 yesterday
        {now - 27 * 3600 - 60, "12 Dec"},       // 23:49 the day before
        {now - 400 * 86400, "9 Nov 2025"},
    };
    for (const auto& [at, text] : cases) {
        used.last_used_at = at;
        EXPECT_EQ(view::last_used_text(used, now), text) << (now - at) << " s ago";
    }
}

TEST(List, TargetsSummariesAndTheHeaderForm) {
    struct Case {
        ConnectionProfile profile;
        std::string target;
    };
    ConnectionProfile ssh = profile(id_a, "A");
    ssh.user = "ops";
    ConnectionProfile portless = profile(id_a, "A", ConnectionKind::Vnc);
    portless.port = 0;
    ConnectionProfile short_device = device(id_a, "D");
    short_device.host = "abc";
    ConnectionProfile twelve = device(id_a, "D");
    twelve.host = "0123456789ab";
    const Case cases[] = {
        {ssh, "ops@box.example.com:22"},
        {profile(id_a, "A"), "box.example.com:22"},
        {profile(id_a, "A", ConnectionKind::Vnc), "box.example.com:5900"},
        {portless, "box.example.com"},
        {device(id_a, "D"), "Mavo device a4b5c914e53a…"},
        {twelve, "Mavo device 0123456789ab"},
        {short_device, "Mavo device abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(view::target_text(c.profile), c.target);

    Ui ui;
    ui.store(profile(id_a, "Alpha"));
    ConnectionProfile online = device(id_b, "Beta");
    online.presence = Presence::Online;
    ui.store(online);
    ui.paint();
    EXPECT_TRUE(ui.shows("2 saved · 1 online · 1 connectable here"));
    EXPECT_TRUE(ui.shows("Remote Machines"));
    EXPECT_TRUE(ui.shows("+ New connection"));
    ui.app->update(message::Select{id_a});
    ui.app->connections.erase(ui.app->connections.begin());  // only the device: all connectable
    ui.paint();
    EXPECT_TRUE(ui.shows("1 saved · 1 online"));

    Ui small(64 + 519);
    small.paint();
    EXPECT_TRUE(small.shows("Remote"));
    EXPECT_TRUE(small.shows("+ New"));
    EXPECT_FALSE(small.shows("Remote Machines"));
}

TEST(List, RowsInListOrderWithTheirNodes) {
    Ui ui;
    ConnectionProfile beta = profile(id_a, "beta");
    beta.favorite = true;
    ConnectionProfile alpha = device(id_b, "Alpha");
    alpha.favorite = true;
    alpha.presence = Presence::Online;
    alpha.last_used = "just now";
    ui.store(beta);
    ui.store(alpha);
    ui.store(profile(id_c, "aardvark"));
    ui.app->selected = id_a;
    ui.paint();
    const AccessNode root = ui.tree();
    const AccessNode* list = ui::a11y::find(root, "remote.list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->children.size(), 3u);
    EXPECT_EQ(list->children[0].label,
              "Alpha, Mavo device, online, ready to connect, last used just now");
    EXPECT_EQ(list->children[0].value, "Mavo device a4b5c914e53a…");
    EXPECT_EQ(list->children[1].id, ui.connection_id(id_a, "select"));
    EXPECT_TRUE(list->children[1].states.selected);
    EXPECT_EQ(list->children[2].label.substr(0, 9), "aardvark,");
    // Children: favourite, edit, and connect only when ready.
    ASSERT_EQ(list->children[0].children.size(), 3u);
    EXPECT_EQ(list->children[0].children[0].label, "Remove from favourites");
    EXPECT_EQ(list->children[0].children[0].states.toggled, true);
    EXPECT_EQ(list->children[0].children[2].id, ui.connection_id(id_b, "connect"));
    EXPECT_EQ(list->children[1].children.size(), 2u);
    EXPECT_EQ(ui::a11y::find(root, "remote.field:search")->description,
              "Shortcut: slash or Control F");

    // The favourite marker is a target of its own.
    ui.click(ui.centre_of(ui.connection_id(id_c, "favorite")));
    EXPECT_TRUE(ui.app->find_connection(id_c)->favorite);
    EXPECT_EQ(ui.app->selected, id_a);

    // A library replaced wholesale is described before the next paint, and painted.
    {
        Ui many;
        for (int i = 0; i < 100; ++i)
            many.app->connections.push_back(profile(Uuid::new_v4(), "Old " + std::to_string(i)));
        many.paint();
        many.app->connections = {profile(id_a, "New a"), profile(id_b, "New b")};
        const AccessNode replaced = many.tree();
        EXPECT_EQ(ui::a11y::find(replaced, "remote.list")->children.size(), 2u);
        many.paint();
        EXPECT_TRUE(many.shows("New b"));
    }

    // Empty states.
    ui.app->set_field_text(Field::Search, "nothing like it");
    ui.paint();
    EXPECT_TRUE(ui.shows("No machines match your search."));
    EXPECT_EQ(ui::a11y::find(ui.tree(), "remote.list.empty")->label,
              "No machines match your search.");
    Ui empty;
    empty.paint();
    EXPECT_TRUE(empty.shows("No machines yet"));
    EXPECT_TRUE(empty.has_node("remote.list.empty"));
}

TEST(List, ScrollingIsClampedAndCompactRowsAreTaller) {
    Ui ui;
    for (int i = 0; i < 40; ++i) {
        ConnectionProfile row = profile(Uuid::new_v4(), "Machine " + std::to_string(100 + i));
        ui.store(row);
    }
    ui.paint();
    const auto wheel = [&](float lines) {
        ui.input(ui::WheelEvent{.lines_y = lines, .position = {600, 400}});
    };
    wheel(-1);
    EXPECT_FLOAT_EQ(ui.app->list_scroll, 48);
    wheel(5);
    EXPECT_FLOAT_EQ(ui.app->list_scroll, 0);
    wheel(-1000);
    EXPECT_FLOAT_EQ(ui.app->list_scroll, ui.app->list_scroll_max);
    EXPECT_GT(ui.app->list_scroll_max, 0);
    ui.input(ui::WheelEvent{.pixels = ui::Point{0, 60}, .position = {600, 400}});
    EXPECT_FLOAT_EQ(ui.app->list_scroll, ui.app->list_scroll_max - 60);

    // The selection is scrolled into view.
    ui.app->selected.reset();
    ui.press(NamedKey::ArrowUp);
    EXPECT_FLOAT_EQ(ui.app->list_scroll, 0);

    EXPECT_FLOAT_EQ(ui.app->row_height(700), 72);
    EXPECT_FLOAT_EQ(ui.app->row_height(619), 116);
    ui.paint(1.5f);
    EXPECT_FLOAT_EQ(ui.app->row_height(900), 116 * 1.5f);
}

// ---- Form ----

TEST(Form, WhatEachKindShowsAndWhenProblemsAppear) {
    Ui ui;
    ui.app->update(message::NewConnection{});
    ui.paint();
    struct Case {
        ConnectionKind kind;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {ConnectionKind::Ssh,
         {"remote.field:port", "remote.field:user", "remote.field:group", "remote.auth:public-key"},
         {"remote.form.devices", "remote.form.legacy-rdp"}},
        {ConnectionKind::Vnc,
         {"remote.field:port", "remote.field:group", "remote.auth:password"},
         {"remote.field:user", "remote.auth:public-key"}},
        {ConnectionKind::Rdp, {"remote.form.legacy-rdp"}, {"remote.form.devices"}},
        {ConnectionKind::Mavo,
         {"remote.form.devices", "remote.form.mavo-authentication", "remote.field:host"},
         {"remote.field:port", "remote.field:user", "remote.field:group",
          "remote.form.authentication"}},
    };
    ui.app->devices = {{"Studio", endpoint, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(short_label(c.kind)));
        ui.click(ui.centre_of("remote.kind:" + std::string(short_label(c.kind))));
        EXPECT_EQ(ui.app->fields.kind, c.kind);
        for (const std::string& id : c.present)
            EXPECT_TRUE(ui.has_node(id)) << id;
        for (const std::string& id : c.absent)
            EXPECT_FALSE(ui.has_node(id)) << id;
    }
    EXPECT_TRUE(ui.shows("Device node"));
    ui.click(ui.centre_of("remote.device:0"));
    EXPECT_EQ(ui.app->fields.host, endpoint);

    // Problems: the hint until a field is left empty, then only that field's problem; all after
    // a save attempt. Never both.
    ui.app->update(message::NewConnection{});
    ui.paint();
    const auto problems = [&] {
        const AccessNode root = ui.tree();
        const AccessNode* node = ui::a11y::find(root, "remote.form.problems");
        return node ? node->label : std::string();
    };
    EXPECT_TRUE(ui.shows("Enter a name and target to save this connection."));
    EXPECT_EQ(problems(), "");
    ui.press(NamedKey::Tab);  // leaves the empty name
    EXPECT_EQ(problems(), "Name is required");
    EXPECT_FALSE(ui.shows("Enter a name and target to save this connection."));
    ui.click(ui.centre_of("remote.form.save"));
    EXPECT_EQ(problems(), "Name is required. Host is required");
    EXPECT_TRUE(ui.shows("Name is required · Host is required"));

    // Editing offers the delete action, which asks first.
    ui.store(profile(id_a, "Alpha"));
    ui.app->update(message::EditConnection{id_a});
    ui.paint();
    EXPECT_TRUE(ui.shows("Edit connection"));
    ui.click(ui.centre_of(ui.connection_id(id_a, "delete")));
    EXPECT_TRUE(std::holds_alternative<ConfirmDelete>(*ui.app->confirmation));
}

// ---- Gateway ----

// A VNC profile can go through a saved SSH connection: the form offers "none" and each SSH
// profile, and the choice is saved with the profile (and cleared with "none").
TEST(Gateway, TheFormOffersTheSavedSshConnectionsForVncOnly) {
    Ui ui;
    ConnectionProfile jump = profile(id_a, "Jump");
    ConnectionProfile unnamed = profile(id_c, "  ");
    unnamed.host = "bastion.example.com";
    ui.store(jump);
    ui.store(unnamed);
    ui.store(profile(id_b, "Other screen", ConnectionKind::Vnc));
    ui.app->update(message::NewConnection{});
    ui.paint();
    EXPECT_FALSE(ui.has_node("remote.form.gateway")) << "SSH goes nowhere through SSH";
    ui.click(ui.centre_of("remote.kind:VNC"));
    const std::string through_jump = "remote.gateway:" + id_a.to_string();
    {
        const AccessNode root = ui.tree();
        const AccessNode* group = ui::a11y::find(root, "remote.form.gateway");
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->label, "Through SSH");
        std::vector<std::pair<std::string, std::string>> options;
        for (const AccessNode& option : group->children)
            options.emplace_back(option.label, option.id);
        EXPECT_EQ(options, (std::vector<std::pair<std::string, std::string>>{
                               {"none", "remote.gateway:none"},
                               {"bastion.example.com", "remote.gateway:" + id_c.to_string()},
                               {"Jump", through_jump}}));
        EXPECT_TRUE(group->children[0].states.selected);
    }
    EXPECT_TRUE(ui.shows("Through SSH"));
    EXPECT_FALSE(ui.widget("remote.gateway:" + id_b.to_string())) << "not an SSH profile";
    EXPECT_FALSE(ui.widget("remote.gateway:" + Uuid::new_v4().to_string()));

    ui.click(ui.centre_of(through_jump));
    EXPECT_EQ(ui.app->fields.gateway, id_a);
    ui.app->set_field_text(Field::Name, "Desk");
    ui.app->set_field_text(Field::Host, "localhost");
    ui.app->set_field_text(Field::Port, "5901");
    ui.click(ui.centre_of("remote.form.save"));
    const auto stored = load_connections(ui.document);
    const auto saved = std::ranges::find(stored, "Desk", &ConnectionProfile::name);
    ASSERT_NE(saved, stored.end());
    EXPECT_EQ(saved->gateway, id_a);
    const Uuid desk = saved->id;

    // Editing shows the choice; "none" clears it, and so does choosing another kind.
    ui.app->update(message::EditConnection{desk});
    ui.paint();
    EXPECT_TRUE(ui::a11y::find(ui.tree(), through_jump)->states.selected);
    EXPECT_TRUE(ui.widget("remote.gateway:none"));
    ui.click(ui.centre_of("remote.form.save"));
    EXPECT_EQ(ui.app->find_connection(desk)->gateway, std::nullopt);
    const auto cleared = load_connections(ui.document);
    EXPECT_EQ(std::ranges::find(cleared, desk, &ConnectionProfile::id)->gateway, std::nullopt);
    ui.app->update(message::EditConnection{desk});
    EXPECT_TRUE(ui.widget(through_jump));
    ui.app->update(message::SelectKind{ConnectionKind::Ssh});
    EXPECT_EQ(ui.app->fields.gateway, std::nullopt);
}

// Many saved SSH connections are a list to pick from, in the list's order: a row each with the
// whole name and where it leads, a few rows in view and the rest brought by the wheel, the form
// below keeping its place; the arrows move the choice once Tab reached the list, and an edited
// profile's gateway is in view when the form opens.
TEST(Gateway, ManySshConnectionsAreAListToPickFrom) {
    Ui ui;
    std::vector<Uuid> jumps;
    for (int i = 9; i >= 1; --i) {
        jumps.push_back(Uuid::new_v4());
        ConnectionProfile jump = profile(
            jumps.back(), "Jump host number " + std::to_string(i) + " in the second data hall");
        jump.user = "ops";
        jump.host = "bastion" + std::to_string(i) + ".example.net";
        jump.port = i == 9 ? 2222 : 22;
        ui.store(jump);
    }
    ui.app->update(message::NewConnection{});
    ui.app->update(message::SelectKind{ConnectionKind::Vnc});
    ui.paint();
    const auto options = [&] {
        const AccessNode root = ui.tree();
        const AccessNode* group = ui::a11y::find(root, "remote.form.gateway");
        return group ? group->children : std::vector<AccessNode>{};
    };
    const auto shown = [&] {
        std::vector<AccessNode> placed;
        for (const AccessNode& option : options())
            if (option.bounds) placed.push_back(option);
        return placed;
    };
    const auto id_of = [](const std::optional<Uuid>& gateway) {
        return "remote.gateway:" + (gateway ? gateway->to_string() : std::string("none"));
    };
    const std::vector<AccessNode> all = options();
    ASSERT_EQ(all.size(), 10u) << "none and every SSH connection, placed or not";
    EXPECT_EQ(all[1].label, "Jump host number 1 in the second data hall") << "by name";
    EXPECT_EQ(all[9].id, id_of(jumps.front()));
    std::vector<AccessNode> rows = shown();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.front().label, "none");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_GE(rows[i].bounds->width, 400) << rows[i].id;
        if (i > 0) {
            EXPECT_EQ(rows[i].bounds->y, rows[i - 1].bounds->bottom()) << "one under another";
        }
        EXPECT_TRUE(ui.shows(rows[i].label)) << rows[i].label << " is shown whole";
    }
    EXPECT_TRUE(ui.shows("ops@bastion3.example.net"));
    const auto save_y = [&]() -> float {
        const AccessNode root = ui.tree();
        const AccessNode* save = ui::a11y::find(root, "remote.form.save");
        return save && save->bounds ? save->bounds->y : -1;
    };
    const float save_at = save_y();
    EXPECT_GE(save_at, rows.back().bounds->bottom());

    // The wheel over the list brings the last ones (a touchpad's small steps add up to rows);
    // it does not go past the end, and the form does not move.
    const ui::Point over = rows[1].bounds->center();
    for (int i = 0; i < 10; ++i)
        ui.input(ui::WheelEvent{.lines_y = -1, .position = over});
    rows = shown();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.back().id, all.back().id);
    EXPECT_TRUE(ui.shows("ops@bastion9.example.net:2222"));
    EXPECT_FALSE(ui.shows("none"));
    EXPECT_EQ(save_y(), save_at);
    for (int i = 0; i < 4; ++i)
        ui.input(ui::WheelEvent{.pixels = ui::Point{0, 16}, .position = over});
    EXPECT_EQ(shown().back().id, all[7].id);
    ui.click(shown().back().bounds->center());
    EXPECT_EQ(id_of(ui.app->fields.gateway), all[7].id);

    // Tab to the chosen row, then the arrows: the choice moves and stays in view.
    for (int i = 0;
         i < 40 && !(ui.app->keyboard_target && std::holds_alternative<message::SelectGateway>(
                                                    ui.app->keyboard_target->message));
         ++i)
        ui.press(NamedKey::Tab);
    ASSERT_TRUE(ui.app->keyboard_target);
    for (int i = 0; i < 12; ++i)
        ui.press(NamedKey::ArrowDown);
    EXPECT_EQ(id_of(ui.app->fields.gateway), all.back().id) << "the last row, and no further";
    for (int i = 0; i < 12; ++i)
        ui.press(NamedKey::ArrowUp);
    EXPECT_EQ(ui.app->fields.gateway, std::nullopt);
    ASSERT_FALSE(shown().empty());
    EXPECT_EQ(shown().front().label, "none");
    {
        const AccessNode root = ui.tree();
        const AccessNode* focus = ui::a11y::find(root, "remote.gateway:none");
        ASSERT_TRUE(focus);
        EXPECT_TRUE(focus->states.focused) << "the ring went with the choice";
    }

    // A profile saved through the one on the ninth row opens with that row in view and marked.
    ConnectionProfile desk = profile(Uuid::new_v4(), "Desk", ConnectionKind::Vnc);
    desk.gateway = jumps[1];
    ASSERT_EQ(all[8].id, id_of(jumps[1]));
    ui.store(desk);
    ui.app->update(message::EditConnection{desk.id});
    ui.paint();
    const std::vector<AccessNode> in_view = shown();
    const auto marked = std::ranges::find_if(
        in_view, [](const AccessNode& option) { return option.states.selected; });
    ASSERT_NE(marked, in_view.end());
    EXPECT_EQ(marked->id, all[8].id);
}

// The page names the gateway; the gateway's host key is offered for trust as an SSH session's
// is, and pinned where it was seen; a deleted gateway leaves the profile unable to connect, with
// the reason.
TEST(Gateway, ThePageNamesTheGatewayAndAGoneGatewayLeavesTheProfileNotReady) {
    Ui ui;
    const fs::path trust_dir =
        fs::temp_directory_path() / ("remote-gateway-ui-" + std::to_string(::getpid()));
    fs::create_directories(trust_dir);
    fs::permissions(trust_dir, fs::perms::owner_all);
    ui.env.set("REMOTE_SSH_KNOWN_HOSTS", (trust_dir / "known-hosts.json").string());
    ConnectionProfile jump = profile(id_a, "Jump");
    jump.host = "127.0.0.1";
    jump.port = 2222;
    ConnectionProfile desk = profile(id_b, "Desk", ConnectionKind::Vnc);
    desk.host = "localhost";
    desk.port = 5901;
    desk.gateway = id_a;
    ui.store(jump);
    ui.store(desk);

    ui.app->show_simulated_session(id_b, SessionStatus::connecting());
    ui.paint();
    EXPECT_TRUE(ui.shows("localhost:5901 · via Jump · VNC"));
    EXPECT_EQ(ui::a11y::find(ui.tree(), "remote.session.heading")->description, "via Jump");
    ui.app->show_simulated_session(id_b, SessionStatus::connected());
    ui.paint();
    EXPECT_TRUE(ui.shows("· localhost:5901 · via Jump · framebuffer"));

    // The gateway's unknown key, as the worker records it.
    auto vnc = std::make_unique<VncSession>();
    vnc->status = std::make_shared<Cell<SessionStatus>>(SessionStatus::failed("needs trust"));
    vnc->frames = std::make_shared<rfb::FrameSlot>();
    const HostKeyIdentity observed{"ssh-ed25519", "SHA256:gateway"};
    vnc->gateway_problem->set(HostKeyProblem{UnknownKey{observed, {"127.0.0.1", 2222}}});
    ui.app->live = live::Vnc{std::move(vnc)};
    ui.paint();
    EXPECT_TRUE(ui.shows("Trust key"));
    EXPECT_FALSE(ui.shows("Retry"));
    {
        const auto tree = ui.app->build_resources(&ui.document);
        const auto* session = tree.front().find("remote.session:" + id_b.to_string());
        ASSERT_NE(session, nullptr);
        EXPECT_NE(session->action("trust-host-key"), nullptr);
        // Agents see which saved connection the profile goes through.
        const auto& properties =
            tree.front().find("remote.connection:" + id_b.to_string())->properties;
        EXPECT_NE(std::ranges::find(
                      properties, std::pair<std::string, std::string>("gateway", id_a.to_string())),
                  properties.end());
    }
    ui.click(ui.centre_of("remote.session.trust-key"));
    ASSERT_TRUE(ui.app->confirmation);
    const auto& trust = std::get<ConfirmTrust>(*ui.app->confirmation);
    EXPECT_EQ(trust.target, (HostKeyTarget{"127.0.0.1", 2222}));
    ui.app->update(message::Confirm{});
    const auto pinned = load_known_hosts(trust_dir / "known-hosts.json");
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_EQ(pinned->entries, (std::vector<KnownHostEntry>{{"127.0.0.1", 2222, observed}}));

    // The gateway goes: the profile stays, and cannot connect, saying why.
    delete_connection(ui.document, id_a);
    ui.document.commit();
    ui.app->document_changed(ui.document);
    ui.env.set("REMOTE_LIVE_SESSIONS", "");
    const std::string gone = "The SSH connection this profile goes through no longer exists.";
    EXPECT_EQ(profile_readiness(*ui.app->find_connection(id_b), ui.app->connections),
              TransportReadiness::InvalidProfile);
    {
        const auto tree = ui.app->build_resources(&ui.document);
        const auto* connect =
            tree.front().find("remote.connection:" + id_b.to_string())->action("connect");
        EXPECT_FALSE(connect->availability().available);
        EXPECT_EQ(connect->availability().code, "invalid_connection_profile");
        EXPECT_EQ(connect->availability().reason, gone);
    }
    EXPECT_EQ(ui.app->row_texts(*ui.app->find_connection(id_b)).readiness_text, gone);
    ui.app->update(message::Connect{id_b});
    ui.paint();
    EXPECT_EQ(session_status(ui.app->live),
              SessionStatus::unavailable("This saved connection has incompatible target or "
                                         "authentication settings. " +
                                         gone));
    EXPECT_TRUE(ui.shows("Connection not available"));
    fs::remove_all(trust_dir);
}

// ---- Session ----

// Fit keeps the aspect; 1:1 is one picture pixel to a physical pixel, centred on an axis where
// the picture fits, panned (and the pan kept within the picture) on one where it does not.
TEST(Session, PicturesAreFittedOrShownAtOneToOneAndPanned) {
    struct Case {
        const char* what;
        int width, height;
        ui::Rect area;
        bool fit;
        float scale;
        ui::Point pan;
        ui::Rect dest;
        ui::Rect visible;
        ui::Point pan_after;
    };
    const Case cases[] = {
        {"fit, wide",
         1920,
         1080,
         {0, 0, 960, 1000},
         true,
         1,
         {5, 5},
         {0, 230, 960, 540},
         {0, 230, 960, 540},
         {0, 0}},
        {"fit grows",
         640,
         480,
         {0, 0, 1280, 960},
         true,
         1,
         {},
         {0, 0, 1280, 960},
         {0, 0, 1280, 960},
         {}},
        {"fit, sides taken as at least 1",
         0,
         0,
         {10, 10, 100, 50},
         true,
         1,
         {},
         {35, 10, 50, 50},
         {35, 10, 50, 50},
         {}},
        {"1:1 smaller: centred",
         640,
         480,
         {0, 0, 1280, 960},
         false,
         1,
         {7, 7},
         {320, 240, 640, 480},
         {320, 240, 640, 480},
         {0, 0}},
        {"1:1 larger: the panned part",
         1280,
         800,
         {100, 50, 1000, 700},
         false,
         1,
         {30, 40},
         {70, 10, 1280, 800},
         {100, 50, 1000, 700},
         {30, 40}},
        {"1:1 pan held within the picture",
         1280,
         800,
         {100, 50, 1000, 700},
         false,
         1,
         {-20, 900},
         {100, -50, 1280, 800},
         {100, 50, 1000, 700},
         {0, 100}},
        {"1:1 wider only: centred down, panned across",
         1280,
         400,
         {0, 0, 1000, 700},
         false,
         1,
         {50, 50},
         {-50, 150, 1280, 400},
         {0, 150, 1000, 400},
         {50, 0}},
        {"1:1 at scale 2: half the logical size",
         1280,
         800,
         {0, 0, 1000, 700},
         false,
         2,
         {},
         {180, 150, 640, 400},
         {180, 150, 640, 400},
         {}},
    };
    for (const Case& c : cases) {
        ui::Point pan = c.pan;
        const auto placed = view::place_picture(c.width, c.height, c.area, c.fit, c.scale, pan);
        EXPECT_EQ(placed.dest, c.dest) << c.what;
        EXPECT_EQ(placed.visible, c.visible) << c.what;
        EXPECT_EQ(pan, c.pan_after) << c.what;
    }
}

TEST(Session, StatusCardsSayWhatHappenedAndOfferTheWayOn) {
    Ui ui;
    ui.store(profile(id_a, "Alpha"));
    ui.store(device(id_b, "Studio"));
    ui.store(profile(id_c, "Screen", ConnectionKind::Vnc));
    struct Case {
        Uuid id;
        SessionStatus status;
        std::string title;
        std::vector<std::string> buttons;
    };
    const Case cases[] = {
        {id_b, SessionStatus::connecting(), "Waiting for consent…", {"Back to list"}},
        {id_a, SessionStatus::connecting(), "Connecting…", {"Back to list"}},
        {id_c,
         SessionStatus::failed("Connection refused"),
         "Connection failed",
         {"Retry", "Back to list"}},
        {id_c, SessionStatus::closed(), "Session ended", {"Back to list"}},
        {id_c,
         SessionStatus::unavailable("no"),
         "Connection not available",
         {"Edit profile", "Back to list"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ui.app->show_simulated_session(c.id, c.status);
        ui.paint();
        EXPECT_TRUE(ui.shows(c.title));
        for (const std::string& button : c.buttons)
            EXPECT_TRUE(ui.shows(button)) << button;
        EXPECT_EQ(ui.shows("Retry"), c.status.kind == SessionStatus::Kind::Failed);
    }

    // A failed SSH session whose key changed offers to forget it, and no retry.
    auto ssh = std::make_unique<SshSession>(80, 24);
    ssh->status->set(SessionStatus::failed("host key changed"));
    ssh->problem->set(HostKeyProblem{ChangedKey{
        {"ssh-ed25519", "SHA256:old"}, {"ssh-ed25519", "SHA256:new"}, {"box.example.com", 22}}});
    ui.app->session_target = id_a;
    ui.app->route = route::Session{id_a};
    ui.app->live = live::Ssh{std::move(ssh)};
    ui.paint();
    EXPECT_TRUE(ui.shows("Forget key"));
    EXPECT_FALSE(ui.shows("Retry"));
    EXPECT_FALSE(ui.has_node(ui.connection_id(id_a, "connect")));
    ui.click(ui.centre_of("remote.session.forget-key"));
    EXPECT_TRUE(std::holds_alternative<ConfirmForget>(*ui.app->confirmation));
    ui.app->update(message::Cancel{});
    EXPECT_TRUE(ui.app->route_widget_event({.id = "remote.session.forget-key"}));
    EXPECT_TRUE(ui.app->confirmation);
    ui.app->update(message::Cancel{});

    // Escape on a page whose session is still connecting shows the list; the session stays.
    ui.app->show_simulated_session(id_a, SessionStatus::connecting());
    ui.paint();
    ui.press(NamedKey::Escape);
    EXPECT_TRUE(std::holds_alternative<route::List>(ui.app->route));
    EXPECT_TRUE(std::holds_alternative<live::Simulated>(ui.app->live));

    // Control+W on the session page disconnects.
    ui.app->show_simulated_session(id_a, SessionStatus::connecting());
    ui.type("w", {.control = true});
    EXPECT_TRUE(std::holds_alternative<live::Idle>(ui.app->live));

    // A page whose profile went away says so.
    ui.app->show_simulated_session(id_a, SessionStatus::connecting());
    ui.app->connections.erase(ui.app->connections.begin());
    ui.paint();
    EXPECT_TRUE(ui.shows("Connection no longer exists."));
    EXPECT_EQ(ui::a11y::find(ui.tree(), "remote.session.heading")->label, "Remote session");
}

// However narrow (or nonsensical) the width, wrapping ends, puts at least a character on a line
// and leaves nothing out below the line limit.
TEST(Session, WrappingEndsAtAnyWidth) {
    Ui ui;
    const std::string fingerprint = "SHA256:wdlb3DOkfQx9Zr7Yk2mPq8LsT4vN6cJh1gUaEoIbXyW";
    for (const float width : {-50.0f, 0.0f, 1.0f, 30.0f, 2000.0f}) {
        const auto lines = view::wrap_text(ui.sans, "key " + fingerprint, 13, width);
        std::string joined;
        for (const std::string& line : lines) {
            EXPECT_FALSE(line.empty()) << width;
            joined += line;
        }
        std::erase(joined, ' ');
        EXPECT_EQ(joined, "key" + fingerprint) << width;
    }
    EXPECT_EQ(view::wrap_text(ui.sans, "\x80\x80\x80 b", 13, 1).size(), 2u);
    EXPECT_EQ(view::wrap_text(ui.sans, fingerprint, 13, 1, 6).size(), 6u) << "cut at the limit";
}

// The fingerprint is what the person is asked to check: on the failure card and in the trust
// dialog it is shown whole, beside its algorithm, however narrow the window.
TEST(Session, FingerprintsAreShownWholeAtEveryWidth) {
    const std::string expected = "SHA256:wdlb3DOkfQx9Zr7Yk2mPq8LsT4vN6cJh1gUaEoIbXyW";
    const std::string received = "SHA256:Qm4Zk7Lp2Xv9Tn3Rb8Yc1Hs6Wd5Fg0Ja7Ke2Mu4Pi9Oq";
    const HostKeyTarget target{"host-with-a-long-name.example.com", 2222};
    const HostKeyProblem problems[] = {
        UnknownKey{{"ssh-ed25519", expected}, target},
        ChangedKey{{"ssh-ed25519", expected}, {"ssh-ed25519", received}, target},
    };
    for (const float width : {360.0f, 700.0f, 1280.0f}) {
        for (const HostKeyProblem& problem : problems) {
            SCOPED_TRACE(std::to_string(width) + (problem.index() == 0 ? " unknown" : " changed"));
            Ui ui(width);
            ConnectionProfile alpha = profile(id_a, "Alpha");
            alpha.host = target.host;
            alpha.port = target.port;
            ui.store(alpha);
            auto ssh = std::make_unique<SshSession>(80, 24);
            ssh->status->set(SessionStatus::failed(
                describe_host_key_problem(problem, target.host, target.port)));
            ssh->problem->set(problem);
            ui.app->session_target = id_a;
            ui.app->route = route::Session{id_a};
            ui.app->live = live::Ssh{std::move(ssh)};
            // Everything the picture says, lines run together without the spaces between words:
            // each fingerprint whole, right after its algorithm.
            const auto shows_whole = [&](const std::string& fingerprint) {
                std::string all;
                for (const ui::draw::Text* run : ui.scene.texts())
                    all += run->text;
                std::erase(all, ' ');
                return all.find("ssh-ed25519" + fingerprint) != std::string::npos;
            };
            ui.paint();
            EXPECT_TRUE(shows_whole(expected));
            if (problem.index() == 1) {
                EXPECT_TRUE(shows_whole(received));
                continue;
            }
            ui.app->update(message::RequestTrustHostKey{id_a});
            ASSERT_TRUE(ui.app->confirmation);
            ui.scene = ui::Scene({width, 800});
            ui.paint();
            EXPECT_TRUE(shows_whole(expected + ".Thispin")) << "in the dialog";
        }
    }
}

// What a remote program calls its window cannot hide or reorder where the session goes: the
// header names the target first, and a long title is what gets cut.
TEST(Session, TheHeaderKeepsTheTargetInViewWhateverTheProgramTitlesItself) {
    for (const float width : {1280.0f, 800.0f}) {
        SCOPED_TRACE(width);
        Ui ui(width);
        ui.store(profile(id_a, "Alpha"));
        auto ssh = std::make_unique<SshSession>(80, 24);
        ssh->status->set(SessionStatus::connected());
        ssh->screen.feed("\x1b]2;\u202E" + std::string(300, 'x') + "\x07");
        ui.app->session_target = id_a;
        ui.app->route = route::Session{id_a};
        ui.app->live = live::Ssh{std::move(ssh)};
        ui.paint();
        const ui::draw::Text* detail = nullptr;
        for (const ui::draw::Text* run : ui.scene.texts())
            if (run->text.starts_with("· ")) detail = run;
        ASSERT_NE(detail, nullptr);
        EXPECT_TRUE(detail->text.starts_with("· box.example.com:22 · shell · \uFFFDxxx"))
            << detail->text;
        EXPECT_TRUE(detail->text.ends_with("…")) << detail->text;
        EXPECT_EQ(detail->text.find("\u202E"), std::string::npos);
    }
}

TEST(Session, AConnectedPictureIsRecordedWhereItIsDrawnAndFullscreenTakesTheWindow) {
    Ui ui;
    ui.store(profile(id_c, "Screen", ConnectionKind::Vnc));
    ui.app->show_simulated_session(id_c, SessionStatus::connected());
    ui.paint();
    EXPECT_TRUE(ui.shows("Connected — waiting for the first framebuffer update…"));
    EXPECT_FALSE(ui.app->image_rect);
    EXPECT_TRUE(ui.shows("Scale: Fit"));
    EXPECT_EQ(ui.app->find_connection(id_c)->presence, Presence::Online);

    ui.app->remote_image =
        *ui::RgbaImage::make(640, 480, std::vector<std::uint8_t>(640u * 480u * 4u, 200));
    ui.paint();
    // The page right of the rail, below the 48 px bar: 1216 × 752, fitted to 1002.67 × 752.
    ASSERT_TRUE(ui.app->image_rect);
    EXPECT_NEAR(ui.app->image_rect->height, 752, 0.01);
    EXPECT_NEAR(ui.app->image_rect->y, 48, 0.01);
    EXPECT_EQ(ui::a11y::find(ui.tree(), "remote.session.surface")->value, "640×480");

    ui.click(ui.centre_of("remote.session.scale"));
    EXPECT_FALSE(ui.app->scale_to_fit);
    EXPECT_EQ(*ui.app->image_rect,
              (ui::Rect{64 + (1216 - 640) / 2.0f, 48 + (752 - 480) / 2.0f, 640, 480}));
    EXPECT_TRUE(ui.shows("Scale: 1:1"));

    ui.click(ui.centre_of("remote.session.fullscreen"));
    ASSERT_TRUE(ui.app->fullscreen);
    EXPECT_EQ(*ui.app->image_rect, (ui::Rect{320, 160, 640, 480}));
    EXPECT_TRUE(ui.shows("Esc to exit fullscreen"));
    EXPECT_FALSE(ui::a11y::find(ui.tree(), "remote.nav.list")->bounds);  // not drawn
    EXPECT_EQ(ui::a11y::find(ui.tree(), "remote.session.fullscreen")->label, "Exit fullscreen");
    ui.press(NamedKey::Escape);
    EXPECT_FALSE(ui.app->fullscreen);
    EXPECT_TRUE(std::holds_alternative<route::Session>(ui.app->route));
}

TEST(Session, AConnectedDeviceTakesKeysAndPointerOnItsPageOnly) {
    Ui ui;
    const DeviceDecoderEnds worker_ends = show_connected_device(ui);
    ui.app->remote_image =
        *ui::RgbaImage::make(1280, 720, std::vector<std::uint8_t>(1280u * 720u * 4u, 90));
    ui.paint();
    EXPECT_EQ(load_connections(ui.document).at(0).presence, Presence::Online)
        << "a connected host is online, in the document too";
    ASSERT_TRUE(ui.app->image_rect);
    const auto taken = [&] {
        std::vector<DeviceInputEvent> events;
        for (const relay::RelayRequest& request : ui.app->take_platform_requests()) {
            if (const auto* input = std::get_if<relay::WorkspaceInput>(&request)) {
                EXPECT_EQ(input->stream, 7u);
                events.push_back(input->event);
            }
        }
        return events;
    };
    taken();

    // Keys, releases included, go to the device as Linux codes, shortcuts and Escape too.
    ui.input(ui::KeyEvent{.key = "a", .code = "KeyA", .text = "a"});
    ui.input(ui::KeyEvent{.pressed = false, .key = "a", .code = "KeyA"});
    ui.input(ui::KeyEvent{.key = "w", .code = "KeyW", .modifiers = {.control = true}});
    ui.input(ui::KeyEvent{.key = NamedKey::Escape, .code = "Escape"});
    EXPECT_EQ(taken(), (std::vector<DeviceInputEvent>{
                           device_input::Key{true, 30}, device_input::Key{false, 30},
                           device_input::Key{true, 17}, device_input::Key{true, 1}}));
    EXPECT_TRUE(std::holds_alternative<live::Device>(ui.app->live));
    EXPECT_TRUE(std::holds_alternative<route::Session>(ui.app->route));
    // Keys still down when the window loses the keyboard come up, the last pressed first: no
    // release would ever come for them. A release for a key the device never had is not sent.
    ui.input(ui::FocusEvent{false});
    EXPECT_EQ(taken(), (std::vector<DeviceInputEvent>{device_input::Key{false, 1},
                                                      device_input::Key{false, 17}}));
    ui.input(ui::FocusEvent{true});
    ui.input(ui::KeyEvent{.pressed = false, .key = NamedKey::Escape, .code = "Escape"});
    EXPECT_TRUE(taken().empty());

    // The pointer maps into remote pixels; a primary press is announced first.
    const ui::Rect image = *ui.app->image_rect;
    ui.click({image.x, image.y});
    EXPECT_EQ(taken(), (std::vector<DeviceInputEvent>{device_input::PointerMoved{0, 0},
                                                      device_input::PrimaryPress{},
                                                      device_input::PointerButton{true, 272},
                                                      device_input::PointerButton{false, 272}}));

    // In fullscreen Escape leaves fullscreen instead; with a question open nothing is sent.
    ui.app->fullscreen = true;
    ui.press(NamedKey::Escape);
    EXPECT_FALSE(ui.app->fullscreen);
    taken();
    // A question that opens takes the keyboard: what was held comes up, and nothing more goes.
    ui.input(ui::KeyEvent{.key = "a", .code = "KeyA", .text = "a"});
    EXPECT_EQ(taken(), (std::vector<DeviceInputEvent>{device_input::Key{true, 30}}));
    ui.app->confirmation = ConfirmDelete{id_b, "sig"};
    ui.input(ui::KeyEvent{.key = "b", .code = "KeyB", .text = "b"});
    EXPECT_EQ(taken(), (std::vector<DeviceInputEvent>{device_input::Key{false, 30}}));
    ui.app->confirmation.reset();

    // Off its page the device hears nothing, and keys work the list again.
    ui.app->update(message::CancelForm{});
    ui.paint();
    ui.type("/");
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(ui.app->focused, Field::Search);

    // Control+Shift+W is Remote's: it ends the session, and the Control and Shift that went
    // down at the device come up before the stream closes.
    ui.app->update(message::OpenSession{});
    ui.paint();
    ASSERT_TRUE(std::holds_alternative<route::Session>(ui.app->route));
    ui.input(ui::KeyEvent{.key = NamedKey::Control, .code = "ControlLeft"});
    ui.input(
        ui::KeyEvent{.key = NamedKey::Shift, .code = "ShiftLeft", .modifiers = {.control = true}});
    ui.input(
        ui::KeyEvent{.key = "w", .code = "KeyW", .modifiers = {.shift = true, .control = true}});
    EXPECT_EQ(taken(), (std::vector<DeviceInputEvent>{
                           device_input::Key{true, 29}, device_input::Key{true, 42},
                           device_input::Key{false, 42}, device_input::Key{false, 29}}));
    EXPECT_TRUE(std::holds_alternative<live::Idle>(ui.app->live));
    EXPECT_TRUE(std::holds_alternative<route::List>(ui.app->route));
}

// A VNC session with no worker behind it, connected, whose queue the test reads.
struct ConnectedVnc {
    QueueReceiver<VncInput> sent;
    std::vector<VncInput> taken() {
        std::vector<VncInput> out;
        for (auto item = sent.try_recv(); item; item = sent.try_recv())
            out.push_back(*item);
        return out;
    }
};

ConnectedVnc show_connected_vnc(Ui& ui) {
    ui.store(profile(id_a, "Screen", ConnectionKind::Vnc));
    ui.app->session_target = id_a;
    ui.app->route = route::Session{id_a};
    auto session = std::make_unique<VncSession>();
    auto [sender, receiver] = bounded_queue<VncInput>(4);
    session->input = std::move(sender);
    session->status = std::make_shared<Cell<SessionStatus>>(SessionStatus::connected());
    session->frames = std::make_shared<rfb::FrameSlot>();
    ui.app->live = live::Vnc{std::move(session)};
    ui.paint();
    return {std::move(receiver)};
}

// At 1:1 the pointer held near an edge of a larger picture moves the view that way, a frame at a
// time, and stops asking for frames where the picture ends; the wheel moves it too.
TEST(Session, AtOneToOneTheViewFollowsThePointerToTheEdgeAndTheWheel) {
    Ui ui;
    ConnectedVnc vnc = show_connected_vnc(ui);
    ui.app->remote_image =
        *ui::RgbaImage::make(2000, 1500, std::vector<std::uint8_t>(2000u * 1500u * 4u, 90));
    ui.app->update(message::ToggleScale{});
    ui.paint();
    ASSERT_TRUE(ui.app->surface_rect);
    const ui::Rect view = *ui.app->surface_rect;
    ui.input(ui::PointerEvent{.position = {view.x + view.width / 2, view.y + view.height / 2}});
    ui.app->reset_redraw();
    ui.paint();
    EXPECT_EQ(ui.app->picture_pan, (ui::Point{0, 0})) << "the middle moves nothing";
    EXPECT_FALSE(ui.app->redraw_needed());

    ui.input(ui::PointerEvent{.position = {view.right() - 2, view.y + view.height / 2}});
    EXPECT_GT(ui.app->picture_pan.x, 0);
    ui.app->reset_redraw();
    ui.paint();
    EXPECT_TRUE(ui.app->redraw_needed()) << "each frame asks for the next while it moves";
    int frames = 0;
    while (ui.app->redraw_needed() && frames < 1000) {
        ui.app->reset_redraw();
        ui.paint();
        ++frames;
    }
    EXPECT_LT(frames, 1000) << "it stops where the picture ends";
    EXPECT_EQ(ui.app->picture_pan.x, 2000 - view.width);
    EXPECT_EQ(ui.app->picture_pan.y, 0);

    ui.input(ui::PointerEvent{.position = {view.x + view.width / 2, view.y + view.height / 2}});
    ui.input(ui::WheelEvent{.lines_y = -2,
                            .position = {view.x + view.width / 2, view.y + view.height / 2}});
    EXPECT_EQ(ui.app->picture_pan.y, 96);
    ui.input(ui::WheelEvent{.lines_y = 1,
                            .position = {view.x + view.width / 2, view.y + view.height / 2},
                            .modifiers = {.shift = true}});
    EXPECT_EQ(ui.app->picture_pan.x, 2000 - view.width - 48) << "Shift: sideways";
    (void)vnc.taken();
}

TEST(Session, VncKeysFollowThePhysicalKeyAndNoneStaysHeldWhenThePageLetsGo) {
    Ui ui;
    ConnectedVnc vnc = show_connected_vnc(ui);
    const auto down = [](std::uint32_t keysym) { return VncInput{vnc::Key{true, keysym}}; };
    const auto up = [](std::uint32_t keysym) { return VncInput{vnc::Key{false, keysym}}; };
    using Events = std::vector<VncInput>;
    const ui::KeyEvent control{.key = NamedKey::Control, .code = "ControlLeft"};
    const ui::KeyEvent c{.key = "c", .code = "KeyC", .modifiers = {.control = true}};
    ui::KeyEvent c_up = c;
    c_up.pressed = false;
    ui::KeyEvent control_up = control;
    control_up.pressed = false;

    // Control+C: Control goes down, then C, and both come up as they are let go.
    ui.input(control);
    ui.input(c);
    ui.input(c_up);
    ui.input(control_up);
    EXPECT_EQ(vnc.taken(), (Events{down(0xFFE3), down(0x63), up(0x63), up(0xFFE3)}));

    // A full queue holds nothing back and drops nothing: the rest go out as it empties.
    const std::pair<NamedKey, std::string> keys[] = {{NamedKey::F5, "F5"},
                                                     {NamedKey::Home, "Home"},
                                                     {NamedKey::PageDown, "PageDown"},
                                                     {NamedKey::End, "End"},
                                                     {NamedKey::Insert, "Insert"}};
    for (const auto& [key, code] : keys)
        ui.input(ui::KeyEvent{.key = key, .code = code});
    EXPECT_EQ(vnc.taken(), (Events{down(0xFFC2), down(0xFF50), down(0xFF56), down(0xFF57)}));
    EXPECT_TRUE(ui.app->next_deadline(ui.now)) << "the page comes back for what waits";
    ui.paint();
    EXPECT_EQ(vnc.taken(), (Events{down(0xFF63)}));

    // The window loses the keyboard: all five come up, the last pressed first.
    ui.input(ui::FocusEvent{false});
    Events released = vnc.taken();
    ui.paint();
    for (const VncInput& item : vnc.taken())
        released.push_back(item);
    EXPECT_EQ(released, (Events{up(0xFF63), up(0xFF57), up(0xFF56), up(0xFF50), up(0xFFC2)}));
    ui.input(ui::FocusEvent{true});

    // So does a question that opens, and a page that changes; their own keys are not sent.
    ui.input(control);
    ui.app->confirmation = ConfirmDelete{id_a, "sig"};
    ui.input(c);
    EXPECT_EQ(vnc.taken(), (Events{down(0xFFE3), up(0xFFE3)}));
    ui.app->confirmation.reset();
    ui.input(control);
    ui.app->update(message::ShowList{});
    ui.paint();
    EXPECT_EQ(vnc.taken(), (Events{down(0xFFE3), up(0xFFE3)}));
    ui.app->update(message::OpenSession{});
    ui.paint();

    // Remote's own Control+Shift+N is not sent; Control and Shift, already down, come up as
    // the form takes the window.
    ui.input(control);
    ui.input(
        ui::KeyEvent{.key = NamedKey::Shift, .code = "ShiftLeft", .modifiers = {.control = true}});
    ui.input(
        ui::KeyEvent{.key = "n", .code = "KeyN", .modifiers = {.shift = true, .control = true}});
    EXPECT_TRUE(std::holds_alternative<route::NewForm>(ui.app->route));
    EXPECT_EQ(vnc.taken(), (Events{down(0xFFE3), down(0xFFE1), up(0xFFE1), up(0xFFE3)}));

    // A server that takes nothing for long: repeated presses wait up to a bound, and the
    // release still goes out after them.
    ui.app->update(message::OpenSession{});
    ui.paint();
    ui::KeyEvent repeat = control;
    repeat.repeat = true;
    ui.input(control);
    for (int i = 0; i < 2000; ++i)
        ui.app->input(repeat, ui.now);
    ui.app->input(control_up, ui.now);
    Events all;
    for (Events got = vnc.taken(); !got.empty(); got = vnc.taken()) {
        all.insert(all.end(), got.begin(), got.end());
        ui.paint();
    }
    EXPECT_LE(all.size(), 4u + 1024u + 1u);
    EXPECT_GE(all.size(), 1024u);
    EXPECT_EQ(all.back(), up(0xFFE3));
}

}  // namespace
}  // namespace remote
