/*
 * Translates local pointer and keyboard input into what another device's workspace expects.
 * Positions are scaled from the painted picture to the remote size, and buttons and keys become
 * numeric codes. Input with no counterpart there gives an empty result, not an error, so callers
 * can simply send nothing. The functions keep no state between calls and only build values;
 * sending them is left to the caller.
 */
#include "device/input.hpp"

#include <algorithm>

namespace remote {
namespace {

namespace ui = platform::ui;

// Pairs a key's name by its physical place with the number sent for it. The name does not depend
// on the keyboard layout, so the remote side applies its own.
struct KeyCode {
    std::string_view code;
    std::uint32_t linux_code;
};

// By W3C code value. First the digits, the letter rows, a few named keys, the modifiers and
// the arrows.
// clang-format off
constexpr KeyCode key_codes[] = {
    {"Digit1", 2},      {"Digit2", 3},       {"Digit3", 4},        {"Digit4", 5},
    {"Digit5", 6},      {"Digit6", 7},       {"Digit7", 8},        {"Digit8", 9},
    {"Digit9", 10},     {"Digit0", 11},      {"KeyQ", 16},         {"KeyW", 17},
    {"KeyE", 18},       {"KeyR", 19},        {"KeyT", 20},         {"KeyY", 21},
    {"KeyU", 22},       {"KeyI", 23},        {"KeyO", 24},         {"KeyP", 25},
    {"KeyA", 30},       {"KeyS", 31},        {"KeyD", 32},         {"KeyF", 33},
    {"KeyG", 34},       {"KeyH", 35},        {"KeyJ", 36},         {"KeyK", 37},
    {"KeyL", 38},       {"KeyZ", 44},        {"KeyX", 45},         {"KeyC", 46},
    {"KeyV", 47},       {"KeyB", 48},        {"KeyN", 49},         {"KeyM", 50},
    {"Escape", 1},      {"Backspace", 14},   {"Tab", 15},          {"Enter", 28},
    {"Space", 57},      {"ControlLeft", 29}, {"ControlRight", 97}, {"ShiftLeft", 42},
    {"ShiftRight", 54}, {"AltLeft", 56},     {"AltRight", 100},    {"ArrowUp", 103},
    {"ArrowLeft", 105}, {"ArrowRight", 106}, {"ArrowDown", 108},
    // The rest of a standard 105-key keyboard: punctuation, the function row, the editing and
    // navigation block, the keypad, the locks and the Super and menu keys.
    {"Minus", 12},      {"Equal", 13},       {"BracketLeft", 26},  {"BracketRight", 27},
    {"Semicolon", 39},  {"Quote", 40},       {"Backquote", 41},    {"Backslash", 43},
    {"Comma", 51},      {"Period", 52},      {"Slash", 53},        {"IntlBackslash", 86},
    {"CapsLock", 58},   {"NumLock", 69},     {"ScrollLock", 70},
    {"F1", 59},         {"F2", 60},          {"F3", 61},           {"F4", 62},
    {"F5", 63},         {"F6", 64},          {"F7", 65},           {"F8", 66},
    {"F9", 67},         {"F10", 68},         {"F11", 87},          {"F12", 88},
    {"PrintScreen", 99}, {"Pause", 119},     {"Insert", 110},      {"Delete", 111},
    {"Home", 102},      {"End", 107},        {"PageUp", 104},      {"PageDown", 109},
    {"Numpad7", 71},    {"Numpad8", 72},     {"Numpad9", 73},      {"NumpadSubtract", 74},
    {"Numpad4", 75},    {"Numpad5", 76},     {"Numpad6", 77},      {"NumpadAdd", 78},
    {"Numpad1", 79},    {"Numpad2", 80},     {"Numpad3", 81},      {"Numpad0", 82},
    {"NumpadDecimal", 83}, {"NumpadEnter", 96}, {"NumpadDivide", 98}, {"NumpadMultiply", 55},
    {"MetaLeft", 125},  {"MetaRight", 126},  {"ContextMenu", 127},
};
// clang-format on

}  // namespace

std::optional<std::pair<double, double>> device_pointer_position(ui::Point position,
                                                                 const DeviceImageRect& image,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height) {
    // Widened to double before subtracting, so the difference is not rounded to float.
    const double span_x = double{image.right} - image.left;
    const double span_y = double{image.bottom} - image.top;
    // An empty or inverted rectangle, such as the all-zero default before anything is painted, has
    // no positions, and this also keeps the division below from dividing by zero.
    if (span_x <= 0 || span_y <= 0) return std::nullopt;
    // With the right and bottom edges excluded, a point on the border between two adjoining areas
    // belongs to one of them only.
    if (position.x < image.left || position.x >= image.right || position.y < image.top ||
        position.y >= image.bottom) {
        return std::nullopt;
    }
    const auto axis = [](double offset, double span, std::uint32_t size) {
        // For a size of 0 the bound is held at 0, because std::clamp requires that its upper limit
        // is not below its lower one.
        const double upper = size == 0 ? 0.0 : double(size) - 1;
        // For a picture from 100 to 900 shown for 1600 remote pixels, x 500 gives 400 / 800 * 1600
        // = 800. At 899.75 the result would be 1599.5, past the last pixel, and is clamped to
        // 1599.
        return std::clamp(offset / span * size, 0.0, upper);
    };
    return std::pair{axis(double{position.x} - image.left, span_x, width),
                     axis(double{position.y} - image.top, span_y, height)};
}

std::vector<DeviceInputEvent> device_button_events(ui::PointerButton button, bool pressed) {
    // Zero marks a button with no counterpart. There is no default case, so other buttons keep it
    // and produce no events.
    std::uint32_t code = 0;
    switch (button) {
        case ui::PointerButton::Primary:
            code = 272;
            break;
        case ui::PointerButton::Secondary:
            code = 273;
            break;
        case ui::PointerButton::Middle:
            code = 274;
            break;
    }
    if (code == 0) return {};
    std::vector<DeviceInputEvent> events;
    // The marker has to stand before the press it announces, so the order of these two calls
    // matters. Releases and the other buttons give a single event.
    if (button == ui::PointerButton::Primary && pressed)
        events.emplace_back(device_input::PrimaryPress{});
    events.emplace_back(device_input::PointerButton{pressed, code});
    return events;
}

std::optional<std::uint32_t> linux_key_code(std::string_view code) {
    // A linear search is enough for a table this small, called once per key event. The match is
    // exact, including case, so "keyq" finds nothing.
    for (const KeyCode& entry : key_codes) {
        if (entry.code == code) return entry.linux_code;
    }
    return std::nullopt;
}

std::optional<DeviceInputEvent> device_key_event(const ui::KeyEvent& key) {
    // Checked before the lookup, so a marked event is left out even if its code is in the table.
    if (key.marker) return std::nullopt;
    const auto code = linux_key_code(key.code);
    if (!code) return std::nullopt;
    // Press and release share one code and differ only in the flag. A release is translated
    // without checking that its press was sent.
    return device_input::Key{key.pressed, *code};
}

}  // namespace remote
