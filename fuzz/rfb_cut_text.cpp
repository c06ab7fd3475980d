// Extended cut-text messages from a VNC server, and the client's own provide message for the
// same bytes taken as local text: whatever comes in, text handed on is well-formed UTF-8 of at
// most a mebibyte, and the message is read to its end, no further.
#include <cstdlib>
#include <string_view>

#include "base/unicode.hpp"
#include "rfb/cut_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::rfb;
    const std::span<const std::uint8_t> bytes(data, size);
    MemoryStream stream(bytes);
    auto message = read_extended_cut_text(stream, static_cast<std::uint32_t>(size));
    if (!message || stream.remaining() != 0) std::abort();
    if (message->text &&
        (message->text->size() > max_cut_text || !remote::is_valid_utf8(*message->text)))
        std::abort();

    const auto provided =
        provide_cut_text(std::string_view(reinterpret_cast<const char*>(data), size));
    MemoryStream back(std::span(provided).subspan(8));
    auto read = read_extended_cut_text(back, static_cast<std::uint32_t>(provided.size() - 8));
    if (!read || !read->text || !remote::is_valid_utf8(*read->text)) std::abort();
    return 0;
}
