// Cut text between the VNC server and the local clipboard. The protocol carries Latin-1 with
// line feeds; the desktop keeps UTF-8. Both directions keep at most a mebibyte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace remote::rfb {

inline constexpr std::size_t max_cut_text = 1 << 20;

// The server's Latin-1 as UTF-8 (NUL bytes dropped: the desktop's clipboard ends text there).
std::string latin1_to_utf8(std::span<const std::uint8_t> text);

// The ClientCutText message for local text: UTF-8 as Latin-1 (characters it cannot hold become
// "?"), CR LF as LF, cut at `max_cut_text` bytes.
std::vector<std::uint8_t> client_cut_text(std::string_view utf8);

}  // namespace remote::rfb
