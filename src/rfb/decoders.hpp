// The decoders of the compressed encodings (Hextile, Zlib, ZRLE, Tight) and of the cursor shape,
// with the state a connection keeps for them: zlib streams that run from rectangle to rectangle,
// the JPEG decompressor, and buffers reused from update to update. Each checks what the server
// claims against the rectangle before it allocates, inflates or paints.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rfb/framebuffer.hpp"
#include "rfb/inflater.hpp"

namespace remote::rfb {

struct RectHeader {
    std::uint16_t x, y, width, height;
    std::int32_t encoding;
};

// Reads pixels in a server's format as stored pixels (red, green, blue, 255 in memory), with
// the shortened forms ZRLE (CPIXEL) and Tight (TPIXEL) use for 24-bit colour.
class PixelReader {
  public:
    explicit PixelReader(const PixelFormat& format);
    std::size_t pixel_bytes() const { return bytes_; }
    std::size_t cpixel_bytes() const { return cpixel_bytes_; }
    std::size_t tpixel_bytes() const { return tpixel_bytes_; }
    // Whether Tight's pixels are three bytes of red, green and blue.
    bool tight_rgb() const { return tpixel_bytes_ == 3; }

    std::uint32_t pixel(const std::uint8_t* at) const {
        if (client_) return from_client_word(at);
        return decode_pixel(format_, std::span(at, bytes_));
    }
    std::uint32_t cpixel(const std::uint8_t* at) const {
        if (client_) return from_client(at);
        if (cpixel_bytes_ == bytes_) return pixel(at);
        std::array<std::uint8_t, 4> whole{};
        std::copy(at, at + 3, whole.begin() + cpixel_offset_);
        return decode_pixel(format_, whole);
    }
    // Rows of pixels, and of CPIXELs, into stored pixels.
    void pixels(const std::uint8_t* at, std::size_t count, std::uint32_t* out) const;
    void cpixels(const std::uint8_t* at, std::size_t count, std::uint32_t* out) const;
    void tpixels(const std::uint8_t* at, std::size_t count, std::uint32_t* out) const;
    std::uint32_t tpixel(const std::uint8_t* at) const {
        if (tpixel_bytes_ == 3)
            return at[0] | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) | opaque;
        return pixel(at);
    }

    static constexpr std::uint32_t opaque = 0xFF000000u;

  private:
    // The client's own format: blue, green, red, unused.
    static std::uint32_t from_client(const std::uint8_t* at) {
        return at[2] | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[0]} << 16) | opaque;
    }
    // The same from a whole word, where four bytes may be read (on a little-endian host).
    static std::uint32_t from_client_word(const std::uint8_t* at) {
        static_assert(std::endian::native == std::endian::little);
        std::uint32_t word;
        std::memcpy(&word, at, sizeof word);
        return (__builtin_bswap32(word) >> 8) | opaque;
    }
    PixelFormat format_;
    std::size_t bytes_;
    std::size_t cpixel_bytes_;
    std::size_t cpixel_offset_ = 0;  // where a CPIXEL's three bytes sit among the pixel's four
    std::size_t tpixel_bytes_;
    bool client_;
};

namespace limits {
inline constexpr std::uint32_t tight_compact_length = (1u << 22) - 1;  // what 3 bytes can say
inline constexpr std::uint16_t cursor_side = 256;
}  // namespace limits

// What a connection keeps from one update to the next.
class Decoders {
  public:
    Decoders();
    ~Decoders();
    Decoders(const Decoders&) = delete;
    Decoders& operator=(const Decoders&) = delete;

    Inflater zlib;
    Inflater zrle;
    std::array<Inflater, 4> tight;
    ByteBuffer inflated;              // a rectangle's inflated bytes
    std::vector<std::uint8_t> bytes;  // a rectangle's raw bytes read whole
    // TurboJPEG's decompressor, made on the first JPEG rectangle.
    void* jpeg();

  private:
    void* jpeg_ = nullptr;
};

// Each reads one rectangle of its encoding (the header already read) and paints it. The
// rectangle must lie inside the framebuffer.
IoResult<void> read_hextile(Stream& stream, RfbFramebuffer& framebuffer, const PixelReader& pixels,
                            Decoders& decoders, const RectHeader& rect);
IoResult<void> read_zlib(Stream& stream, RfbFramebuffer& framebuffer, const PixelReader& pixels,
                         Decoders& decoders, const RectHeader& rect);
IoResult<void> read_zrle(Stream& stream, RfbFramebuffer& framebuffer, const PixelReader& pixels,
                         Decoders& decoders, const RectHeader& rect);
IoResult<void> read_tight(Stream& stream, RfbFramebuffer& framebuffer, const PixelReader& pixels,
                          Decoders& decoders, const RectHeader& rect);
// The Cursor pseudo-encoding: its pixels and mask, as a shape.
IoResult<CursorImage> read_cursor(Stream& stream, const PixelReader& pixels,
                                  const RectHeader& rect);

}  // namespace remote::rfb
