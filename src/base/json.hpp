// JSON as Remote reads and writes it: a strict reader (no duplicate members, bounded nesting,
// every problem a text) and a compact writer that never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace remote::json {

using Value = nlohmann::ordered_json;

// Deeper nesting than this is refused before it is built.
inline constexpr std::size_t max_depth = 64;

// Parses one JSON text. Refuses syntax errors (with the position), objects that repeat a member,
// nesting deeper than max_depth, and trailing content.
Result<Value> parse(std::string_view text);

// Compact text (no blanks or line breaks); invalid UTF-8 in strings becomes U+FFFD.
std::string dump(const Value& value);

// How a value appears in an error: "integer `5`", "string \"x\"", "map", "sequence", ...
std::string describe(const Value& value);

// "invalid type: <what it is>, expected <expected>".
std::string invalid_type(const Value& value, std::string_view expected);

// Typed reads that check the JSON type and range themselves (the library's own conversions
// would turn 70000 into 4464, -1 into 65535 and accept 22.9 and true as ports).
Result<std::string> read_string(const Value& value);
Result<std::uint16_t> read_u16(const Value& value);

}  // namespace remote::json
