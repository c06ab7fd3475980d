// Input events as the application receives them: keys (named or character, with the physical key's
// W3C `code`, the text the press produced and the modifiers), pointer moves and presses in logical
// pixels, wheel steps, and the window gaining or losing the keyboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "toolkit/ui/geometry.hpp"

namespace mavo_ui {

enum class NamedKey : std::uint8_t {
    Enter,
    Tab,
    Space,
    Backspace,
    Delete,
    Escape,
    Insert,
    ArrowUp,
    ArrowDown,
    ArrowLeft,
    ArrowRight,
    Home,
    End,
    PageUp,
    PageDown,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    Shift,
    Control,
    Alt,
    AltGraph,
    Super,
    CapsLock,
    NumLock,
    ScrollLock,
    PrintScreen,
    Pause,
    ContextMenu,
    F13,
    F14,
    F15,
    F16,
    F17,
    F18,
    F19,
    F20,
    F21,
    F22,
    F23,
    F24,
};

struct Modifiers {
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool super = false;
    bool alt_graph = false;  // Right Alt on X11 layouts: never a shortcut modifier
    bool operator==(const Modifiers&) const = default;
};

// A key press or release. `key` is the named key, or the key's own character (unshifted, as
// the layout places it: "a", "1", "é"), or nothing for a text-only event (text from an input
// method or a compose sequence that no key press announced).
struct KeyEvent {
    bool pressed = true;
    bool repeat = false;
    std::variant<std::monostate, NamedKey, std::string> key;
    std::string
        code;  // W3C KeyboardEvent.code of the physical key ("KeyA", "Enter"); empty if unknown
    std::string text;  // UTF-8 the press produced; empty for releases and for shortcuts
    Modifiers modifiers;
    std::optional<std::uint16_t> marker;  // the platform's optional 16-bit key-event marker

    const NamedKey* named() const { return std::get_if<NamedKey>(&key); }
    const std::string* character() const { return std::get_if<std::string>(&key); }
    bool text_only() const { return std::holds_alternative<std::monostate>(key); }
};

enum class PointerButton : std::uint8_t { Primary, Secondary, Middle };

struct PointerEvent {
    enum class Kind : std::uint8_t { Move, Press, Release };
    Kind kind = Kind::Move;
    Point position;                                 // logical pixels
    PointerButton button = PointerButton::Primary;  // for presses and releases
    Modifiers modifiers;
};

// A wheel turn in line steps, possibly fractional (positive y scrolls up, positive x right).
// `pixels` is for sources that report distances, in physical pixels (divide by the scale
// factor); the SDL backend reports line steps only.
struct WheelEvent {
    float lines_x = 0;
    float lines_y = 0;
    std::optional<Point> pixels;
    Point position;  // logical pixels
    Modifiers modifiers;
};

// The window gained or lost the keyboard. No release comes for a key held while the window loses
// it: whoever acts on presses lets go of its keys here.
struct FocusEvent {
    bool focused = true;
};

using InputEvent = std::variant<KeyEvent, PointerEvent, WheelEvent, FocusEvent>;

}  // namespace mavo_ui

namespace mavo_ui {

// One line describing an event, for the input trace (MAVO_UI_TRACE_INPUT=1) and test logs:
// "key press KeyN ctrl", "key press KeyS text=s", "pointer press 32,80 primary". A key typed
// into a hidden field (`hidden`) says only that it was pressed or released: its key and its
// text would spell out the secret.
std::string describe(const InputEvent& event, bool hidden = false);

}  // namespace mavo_ui
