// From an open connection to a session ready for updates: the ProtocolVersion exchange (the
// client speaks 3.3, 3.7 or 3.8), security None or VNC Authentication, SecurityResult,
// ClientInit and ServerInit, then the three setup messages. Every failure is a text for the user.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "rfb/encodings.hpp"
#include "rfb/framebuffer.hpp"
#include "rfb/stream.hpp"

namespace remote::rfb {

struct ProtocolVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    bool operator==(const ProtocolVersion&) const = default;
};

// The server's 12 bytes: "RFB " and two numbers separated by ".", trailing blanks allowed.
std::optional<ProtocolVersion> parse_protocol_version(std::span<const std::uint8_t, 12> bytes);
// 3, 7 or 8: the minor version the client answers with (its major is always 3).
std::uint8_t client_minor(ProtocolVersion server);

// The DES key of VNC Authentication: the password's first 8 bytes, zero-padded, bits reversed
// within each byte.
std::array<std::uint8_t, 8> vnc_auth_key(std::string_view password);
std::array<std::uint8_t, 16> vnc_auth_response(std::span<const std::uint8_t, 16> challenge,
                                               std::string_view password);

struct ServerInit {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    PixelFormat format;
    std::string name;
};

inline constexpr std::uint32_t max_name_bytes = 16 * 1024;
inline constexpr std::uint64_t max_framebuffer_pixels = 16'777'216;
inline constexpr std::uint32_t max_reason_bytes = 64 * 1024;  // kept; the rest is read and dropped
// A reason the server gave, as the session reports it: inside a sentence that says whose it is,
// bounded and free of control characters.
std::string server_said(std::string_view reason);

// A 32-bit length and that many bytes of text, invalid UTF-8 replaced.
IoResult<std::string> read_failure_reason(Stream& stream);

// The password for VNC Authentication, asked for only once the server has chosen it; nothing
// ends the handshake.
using PasswordSource = std::function<std::optional<Secret>()>;

// Everything after the TCP connect up to and including ServerInit. A password the server refuses
// fails with Denied.
IoResult<ServerInit> handshake(Stream& stream, const PasswordSource& password);
IoResult<ServerInit> handshake(Stream& stream, std::string_view password);

// SetPixelFormat (the client format), SetEncodings for `choice` and a full
// FramebufferUpdateRequest, back to back.
IoResult<void> send_setup(Stream& stream, std::uint16_t width, std::uint16_t height,
                          const EncodingChoice& choice = {});
// SetEncodings alone, when the choice changes during a session.
IoResult<void> send_encodings(Stream& stream, const EncodingChoice& choice);
IoResult<void> request_update(Stream& stream, bool incremental, std::uint16_t width,
                              std::uint16_t height);

}  // namespace remote::rfb
