// The numbers of the encodings and pseudo-encodings this client speaks, and the list it sends in
// SetEncodings for a chosen picture quality.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace remote::rfb {

namespace encoding {
inline constexpr std::int32_t raw = 0;
inline constexpr std::int32_t copy_rect = 1;
inline constexpr std::int32_t rre = 2;
inline constexpr std::int32_t hextile = 5;
inline constexpr std::int32_t zlib = 6;
inline constexpr std::int32_t tight = 7;
inline constexpr std::int32_t zrle = 16;
// Pseudo-encodings: what the client understands beyond pixels.
inline constexpr std::int32_t jpeg_quality_0 = -32;  // ..-23 for qualities 0..9
inline constexpr std::int32_t desktop_size = -223;
inline constexpr std::int32_t last_rect = -224;
inline constexpr std::int32_t cursor = -239;
inline constexpr std::int32_t compress_level_0 = -256;  // ..-247 for levels 0..9
inline constexpr std::int32_t extended_desktop_size = -308;
inline constexpr std::int32_t extended_clipboard = static_cast<std::int32_t>(0xC0A1E5CEu);
}  // namespace encoding

// What the client asks the server for. `preferred` leads the list (the server's choice among
// the rest is its own); a JPEG quality of 0..9 lets Tight send photographic areas as JPEG, none
// keeps every encoding lossless.
struct EncodingChoice {
    std::int32_t preferred = encoding::tight;
    std::optional<std::uint8_t> jpeg_quality;
    std::uint8_t compress_level = 2;
    bool operator==(const EncodingChoice&) const = default;
};

// The SetEncodings list for a choice: the preferred encoding, then the other pixel encodings,
// then the pseudo-encodings.
std::vector<std::int32_t> encoding_list(const EncodingChoice& choice);

}  // namespace remote::rfb
