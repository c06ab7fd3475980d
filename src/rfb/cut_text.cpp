/*
 * Converts clipboard text between the desktop's UTF-8 and the messages of the RFB protocol, in the
 * plain Latin-1 form and the extended form. Outgoing functions return a whole message, type byte
 * and length included; the reader of extended messages takes over after the header and is told how
 * many bytes follow, so that it can leave the stream at the next message even when it drops the
 * text.
 */
#include "rfb/cut_text.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>

#include "base/unicode.hpp"
#include "rfb/inflater.hpp"

namespace remote::rfb {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// An extended ClientCutText: the negated length, the flags, then `body`.
std::vector<std::uint8_t> extended_message(std::uint32_t flags,
                                           std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> message{6, 0, 0, 0};
    // Negation by complement plus one, in 32 bits: with no body the 4 bytes of flags give
    // 0xFFFFFFFC, the wire form of -4.
    put32(message, ~static_cast<std::uint32_t>(4 + body.size()) + 1);
    put32(message, flags);
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// The length of `text` without a character cut short at its end.
std::size_t whole_characters(std::string_view text) {
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(size, 4); ++back) {
        const auto byte = static_cast<std::uint8_t>(text[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        // The lead byte tells how many bytes the character needs. For "a" E2 82 it is found at
        // back = 2 but needs 3, so the result is 1 and the partial character goes; a complete last
        // character leaves the size as it is.
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? size - back : size;
    }
    return size;
}

}  // namespace

std::string latin1_to_utf8(std::span<const std::uint8_t> text) {
    std::string out;
    out.reserve(text.size());
    for (std::uint8_t byte : text) {
        if (byte == 0) continue;
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
        } else {
            // Latin-1 bytes are the code points up to U+00FF, so two bytes suffice: E9 becomes C3
            // A9.
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

std::vector<std::uint8_t> client_cut_text(std::string_view utf8) {
    std::vector<std::uint8_t> message{6, 0, 0, 0, 0, 0, 0, 0};
    const auto* at = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto* end = at + utf8.size();
    std::size_t kept = 0;
    while (at < end && kept < max_cut_text) {
        std::uint32_t code = *at;
        std::size_t length = 1;
        if (code >= 0x80) {
            // The sequence's length from its first byte; anything malformed is one "?".
            length = code >= 0xF0 ? 4 : code >= 0xE0 ? 3 : code >= 0xC0 ? 2 : 1;
            if (length == 1 || static_cast<std::size_t>(end - at) < length) {
                length = 1;
                code = '?';
            } else {
                // Keeps the lead byte's payload bits: five, four or three for lengths 2, 3 and 4.
                // C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
                code &= 0x3Fu >> (length - 1);
                for (std::size_t i = 1; i < length; ++i) {
                    if ((at[i] & 0xC0) != 0x80) {
                        // Skips just the bytes before the one that broke the sequence, so that
                        // byte is read again as the start of a character.
                        length = i;
                        code = '?';
                        break;
                    }
                    code = (code << 6) | (at[i] & 0x3Fu);
                }
            }
        }
        at += length;
        if (code == '\r' && at < end && *at == '\n') continue;  // CR LF is LF
        message.push_back(code <= 0xFF ? static_cast<std::uint8_t>(code) : '?');
        ++kept;
    }
    // The length is known only now; it leaves out the 8 header bytes.
    const auto size = static_cast<std::uint32_t>(message.size() - 8);
    message[4] = static_cast<std::uint8_t>(size >> 24);
    message[5] = static_cast<std::uint8_t>(size >> 16);
    message[6] = static_cast<std::uint8_t>(size >> 8);
    message[7] = static_cast<std::uint8_t>(size);
    return message;
}

IoResult<ExtendedCutText> read_extended_cut_text(Stream& stream, std::uint32_t length) {
    if (length < 4) {
        if (auto dropped = discard(stream, length); !dropped)
            return std::unexpected(dropped.error());
        return ExtendedCutText{};
    }
    auto flags = read_u32(stream);
    if (!flags) return std::unexpected(flags.error());
    const std::uint32_t left = length - 4;
    ExtendedCutText message{*flags, std::nullopt};
    // Tested before provide, so a message with both flags counts as caps. If it is too short for
    // its sizes, its flags become 0; its bytes are still dropped at the end.
    if (*flags & clipboard::caps) {
        // One size for each format; the sizes themselves are not needed (everything goes
        // through notify and request).
        if (std::uint64_t{4} * std::popcount(*flags & clipboard::formats) > left) message.flags = 0;
    } else if ((*flags & clipboard::provide) && (*flags & clipboard::text)) {
        // Text comes first, its size then its bytes; the other formats follow in the order of
        // their bits, read past uninflated. A fresh zlib stream of its own.
        Inflater inflater;
        ByteBuffer inflated;
        auto whole = inflater.inflate_prefix(stream, left, 4 + max_cut_text, inflated);
        if (!whole) return std::unexpected(whole.error());
        MemoryStream plain(inflated.span());
        const auto size = read_u32(plain);
        const std::size_t kept = size ? std::min<std::size_t>(*size, max_cut_text) : 0;
        // An error from inflating has already ended the call; a false `*whole`, a missing size or
        // too few bytes leave the text unset and keep the flags.
        if (const auto bytes = plain.borrow(kept); *whole && size && bytes) {
            std::string text;
            text.reserve(kept);
            for (const auto byte : *bytes) {
                const auto c = static_cast<char>(byte);
                if (c == '\0') continue;
                if (c == '\n' && !text.empty() && text.back() == '\r') text.pop_back();
                text.push_back(c);
            }
            // A cut at the limit can split the last character.
            if (*size > kept) text.resize(whole_characters(text));
            message.text = make_valid_utf8(text);
        }
        return message;
    }
    if (auto dropped = discard(stream, left); !dropped) return std::unexpected(dropped.error());
    return message;
}

std::vector<std::uint8_t> extended_cut_text(std::uint32_t flags) {
    std::vector<std::uint8_t> sizes;
    if (flags & clipboard::caps)
        sizes.resize(std::size_t{4} * std::popcount(flags & clipboard::formats), 0);
    return extended_message(flags, sizes);
}

std::vector<std::uint8_t> provide_cut_text(std::string_view utf8) {
    // The text as the format wants it: valid UTF-8, CR LF line ends, a NUL at the end.
    const std::string valid = make_valid_utf8(utf8);
    std::string text;
    text.reserve(valid.size() + 1);
    for (char c : valid) {
        // Leaves room for the most that can still follow: CR, LF and the closing NUL.
        if (text.size() + 3 > max_cut_text) break;
        if (c == '\0') continue;
        if (c == '\n' && (text.empty() || text.back() != '\r')) text.push_back('\r');
        text.push_back(c);
    }
    // The loop goes byte by byte and may have stopped inside a character.
    text.resize(whole_characters(text));
    text.push_back('\0');
    std::vector<std::uint8_t> plain;
    plain.reserve(4 + text.size());
    put32(plain, static_cast<std::uint32_t>(text.size()));
    plain.insert(plain.end(), text.begin(), text.end());
    // compressBound is the worst case, so the output fits; compress2 then sets `size` to the bytes
    // it used.
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::vector<std::uint8_t> body(size);
    compress2(body.data(), &size, plain.data(), static_cast<uLong>(plain.size()),
              Z_DEFAULT_COMPRESSION);
    body.resize(size);
    return extended_message(clipboard::provide | clipboard::text, body);
}

}  // namespace remote::rfb
