/*
 * Makes, reads and writes 128-bit ids. Parsing picks the spelling by length alone, checks whatever
 * surrounds the digits, and leaves the digits to one shared routine, which is told where its piece
 * began so that errors name positions in the caller's own text. New ids are filled from the
 * kernel's random source and then stamped with version and variant bits. Writing gives the
 * hyphenated form, which parsing accepts back.
 */
#include "base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace remote {

namespace {

constexpr std::string_view urn_prefix = "urn:uuid:";
constexpr std::size_t simple_length = 32;
constexpr std::size_t hyphenated_length = 36;
// Indexes into the hyphenated text, counted from 0. Groups of 8-4-4-4-12 digits put the first
// hyphen at 8, and each later one five places on.
constexpr std::array<std::size_t, 4> hyphen_positions = {8, 13, 18, 23};

// Gives 0 to 15, or -1 for any other character. It compares ASCII ranges directly, so the locale
// has no say.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_hyphen_position(std::size_t index) {
    for (std::size_t position : hyphen_positions) {
        if (index == position) return true;
    }
    return false;
}

// Printable form of one offending byte for an error message.
std::string describe_byte(char c) {
    // Unsigned, because a negative char would give a negative index into `digits` below. A line
    // feed comes out as byte 0x0a, while printable ASCII is quoted as it is.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
    static constexpr char digits[] = "0123456789abcdef";
    return std::string("byte 0x") + digits[byte >> 4] + digits[byte & 0x0F];
}

std::string unexpected_character(char c, std::size_t position, std::string_view expected) {
    return "invalid character " + describe_byte(c) + " at position " + std::to_string(position) +
           "; expected " + std::string(expected);
}

// `text` holds 32 digits, with hyphens at the usual places when `hyphenated`. `offset` is where
// it starts in the caller's text, for positions in messages (counted from 1).
Result<Uuid> parse_digits(std::string_view text, bool hyphenated, std::size_t offset) {
    Uuid::Bytes bytes{};
    // Counts digits only and so lags behind `i` once a hyphen has passed. It stays within the 16
    // bytes because the callers pass exactly 32 digit places.
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (hyphenated && is_hyphen_position(i)) {
            // The reported position counts from 1 in the whole input. In the braced form `offset`
            // is 1, so a bad first digit, at `i` 0, is reported at position 2.
            if (c != '-') return failure(unexpected_character(c, offset + i + 1, "'-'"));
            continue;
        }
        const int value = hex_value(c);
        if (value < 0) {
            return failure(unexpected_character(c, offset + i + 1, "a hexadecimal digit"));
        }
        // Two digits share a byte, the high half first. For "4f" the byte goes from 0 to 0x04,
        // then to 0x4f.
        bytes[digit / 2] = static_cast<std::uint8_t>((bytes[digit / 2] << 4) | value);
        ++digit;
    }
    return Uuid(bytes);
}

}  // namespace

Uuid Uuid::new_v4() {
    Bytes bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // asks for the remainder until all 16 are there.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Without a random source no id can be made; nothing sensible can go on.
            std::fputs("remote: the operating system's random source is unavailable\n", stderr);
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    // Keeps the low four random bits and sets the high four to 4, so 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Fixes the top two bits to 10 and keeps six random ones, so the fourth group of the text
    // starts with 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

Result<Uuid> Uuid::parse(std::string_view text) {
    constexpr std::size_t braced_length = hyphenated_length + 2;
    constexpr std::size_t urn_length = urn_prefix.size() + hyphenated_length;
    // The four spellings have different lengths, 32, 36, 38 and 45, so the size alone selects one.
    // It also guarantees that the fixed indexes and substrings below lie inside the text.
    switch (text.size()) {
        case simple_length:
            return parse_digits(text, false, 0);
        case hyphenated_length:
            return parse_digits(text, true, 0);
        case braced_length:
            if (text.front() != '{') return failure(unexpected_character(text.front(), 1, "'{'"));
            if (text.back() != '}') {
                return failure(unexpected_character(text.back(), braced_length, "'}'"));
            }
            return parse_digits(text.substr(1, hyphenated_length), true, 1);
        case urn_length:
            // URN schemes and namespace ids are case-insensitive.
            for (std::size_t i = 0; i < urn_prefix.size(); ++i) {
                const char c = text[i];
                // Lowers ASCII letters only, which is enough as the prefix is plain ASCII.
                const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                if (lower != urn_prefix[i]) {
                    return failure("expected the prefix \"urn:uuid:\" before a hyphenated UUID");
                }
            }
            // The prefix is 9 characters long, so the first digit counts as position 10 in
            // messages.
            return parse_digits(text.substr(urn_prefix.size()), true, urn_prefix.size());
        default:
            return failure("invalid length " + std::to_string(text.size()) +
                           "; expected 32 hexadecimal digits, optionally hyphenated 8-4-4-4-12, "
                           "braced or after \"urn:uuid:\"");
    }
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(hyphenated_length);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Byte indexes, not text positions: four bytes make eight digits, so the hyphen before
        // byte 4 lands at text index 8, and the others at 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}

}  // namespace remote
