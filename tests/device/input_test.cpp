/*
 * Checks how local pointer and key events turn into input for a remote device. Positions are
 * scaled from the picture on screen to remote pixels, or refused outside it, while buttons and
 * keys become Linux codes. The key table is tested by itself first, then through whole key events,
 * which add the pressed state and can be held back.
 */
#include "device/input.hpp"

#include <gtest/gtest.h>

namespace remote {
namespace {

namespace ui = platform::ui;

TEST(DevicePointer, MapsOntoThePictureWithoutTruncating) {
    const DeviceImageRect image{100, 50, 500, 350};  // 400 × 300 on screen
    using P = std::optional<std::pair<double, double>>;
    // The left and top edges belong to the picture and the right and bottom edges do not, so
    // neighbouring areas never both claim a point.
    EXPECT_EQ(device_pointer_position({100, 50}, image, 1920, 1080), P({0.0, 0.0})) << "left edge";
    EXPECT_EQ(device_pointer_position({500, 200}, image, 1920, 1080), P())
        << "right edge is outside";
    EXPECT_EQ(device_pointer_position({300, 350}, image, 1920, 1080), P())
        << "bottom edge is outside";
    // The offset in the picture is divided by its size on screen and multiplied by the remote
    // size: x is 201 / 400 × 1920 = 964.8 and y is 150 / 300 × 1080 = 540.
    const auto middle = device_pointer_position({301, 200}, image, 1920, 1080);
    ASSERT_TRUE(middle);
    EXPECT_DOUBLE_EQ(middle->first, 201.0 / 400 * 1920) << "a fraction of a remote pixel is kept";
    EXPECT_DOUBLE_EQ(middle->second, 150.0 / 300 * 1080);
    // Scaling alone gives about 1919.95, past the last remote column, so the result has to be
    // capped at 1919.
    const auto corner = device_pointer_position({499.99f, 349.99f}, image, 1920, 1080);
    ASSERT_TRUE(corner);
    EXPECT_LE(corner->first, 1919.0);
    EXPECT_EQ(device_pointer_position({400, 60}, image, 1, 1), P({0.0, 0.0})) << "one pixel wide";
    // A remote size of 0 must give the origin too, not a cap of -1.
    EXPECT_EQ(device_pointer_position({400, 60}, image, 0, 0), P({0.0, 0.0}));
    // With left equal to right no point lies inside, so the answer is empty and not the result of
    // a division by zero.
    EXPECT_EQ(device_pointer_position({100, 50}, {100, 50, 100, 60}, 10, 10), P()) << "no width";
}

TEST(DevicePointer, ButtonsBecomeLinuxCodesWithAMarkerBeforeAPrimaryPress) {
    using namespace device_input;
    // The order counts, as vectors compare element by element: the marker comes first, then the
    // press. Releases and the other buttons yield a single event.
    EXPECT_EQ(device_button_events(ui::PointerButton::Primary, true),
              (std::vector<DeviceInputEvent>{PrimaryPress{}, PointerButton{true, 272}}));
    EXPECT_EQ(device_button_events(ui::PointerButton::Primary, false),
              (std::vector<DeviceInputEvent>{PointerButton{false, 272}}));
    EXPECT_EQ(device_button_events(ui::PointerButton::Secondary, true),
              (std::vector<DeviceInputEvent>{PointerButton{true, 273}}));
    EXPECT_EQ(device_button_events(ui::PointerButton::Middle, false),
              (std::vector<DeviceInputEvent>{PointerButton{false, 274}}));
}

TEST(DeviceKeys, PhysicalKeysMapToLinuxCodes) {
    // clang-format off
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> table = {
        {"Digit1", 2},       {"Digit9", 10},        {"Digit0", 11},         {"KeyQ", 16},
        {"KeyP", 25},        {"KeyA", 30},          {"KeyL", 38},           {"KeyZ", 44},
        {"KeyM", 50},        {"Escape", 1},         {"Backspace", 14},      {"Tab", 15},
        {"Enter", 28},       {"Space", 57},         {"ControlLeft", 29},    {"ControlRight", 97},
        {"ShiftLeft", 42},   {"ShiftRight", 54},    {"AltLeft", 56},        {"AltRight", 100},
        {"ArrowUp", 103},    {"ArrowLeft", 105},    {"ArrowRight", 106},    {"ArrowDown", 108},
        // Every other key of a 105-key keyboard, punctuation first: each is typed somewhere.
        {"Minus", 12},       {"Equal", 13},         {"BracketLeft", 26},    {"BracketRight", 27},
        {"Semicolon", 39},   {"Quote", 40},         {"Backquote", 41},      {"Backslash", 43},
        {"Comma", 51},       {"Period", 52},        {"Slash", 53},          {"IntlBackslash", 86},
        {"F1", 59},          {"F10", 68},           {"F11", 87},            {"F12", 88},
        {"Home", 102},       {"End", 107},          {"PageUp", 104},        {"PageDown", 109},
        {"Insert", 110},     {"Delete", 111},       {"CapsLock", 58},       {"NumLock", 69},
        {"ScrollLock", 70},  {"PrintScreen", 99},   {"Pause", 119},         {"Numpad7", 71},
        {"Numpad0", 82},     {"NumpadDecimal", 83}, {"NumpadEnter", 96},    {"NumpadDivide", 98},
        {"NumpadMultiply", 55}, {"NumpadSubtract", 74}, {"NumpadAdd", 78},  {"MetaLeft", 125},
        {"MetaRight", 126},  {"ContextMenu", 127},
        // Not on such a keyboard, or not a code at all.
        {"F13", std::nullopt}, {"NumpadEqual", std::nullopt}, {"keya", std::nullopt},
        {"", std::nullopt},
    };
    // clang-format on
    for (const auto& [code, linux_code] : table)
        EXPECT_EQ(linux_key_code(code), linux_code) << code;

    // `pressed` is left at its default, which the expected `true` shows to be a press. The code 30
    // follows from "KeyA", the physical key, whatever text the layout gives it.
    ui::KeyEvent press{.key = std::string("a"), .code = "KeyA", .text = "a"};
    EXPECT_EQ(device_key_event(press), DeviceInputEvent(device_input::Key{true, 30}));
    ui::KeyEvent release{.pressed = false, .key = ui::NamedKey::Shift, .code = "ShiftLeft"};
    EXPECT_EQ(device_key_event(release), DeviceInputEvent(device_input::Key{false, 42}));
    // The same event was accepted above, so the marker alone makes the difference.
    press.marker = 7;
    EXPECT_FALSE(device_key_event(press)) << "a marked key event is not sent";
    // F5 is not in the table above; its code continues the run from F1: 59 + 4 = 63.
    EXPECT_EQ(device_key_event(ui::KeyEvent{.key = ui::NamedKey::F5, .code = "F5"}),
              DeviceInputEvent(device_input::Key{true, 63}));
    EXPECT_FALSE(device_key_event(ui::KeyEvent{.key = ui::NamedKey::F13, .code = "F13"}))
        << "a key outside the table is not sent";
}

}  // namespace
}  // namespace remote
