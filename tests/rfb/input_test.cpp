/*
 * Checks how key and pointer events from the platform become VNC input. The mapping from a key
 * event to a keysym depends on the event alone and is tested as a table. VncKeyboard also
 * remembers what is held, so its test is one long sequence in which each step relies on the state
 * left by those before it. The pointer functions take plain values: one turns a point on screen
 * into a framebuffer pixel, the other returns a new button mask from the old one.
 */
#include "rfb/input.hpp"

#include <gtest/gtest.h>

namespace remote {
namespace {

namespace ui = platform::ui;

TEST(VncKeys, EachKeySendsItsOwnKeysym) {
    struct Case {
        std::string label;
        ui::KeyEvent key;
        // Empty when the event gives nothing to send, as for a key with neither a character nor
        // text.
        std::optional<std::uint32_t> keysym;
    };
    const auto named = [](ui::NamedKey key, std::string code = {}, std::string text = {}) {
        return ui::KeyEvent{.key = key, .code = std::move(code), .text = std::move(text)};
    };
    // Keeps the key's own character apart from the text it produced. They differ under Shift or
    // AltGr, and with Control held the text is empty.
    const auto typed = [](std::string key, std::string text, ui::Modifiers held = {}) {
        return ui::KeyEvent{.key = std::move(key), .text = std::move(text), .modifiers = held};
    };
    // Without text the key is only "?", so the expected keysym can come from the code alone.
    // Initializers run in order, so key copies the text before it is moved away.
    const auto keypad = [](std::string code, std::string text) {
        return ui::KeyEvent{.key = std::string(text.empty() ? "?" : text),
                            .code = std::move(code),
                            .text = std::move(text)};
    };
    // Text, where there is some, decides over the key: "q" with the text "@" gives 0x40. Without
    // text the key's character is used, in upper case under Shift, so Control and Shift with "a"
    // give 0x41. Latin-1 characters are their own keysym, and others are 0x01000000 plus the code
    // point, so U+20AC becomes 0x010020AC. Function keys run on without a gap: F24 is 0xFFBE + 23
    // = 0xFFD5.
    const std::vector<Case> cases = {
        {"Enter", named(ui::NamedKey::Enter), 0xFF0D},
        {"Tab", named(ui::NamedKey::Tab), 0xFF09},
        {"Space", named(ui::NamedKey::Space, "Space", " "), 0x20},
        {"Backspace", named(ui::NamedKey::Backspace), 0xFF08},
        {"Delete", named(ui::NamedKey::Delete), 0xFFFF},
        {"Escape", named(ui::NamedKey::Escape), 0xFF1B},
        {"Left", named(ui::NamedKey::ArrowLeft), 0xFF51},
        {"Home", named(ui::NamedKey::Home), 0xFF50},
        {"End", named(ui::NamedKey::End), 0xFF57},
        {"Page Up", named(ui::NamedKey::PageUp), 0xFF55},
        {"Page Down", named(ui::NamedKey::PageDown), 0xFF56},
        {"Insert", named(ui::NamedKey::Insert), 0xFF63},
        {"F1", named(ui::NamedKey::F1), 0xFFBE},
        {"F5", named(ui::NamedKey::F5), 0xFFC2},
        {"F12", named(ui::NamedKey::F12), 0xFFC9},
        {"F13", named(ui::NamedKey::F13), 0xFFCA},
        {"F24", named(ui::NamedKey::F24), 0xFFD5},
        {"left Shift", named(ui::NamedKey::Shift, "ShiftLeft"), 0xFFE1},
        {"right Shift", named(ui::NamedKey::Shift, "ShiftRight"), 0xFFE2},
        {"left Control", named(ui::NamedKey::Control, "ControlLeft"), 0xFFE3},
        {"right Control", named(ui::NamedKey::Control, "ControlRight"), 0xFFE4},
        {"Alt", named(ui::NamedKey::Alt, "AltLeft"), 0xFFE9},
        {"AltGr", named(ui::NamedKey::AltGraph, "AltRight"), 0xFE03},
        {"Super", named(ui::NamedKey::Super, "MetaLeft"), 0xFFEB},
        {"Caps Lock", named(ui::NamedKey::CapsLock), 0xFFE5},
        {"Num Lock", named(ui::NamedKey::NumLock), 0xFF7F},
        {"Menu", named(ui::NamedKey::ContextMenu), 0xFF67},
        {"Print", named(ui::NamedKey::PrintScreen), 0xFF61},
        {"Pause", named(ui::NamedKey::Pause), 0xFF13},
        {"keypad Enter", named(ui::NamedKey::Enter, "NumpadEnter"), 0xFF8D},
        {"keypad 7 with Num Lock", keypad("Numpad7", "7"), 0xFFB7},
        {"keypad 7 without", keypad("Numpad7", ""), 0xFF95},
        {"keypad 3 without", keypad("Numpad3", ""), 0xFF9B},
        {"keypad point", keypad("NumpadDecimal", "."), 0xFFAE},
        {"keypad Delete", keypad("NumpadDecimal", ""), 0xFF9F},
        {"keypad plus", keypad("NumpadAdd", "+"), 0xFFAB},
        {"keypad divide", keypad("NumpadDivide", "/"), 0xFFAF},
        {"letter", typed("a", "a"), 0x61},
        {"Shift with A", typed("a", "A", {.shift = true}), 0x41},
        {"Control with C", typed("c", "", {.control = true}), 0x63},
        {"Control and Shift with A", typed("a", "", {.shift = true, .control = true}), 0x41},
        {"AltGr with Q", typed("q", "@", {.alt_graph = true}), 0x40},
        {"e acute", typed("é", "é"), 0xE9},
        {"euro", typed("e", "€"), 0x010020AC},
        {"a key of its own beyond Latin-1", typed("ж", "", {.control = true}), 0x01000436},
        {"no character, no text", ui::KeyEvent{.code = "Lang1"}, std::nullopt},
    };
    for (const Case& item : cases)
        EXPECT_EQ(vnc_keysym(item.key), item.keysym) << item.label;
}

TEST(VncKeys, KeysGoDownAndUpWithThePhysicalKeyAndNoneStaysHeld) {
    const auto down = [](std::uint32_t keysym) { return VncInput{vnc::Key{true, keysym}}; };
    const auto up = [](std::uint32_t keysym) { return VncInput{vnc::Key{false, keysym}}; };
    using Events = std::vector<VncInput>;
    // Shared by the whole sequence, so each part must leave nothing held before the next begins.
    VncKeyboard keyboard;
    const ui::KeyEvent shift{.key = ui::NamedKey::Shift, .code = "ShiftLeft"};
    ui::KeyEvent shift_up = shift;
    shift_up.pressed = false;
    // Shift, then A: "A" goes down; Shift comes up first, and A still comes up as "A".
    EXPECT_EQ(keyboard.key(shift), Events{down(0xFFE1)});
    const ui::KeyEvent a{
        .key = std::string("a"), .code = "KeyA", .text = "A", .modifiers = {.shift = true}};
    EXPECT_EQ(keyboard.key(a), Events{down(0x41)});
    // Worked out afresh, the text "a" would give 0x61. The expected 0x41 shows that a repeat uses
    // the keysym remembered from the first press.
    ui::KeyEvent repeat = a;
    repeat.repeat = true;
    repeat.text = "a";  // what the layout would make of it now makes no difference
    EXPECT_EQ(keyboard.key(repeat), Events{down(0x41)}) << "auto-repeat presses again";
    EXPECT_EQ(keyboard.key(shift_up), Events{up(0xFFE1)});
    // Carries no text and no Shift, so by itself it would map to 0x61. The release has to name the
    // keysym that was pressed, or the server would keep "A" down.
    ui::KeyEvent a_up{.pressed = false, .key = std::string("a"), .code = "KeyA"};
    EXPECT_EQ(keyboard.key(a_up), Events{up(0x41)});
    EXPECT_FALSE(keyboard.holding());
    EXPECT_TRUE(keyboard.key(a_up).empty()) << "a release with no press sends nothing";

    // Text an input method gave goes down and up at once, each character of it.
    EXPECT_EQ(keyboard.key(ui::KeyEvent{.text = "é😀"}),
              (Events{down(0xE9), up(0xE9), down(0x0101F600), up(0x0101F600)}));
    // U+1F600 becomes 0x01000000 + 0x1F600 = 0x0101F600. Each press had its release in the same
    // list, so there is nothing left to wait for.
    EXPECT_FALSE(keyboard.holding());

    // Control, Alt and F5 held when the page lets go: all come up, the last pressed first.
    (void)keyboard.key({.key = ui::NamedKey::Control, .code = "ControlLeft"});
    (void)keyboard.key({.key = ui::NamedKey::Alt, .code = "AltLeft"});
    (void)keyboard.key({.key = ui::NamedKey::F5, .code = "F5"});
    EXPECT_TRUE(keyboard.holding());
    EXPECT_EQ(keyboard.release_all(), (Events{up(0xFFC2), up(0xFFE9), up(0xFFE3)}));
    EXPECT_FALSE(keyboard.holding());
    EXPECT_TRUE(keyboard.release_all().empty());
    // The real release of F5 may come after release_all has already sent it. The key is no longer
    // remembered, so a second release is not sent.
    EXPECT_TRUE(keyboard.key({.pressed = false, .key = ui::NamedKey::F5, .code = "F5"}).empty());
}

TEST(VncPointer, MapsOntoTheImageWithItsEdges) {
    // Left, top, right and bottom, in that order. Against a framebuffer of 800 × 600 each unit on
    // screen covers two pixels: the point 300,200 is 200,150 into the image and maps to 400,300.
    const ImagePlacement image{100, 50, 500, 350};  // 400 × 300 on screen
    struct Case {
        ui::Point at;
        // Empty when the point is outside the image. The left and top edges belong to it, the
        // right and bottom ones do not, and fractions round down: 399.9 × 2 = 799.8 gives 799, the
        // last column.
        std::optional<std::pair<std::uint16_t, std::uint16_t>> expected;
    };
    const std::vector<Case> cases = {
        {{100, 50}, std::pair<std::uint16_t, std::uint16_t>{0, 0}},
        {{499.9f, 349.9f}, std::pair<std::uint16_t, std::uint16_t>{799, 599}},
        {{300, 200}, std::pair<std::uint16_t, std::uint16_t>{400, 300}},
        {{500, 200}, std::nullopt},  // the right edge is outside
        {{300, 350}, std::nullopt},
        {{99.9f, 200}, std::nullopt},
    };
    for (const Case& item : cases)
        EXPECT_EQ(vnc_pointer_position(item.at, image, 800, 600), item.expected)
            << item.at.x << "," << item.at.y;
    EXPECT_EQ(vnc_pointer_position({100, 50}, {100, 50, 100, 350}, 800, 600), std::nullopt)
        << "no width";
    // The smallest image: half a unit in must round down to 0, since a framebuffer of one pixel
    // has no pixel 1.
    EXPECT_EQ(vnc_pointer_position({100.5f, 50.5f}, {100, 50, 101, 51}, 1, 1),
              (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
}

TEST(VncPointer, ButtonsSetAndClearTheirBits) {
    // Each call returns the new mask and the next one starts from it: 0, 4, 5, 7, 6. Primary is
    // worth 1, Middle 2 and Secondary 4.
    std::uint8_t mask = 0;
    mask = vnc_button_mask(mask, ui::PointerButton::Secondary, true);
    EXPECT_EQ(mask, 4);
    mask = vnc_button_mask(mask, ui::PointerButton::Primary, true);
    EXPECT_EQ(mask, 5);
    mask = vnc_button_mask(mask, ui::PointerButton::Middle, true);
    EXPECT_EQ(mask, 7);
    // Releasing Primary takes only its 1 from 7, so the other two buttons stay held.
    mask = vnc_button_mask(mask, ui::PointerButton::Primary, false);
    EXPECT_EQ(mask, 6);
}

}  // namespace
}  // namespace remote
