/*
 * Runs the client's half of the RFB opening on a stream, then writes the client messages that
 * start updates. `handshake` reads the version, answers with the minor that `client_minor` picks,
 * and lets that minor decide how the security type is agreed and whether a SecurityResult follows.
 * The password source is called only inside the VNC Authentication step, after the challenge has
 * arrived. Lengths and dimensions the server announces are checked or capped before memory is
 * sized from them. `send_setup` belongs after a successful `handshake`, since it needs the width
 * and height from ServerInit. The stream position is the only state shared between the steps, so a
 * step that reads too little or too much would misalign the next.
 */
#include "rfb/handshake.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

// Single DES is what VNC Authentication uses; the library marks it deprecated, and this is the
// one place that calls it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

#include "base/secret.hpp"
#include "base/unicode.hpp"

namespace remote::rfb {
namespace {

// Decimal digits with an optional "+", at most 255: "008" gives 8, while "", "+", "-1" and "256"
// give nothing.
std::optional<std::uint8_t> parse_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked at each digit, so `value` never passes 2559 and a long run of digits cannot wrap
        // round to a small number.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// Blanks at the front survive, so " 3.8\n" becomes " 3.8" and `parse_number` then refuses the
// major number. The pointer subtraction relies on `trim` returning a view into `text`; an
// all-blank text has no such position to trust and gives an empty string.
std::string trim_end(std::string_view text) {
    const std::string_view trimmed = trim(text);
    // Only the end counts: what `trim` removed at the front is put back.
    const std::size_t front =
        trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - text.data());
    return std::string(text.substr(0, front + trimmed.size()));
}

IoResult<void> write(Stream& stream, std::span<const std::uint8_t> bytes) {
    return stream.write_all(bytes);
}

// Big-endian, the byte order of RFB integers: 0x0780 goes out as 07 80.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// SecurityResult: 0 is success; otherwise the server's reason, when it sends one.
// After VNC Authentication a failure is the password's (Denied); after None, it is not.
IoResult<void> security_result(Stream& stream, bool authenticated) {
    auto result = read_u32(stream);
    if (!result) return std::unexpected(result.error());
    if (*result == 0) return {};
    const IoError::Kind kind = authenticated ? IoError::Kind::Denied : IoError::Kind::InvalidData;
    // Servers speaking 3.3 or 3.7 may just close after a failure, so a reason that cannot be read
    // is not reported as a stream error: the caller still gets `kind`, with a general text.
    auto reason = read_failure_reason(stream);
    if (!reason) return std::unexpected(IoError{kind, "authentication failed"});
    return std::unexpected(IoError{kind, server_said(*reason)});
}

IoResult<void> vnc_authentication(Stream& stream, const PasswordSource& source) {
    std::array<std::uint8_t, 16> challenge{};
    if (auto read = stream.read_exact(challenge); !read) return read;
    // The source may have to ask the user, and the server is left waiting for its response
    // meanwhile. Without a password nothing is written, and the error is Other rather than Denied,
    // because the server refused nothing.
    const std::optional<Secret> password = source();
    if (!password) return std::unexpected(IoError{IoError::Kind::Other, "no password was given"});
    const auto response = vnc_auth_response(challenge, password->view());
    return write(stream, response);
}

}  // namespace

std::optional<ProtocolVersion> parse_protocol_version(std::span<const std::uint8_t, 12> bytes) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_valid_utf8(raw) || !raw.starts_with("RFB ")) return std::nullopt;
    // For "RFB 003.008\n" this leaves "003.008", which splits at the first dot into 3 and 8. A
    // second dot would land in the minor part and fail there as a non-digit.
    const std::string text = trim_end(raw.substr(4));
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return std::nullopt;
    const auto major = parse_number(std::string_view(text).substr(0, dot));
    const auto minor = parse_number(std::string_view(text).substr(dot + 1));
    if (!major || !minor) return std::nullopt;
    return ProtocolVersion{*major, *minor};
}

// Answers only with versions the rest of the handshake implements: 3.5 is treated as 3.3, 3.9 and
// 4.1 as 3.8, and anything below major 3 as 3.3.
std::uint8_t client_minor(ProtocolVersion server) {
    if (server.major < 3) return 3;
    if (server.major > 3) return 8;
    if (server.minor <= 6) return 3;
    if (server.minor == 7) return 7;
    return 8;
}

