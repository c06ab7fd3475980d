#include "rfb/cut_text.hpp"

namespace remote::rfb {

std::string latin1_to_utf8(std::span<const std::uint8_t> text) {
    std::string out;
    out.reserve(text.size());
    for (std::uint8_t byte : text) {
        if (byte == 0) continue;
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
        } else {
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
                code &= 0x3Fu >> (length - 1);
                for (std::size_t i = 1; i < length; ++i) {
                    if ((at[i] & 0xC0) != 0x80) {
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
    const auto size = static_cast<std::uint32_t>(message.size() - 8);
    message[4] = static_cast<std::uint8_t>(size >> 24);
    message[5] = static_cast<std::uint8_t>(size >> 16);
    message[6] = static_cast<std::uint8_t>(size >> 8);
    message[7] = static_cast<std::uint8_t>(size);
    return message;
}

}  // namespace remote::rfb
