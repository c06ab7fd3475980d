// Input events as they travel on a stream's data channel: one short JSON array per message, the
// kind number first and then the event's fields in order:
//   [0, x, y]              the pointer moved, in the shared surface's pixels
//   [1, pressed, code]     a pointer button (Linux codes 272–279)
//   [2, pressed, code, 0]  a key (a Linux input code, 1–767)
//   [3, true]              a primary press is about to come
// What the other end sends is parsed against exactly these; anything else is refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "toolkit/relay/workspace.hpp"

namespace mavo_relay::wire {

inline constexpr std::size_t max_input_bytes = 128;
inline constexpr double max_coordinate = 65535;

std::string encode_input(const InputEvent& event);

// The event in `text`, or why it is refused.
std::expected<InputEvent, std::string> decode_input(std::string_view text);

}  // namespace mavo_relay::wire
