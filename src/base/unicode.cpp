/*
 * Checks, repairs, shortens, trims and lower-cases UTF-8 text. Apart from lower-casing, the
 * functions that read text walk it with one strict decoder, which returns a character and its
 * length, or length 0 for bytes that form none. Each caller decides what length 0 means: the
 * validity check fails, the repairing functions put U+FFFD or a plain mark and step one byte, and
 * trimming stops. ICU supplies the white space property and the case mapping.
 */
#include "base/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <limits>

namespace remote {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;  // 0: the bytes at this position are not well-formed UTF-8
};

// Decodes the character starting at `offset` (Unicode's table of well-formed byte sequences).
Decoded decode_at(std::string_view text, std::size_t offset) {
    // The cast to unsigned matters: where char is signed, bytes from 0x80 up would compare as
    // negative numbers. `offset` must lie inside the text, since the lead byte is read without a
    // check.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[offset + i]); };
    const std::size_t available = text.size() - offset;
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};

    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    char32_t value = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. Continuation
    // bytes and F5 to FF fall through to the ill-formed case.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return {0, 0};
    }
    // A sequence cut off by the end of the text is ill-formed, and this test keeps the loop below
    // from reading past it.
    if (available < length) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(i);
        // Only the second byte has a narrowed range. After E0 it must be at least A0, so E0 9F BF,
        // which would decode to U+07FF, is refused.
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {0, 0};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

}  // namespace

// The lead byte carries the length and the top bits, and each later byte carries six more. U+20AC
// takes the three-byte branch: 0x20AC >> 12 is 2, giving E2, then 82 and AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const Decoded decoded = decode_at(text, offset);
        if (decoded.length == 0) return false;
        offset += decoded.length;
    }
    return true;
}

std::string make_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const Decoded decoded = decode_at(text, offset);
        if (decoded.length == 0) {
            out += "\xEF\xBF\xBD";
            // Stepping a single byte lets decoding resume at the next possible start. A lone E2 82
            // therefore yields two replacement characters, and a good character right after it is
            // kept.
            ++offset;
        } else {
            out.append(text.substr(offset, decoded.length));
            offset += decoded.length;
        }
    }
    return out;
}

namespace {

// Marks that can make text read in another order than it is stored.
bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The ASCII controls below 0x20, then DEL and the C1 controls from 0x7F to 0x9F.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// `text` as valid UTF-8 with control characters replaced, cut before the first character that
// would pass `max_bytes` bytes or `max_characters` characters, "…" marking the cut.
std::string bounded(std::string_view text, std::size_t max_bytes, std::size_t max_characters,
                    bool spaces_for_breaks) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const Decoded decoded = decode_at(text, offset);
        // An ill-formed byte counts as one character of one byte, so the loop advances on bad
        // input too.
        const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
        const char32_t c = decoded.length == 0 ? U'\uFFFD' : decoded.code_point;
        std::string piece;
        // This comes before the control test, which would otherwise catch tabs and line breaks.
        // They are replaced one for one, so CR LF becomes two spaces.
        if (spaces_for_breaks && (c == '\t' || c == '\n' || c == '\r')) {
            piece = " ";
        } else if (is_control(c) || is_bidi_control(c)) {
            piece = spaces_for_breaks ? "\xEF\xBF\xBD" : "?";
        } else if (decoded.length == 0) {
            piece = "\xEF\xBF\xBD";
        } else {
            piece = std::string(text.substr(offset, length));
        }
        // The size is tested with the whole piece, so a character is not split. With `max_bytes`
        // 4, "abc€" would need 6 bytes and becomes "abc…". Text that just fits gets no mark,
        // because the loop ends first.
        if (out.size() + piece.size() > max_bytes || characters == max_characters) {
            out += "…";
            break;
        }
        out += piece;
        ++characters;
        offset += length;
    }
    return out;
}

}  // namespace

std::string quotable(std::string_view text, std::size_t max_bytes) {
    // npos, the largest size value, stands for no limit on the count that is not wanted.
    return bounded(text, max_bytes, std::string::npos, false);
}

std::string peer_text(std::string_view text, std::size_t max_characters) {
    return bounded(text, std::string::npos, max_characters, true);
}

// The result is a view into the caller's bytes, so it lives only as long as they do. Text that is
// all white space gives an empty view, as the second loop does not run.
std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const Decoded decoded = decode_at(text, start);
        if (decoded.length == 0 || !is_white_space(decoded.code_point)) break;
        start += decoded.length;
    }
    std::size_t end = text.size();
    while (end > start) {
        // The last character starts at the nearest byte before `end` that is not a
        // continuation byte, at most four bytes back.
        std::size_t lead = end - 1;
        while (lead > start && end - lead < 4 &&
               (static_cast<std::uint8_t>(text[lead]) & 0xC0) == 0x80) {
            --lead;
        }
        const Decoded decoded = decode_at(text.substr(0, end), lead);
        // The decoded character must end exactly at `end`. For "a" followed by C2 A0, `lead` moves
        // back to C2, the length 2 matches, and the no-break space is cut. Stray continuation
        // bytes do not match and stay.
        if (decoded.length != end - lead || !is_white_space(decoded.code_point)) break;
        end = lead;
    }
    return text.substr(start, end - start);
}

std::string to_lower(std::string_view text) {
    // ICU takes the length as a signed 32-bit number, so longer text is handed back unchanged
    // instead of having its length wrapped.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::string(text);
    }
    std::string lowered;
    // Only a first guess at the size, since the sink appends and the string may grow: "İ" becomes
    // "i" plus a combining dot.
    lowered.reserve(text.size());
    icu::StringByteSink<std::string> sink(&lowered);
    UErrorCode status = U_ZERO_ERROR;
    // "" is ICU's root locale: no Turkish, Lithuanian or other language-specific mappings.
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                              sink, nullptr, status);
    // On failure the sink may hold part of the text, so the original is returned instead.
    if (U_FAILURE(status)) return std::string(text);
    return lowered;
}

}  // namespace remote
