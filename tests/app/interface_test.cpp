// The interface as a user meets it: what each page paints and exposes to assistive technology,
// where clicks land, and which consumer a key reaches. Read from the scene and the accessibility
// tree; input goes in through the input hook as the toolkit delivers it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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

    // Control+N opens the form; Tab walks the kind's order; Mavo's order is name, host.
    ui.type("n", {.control = true});
    ASSERT_TRUE(std::holds_alternative<route::NewForm>(ui.app->route));
    EXPECT_EQ(ui.app->focused, Field::Name);
    for (Field expected : {Field::Host, Field::Port, Field::User, Field::Group, Field::Name}) {
        ui.press(NamedKey::Tab);
        EXPECT_EQ(ui.app->focused, expected);
    }
    ui.press(NamedKey::Tab);
    ui.press(NamedKey::Tab);
    ui.press(NamedKey::Tab);
    ASSERT_EQ(ui.app->focused, Field::User);
    ui.app->update(message::SelectKind{ConnectionKind::Mavo});
    EXPECT_EQ(ui.app->focused, std::nullopt) << "the device form has no user field";
    ui.press(NamedKey::Tab);
    EXPECT_EQ(ui.app->focused, Field::Name);
    ui.press(NamedKey::Tab);
    EXPECT_EQ(ui.app->focused, Field::Host);
    ui.app->update(message::SelectKind{ConnectionKind::Vnc});
    ui.app->update(message::FocusField{static_cast<std::size_t>(Field::Port)});
    ui.press(NamedKey::Tab);
    EXPECT_EQ(ui.app->focused, Field::Group);

    // Control+F from any page shows the list with the search focused.
    ui.type("f", {.control = true});
    EXPECT_TRUE(std::holds_alternative<route::List>(ui.app->route));
    EXPECT_EQ(ui.app->focused, Field::Search);
}

// A held Enter repeats; only its first press saves, asks or answers.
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
                               {"Jump", through_jump},
                               {"bastion.example.com", "remote.gateway:" + id_c.to_string()}}));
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

// Many saved SSH connections wrap into rows of readable choices instead of slivers, and the form
// below them moves down to make room.
TEST(Gateway, ManySshConnectionsWrapIntoRowsOfReadableChoices) {
    Ui ui;
    for (int i = 1; i <= 8; ++i)
        ui.store(profile(Uuid::new_v4(), "Jump host " + std::to_string(i)));
    ui.app->update(message::NewConnection{});
    ui.app->update(message::SelectKind{ConnectionKind::Vnc});
    ui.paint();
    const AccessNode root = ui.tree();
    const AccessNode* group = ui::a11y::find(root, "remote.form.gateway");
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->children.size(), 9u);
    std::vector<ui::Rect> boxes;
    for (const AccessNode& option : group->children) {
        ASSERT_TRUE(option.bounds) << option.id;
        EXPECT_GE(option.bounds->width, 100) << option.id;
        for (const ui::Rect& other : boxes)
            EXPECT_TRUE(option.bounds->intersect(other).empty()) << option.id;
        boxes.push_back(*option.bounds);
        EXPECT_TRUE(ui.shows(option.label)) << option.label << " is shown whole";
    }
    EXPECT_GT(boxes.back().y, boxes.front().y) << "more than one row";
    const AccessNode* save = ui::a11y::find(root, "remote.form.save");
    ASSERT_TRUE(save && save->bounds);
    for (const ui::Rect& box : boxes)
        EXPECT_GE(save->bounds->y, box.bottom());
    ui.click(boxes.back().center());
    ASSERT_TRUE(ui.app->fields.gateway);
    EXPECT_EQ("remote.gateway:" + ui.app->fields.gateway->to_string(), group->children.back().id);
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

TEST(Session, PicturesAreFittedOrShownAtOneToOneAndCentred) {
    struct Case {
        int width, height;
        ui::Rect area;
        bool fit;
        ui::Rect shown;
    };
    const Case cases[] = {
        {1920, 1080, {0, 0, 960, 1000}, true, {0, 230, 960, 540}},
        {1920, 1080, {0, 0, 960, 1000}, false, {0, 0, 960, 1000}},
        {640, 480, {0, 0, 1280, 960}, true, {0, 0, 1280, 960}},
        {640, 480, {0, 0, 1280, 960}, false, {320, 240, 640, 480}},
        {0, 0, {10, 10, 100, 50}, true, {35, 10, 50, 50}},  // sides taken as at least 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(view::place_image(c.width, c.height, c.area, c.fit), c.shown);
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
    ui.app->confirmation = ConfirmDelete{id_b, "sig"};
    ui.input(ui::KeyEvent{.key = "a", .code = "KeyA", .text = "a"});
    EXPECT_TRUE(taken().empty());
    ui.app->confirmation.reset();

    // Off its page the device hears nothing, and keys work the list again.
    ui.app->update(message::CancelForm{});
    ui.paint();
    ui.type("/");
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(ui.app->focused, Field::Search);
}

}  // namespace
}  // namespace remote
