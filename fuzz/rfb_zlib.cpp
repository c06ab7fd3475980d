// Zlib rectangles from a VNC server, one after another on one connection.
#include "rfb_rectangles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz_rectangles(data, size, remote::rfb::encoding::zlib);
}
