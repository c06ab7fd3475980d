// Shared by the fuzz targets of the single decoders: one encoding's rectangles read from the
// fuzzer's bytes, each placed and sized by four bytes and followed by its data, all on one
// connection's decoder state (so zlib streams run on from rectangle to rectangle). Whatever the
// bytes, decoding stays in the framebuffer, and the snapshot the view holds never changes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "rfb/decoders.hpp"
#include "rfb/encodings.hpp"

inline int fuzz_rectangles(const std::uint8_t* data, std::size_t size, std::int32_t encoding) {
    using namespace remote::rfb;
    if (size < 1) return 0;
    // The first byte picks the pixel format: the client's own, or a 16-bit big-endian one.
    PixelFormat format = PixelFormat::client();
    if (data[0] & 1) format = {16, 16, true, true, 31, 63, 31, 11, 5, 0};
    MemoryStream stream(std::span(data + 1, size - 1));
    RfbFramebuffer framebuffer(37, 23);
    FrameSlot slot;
    framebuffer.publish(slot);  // held, as the view holds it
    Decoders decoders;
    const PixelReader pixels(format);
    framebuffer.begin_update();
    for (int i = 0; i < 64 && stream.remaining() >= 4; ++i) {
        std::uint8_t place[4];
        (void)stream.read_exact(place);
        const RectHeader rect{static_cast<std::uint16_t>(place[0] % 40),
                              static_cast<std::uint16_t>(place[1] % 26),
                              static_cast<std::uint16_t>(place[2] % 40),
                              static_cast<std::uint16_t>(place[3] % 26), encoding};
        IoResult<void> decoded;
        switch (encoding) {
            case encoding::hextile:
                decoded = read_hextile(stream, framebuffer, pixels, decoders, rect);
                break;
            case encoding::zlib:
                decoded = read_zlib(stream, framebuffer, pixels, decoders, rect);
                break;
            case encoding::zrle:
                decoded = read_zrle(stream, framebuffer, pixels, decoders, rect);
                break;
            default:
                decoded = read_tight(stream, framebuffer, pixels, decoders, rect);
                break;
        }
        if (!decoded) {
            if (decoded.error().message.empty()) std::abort();
            break;
        }
    }
    for (std::uint8_t byte : *slot.get()->pixels)
        if (byte != 0) std::abort();
    return 0;
}
