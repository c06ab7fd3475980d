// A VNC server's handshake bytes are untrusted: any of them must end in a ServerInit within the
// limits or in an error, never in a crash, an overlong read or an oversized allocation.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rfb/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    remote::rfb::MemoryStream stream(std::span(data, size));
    const auto init = remote::rfb::handshake(stream, "password");
    if (init) {
        const std::uint64_t pixels = std::uint64_t{init->width} * init->height;
        if (pixels == 0 || pixels > remote::rfb::max_framebuffer_pixels) std::abort();
        if (init->name.size() > remote::rfb::max_name_bytes * 3) std::abort();
    }
    // A failure's text may be empty: a server that refuses with an empty reason gets it shown.
    return 0;
}
