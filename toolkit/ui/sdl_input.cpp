/*
 * Translates a batch of SDL events in one forward pass, using constant tables for key names and
 * small helpers for modifiers and characters. A key event is built from its scancode, keycode and
 * modifier bits, then may absorb the text event directly behind it. Pointer and wheel positions go
 * through one scaling function, and their modifiers come from SDL's current keyboard state.
 * Nothing is remembered between calls, so a press and its text are joined only when both are in
 * the same batch.
 */
#include "toolkit/ui/sdl_input.hpp"

#include <array>
#include <utility>

namespace mavo_ui::sdl {

namespace {

// Pairs a physical key with its name. Names need not be unique: two scancodes below share
// "Backslash", so the table cannot be inverted to find one scancode per name.
struct CodeName {
    SDL_Scancode scancode;
    std::string_view name;
};

// USB HID usages (SDL scancodes) to W3C `code` names.
constexpr CodeName code_names[] = {
    {SDL_SCANCODE_A, "KeyA"},
    {SDL_SCANCODE_B, "KeyB"},
    {SDL_SCANCODE_C, "KeyC"},
    {SDL_SCANCODE_D, "KeyD"},
    {SDL_SCANCODE_E, "KeyE"},
    {SDL_SCANCODE_F, "KeyF"},
    {SDL_SCANCODE_G, "KeyG"},
    {SDL_SCANCODE_H, "KeyH"},
    {SDL_SCANCODE_I, "KeyI"},
    {SDL_SCANCODE_J, "KeyJ"},
    {SDL_SCANCODE_K, "KeyK"},
    {SDL_SCANCODE_L, "KeyL"},
    {SDL_SCANCODE_M, "KeyM"},
    {SDL_SCANCODE_N, "KeyN"},
    {SDL_SCANCODE_O, "KeyO"},
    {SDL_SCANCODE_P, "KeyP"},
    {SDL_SCANCODE_Q, "KeyQ"},
    {SDL_SCANCODE_R, "KeyR"},
    {SDL_SCANCODE_S, "KeyS"},
    {SDL_SCANCODE_T, "KeyT"},
    {SDL_SCANCODE_U, "KeyU"},
    {SDL_SCANCODE_V, "KeyV"},
    {SDL_SCANCODE_W, "KeyW"},
    {SDL_SCANCODE_X, "KeyX"},
    {SDL_SCANCODE_Y, "KeyY"},
    {SDL_SCANCODE_Z, "KeyZ"},
    {SDL_SCANCODE_1, "Digit1"},
    {SDL_SCANCODE_2, "Digit2"},
    {SDL_SCANCODE_3, "Digit3"},
    {SDL_SCANCODE_4, "Digit4"},
    {SDL_SCANCODE_5, "Digit5"},
    {SDL_SCANCODE_6, "Digit6"},
    {SDL_SCANCODE_7, "Digit7"},
    {SDL_SCANCODE_8, "Digit8"},
    {SDL_SCANCODE_9, "Digit9"},
    {SDL_SCANCODE_0, "Digit0"},
    {SDL_SCANCODE_RETURN, "Enter"},
    {SDL_SCANCODE_ESCAPE, "Escape"},
    {SDL_SCANCODE_BACKSPACE, "Backspace"},
    {SDL_SCANCODE_TAB, "Tab"},
    {SDL_SCANCODE_SPACE, "Space"},
    {SDL_SCANCODE_MINUS, "Minus"},
    {SDL_SCANCODE_EQUALS, "Equal"},
    {SDL_SCANCODE_LEFTBRACKET, "BracketLeft"},
    {SDL_SCANCODE_RIGHTBRACKET, "BracketRight"},
    {SDL_SCANCODE_BACKSLASH, "Backslash"},
    {SDL_SCANCODE_NONUSHASH, "Backslash"},
    {SDL_SCANCODE_SEMICOLON, "Semicolon"},
    {SDL_SCANCODE_APOSTROPHE, "Quote"},
    {SDL_SCANCODE_GRAVE, "Backquote"},
    {SDL_SCANCODE_COMMA, "Comma"},
    {SDL_SCANCODE_PERIOD, "Period"},
    {SDL_SCANCODE_SLASH, "Slash"},
    {SDL_SCANCODE_CAPSLOCK, "CapsLock"},
    {SDL_SCANCODE_F1, "F1"},
    {SDL_SCANCODE_F2, "F2"},
    {SDL_SCANCODE_F3, "F3"},
    {SDL_SCANCODE_F4, "F4"},
    {SDL_SCANCODE_F5, "F5"},
    {SDL_SCANCODE_F6, "F6"},
    {SDL_SCANCODE_F7, "F7"},
    {SDL_SCANCODE_F8, "F8"},
    {SDL_SCANCODE_F9, "F9"},
    {SDL_SCANCODE_F10, "F10"},
    {SDL_SCANCODE_F11, "F11"},
    {SDL_SCANCODE_F12, "F12"},
    {SDL_SCANCODE_F13, "F13"},
    {SDL_SCANCODE_F14, "F14"},
    {SDL_SCANCODE_F15, "F15"},
    {SDL_SCANCODE_F16, "F16"},
    {SDL_SCANCODE_F17, "F17"},
    {SDL_SCANCODE_F18, "F18"},
    {SDL_SCANCODE_F19, "F19"},
    {SDL_SCANCODE_F20, "F20"},
    {SDL_SCANCODE_F21, "F21"},
    {SDL_SCANCODE_F22, "F22"},
    {SDL_SCANCODE_F23, "F23"},
    {SDL_SCANCODE_F24, "F24"},
    {SDL_SCANCODE_PRINTSCREEN, "PrintScreen"},
    {SDL_SCANCODE_SCROLLLOCK, "ScrollLock"},
    {SDL_SCANCODE_PAUSE, "Pause"},
    {SDL_SCANCODE_INSERT, "Insert"},
    {SDL_SCANCODE_HOME, "Home"},
    {SDL_SCANCODE_PAGEUP, "PageUp"},
    {SDL_SCANCODE_DELETE, "Delete"},
    {SDL_SCANCODE_END, "End"},
    {SDL_SCANCODE_PAGEDOWN, "PageDown"},
    {SDL_SCANCODE_RIGHT, "ArrowRight"},
    {SDL_SCANCODE_LEFT, "ArrowLeft"},
    {SDL_SCANCODE_DOWN, "ArrowDown"},
    {SDL_SCANCODE_UP, "ArrowUp"},
    {SDL_SCANCODE_NUMLOCKCLEAR, "NumLock"},
    {SDL_SCANCODE_KP_DIVIDE, "NumpadDivide"},
    {SDL_SCANCODE_KP_MULTIPLY, "NumpadMultiply"},
    {SDL_SCANCODE_KP_MINUS, "NumpadSubtract"},
    {SDL_SCANCODE_KP_PLUS, "NumpadAdd"},
    {SDL_SCANCODE_KP_ENTER, "NumpadEnter"},
    {SDL_SCANCODE_KP_1, "Numpad1"},
    {SDL_SCANCODE_KP_2, "Numpad2"},
    {SDL_SCANCODE_KP_3, "Numpad3"},
    {SDL_SCANCODE_KP_4, "Numpad4"},
    {SDL_SCANCODE_KP_5, "Numpad5"},
    {SDL_SCANCODE_KP_6, "Numpad6"},
    {SDL_SCANCODE_KP_7, "Numpad7"},
    {SDL_SCANCODE_KP_8, "Numpad8"},
    {SDL_SCANCODE_KP_9, "Numpad9"},
    {SDL_SCANCODE_KP_0, "Numpad0"},
    {SDL_SCANCODE_KP_PERIOD, "NumpadDecimal"},
    {SDL_SCANCODE_KP_EQUALS, "NumpadEqual"},
    {SDL_SCANCODE_KP_COMMA, "NumpadComma"},
    {SDL_SCANCODE_NONUSBACKSLASH, "IntlBackslash"},
    {SDL_SCANCODE_APPLICATION, "ContextMenu"},
    {SDL_SCANCODE_LCTRL, "ControlLeft"},
    {SDL_SCANCODE_LSHIFT, "ShiftLeft"},
    {SDL_SCANCODE_LALT, "AltLeft"},
    {SDL_SCANCODE_LGUI, "MetaLeft"},
    {SDL_SCANCODE_RCTRL, "ControlRight"},
    {SDL_SCANCODE_RSHIFT, "ShiftRight"},
    {SDL_SCANCODE_RALT, "AltRight"},
    {SDL_SCANCODE_RGUI, "MetaRight"},
};

// Keys identified by meaning rather than by character. Left and right variants, and the two Enter
// keys, collapse into one value here; the event's code still tells them apart. Right Alt is listed
// as AltGraph, in step with modifiers(), so changing one calls for changing the other.
constexpr std::pair<SDL_Keycode, NamedKey> named_keys[] = {
    {SDLK_RETURN, NamedKey::Enter},
    {SDLK_KP_ENTER, NamedKey::Enter},
    {SDLK_TAB, NamedKey::Tab},
    {SDLK_SPACE, NamedKey::Space},
    {SDLK_BACKSPACE, NamedKey::Backspace},
    {SDLK_DELETE, NamedKey::Delete},
    {SDLK_ESCAPE, NamedKey::Escape},
    {SDLK_INSERT, NamedKey::Insert},
    {SDLK_UP, NamedKey::ArrowUp},
    {SDLK_DOWN, NamedKey::ArrowDown},
    {SDLK_LEFT, NamedKey::ArrowLeft},
    {SDLK_RIGHT, NamedKey::ArrowRight},
    {SDLK_HOME, NamedKey::Home},
    {SDLK_END, NamedKey::End},
    {SDLK_PAGEUP, NamedKey::PageUp},
    {SDLK_PAGEDOWN, NamedKey::PageDown},
    {SDLK_F1, NamedKey::F1},
    {SDLK_F2, NamedKey::F2},
    {SDLK_F3, NamedKey::F3},
    {SDLK_F4, NamedKey::F4},
    {SDLK_F5, NamedKey::F5},
    {SDLK_F6, NamedKey::F6},
    {SDLK_F7, NamedKey::F7},
    {SDLK_F8, NamedKey::F8},
    {SDLK_F9, NamedKey::F9},
    {SDLK_F10, NamedKey::F10},
    {SDLK_F11, NamedKey::F11},
    {SDLK_F12, NamedKey::F12},
    {SDLK_F13, NamedKey::F13},
    {SDLK_F14, NamedKey::F14},
    {SDLK_F15, NamedKey::F15},
    {SDLK_F16, NamedKey::F16},
    {SDLK_F17, NamedKey::F17},
    {SDLK_F18, NamedKey::F18},
    {SDLK_F19, NamedKey::F19},
    {SDLK_F20, NamedKey::F20},
    {SDLK_F21, NamedKey::F21},
    {SDLK_F22, NamedKey::F22},
    {SDLK_F23, NamedKey::F23},
    {SDLK_F24, NamedKey::F24},
    {SDLK_LSHIFT, NamedKey::Shift},
    {SDLK_RSHIFT, NamedKey::Shift},
    {SDLK_LCTRL, NamedKey::Control},
    {SDLK_RCTRL, NamedKey::Control},
    {SDLK_LALT, NamedKey::Alt},
    {SDLK_RALT, NamedKey::AltGraph},
    {SDLK_MODE, NamedKey::AltGraph},
    {SDLK_LGUI, NamedKey::Super},
    {SDLK_RGUI, NamedKey::Super},
    {SDLK_CAPSLOCK, NamedKey::CapsLock},
    {SDLK_NUMLOCKCLEAR, NamedKey::NumLock},
    {SDLK_SCROLLLOCK, NamedKey::ScrollLock},
    {SDLK_PRINTSCREEN, NamedKey::PrintScreen},
    {SDLK_PAUSE, NamedKey::Pause},
    {SDLK_APPLICATION, NamedKey::ContextMenu},
};

// Keypad keycodes carry SDL's scancode bit instead of a code point, so their characters have to be
// spelled out. Keypad Enter is absent because named_keys already covers it.
constexpr std::pair<SDL_Keycode, char> keypad_characters[] = {
    {SDLK_KP_0, '0'},        {SDLK_KP_1, '1'},     {SDLK_KP_2, '2'},      {SDLK_KP_3, '3'},
    {SDLK_KP_4, '4'},        {SDLK_KP_5, '5'},     {SDLK_KP_6, '6'},      {SDLK_KP_7, '7'},
    {SDLK_KP_8, '8'},        {SDLK_KP_9, '9'},     {SDLK_KP_PERIOD, '.'}, {SDLK_KP_DIVIDE, '/'},
    {SDLK_KP_MULTIPLY, '*'}, {SDLK_KP_MINUS, '-'}, {SDLK_KP_PLUS, '+'},   {SDLK_KP_EQUALS, '='},
    {SDLK_KP_COMMA, ','},
};

// The key's own character, from SDL's layout-mapped keycode (a Unicode code point for printable
// keys, a scancode-based value for the keypad), as UTF-8.
std::string key_character(SDL_Keycode keycode) {
    // The keypad has to be looked up first, since the range check below would reject its keycodes.
    for (const auto& [keypad, character] : keypad_characters) {
        if (keypad == keycode) return std::string(1, character);
    }
    // Leaves only values that can be printable code points: controls, space, Delete,
    // scancode-based keycodes and anything past U+10FFFF give an empty string. Space and Delete
    // are not lost, as key_event tries the named keys first.
    if (keycode <= 0x20 || keycode >= 0x110000 || (keycode & SDLK_SCANCODE_MASK) != 0 ||
        keycode == 0x7F) {
        return {};
    }
    // The value is now between 0x21 and 0x10FFFF, so the shifts below work on a small unsigned
    // number and four bytes are enough.
    const auto c = static_cast<std::uint32_t>(keycode);
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // Two bytes: the top five bits, then the low six. For U+00E9 that is 0xC0 | 3 = 0xC3 and
        // 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // Surrogate code points are not characters and have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) return {};
        // Three bytes: U+20AC becomes 0xE2 0x82 0xAC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        // Four bytes: U+1F600 becomes 0xF0 0x9F 0x98 0x80.
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

// Text typed with Control or Super held belongs to a shortcut, not to the text; AltGr is no
// shortcut modifier (European layouts need it for "@" and "€").
bool is_shortcut(const Modifiers& mods) {
    // Windows reports AltGr as Control plus right Alt, so Control counts only while alt_graph is
    // off. Super makes a shortcut whatever else is held.
    return (mods.control && !mods.alt_graph) || mods.super;
}

// Fills in everything except the text, which translate adds because it arrives as a separate SDL
// event. The code follows the key's position and the key follows the layout: on a French layout
// the key at the US Q position gives code "KeyQ" and key "a".
KeyEvent key_event(const SDL_KeyboardEvent& key) {
    KeyEvent event;
    event.pressed = key.type == SDL_KEYDOWN;
    event.repeat = key.repeat != 0;
    event.code = std::string(w3c_code(key.keysym.scancode));
    event.modifiers = modifiers(key.keysym.mod);
    // Named keys win over characters, so Space is reported as NamedKey::Space and not as " ". When
    // neither lookup succeeds, event.key keeps its default value.
    if (auto named = named_key(key.keysym.sym)) {
        event.key = *named;
    } else if (std::string character = key_character(key.keysym.sym); !character.empty()) {
        event.key = std::move(character);
    }
    return event;
}

}  // namespace

// A linear search where the first match wins. The returned view points at a string literal, so it
// stays valid for the whole run.
std::string_view w3c_code(SDL_Scancode scancode) {
    for (const CodeName& entry : code_names) {
        if (entry.scancode == scancode) return entry.name;
    }
    return {};
}

// Takes the layout-mapped keycode, not the scancode, so a remapped key is named by what it now
// does.
std::optional<NamedKey> named_key(SDL_Keycode keycode) {
    for (const auto& [sdl, named] : named_keys) {
        if (sdl == keycode) return named;
    }
    return std::nullopt;
}

// Shift, Control and Super merge both sides, but the Alt keys are split: left Alt sets alt, while
// right Alt or the Mode key sets alt_graph alone. A binding that tests alt therefore does not
// react to right Alt.
Modifiers modifiers(std::uint16_t sdl_mod) {
    return Modifiers{
        .shift = (sdl_mod & KMOD_SHIFT) != 0,
        .control = (sdl_mod & KMOD_CTRL) != 0,
        .alt = (sdl_mod & KMOD_LALT) != 0,
        .super = (sdl_mod & KMOD_GUI) != 0,
        .alt_graph = (sdl_mod & (KMOD_RALT | KMOD_MODE)) != 0,
    };
}

std::vector<InputEvent> translate(std::span<const SDL_Event> events, PointerMapping mapping) {
    std::vector<InputEvent> out;
    // With a factor of 0.5, a pointer at window position (300, 80) lands at logical (150, 40).
    const auto logical = [&](float x, float y) {
        return Point{x * mapping.factor, y * mapping.factor};
    };
    // An index rather than a range loop, because a key press may look at the next event and
    // consume it too.
    for (std::size_t i = 0; i < events.size(); ++i) {
        const SDL_Event& event = events[i];
        switch (event.type) {
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                KeyEvent key = key_event(event.key);
                // Named keys other than Space produce no text: text after them is typed on its own.
                const bool may_type = !key.named() || *key.named() == NamedKey::Space;
                // Only the event immediately after a press is considered, and the bounds test must
                // come before that access. Releases take no text. A further text event behind the
                // first one is handled by its own case and becomes a text-only event.
                if (key.pressed && may_type && i + 1 < events.size() &&
                    events[i + 1].type == SDL_TEXTINPUT) {
                    // The text this press produced.
                    ++i;
                    // For a shortcut the text is dropped, yet the index has already moved past it;
                    // otherwise the same text would come back as a text-only event on the next
                    // turn.
                    if (!is_shortcut(key.modifiers)) key.text = events[i].text.text;
                }
                out.emplace_back(std::move(key));
                break;
            }
            case SDL_TEXTINPUT: {
                // Only modifiers and text are set here; the other fields keep the defaults of
                // KeyEvent.
                KeyEvent text_only;
                // SDL text events carry no modifier state, so the current one is read. It reflects
                // the moment of translation, not the moment of typing.
                text_only.modifiers = modifiers(static_cast<std::uint16_t>(SDL_GetModState()));
                // Leaves the switch without adding an event, so text typed during a shortcut does
                // not slip in by this route either.
                if (is_shortcut(text_only.modifiers)) break;
                text_only.text = event.text.text;
                out.emplace_back(std::move(text_only));
                break;
            }
            case SDL_WINDOWEVENT:
                // Other window events, such as moves and resizes, produce nothing here.
                if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED ||
                    event.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
                    out.emplace_back(
                        FocusEvent{event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED});
                break;
            case SDL_MOUSEMOTION:
                // Like text events, SDL's mouse events have no modifier field, hence the query of
                // the current state here and in the cases below.
                out.emplace_back(PointerEvent{
                    .kind = PointerEvent::Kind::Move,
                    .position = logical(static_cast<float>(event.motion.x),
                                        static_cast<float>(event.motion.y)),
                    .modifiers = modifiers(static_cast<std::uint16_t>(SDL_GetModState()))});
                break;
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP: {
                // Primary stands for the left button, which is why the chain below has no
                // assignment for it.
                PointerButton button = PointerButton::Primary;
                if (event.button.button == SDL_BUTTON_RIGHT) {
                    button = PointerButton::Secondary;
                } else if (event.button.button == SDL_BUTTON_MIDDLE) {
                    button = PointerButton::Middle;
                } else if (event.button.button != SDL_BUTTON_LEFT) {
                    break;  // side buttons
                }
                out.emplace_back(PointerEvent{
                    .kind = event.type == SDL_MOUSEBUTTONDOWN ? PointerEvent::Kind::Press
                                                              : PointerEvent::Kind::Release,
                    .position = logical(static_cast<float>(event.button.x),
                                        static_cast<float>(event.button.y)),
                    .button = button,
                    .modifiers = modifiers(static_cast<std::uint16_t>(SDL_GetModState()))});
                break;
            }
            case SDL_MOUSEWHEEL: {
                // SDL marks the wheel as flipped when the system's natural scrolling has reversed
                // the values. Negating them restores one convention: a flipped preciseY of 1.5 is
                // reported as -1.5 lines.
                const float sign = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
                WheelEvent wheel{
                    .lines_x = sign * event.wheel.preciseX,
                    .lines_y = sign * event.wheel.preciseY,
                    .pixels = std::nullopt,
                    .position = {},
                    .modifiers = modifiers(static_cast<std::uint16_t>(SDL_GetModState()))};
                // The position recorded in the wheel event itself, scaled in the same way as the
                // other pointer events.
                wheel.position = logical(static_cast<float>(event.wheel.mouseX),
                                         static_cast<float>(event.wheel.mouseY));
                out.emplace_back(wheel);
                break;
            }
            default:
                break;
        }
    }
    return out;
}

}  // namespace mavo_ui::sdl
