/*
 * Drives the toolkit's widgets with hand-built key, pointer and semantic events, then checks the
 * state they report and the text they draw into a Scene. The text field cases share a fixture that
 * holds a shaper, a renderer, a fake clipboard and one field; its helper sets text and caret,
 * replays keys and prints the result as a marked-up string that tables can compare. Time is passed
 * to the tooltip host as plain numbers, so no case sleeps. The accessibility cases build a node
 * tree, derive the allowed actions from it and check that the app receives just those.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "toolkit/ui/accessibility.hpp"
#include "toolkit/ui/app.hpp"
#include "toolkit/ui/style.hpp"
#include "toolkit/ui/widgets/clipboard.hpp"
#include "toolkit/ui/widgets/controls.hpp"
#include "toolkit/ui/widgets/nav_split.hpp"
#include "toolkit/ui/widgets/text_input.hpp"
#include "toolkit/ui/widgets/tooltip.hpp"

namespace mavo_ui {
namespace {

// Leaves text empty, so a handler has just the key and the modifiers to go by.
KeyEvent named(NamedKey key, Modifiers mods = {}) {
    KeyEvent event;
    event.key = key;
    event.modifiers = mods;
    return event;
}

// Fills both key and text, as a printable key does. The copy into key has to come before the move,
// which leaves the parameter's contents unspecified.
KeyEvent typed(std::string text) {
    KeyEvent event;
    event.key = text;
    event.text = std::move(text);
    return event;
}

// Sets no text, so the field must recognise the shortcut from the key together with Control.
KeyEvent shortcut(std::string character) {
    KeyEvent event;
    event.key = std::move(character);
    event.modifiers.control = true;
    return event;
}

// Designated initialisers must follow the order in which Modifiers declares its fields, so shift
// stands before control even where both are set.
constexpr Modifiers shift{.shift = true};
constexpr Modifiers control{.control = true};
constexpr Modifiers control_shift{.shift = true, .control = true};

// Registers itself for as long as it lives and clears the registration in its destructor, so that
// no pointer to a dead object stays behind. Keep one alive at a time: destroying either of two
// would clear the registration. The strings are public so that a test can seed a paste and inspect
// a copy.
class FakeClipboard final : public Clipboard {
  public:
    FakeClipboard() { set_clipboard(this); }
    ~FakeClipboard() override { set_clipboard(nullptr); }
    std::string get() override { return text; }
    void set(const std::string& value) override { text = value; }
    std::string get_primary() override { return primary; }
    void set_primary(const std::string& value) override { primary = value; }
    std::string text;
    std::string primary;
};

// googletest builds a new fixture for each test, so nothing carries over between tests; within one
// test the field and the clipboard keep their state from call to call. The shaper is declared
// before the renderer because members are built in that order and the renderer is built from it.
class TextInputTest : public testing::Test {
  protected:
    TextShaper shaper;
    TextRenderer sans{shaper, FontFamily::Sans};
    FakeClipboard clipboard;
    TextInput field = TextInput::with_placeholder("hostname or IP");

    // Applies the events and returns the text with the caret as "|" and the selection in [].
    std::string after(std::string start, std::size_t caret, std::vector<KeyEvent> keys) {
        // The text goes in first because the caret is limited to the text present: set the other
        // way round, caret 13 would be cut back to the length of the previous case's text. Other
        // state, such as hidden mode, stays as it was.
        field.set_text(std::move(start));
        field.set_cursor_pos(caret);
        // Results are ignored here, so a key that the field refuses simply leaves the text as it
        // is.
        for (const KeyEvent& key : keys)
            field.handle_event(key, sans);
        return shown();
    }
    // Positions are byte offsets and the text is copied byte by byte, so a marker placed inside a
    // multi-byte character would break the string and fail the comparison.
    std::string shown() const {
        const std::string& text = field.text();
        const auto [first, second] = field.selection();
        const bool selecting = first != second;
        std::string out;
        // Runs one step past the last byte so that a caret or a selection end at the end of the
        // text still gets its mark.
        for (std::size_t at = 0; at <= text.size(); ++at) {
            // The order of the three checks puts the caret outside the brackets at either end. For
            // "abc" with 1 to 3 selected and the caret at 3, step 1 adds "[", and step 3 adds "]"
            // and then "|", giving "a[bc]|"; with the caret at the start the result is "|[abc]".
            if (selecting && at == second) out += ']';
            if (at == field.cursor_pos()) out += '|';
            if (selecting && at == first) out += '[';
            if (at < text.size()) out += text[at];
        }
        return out;
    }
};

TEST_F(TextInputTest, EditsByWholeCharactersAndWords) {
    struct Case {
        std::string start;
        // A byte offset, not a character count.
        std::size_t caret;
        std::vector<KeyEvent> keys;
        std::string expected;
    };
    using K = NamedKey;
    // "é" takes two bytes and "€" three, so the character boundaries of "aé€" are 0, 1, 3 and 6.
    // Control with an arrow goes left to the start of a word and right to the end of one: in "ssh
    // media.lan" it goes from 13 to 10 and then to 4, but from 0 to 3, before the space.
    // Control+Backspace and Control+Delete remove those same spans.
    const Case cases[] = {
        {"", 0, {typed("a"), typed("é"), typed("€")}, "aé€|"},
        {"aé€", 6, {named(K::ArrowLeft)}, "aé|€"},  // over a 3-byte character
        {"aé€", 5, {}, "aé|€"},                     // a caret inside one moves to its start
        {"aé€", 6, {named(K::ArrowLeft), named(K::ArrowLeft)}, "a|é€"},
        {"aé€", 6, {named(K::Backspace), named(K::Backspace)}, "a|"},
        {"aé€", 0, {named(K::Delete), named(K::Delete)}, "|€"},
        {"aé€", 3, {named(K::Home)}, "|aé€"},
        {"aé€", 0, {named(K::End)}, "aé€|"},
        {"ssh media.lan", 13, {named(K::ArrowLeft, control)}, "ssh media.|lan"},
        {"ssh media.lan",
         13,
         {named(K::ArrowLeft, control), named(K::ArrowLeft, control)},
         "ssh |media.lan"},
        {"ssh media.lan", 0, {named(K::ArrowRight, control)}, "ssh| media.lan"},
        {"ssh media.lan", 13, {named(K::Backspace, control)}, "ssh media.|"},
        {"ssh media.lan", 0, {named(K::Delete, control)}, "| media.lan"},
        {"abc", 1, {named(K::ArrowRight, shift), named(K::ArrowRight, shift)}, "a[bc]|"},
        {"abc", 3, {named(K::Home, shift)}, "|[abc]"},
        {"abc", 0, {named(K::End, shift), typed("x")}, "x|"},             // typing replaces
        {"abc", 0, {named(K::End, shift), named(K::ArrowLeft)}, "|abc"},  // collapses to the start
        {"abc", 0, {named(K::End, shift), named(K::ArrowRight)}, "abc|"},
        {"abc", 3, {named(K::ArrowLeft, control_shift)}, "|[abc]"},
        {"abc", 1, {shortcut("a"), named(K::Backspace)}, "|"},
        {"abc", 1, {typed("x\ny\tz\x07")}, "ax y z|bc"},  // one line, no control characters
        {"abc", 0, {named(K::Enter), named(K::Tab), named(K::Escape)}, "|abc"},  // not the field's
        {"", 0, {named(K::Backspace), named(K::Delete), named(K::ArrowLeft)}, "|"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(after(c.start, c.caret, c.keys), c.expected) << c.start << " @" << c.caret;
    }
}

TEST_F(TextInputTest, ClipboardCopyCutPaste) {
    // Each after() call starts from new text but shares this clipboard, so what one step copies or
    // cuts is there for the next check.
    clipboard.text = "pasted";
    EXPECT_EQ(after("host", 4, {shortcut("v")}), "hostpasted|");
    EXPECT_EQ(after("host", 0, {named(NamedKey::End, shift), shortcut("c")}), "[host]|");
    EXPECT_EQ(clipboard.text, "host");
    // Control+Shift+Left selects bytes 5 to 9, and the cut leaves the space before them in place.
    EXPECT_EQ(after("host name", 9, {named(NamedKey::ArrowLeft, control_shift), shortcut("x")}),
              "host |");
    EXPECT_EQ(clipboard.text, "name");
    // Carriage return and line feed each turn into a space, hence two spaces in the result.
    clipboard.text = "line one\r\nline two";
    EXPECT_EQ(after("", 0, {shortcut("v")}), "line one  line two|");
    // A paste past the limit is cut at a character boundary.
    clipboard.text = std::string(TextInput::max_bytes - 1, 'a') + "é";
    // The paste is max_bytes + 1 bytes long, as "é" takes two. Cutting at max_bytes would keep
    // half of it, so the whole character goes and max_bytes - 1 bytes remain.
    after("", 0, {shortcut("v")});
    EXPECT_EQ(field.text().size(), TextInput::max_bytes - 1);
    EXPECT_FALSE(field.handle_event(shortcut("q"), sans));  // other shortcuts are the caller's
}

TEST_F(TextInputTest, ConsumesWhatItUsesAndLeavesTheRest) {
    struct Case {
        KeyEvent key;
        bool consumed;
    };
    // Control is set here too, but the event has text and AltGr is held, so it must count as
    // typing and not as a shortcut.
    KeyEvent alt_graph = typed("@");
    alt_graph.modifiers = {.control = true, .alt_graph = true};  // Ctrl+AltGr types on some layouts
    KeyEvent cyrillic_copy = shortcut("с");                      // Control+С on a Russian layout
    // The key is a Cyrillic letter that merely looks like a Latin c, so the physical key code is
    // what identifies the copy shortcut.
    cyrillic_copy.code = "KeyC";
    KeyEvent release = typed("x");
    release.pressed = false;
    const Case cases[] = {
        {named(NamedKey::ArrowLeft), true},  // at the start: nothing moves, still the field's
        {named(NamedKey::Backspace), true},
        {named(NamedKey::Enter), false},
        {named(NamedKey::Tab), false},
        {named(NamedKey::ArrowUp), false},
        {shortcut("c"), true},
        {shortcut("n"), false},
        {alt_graph, true},
        {cyrillic_copy, true},
        {release, false},
    };
    for (const auto& c : cases) {
        // Reset for each case, because earlier ones may have changed the text. With the caret at 0
        // Backspace and ArrowLeft have nothing to do, which shows that being consumed does not
        // depend on a change.
        field.set_text("ab");
        field.set_cursor_pos(0);
        EXPECT_EQ(field.handle_event(c.key, sans), c.consumed) << describe(c.key);
    }
    EXPECT_EQ(after("", 0, {alt_graph}), "@|");
    // Emptied first so that "ab" can have come from this copy alone.
    clipboard.text.clear();
    after("ab", 0, {named(NamedKey::End, shift), cyrillic_copy});
    EXPECT_EQ(clipboard.text, "ab");
    field.set_text(std::string(TextInput::max_bytes, 'a'));
    // Reporting the key as unused would let the caller act on a letter typed into a full field.
    EXPECT_TRUE(field.handle_event(typed("b"), sans));  // a full field still takes the key
    EXPECT_EQ(field.text().size(), TextInput::max_bytes);
}

TEST_F(TextInputTest, SetTextRepairsAndSetCursorStaysOnABoundary) {
    // Line breaks and tabs become spaces, while other control characters such as \x01 are dropped.
    field.set_text("one\ntwo\tthree\x01");
    EXPECT_EQ(field.text(), "one two three");  // one line, whoever sets it
    // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
    // one.
    field.set_text(
        "a\xFF"
        "b");
    EXPECT_EQ(field.text(),
              "a\xEF\xBF\xBD"
              "b");  // U+FFFD
    field.set_text("é");
    field.set_cursor_pos(1);  // inside the character
    EXPECT_EQ(field.cursor_pos(), 0u);
    // An offset past the end is cut back to the text's length, which is two bytes for "é".
    field.set_cursor_pos(99);
    EXPECT_EQ(field.cursor_pos(), 2u);
}

TEST_F(TextInputTest, PointerPlacesTheCaretAndDragSelects) {
    field.set_text("abcdef");
    field.apply_layout_external({100, 10, 300, 36});
    Scene scene({500, 100});
    field.draw(scene, sans, true);
    // Text begins one padding in from the field's left edge at x = 100, so expected positions are
    // worked out from there with the same measuring that the renderer offers.
    const float start = 100 + TextInput::padding;
    const auto x_of = [&](std::size_t index) {
        return start + sans.x_of("abcdef", TextInput::text_size, index);
    };
    const auto press = [&](float x, PointerEvent::Kind kind, Modifiers mods = {}) {
        // The fixed y of 20 lies within the field, which covers 10 to 46, so x alone decides
        // whether a press hits.
        return field.handle_event(
            PointerEvent{.kind = kind, .position = {x, 20}, .modifiers = mods}, sans);
    };
    // Half a pixel past the boundary is still nearest to index 2, and keeps the check clear of
    // rounding at the exact edge.
    EXPECT_TRUE(press(x_of(2) + 0.5f, PointerEvent::Kind::Press));
    EXPECT_EQ(field.cursor_pos(), 2u);
    // While the button is held, the pressed index stays as the fixed end and the caret follows the
    // pointer.
    EXPECT_TRUE(press(x_of(5) + 0.5f, PointerEvent::Kind::Move));
    EXPECT_EQ(field.selection(), (std::pair<std::size_t, std::size_t>{2, 5}));
    // Released outside the field on purpose: the drag must end there too, or the next Move would
    // go on selecting.
    press(0, PointerEvent::Kind::Release);
    EXPECT_FALSE(press(x_of(1), PointerEvent::Kind::Move));  // no button held
    EXPECT_FALSE(press(20, PointerEvent::Kind::Press));      // outside the field
}

TEST_F(TextInputTest, DrawsPlaceholderSelectionAndCaret) {
    field.apply_layout_external({0, 0, 200, 36});
    Scene empty({300, 50});
    field.draw(empty, sans, false);
    ASSERT_NE(empty.find_text("hostname or IP"), nullptr);
    // Once there is text the placeholder must no longer be drawn, even though the field is the
    // same one.
    field.set_text("media");
    Scene typed_scene({300, 50});
    field.draw(typed_scene, sans, true);
    EXPECT_EQ(typed_scene.find_text("hostname or IP"), nullptr);
    EXPECT_NE(typed_scene.find_text("media"), nullptr);
}

// A hidden field edits like any other, but draws a bullet per character, gives nothing to the
// clipboard, jumps words as one and wipes its bytes when told.
TEST_F(TextInputTest, AHiddenFieldShowsBulletsAndKeepsItsTextToItself) {
    field.set_hidden(true);
    // A known value, so that a copy or cut that gets through shows up as a change. The text below
    // is 10 bytes long, as "ö" takes two, which makes caret 10 its end.
    clipboard.text = "before";
    EXPECT_EQ(after("pass wörd", 10, {named(NamedKey::Home, shift), shortcut("c")}),
              "|[pass wörd]");
    EXPECT_EQ(clipboard.text, "before");
    EXPECT_EQ(after("pass wörd", 10, {named(NamedKey::Home, shift), shortcut("x")}),
              "|[pass wörd]");
    EXPECT_EQ(clipboard.text, "before");
    EXPECT_EQ(after("pass word", 9, {named(NamedKey::Backspace, control)}), "|")
        << "a word jump would tell where the spaces are";
    EXPECT_EQ(after("pass", 4, {shortcut("v")}), "passbefore|") << "pasting in is fine";

    // Set as an agent sets it, it is cleaned as any field's text is.
    field.set_text("a\xFF\nb");
    EXPECT_EQ(field.text(), "a\xEF\xBF\xBD b");

    // Seven bytes but six characters, so six bullets are expected: a bullet for each byte would
    // give away that a character is not ASCII.
    field.set_text("sécret");
    field.apply_layout_external({0, 0, 200, 36});
    Scene scene({300, 50});
    field.draw(scene, sans, true);
    // Looks for a piece of the text in each run, so that a run showing just part of it fails as
    // well.
    for (const draw::Text* run : scene.texts())
        EXPECT_EQ(run->text.find("cret"), std::string::npos) << run->text;
    EXPECT_NE(scene.find_text("••••••"), nullptr);
    // A press in the middle of the bullets lands between whole characters of the text.
    field.handle_event(
        PointerEvent{
            .kind = PointerEvent::Kind::Press,
            .position = {TextInput::padding + sans.x_of("••", TextInput::text_size, 6) + 1, 18}},
        sans);
    // Ends the drag that the press began, so that the field is not left selecting.
    field.handle_event(PointerEvent{.kind = PointerEvent::Kind::Release}, sans);
    // A bullet takes three bytes, so index 6 in "••" is the end of the second one. That means two
    // characters into the text, and "s" plus "é" make three bytes.
    EXPECT_EQ(field.cursor_pos(), 3u) << "after \"sé\"";

    // Taken before the wipe and read after it, so the check depends on wipe() leaving the string's
    // storage in place.
    const char* bytes = field.text().data();
    field.wipe();
    EXPECT_EQ(field.text(), "");
    // Both views are given a length, since a view built from the literal alone would end at its
    // first zero byte.
    EXPECT_EQ(std::string_view(bytes, 6), std::string_view("\0\0\0\0\0\0", 6))
        << "the bytes the text used are overwritten, not just let go";
}

TEST(FlapState, EasesToItsTargetOrJumpsWithAnimationsOff) {
    nav_split::FlapState flap;
    int frames = 0;
    // slide() moves one step per call and returns true while there is more to do, so the loop
    // counts animation frames.
    while (flap.slide(1))
        ++frames;
    EXPECT_FLOAT_EQ(flap.reveal(), 1);
    // The bounds leave the easing curve free but require a visible slide, of 6 to 39 frames.
    EXPECT_GT(frames, 5);
    EXPECT_LT(frames, 40);
    EXPECT_TRUE(flap.settled(1));
    EXPECT_TRUE(flap.slide(0));
    EXPECT_LT(flap.reveal(), 1);
    EXPECT_GT(flap.reveal(), 0);
    // With the second argument true the flap arrives in a single call, and that call still returns
    // true although the target is reached.
    EXPECT_TRUE(flap.slide(0, true));
    EXPECT_FLOAT_EQ(flap.reveal(), 0);
    // A position outside the range is clamped, so 3 ends up as fully revealed.
    flap.jump_to(3);
    EXPECT_FLOAT_EQ(flap.reveal(), 1);
}

TEST(TooltipHost, ShowsAfterTheHoverDelayAndHidesOnAnythingElse) {
    TooltipHost host;
    const TooltipTarget add{"nav.new", "Add connection (Ctrl+N)", {0, 0, 40, 40}};
    const TooltipTarget list{"nav.list", "Connections", {0, 50, 40, 40}};
    // Times are in seconds and the delay is 0.5: a hover at 10.0 is still waiting at 10.4, with
    // 0.1 to go, and shows at 10.5. The results tell whether what is on screen changed, so
    // starting the wait returns false.
    EXPECT_FALSE(host.on_pointer(add, 10.0));
    EXPECT_TRUE(host.pending());
    EXPECT_FALSE(host.tick(10.4));
    EXPECT_NEAR(*host.due_in(10.4), 0.1, 1e-9);
    // Restarting the timer here would put the tooltip off until 10.95 and fail the next check.
    EXPECT_FALSE(host.on_pointer(add, 10.45));  // moving within the target keeps the timer
    EXPECT_TRUE(host.tick(10.5));
    EXPECT_TRUE(host.shown());
    // Already shown, so there is nothing new to report.
    EXPECT_FALSE(host.tick(11));
    // True because the visible tooltip goes away. The new wait runs from 11.0 to 11.5, so 11.3 is
    // too early and 11.6 is late enough.
    EXPECT_TRUE(host.on_pointer(list, 11.0));  // another target: hide, and wait again
    EXPECT_TRUE(host.pending());
    EXPECT_FALSE(host.tick(11.3));
    EXPECT_TRUE(host.tick(11.6));
    EXPECT_TRUE(host.dismiss());
    EXPECT_FALSE(host.pending() || host.shown());
    // Nothing is shown or pending any more, so a second dismissal changes nothing.
    EXPECT_FALSE(host.dismiss());
    EXPECT_FALSE(host.on_pointer(std::nullopt, 12));

    TextShaper shaper;
    TextRenderer sans(shaper, FontFamily::Sans);
    host.on_pointer(list, 20);
    // A whole second after the hover, well past the delay, so the tooltip is up when it is drawn.
    host.tick(21);
    Scene scene({400, 300});
    host.draw_hover_tooltip(scene, sans, {0, 0, 400, 300});
    const draw::Text* text = scene.find_text("Connections");
    ASSERT_NE(text, nullptr);
    // The anchor starts at y = 50 and is 40 high, so it ends at 90.
    EXPECT_GT(text->origin.y, 90);  // below its anchor
}

TEST(Accessibility, BindingsFollowRolesAndTheTreeSerialises) {
    using a11y::AccessNode;
    using a11y::Role;
    AccessNode root = AccessNode{.role = Role::Window, .label = "Remote"}.with_children({
        AccessNode{.role = Role::Button, .label = "Add connection", .id = "remote.connection.new"},
        AccessNode{.role = Role::Group, .label = "Connections"}.with_children({
            AccessNode{.role = Role::ListItem,
                       .label = "Media",
                       .id = "remote.connection:x:select",
                       .states = {.selected = true}},
            AccessNode{.role = Role::Toggle,
                       .label = "Favourite",
                       .id = "remote.connection:x:favorite",
                       .states = {.toggled = false}},
        }),
        AccessNode{.role = Role::TextField,
                   .label = "Search",
                   .id = "remote.field:search",
                   .bounds = Rect{1, 2, 3, 4},
                   .states = {.focused = true}},
        AccessNode{.role = Role::Status, .label = "Notice", .id = "remote.action.notice"},
    });
    using widget::ActionKind;
    const auto bindings = widget::semantic_action_bindings(root);
    // Bindings are compared in tree order, and the actions within each in order too. The window
    // and the groups yield none, and neither does the status line, although it has an id.
    const std::vector<widget::Binding> expected = {
        {"remote.connection.new", {ActionKind::Activate}},
        {"remote.connection:x:select", {ActionKind::Activate, ActionKind::Navigate}},
        {"remote.connection:x:favorite", {ActionKind::Toggle}},
        {"remote.field:search", {ActionKind::Focus, ActionKind::SetText}},
    };
    EXPECT_EQ(bindings, expected);
    EXPECT_TRUE(widget::offers(bindings, "remote.field:search", ActionKind::SetText));
    EXPECT_FALSE(widget::offers(bindings, "remote.action.notice", ActionKind::Activate));
    // The result is dereferenced unchecked, so the id has to exist in the tree above.
    EXPECT_EQ(a11y::find(root, "remote.connection:x:favorite")->label, "Favourite");

    // Children keep their order, so index 1 is the "Connections" group and index 2 the search
    // field.
    const auto json = nlohmann::json::parse(a11y::to_json(root));
    EXPECT_EQ(json["children"][1]["children"][0]["selected"], true);
    // An off toggle must be written out as false. The parsed value is const, and nlohmann's
    // operator[] requires the key to exist there.
    EXPECT_EQ(json["children"][1]["children"][1]["toggled"], false);
    EXPECT_EQ(json["children"][2]["role"], "text_field");
    EXPECT_EQ(json["children"][2]["bounds"]["width"], 3);
    EXPECT_EQ(json["children"][2]["focused"], true);

    // A password field takes text like a text field, and never gives its value.
    const AccessNode secret{.role = Role::Password,
                            .label = "Password",
                            .value = "hunter2",
                            .id = "remote.session.secret"};
    EXPECT_EQ(widget::semantic_action_bindings(secret),
              (std::vector<widget::Binding>{
                  {"remote.session.secret", {ActionKind::Focus, ActionKind::SetText}}}));
    const std::string secret_json = a11y::to_json(secret);
    // Searches the whole output and not one key, so the value may not turn up under another name
    // either.
    EXPECT_EQ(secret_json.find("hunter2"), std::string::npos) << secret_json;
    EXPECT_EQ(nlohmann::json::parse(secret_json)["role"], "password");
}

TEST(Accessibility, SemanticActionsReachTheAppOnlyWhereTheTreeOffersThem) {
    // Records what reaches it and accepts everything, so a false result below must come from the
    // check made before the app is called.
    struct Probe final : App {
        std::vector<widget::WidgetEvent> received;
        std::string_view type_name() const override { return "Probe"; }
        void layout(Rect) override {}
        void paint(Frame&) override {}
        a11y::AccessNode accessibility() const override {
            return a11y::AccessNode{.role = a11y::Role::Window}.with_children({
                {.role = a11y::Role::Button, .label = "Save", .id = "remote.form.save"},
                {.role = a11y::Role::TextField, .label = "Name", .id = "remote.field:name"},
            });
        }
        bool semantic_action(const widget::WidgetEvent& event) override {
            received.push_back(event);
            return true;
        }
    } app;
    using widget::ActionKind;
    EXPECT_TRUE(
        perform_semantic_action(app, {.id = "remote.form.save", .kind = ActionKind::Activate}));
    EXPECT_TRUE(perform_semantic_action(
        app, {.id = "remote.field:name", .kind = ActionKind::SetText, .text = "Box"}));
    // The id exists, but a button does not offer SetText.
    EXPECT_FALSE(
        perform_semantic_action(app, {.id = "remote.form.save", .kind = ActionKind::SetText}));
    // No node has this id, so there is nothing to offer the action.
    EXPECT_FALSE(
        perform_semantic_action(app, {.id = "remote.form.delete", .kind = ActionKind::Activate}));
    // Stops the test unless the two allowed events, and not the two refused ones, arrived; the
    // next line indexes the second.
    ASSERT_EQ(app.received.size(), 2u);
    EXPECT_EQ(app.received[1].text, "Box");
}

TEST(Controls, ButtonAndToggleGroupPaintTheirLabels) {
    TextShaper shaper;
    TextRenderer sans(shaper, FontFamily::Sans);
    Scene scene({400, 100});
    Button::paint(scene, sans, {10, 10, 100, 36}, "Connect", ButtonStyle::Primary);
    const draw::Text* label = scene.find_text("Connect");
    ASSERT_NE(label, nullptr);
    const float width = sans.measure_weighted("Connect", Button::text_size, 2);
    // The origin is the label's left edge, so half its width is added to get the middle; the
    // button's own middle is 10 + 100 / 2 = 60.
    EXPECT_NEAR(label->origin.x + width / 2, 60, 0.5);  // centred
    const std::string_view kinds[] = {"SSH", "VNC", "RDP", "Mavo device"};
    // The last argument is the index of the selected segment, here "Mavo device".
    const auto segments = ToggleGroup::paint(scene, sans, {0, 50, 400, 40}, kinds, 3);
    ASSERT_EQ(segments.size(), 4u);
    // The second segment starts exactly where the first ends, with no gap or overlap.
    EXPECT_FLOAT_EQ(segments[1].x - segments[0].x, segments[0].width);
    EXPECT_EQ(scene.find_text("Mavo device")->style.color, tokens::colors::colors().on_accent);
    EXPECT_EQ(scene.find_text("SSH")->style.color, tokens::colors::colors().text_muted);
}

}  // namespace
}  // namespace mavo_ui
