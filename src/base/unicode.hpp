// Unicode text helpers for UTF-8 strings. Case mapping and white space follow the Unicode data
// through ICU with the root locale, so results never depend on the process locale.
#pragma once

#include <string>
#include <string_view>

namespace remote {

// Appends the UTF-8 bytes of one character (a scalar value; anything else is the caller's
// mistake and comes out as its bit pattern).
void append_utf8(std::string& out, char32_t c);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);
// The text with every byte that does not start a well-formed character replaced by U+FFFD.
std::string make_valid_utf8(std::string_view text);
// For messages that quote untrusted text: valid UTF-8, control characters shown as "?", and at
// most `max_bytes` bytes (cut at a character boundary, "…" marking the cut).
std::string quotable(std::string_view text, std::size_t max_bytes = 120);
// Text a peer sent (a server's reason for refusing, a disconnect message), as it may be shown:
// valid UTF-8, line breaks and tabs as spaces, other control characters and bidirectional
// overrides as U+FFFD, and at most `max_characters` characters ("…" marking the cut).
inline constexpr std::size_t peer_text_characters = 512;
std::string peer_text(std::string_view text, std::size_t max_characters = peer_text_characters);

// The text without leading and trailing characters that have the White_Space property.
// Ill-formed bytes are not white space and stop the trimming.
std::string_view trim(std::string_view text);

// Full Unicode lower-casing (one character may become several), locale-independent.
// Ill-formed bytes are copied unchanged.
std::string to_lower(std::string_view text);

}  // namespace remote
