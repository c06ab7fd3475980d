// Turns SDL's keyboard, text, mouse and wheel events into the toolkit's input events. A key
// press and the text SDL reports right after it become one event; text with no press before it
// (input methods, compose, synthetic typing) becomes a text-only key event. The window gaining or
// losing the keyboard comes in order with the keys.
#pragma once

#include <SDL.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "toolkit/ui/input.hpp"

namespace mavo_ui::sdl {

// The W3C KeyboardEvent.code name of a physical key (SDL scancodes are USB HID usages);
// empty for keys outside the table.
std::string_view w3c_code(SDL_Scancode scancode);
std::optional<NamedKey> named_key(SDL_Keycode keycode);
Modifiers modifiers(std::uint16_t sdl_mod);

// How window coordinates map to logical pixels: logical = window coordinate × factor.
struct PointerMapping {
    float factor = 1;
};

// Translates one batch of events, in order. Events it does not use are skipped.
std::vector<InputEvent> translate(std::span<const SDL_Event> events, PointerMapping mapping);

}  // namespace mavo_ui::sdl