std::array<std::uint8_t, 8> vnc_auth_key(std::string_view password) {
    std::array<std::uint8_t, 8> key{};
    // Bytes past the eighth are ignored, so two passwords that share their first eight bytes give
    // the same key.
    for (std::size_t i = 0; i < key.size() && i < password.size(); ++i) {
        auto byte = static_cast<std::uint8_t>(password[i]);
        std::uint8_t reversed = 0;
        // Bit 0 moves to bit 7 and so on: "a" is 0x61 (01100001) and becomes 0x86 (10000110). DES
        // takes the high bit first, whereas VNC Authentication counts from the low one.
        for (int bit = 0; bit < 8; ++bit)
            if (byte & (1u << bit)) reversed |= static_cast<std::uint8_t>(0x80u >> bit);
        key[i] = reversed;
    }
    return key;
}

std::string server_said(std::string_view reason) {
    if (reason.empty()) return "The VNC server refused the connection and gave no reason";
    return "The VNC server said: \"" + peer_text(reason) + "\"";
}

std::array<std::uint8_t, 16> vnc_auth_response(std::span<const std::uint8_t, 16> challenge,
                                               std::string_view password) {
    auto key = vnc_auth_key(password);
    DES_cblock key_block;
    std::memcpy(key_block, key.data(), 8);
    DES_key_schedule schedule;
    // Unchecked: the empty password gives the all-zero (weak) key, and it is still what the
    // server expects.
    DES_set_key_unchecked(&key_block, &schedule);
    std::array<std::uint8_t, 16> response{};
    // The 16-byte challenge is two DES blocks, encrypted separately under the same key with no
    // chaining; the server does the same and compares.
    for (int half = 0; half < 2; ++half) {
        DES_cblock in, out;
        std::memcpy(in, challenge.data() + 8 * half, 8);
        DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
        std::memcpy(response.data() + 8 * half, out, 8);
    }
    // What the password became is as secret as the password.
    wipe(key.data(), key.size());
    wipe(key_block, sizeof key_block);
    wipe(&schedule, sizeof schedule);
    return response;
}

IoResult<std::string> read_failure_reason(Stream& stream) {
    auto length = read_u32(stream);
    if (!length) return std::unexpected(length.error());
    // The server's length is not used to size the buffer directly: a claim of 100000 bytes keeps
    // 65536 and leaves 34464 to be discarded.
    const std::uint32_t kept = std::min(*length, max_reason_bytes);
    std::string text(kept, '\0');
    if (auto read =
            stream.read_exact(std::span(reinterpret_cast<std::uint8_t*>(text.data()), kept));
        !read)
        return std::unexpected(read.error());
    // The dropped part must still be read, or whatever is read next from the stream would start in
    // the middle of this text.
    if (auto rest = discard(stream, *length - kept); !rest) return std::unexpected(rest.error());
    // Done last, because the cut at the size limit can also split a multi-byte character.
    return make_valid_utf8(text);
}

IoResult<ServerInit> handshake(Stream& stream, std::string_view password) {
    // The lambda refers to the caller's text, which is sound because the source is used only
    // during this call.
    return handshake(stream, [&] { return std::optional<Secret>(password); });
}

