// Cut text between the VNC server and the local clipboard. The plain messages carry Latin-1
// with line feeds; servers that take the extended clipboard messages exchange UTF-8 instead,
// announced, asked for and provided in zlib. The desktop keeps UTF-8. Both directions keep at
// most a mebibyte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rfb/stream.hpp"

namespace remote::rfb {

inline constexpr std::size_t max_cut_text = 1 << 20;

// The server's Latin-1 as UTF-8 (NUL bytes dropped: the desktop's clipboard ends text there).
std::string latin1_to_utf8(std::span<const std::uint8_t> text);

// The ClientCutText message for local text: UTF-8 as Latin-1 (characters it cannot hold become
// "?"), CR LF as LF, cut at `max_cut_text` bytes.
std::vector<std::uint8_t> client_cut_text(std::string_view utf8);

// The extended messages' flags: formats in the low bits, one action in the high ones.
namespace clipboard {
inline constexpr std::uint32_t text = 1u << 0;  // UTF-8, CR LF line ends, NUL-terminated
inline constexpr std::uint32_t formats = 0xFFFFu;
inline constexpr std::uint32_t caps = 1u << 24;     // formats and actions the sender takes
inline constexpr std::uint32_t request = 1u << 25;  // "send me these formats"
inline constexpr std::uint32_t peek = 1u << 26;     // "tell me what you have"
inline constexpr std::uint32_t notify = 1u << 27;   // "I have these formats"
inline constexpr std::uint32_t provide = 1u << 28;  // the data itself, in zlib
}  // namespace clipboard

// An extended message from the server, read after its header. Malformed ones (flags missing,
// sizes past the message, data that does not inflate or ends early) keep the connection in
// step and come back with only their flags, their text dropped.
struct ExtendedCutText {
    std::uint32_t flags = 0;
    std::optional<std::string> text;  // provided text as UTF-8 with LF line ends
};
// `length` is the message's byte count (the header's length, negated).
IoResult<ExtendedCutText> read_extended_cut_text(Stream& stream, std::uint32_t length);

// The client's extended messages: caps (text only, through notify and request: an unsolicited
// size of 0), request or notify with formats, and provide with text.
std::vector<std::uint8_t> extended_cut_text(std::uint32_t flags);
std::vector<std::uint8_t> provide_cut_text(std::string_view utf8);

}  // namespace remote::rfb