IoResult<ServerInit> handshake(Stream& stream, const PasswordSource& password) {
    std::array<std::uint8_t, 12> version_bytes{};
    if (auto read = stream.read_exact(version_bytes); !read) return std::unexpected(read.error());
    const auto version = parse_protocol_version(version_bytes);
    if (!version) return invalid("bad ProtocolVersion");
    const std::uint8_t minor = client_minor(*version);
    // `minor` is a single digit (3, 7 or 8), so the reply is exactly the 12 bytes the protocol
    // requires, such as "RFB 003.008\n".
    const std::string reply = "RFB 003.00" + std::to_string(minor) + "\n";
    if (auto sent = write(
            stream, std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
        !sent)
        return std::unexpected(sent.error());

    // In 3.3 the server picks the security type itself and sends it as a 32-bit number, so the
    // client writes no choice back. With type 1 (None) there is no SecurityResult either, and
    // ClientInit comes straight after.
    if (minor == 3) {
        auto type = read_u32(stream);
        if (!type) return std::unexpected(type.error());
        const std::uint8_t chosen = static_cast<std::uint8_t>(*type & 0xFF);
        if (chosen == 2) {
            if (auto authenticated = vnc_authentication(stream, password); !authenticated)
                return std::unexpected(authenticated.error());
            if (auto result = security_result(stream, true); !result)
                return std::unexpected(result.error());
        } else if (chosen != 1) {
            return invalid("unhandled security type " + std::to_string(chosen));
        }
    } else {
        auto count = read_u8(stream);
        if (!count) return std::unexpected(count.error());
        // An empty list is a refusal, followed by a reason in the same form as after a failed
        // SecurityResult.
        if (*count == 0) {
            auto reason = read_failure_reason(stream);
            if (!reason) return std::unexpected(reason.error());
            return invalid(server_said(*reason));
        }
        std::vector<std::uint8_t> types(*count);
        if (auto read = stream.read_exact(types); !read) return std::unexpected(read.error());
        std::uint8_t chosen = 0;
        // None wins wherever it stands in the list: for {2, 1} the choice is 1, and the user is
        // not asked for a password.
        if (std::ranges::find(types, 1) != types.end()) {
            chosen = 1;
        } else if (std::ranges::find(types, 2) != types.end()) {
            chosen = 2;
        } else {
            return invalid("no supported VNC security type");
        }
        const std::array<std::uint8_t, 1> choice{chosen};
        if (auto sent = write(stream, choice); !sent) return std::unexpected(sent.error());
        if (chosen == 2) {
            if (auto authenticated = vnc_authentication(stream, password); !authenticated)
                return std::unexpected(authenticated.error());
        }
        // 3.7 sends a SecurityResult only after real authentication, 3.8 after None as well.
        // Waiting for one in 3.7 with None would take the first four bytes of ServerInit for it.
        if (chosen == 2 || minor == 8) {
            if (auto result = security_result(stream, chosen == 2); !result)
                return std::unexpected(result.error());
        }
    }

    // ClientInit's shared flag: 1 asks the server to leave other clients connected.
    const std::array<std::uint8_t, 1> shared{1};
    if (auto sent = write(stream, shared); !sent) return std::unexpected(sent.error());
    // The fixed part of ServerInit: width and height in bytes 0 to 3, the pixel format in 4 to 19,
    // the length of the name in 20 to 23.
    std::array<std::uint8_t, 24> init{};
    if (auto read = stream.read_exact(init); !read) return std::unexpected(read.error());
    ServerInit server;
    server.width = static_cast<std::uint16_t>((init[0] << 8) | init[1]);
    server.height = static_cast<std::uint16_t>((init[2] << 8) | init[3]);
    server.format = PixelFormat::decode(std::span<const std::uint8_t, 16>(init.data() + 4, 16));
    const std::uint32_t name_length = (std::uint32_t{init[20]} << 24) |
                                      (std::uint32_t{init[21]} << 16) |
                                      (std::uint32_t{init[22]} << 8) | init[23];
    // Checked before the name is allocated, since the length is whatever the server claims.
    if (name_length > max_name_bytes) return invalid("RFB server name exceeds the 16 KiB limit");
    // Widened to 64 bits before multiplying, because 65535 x 65535 does not fit a signed int. A
    // zero width or height gives 0 pixels and is refused; 4096 x 4096 is exactly the limit and
    // passes.
    const std::uint64_t pixels = std::uint64_t{server.width} * server.height;
    if (pixels < 1 || pixels > max_framebuffer_pixels)
        return invalid("RFB framebuffer dimensions exceed the 16 megapixel limit");
    std::string name(name_length, '\0');
    if (auto read =
            stream.read_exact(std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size()));
        !read)
        return std::unexpected(read.error());
    server.name = make_valid_utf8(name);
    return server;
}

IoResult<void> request_update(Stream& stream, bool incremental, std::uint16_t width,
                              std::uint16_t height) {
    // Message type 3, the incremental flag, then x, y, width and height; x and y are 0, so the
    // area starts at the top left corner.
    std::vector<std::uint8_t> out{3, static_cast<std::uint8_t>(incremental ? 1 : 0)};
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, width);
    put_u16(out, height);
    return write(stream, out);
}

IoResult<void> send_encodings(Stream& stream, const EncodingChoice& choice) {
    const std::vector<std::int32_t> list = encoding_list(choice);
    // Message type 2 and a padding byte, then the count, which has to match the number of 32-bit
    // values that follow.
    std::vector<std::uint8_t> out{2, 0};
    put_u16(out, static_cast<std::uint16_t>(list.size()));
    for (std::int32_t value : list) {
        // Pseudo-encodings are negative; the unsigned copy keeps their two's complement bits, so
        // -239 is sent as FF FF FF 11.
        const auto bits = static_cast<std::uint32_t>(value);
        put_u16(out, static_cast<std::uint16_t>(bits >> 16));
        put_u16(out, static_cast<std::uint16_t>(bits));
    }
    return write(stream, out);
}

IoResult<void> send_setup(Stream& stream, std::uint16_t width, std::uint16_t height,
                          const EncodingChoice& choice) {
    // Message type 0 and three bytes of padding, before the pixel format.
    std::vector<std::uint8_t> out{0, 0, 0, 0};
    const auto format = PixelFormat::client().encode();
    out.insert(out.end(), format.begin(), format.end());
    if (auto sent = write(stream, out); !sent) return sent;
    if (auto sent = send_encodings(stream, choice); !sent) return sent;
    // Last, so that the server knows the format and encodings before it prepares the first update.
    // Not incremental, because the client holds no picture yet.
    return request_update(stream, false, width, height);
}

}  // namespace remote::rfb

#pragma GCC diagnostic pop
