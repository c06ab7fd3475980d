/*
 * Decodes the server's rectangles (Hextile, Zlib, ZRLE, Tight) straight into the framebuffer, and
 * cursor shapes into an image of their own. The rectangle readers check the bounds before they
 * draw, because the drawing helpers do not, and claim the pixels from the framebuffer before
 * painting them. PixelReader turns wire pixels into stored 32-bit words. Decoders holds the zlib
 * streams and scratch buffers from one rectangle to the next, so a connection's rectangles must be
 * decoded in the order they arrive with the same Decoders. An error can leave a rectangle partly
 * painted.
 */
#include "rfb/decoders.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace remote::rfb {
namespace {

constexpr std::size_t hextile_side = 16;
constexpr std::size_t zrle_side = 64;
// Tight sends data shorter than this as it is, without zlib.
constexpr std::size_t tight_min_to_compress = 12;

IoResult<void> outside() {
    return invalid("RFB rectangle lies outside the framebuffer");
}

IoResult<void> check_inside(const RfbFramebuffer& framebuffer, const RectHeader& rect) {
    // Added in 32 bits, so two 16-bit protocol fields cannot wrap round to a small sum. A
    // rectangle that ends exactly at the edge is inside, and so is an empty one there.
    if (std::uint32_t{rect.x} + rect.width > framebuffer.width() ||
        std::uint32_t{rect.y} + rect.height > framebuffer.height())
        return outside();
    return {};
}

std::uint32_t* pixel_at(RfbFramebuffer& framebuffer, std::uint32_t x, std::uint32_t y) {
    return reinterpret_cast<std::uint32_t*>(framebuffer.row(y)) + x;
}

// Fills a block known to lie inside the framebuffer.
void fill_block(RfbFramebuffer& framebuffer, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                std::uint32_t height, std::uint32_t colour) {
    for (std::uint32_t row = 0; row < height; ++row)
        std::fill_n(pixel_at(framebuffer, x, y + row), width, colour);
}

// The bytes of a rectangle's data, borrowed from memory or read into `scratch`.
IoResult<std::span<const std::uint8_t>> take(Stream& stream, std::size_t count,
                                             std::vector<std::uint8_t>& scratch) {
    // Borrowing saves a copy when the stream can lend its memory; a refusal is no error, as
    // read_exact then decides. The span points into the stream or into `scratch`, so use it before
    // either is used again.
    if (auto borrowed = stream.borrow(count)) return *borrowed;
    scratch.resize(count);
    if (auto read = stream.read_exact(scratch); !read) return std::unexpected(read.error());
    return std::span<const std::uint8_t>(scratch);
}

// Compressed data may be a little longer than what it holds, never much: more is refused
// before it is read.
std::uint64_t compressed_bound(std::uint64_t inflated) {
    // For 1024 bytes of pixels the bound is 1024 + 128 + 1024 = 2176; the constant leaves room for
    // small rectangles, where headers outweigh data.
    return inflated + inflated / 8 + 1024;
}

// ---------------------------------------------------------------------------------------------
// Hextile

IoResult<void> read_hextile_tile(Stream& stream, RfbFramebuffer& framebuffer,
                                 const PixelReader& pixels, std::uint32_t x, std::uint32_t y,
                                 std::uint32_t width, std::uint32_t height,
                                 std::uint32_t& background, std::uint32_t& foreground,
                                 std::vector<std::uint8_t>& scratch) {
    // `background` and `foreground` belong to the caller and carry over from tile to tile, so a
    // tile that sends neither reuses the last ones sent.
    const std::size_t bpp = pixels.pixel_bytes();
    auto mask = read_u8(stream);
    if (!mask) return std::unexpected(mask.error());
    if (*mask & 1) {  // raw
        auto data = take(stream, std::size_t{width} * height * bpp, scratch);
        if (!data) return std::unexpected(data.error());
        const std::uint8_t* at = data->data();
        for (std::uint32_t row = 0; row < height; ++row, at += width * bpp)
            pixels.pixels(at, width, pixel_at(framebuffer, x, y + row));
        return {};
    }
    // Background, foreground and the subrectangle count, as far as the mask says they come.
    std::array<std::uint8_t, 4 + 4 + 1> head{};
    // One read takes the fields that are present, so their order below matters: mask 10 with
    // 4-byte pixels means background and count, 5 bytes.
    const std::size_t head_bytes =
        ((*mask & 2) ? bpp : 0) + ((*mask & 4) ? bpp : 0) + ((*mask & 8) ? 1 : 0);
    if (auto read = stream.read_exact(std::span(head.data(), head_bytes)); !read) return read;
    const std::uint8_t* at = head.data();
    if (*mask & 2) {
        background = pixels.pixel(at);
        at += bpp;
    }
    if (*mask & 4) {
        foreground = pixels.pixel(at);
        at += bpp;
    }
    fill_block(framebuffer, x, y, width, height, background);
    if (!(*mask & 8)) return {};
    const std::size_t count = *at;
    const bool coloured = (*mask & 16) != 0;
    const std::size_t record = (coloured ? bpp : 0) + 2;
    auto data = take(stream, count * record, scratch);
    if (!data) return std::unexpected(data.error());
    // Subrectangles may paint a tile over and over: that work counts too, before it is done.
    const std::size_t place = coloured ? bpp : 0;
    std::uint64_t painted = 0;
    // The first pass only measures and checks, so a bad subrectangle is refused before one of them
    // is painted.
    for (const std::uint8_t* sub = data->data(); sub != data->data() + count * record;
         sub += record) {
        // Position and size pack two numbers to a byte, the size stored less one: 0x23 is x 2, y
        // 3, and 0x31 is 4 wide, 2 high. Tiles at the right and bottom edge may be smaller than
        // 16, so the check uses the tile's real size.
        const std::uint32_t sx = sub[place] >> 4, sy = sub[place] & 15;
        const std::uint32_t sw = (sub[place + 1] >> 4) + 1u, sh = (sub[place + 1] & 15) + 1u;
        if (sx + sw > width || sy + sh > height)
            return invalid("Hextile subrectangle lies outside its tile");
        painted += sw * sh;
    }
    if (auto claimed = framebuffer.claim(painted); !claimed) return claimed;
    for (const std::uint8_t* sub = data->data(); sub != data->data() + count * record;
         sub += record) {
        const std::uint32_t colour = coloured ? pixels.pixel(sub) : foreground;
        fill_block(framebuffer, x + (sub[place] >> 4), y + (sub[place] & 15),
                   (sub[place + 1] >> 4) + 1u, (sub[place + 1] & 15) + 1u, colour);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// ZRLE

// Reads inflated ZRLE data; every read is checked against what is left.
struct Inflated {
    const std::uint8_t* at;
    const std::uint8_t* end;
    bool has(std::size_t count) const { return static_cast<std::size_t>(end - at) >= count; }
};

IoResult<void> zrle_short() {
    return invalid("ZRLE data ends inside a tile");
}

// A run length: bytes summed until one is not 255, plus one.
IoResult<std::uint32_t> zrle_run(Inflated& in, std::uint32_t left) {
    // Starts at 1 because the bytes count the pixels beyond the first: 255 then 10 is 1 + 255 + 10
    // = 266.
    std::uint32_t length = 1;
    for (;;) {
        if (!in.has(1)) return std::unexpected(zrle_short().error());
        const std::uint8_t byte = *in.at++;
        length += byte;
        // Tested after each byte, so a long row of 255s stops at the tile's remaining pixels and
        // the sum cannot overflow.
        if (length > left) return std::unexpected(IoError::invalid("ZRLE run passes its tile"));
        if (byte != 255) return length;
    }
}

// One row of packed palette indices, most significant bits first, into pixels; returns the
// highest index seen, for the caller to check against its palette (every entry of which is
// readable, so a bad index is refused after its row, never read out of bounds).
template <std::uint32_t Bits>
std::uint32_t unpack_indices(const std::uint8_t* in, std::uint32_t width,
                             const std::array<std::uint32_t, 128>& palette, std::uint32_t* out) {
    constexpr std::uint32_t per_byte = 8 / Bits;
    constexpr std::uint32_t mask = (1u << Bits) - 1;
    std::uint32_t highest = 0;
    std::uint32_t column = 0;
    for (; column + per_byte <= width; column += per_byte, ++in) {
        const std::uint32_t byte = *in;
        for (std::uint32_t k = 0; k < per_byte; ++k) {
            // The first pixel is in the top bits: with two bits each, byte 0xD2 holds 3, 1, 0, 2.
            const std::uint32_t index = (byte >> (8 - Bits * (k + 1))) & mask;
            highest = std::max(highest, index);
            out[column + k] = palette[index];
        }
    }
    // The rest of a row that does not fill its last byte: at width 5 and two bits, one index from
    // the top of the second byte, its low six bits being padding. With nothing left over, `*in` is
    // not read.
    for (std::uint32_t k = 0; column < width; ++column, ++k) {
        const std::uint32_t index = (*in >> (8 - Bits * (k + 1))) & mask;
        highest = std::max(highest, index);
        out[column] = palette[index];
    }
    return highest;
}

IoResult<void> read_zrle_tile(Inflated& in, RfbFramebuffer& framebuffer, const PixelReader& pixels,
                              std::uint32_t x, std::uint32_t y, std::uint32_t width,
                              std::uint32_t height) {
    const std::size_t cpp = pixels.cpixel_bytes();
    if (!in.has(1)) return zrle_short();
    const std::uint8_t kind = *in.at++;
    const std::uint32_t area = width * height;
    if (kind == 0) {  // raw
        if (!in.has(std::size_t{area} * cpp)) return zrle_short();
        for (std::uint32_t row = 0; row < height; ++row, in.at += width * cpp)
            pixels.cpixels(in.at, width, pixel_at(framebuffer, x, y + row));
        return {};
    }
    if (kind == 1) {  // solid
        if (!in.has(cpp)) return zrle_short();
        fill_block(framebuffer, x, y, width, height, pixels.cpixel(in.at));
        in.at += cpp;
        return {};
    }
    // After raw and solid, the kinds left are 2 to 16 (packed indices), 128 (plain runs) and 130
    // to 255 (runs with a palette); the gaps between them are refused.
    if ((kind >= 17 && kind <= 127) || kind == 129)
        return invalid("unknown ZRLE tile kind " + std::to_string(kind));
    // The kind also tells the palette size: 5 means 5 colours, 130 means 2, 255 means 127, and 128
    // means none, so that plain runs read no palette.
    const std::size_t colours = kind < 128 ? kind : kind - 128u;
    std::array<std::uint32_t, 128> palette{};
    if (!in.has(colours * cpp)) return zrle_short();
    for (std::size_t i = 0; i < colours; ++i, in.at += cpp)
        palette[i] = pixels.cpixel(in.at);

    if (kind < 128) {  // packed palette indices, rows padded to a byte
        const std::uint32_t bits = colours <= 2 ? 1 : colours <= 4 ? 2 : 4;
        // Rows start on a byte: 10 pixels of 2 bits are 20 bits, so 3 bytes.
        const std::size_t row_bytes = (std::size_t{width} * bits + 7) / 8;
        if (!in.has(row_bytes * height)) return zrle_short();
        const auto unpack = bits == 1   ? unpack_indices<1>
                            : bits == 2 ? unpack_indices<2>
                                        : unpack_indices<4>;
        for (std::uint32_t row = 0; row < height; ++row, in.at += row_bytes)
            if (unpack(in.at, width, palette, pixel_at(framebuffer, x, y + row)) >= colours)
                return invalid("ZRLE palette index out of range");
        return {};
    }

    // Runs, of a colour (plain RLE) or a palette index (palette RLE), filling the tile in order.
    std::uint32_t done = 0;
    while (done < area) {
        std::uint32_t colour = 0;
        std::uint32_t length = 1;
        // Plain runs send a colour and a length every time. `area - done` is what the tile still
        // has room for, so a run cannot paint past its end.
        if (kind == 128) {
            if (!in.has(cpp)) return zrle_short();
            colour = pixels.cpixel(in.at);
            in.at += cpp;
            auto run = zrle_run(in, area - done);
            if (!run) return std::unexpected(run.error());
            length = *run;
        } else {
            if (!in.has(1)) return zrle_short();
            const std::uint8_t index = *in.at++;
            if ((index & 127) >= colours) return invalid("ZRLE palette index out of range");
            colour = palette[index & 127];
            // The top bit says that a length follows; without it the index stands for one pixel.
            if (index & 128) {
                auto run = zrle_run(in, area - done);
                if (!run) return std::unexpected(run.error());
                length = *run;
            }
        }
        // A run may cross rows.
        while (length > 0) {
            // `done` counts pixels through the tile row by row. In a tile 10 wide with done = 8, a
            // run of 5 paints 2 pixels at the end of row 0 and 3 at the start of row 1.
            const std::uint32_t row = done / width;
            const std::uint32_t column = done % width;
            const std::uint32_t span = std::min(length, width - column);
            std::fill_n(pixel_at(framebuffer, x + column, y + row), span, colour);
            length -= span;
            done += span;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Tight

IoResult<std::uint32_t> read_compact_length(Stream& stream) {
    // Seven bits from each of the first two bytes, low part first, whose top bit says that another
    // byte follows; the third gives all eight. That makes 22 bits, 4194303 at most. AC 02 is 44 +
    // (2 << 7) = 300.
    std::uint32_t length = 0;
    for (int i = 0; i < 3; ++i) {
        auto byte = read_u8(stream);
        if (!byte) return std::unexpected(byte.error());
        if (i == 2) return length | (std::uint32_t{*byte} << 14);
        length |= std::uint32_t{*byte & 0x7Fu} << (7 * i);
        if (!(*byte & 0x80)) break;
    }
    return length;
}

// The rectangle's data: as it is when short, inflated from the given stream otherwise.
IoResult<std::span<const std::uint8_t>> tight_data(Stream& stream, Decoders& decoders,
                                                   std::size_t stream_id, std::size_t size) {
    // Short data comes without a length in front, so both sides must agree on `size` to the byte.
    // The result may point into the stream, `decoders.bytes` or `decoders.inflated`, and lasts
    // until they are used again.
    if (size < tight_min_to_compress) return take(stream, size, decoders.bytes);
    auto length = read_compact_length(stream);
    if (!length) return std::unexpected(length.error());
    if (*length > compressed_bound(size))
        return std::unexpected(IoError::invalid("Tight data is longer than its rectangle needs"));
    decoders.inflated.resize(size);
    if (auto inflated =
            decoders.tight[stream_id].inflate_exact(stream, *length, decoders.inflated.span());
        !inflated)
        return std::unexpected(inflated.error());
    return std::span<const std::uint8_t>(decoders.inflated.span());
}

// Whether a JPEG is what every Tight server writes: a sequential, Huffman-coded frame (baseline,
// or its extended form) whose first scan holds all its components, so that it has exactly one
// scan. Anything else may repeat scans of a few bytes without end, each a pass over the whole
// picture: progressive frames, and sequential ones whose components come in scans of their own.
bool baseline_jpeg(std::span<const std::uint8_t> data) {
    // The walk goes from segment to segment, starting after the two-byte start marker, and ends at
    // the first scan header; the picture data behind it is not looked at.
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    std::optional<std::uint8_t> components;  // the frame's, once its header has been read
    std::size_t at = 2;
    while (at + 4 <= data.size()) {
        if (data[at] != 0xFF) return false;
        const std::uint8_t marker = data[at + 1];
        if (marker == 0xFF) {  // a fill byte before the marker
            ++at;
            continue;
        }
        // The length counts its own two bytes but not the marker, hence the step of 2 + length at
        // the end of the loop.
        const std::size_t length = std::size_t{data[at + 2]} << 8 | data[at + 3];
        if (length < 2 || at + 2 + length > data.size()) return false;
        if (marker == 0xC0 || marker == 0xC1) {
            // A second frame header is refused. The component count is the tenth byte from the
            // marker on, and a length of 8 or more puts it inside the data checked above.
            if (components || length < 8) return false;
            components = data[at + 9];
        } else if (marker == 0xDA) {  // the first scan: every component of the frame, or no
            // A scan before its frame header fails as well, because `components` is still empty
            // then.
            return components && length >= 3 && data[at + 4] == *components;
        } else if ((marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                    marker != 0xCC) ||
                   marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7) ||
                   marker == 0x01) {
            return false;  // another kind of frame, or what has no place before a scan
        }
        at += 2 + length;
    }
    return false;
}

IoResult<void> read_tight_jpeg(Stream& stream, RfbFramebuffer& framebuffer, Decoders& decoders,
                               const RectHeader& rect) {
    auto length = read_compact_length(stream);
    if (!length) return std::unexpected(length.error());
    // The JPEG is taken from the stream before its contents are judged, so an empty rectangle
    // still leaves the stream at the next one. The compact length itself limits the read to under
    // 4 MiB.
    auto data = take(stream, *length, decoders.bytes);
    if (!data) return std::unexpected(data.error());
    if (rect.width == 0 || rect.height == 0) return {};
    tjhandle jpeg = decoders.jpeg();
    if (!jpeg) return invalid("the JPEG decoder could not start");
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    // TurboJPEG takes its input as non-const; it never writes to it.
    auto* input = const_cast<unsigned char*>(data->data());
    if (tjDecompressHeader3(jpeg, input, static_cast<unsigned long>(data->size()), &width, &height,
                            &subsampling, &colourspace) != 0)
        return invalid("the server's JPEG data is corrupt");
    // TurboJPEG writes as many rows and columns as it is told below, and only the rectangle's size
    // has been checked against the framebuffer.
    if (width != rect.width || height != rect.height)
        return invalid("the server's JPEG picture is not the size of its rectangle");
    if (!baseline_jpeg(*data)) return invalid("the server's JPEG picture is not baseline");
    if (auto claimed = framebuffer.claim(std::uint64_t{rect.width} * rect.height); !claimed)
        return claimed;
    // Straight into the framebuffer: red, green, blue and an opaque alpha, as pixels are stored.
    if (tjDecompress2(jpeg, input, static_cast<unsigned long>(data->size()),
                      framebuffer.row(rect.y) + std::size_t{rect.x} * 4, width,
                      framebuffer.width() * 4, height, TJPF_RGBA, TJFLAG_LIMITSCANS) != 0 &&
        tjGetErrorCode(jpeg) == TJERR_FATAL)
        return invalid("the server's JPEG data is corrupt");
    // A decode that ended with a warning gets here too: only fatal errors are refused, and the
    // picture is kept as far as it was decoded.
    return {};
}

// Applies the gradient filter's prediction to three-byte pixels, in place.
void undo_gradient(std::span<std::uint8_t> data, std::uint32_t width, std::uint32_t height) {
    // Works from the top left, because a prediction uses neighbours that have already been
    // restored; another order would add the wrong values.
    const std::size_t stride = std::size_t{width} * 3;
    for (std::uint32_t row = 0; row < height; ++row) {
        std::uint8_t* line = data.data() + row * stride;
        const std::uint8_t* above = row > 0 ? line - stride : nullptr;
        for (std::uint32_t column = 0; column < width; ++column) {
            for (int c = 0; c < 3; ++c) {
                const std::size_t i = std::size_t{column} * 3 + c;
                const int left = column > 0 ? line[i - 3] : 0;
                const int up = above ? above[i] : 0;
                const int corner = above && column > 0 ? above[i - 3] : 0;
                // With left 100, up 120 and corner 90 the prediction is 130. A stored 250 then
                // gives 380, which wraps to 124 in a byte. Only the prediction is clamped, the sum
                // must wrap.
                const int predicted = std::clamp(left + up - corner, 0, 255);
                line[i] = static_cast<std::uint8_t>(line[i] + predicted);
            }
        }
    }
}

IoResult<void> read_tight_basic(Stream& stream, RfbFramebuffer& framebuffer,
                                const PixelReader& pixels, Decoders& decoders,
                                const RectHeader& rect, std::uint8_t control) {
    // Bits 4 and 5 choose the zlib stream and bit 6 announces a filter byte: control 0x50 is
    // stream 1 with a filter. Without that byte the filter is 0, plain copy.
    const std::size_t stream_id = (control >> 4) & 3;
    std::uint8_t filter = 0;
    if (control & 0x40) {
        auto read = read_u8(stream);
        if (!read) return std::unexpected(read.error());
        filter = *read;
    }
    const std::size_t tpp = pixels.tpixel_bytes();
    const std::size_t area = std::size_t{rect.width} * rect.height;
    std::array<std::uint32_t, 256> palette{};
    std::size_t colours = 0;
    std::size_t size = area * tpp;
    switch (filter) {
        case 0:  // copy
            break;
        case 1: {  // palette
            auto count = read_u8(stream);
            if (!count) return std::unexpected(count.error());
            // The byte holds the count less one, so 255 means 256 colours and an empty palette
            // cannot be sent.
            colours = std::size_t{*count} + 1;
            std::array<std::uint8_t, 256 * 4> entries{};
            if (auto read = stream.read_exact(std::span(entries.data(), colours * tpp)); !read)
                return read;
            for (std::size_t i = 0; i < colours; ++i)
                palette[i] = pixels.tpixel(entries.data() + i * tpp);
            // Two colours take one bit a pixel with rows padded to a byte, 2 x 4 = 8 bytes for 10
            // x 4 pixels; another count, 1 included, takes a byte a pixel.
            size = colours == 2 ? (std::size_t{rect.width} + 7) / 8 * rect.height : area;
            break;
        }
        case 2:  // gradient
            if (!pixels.tight_rgb()) return invalid("Tight gradient filter needs 24-bit colour");
            break;
        default:
            return invalid("unknown Tight filter " + std::to_string(filter));
    }
    auto data = tight_data(stream, decoders, stream_id, size);
    if (!data) return std::unexpected(data.error());
    if (area == 0) return {};
    if (auto claimed = framebuffer.claim(area); !claimed) return claimed;

    const std::uint8_t* at = data->data();
    if (filter == 1) {
        if (colours == 2) {
            const std::size_t row_bytes = (std::size_t{rect.width} + 7) / 8;
            for (std::uint32_t row = 0; row < rect.height; ++row, at += row_bytes) {
                std::uint32_t* out = pixel_at(framebuffer, rect.x, rect.y + row);
                // The leftmost pixel is the top bit; a set bit picks the second colour.
                for (std::uint32_t column = 0; column < rect.width; ++column)
                    out[column] = palette[(at[column / 8] >> (7 - column % 8)) & 1];
            }
            return {};
        }
        for (std::uint32_t row = 0; row < rect.height; ++row) {
            std::uint32_t* out = pixel_at(framebuffer, rect.x, rect.y + row);
            for (std::uint32_t column = 0; column < rect.width; ++column, ++at) {
                if (*at >= colours) return invalid("Tight palette index out of range");
                out[column] = palette[*at];
            }
        }
        return {};
    }
    if (filter == 2) {
        // The prediction runs over the bytes in place: they are ours when they were inflated.
        std::span<std::uint8_t> bytes;
        // Where the data lies tells who owns it. Bytes borrowed from the stream must not be
        // changed, so they are copied first.
        if (data->data() == decoders.inflated.data() || data->data() == decoders.bytes.data()) {
            bytes = std::span(const_cast<std::uint8_t*>(data->data()), data->size());
        } else {
            decoders.bytes.assign(data->begin(), data->end());
            bytes = decoders.bytes;
        }
        undo_gradient(bytes, rect.width, rect.height);
        at = bytes.data();
    }
    for (std::uint32_t row = 0; row < rect.height; ++row, at += rect.width * tpp)
        pixels.tpixels(at, rect.width, pixel_at(framebuffer, rect.x, rect.y + row));
    return {};
}

}  // namespace

void PixelReader::pixels(const std::uint8_t* at, std::size_t count, std::uint32_t* out) const {
    if (client_) {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = from_client_word(at + i * 4);
        return;
    }
    for (std::size_t i = 0; i < count; ++i, at += bytes_)
        out[i] = pixel(at);
}

void PixelReader::cpixels(const std::uint8_t* at, std::size_t count, std::uint32_t* out) const {
    // Each word overlaps the next pixel by one byte, so the last one goes through from_client
    // instead. An empty row must not get here: count - 1 would wrap.
    if (client_ && cpixel_bytes_ == 3 && count > 0) {
        // Every pixel but the last has a byte after it to read a whole word with.
        for (std::size_t i = 0; i + 1 < count; ++i)
            out[i] = from_client_word(at + i * 3);
        out[count - 1] = from_client(at + (count - 1) * 3);
        return;
    }
    for (std::size_t i = 0; i < count; ++i, at += cpixel_bytes_)
        out[i] = cpixel(at);
}

void PixelReader::tpixels(const std::uint8_t* at, std::size_t count, std::uint32_t* out) const {
    if (tpixel_bytes_ == 3 && count > 0) {
        for (std::size_t i = 0; i + 1 < count; ++i) {
            std::uint32_t word;
            std::memcpy(&word, at + i * 3, sizeof word);
            // The fourth byte belongs to the next pixel; it is masked off and replaced by the
            // opaque alpha.
            out[i] = (word & 0xFFFFFFu) | opaque;
        }
        out[count - 1] = tpixel(at + (count - 1) * 3);
        return;
    }
    pixels(at, count, out);
}

PixelReader::PixelReader(const PixelFormat& format)
    : format_(format),
      bytes_(format.bytes_per_pixel()),
      cpixel_bytes_(bytes_),
      tpixel_bytes_(bytes_),
      client_(format == PixelFormat::client()) {
    // Whether the three colours lie in the low `bits` bits: a maximum of 255 fits 24 bits at shift
    // 16 but not at shift 24. Testing shift < 32 first keeps the 64-bit shift from overflowing.
    const auto fits = [&](std::uint32_t bits) {
        const auto inside = [&](std::uint16_t max, std::uint8_t shift) {
            return shift < 32 && (std::uint64_t{max} << shift) < (std::uint64_t{1} << bits);
        };
        return inside(format.red_max, format.red_shift) &&
               inside(format.green_max, format.green_shift) &&
               inside(format.blue_max, format.blue_shift);
    };
    if (format.true_colour && format.bits_per_pixel == 32 && format.depth <= 24) {
        if (fits(24)) {
            // The three low bytes: first on the wire when little-endian, last when big.
            cpixel_bytes_ = 3;
            cpixel_offset_ = format.big_endian ? 1 : 0;
        } else if (format.red_shift >= 8 && format.green_shift >= 8 && format.blue_shift >= 8) {
            // The colours lie in the three high bytes, so the unused byte is last when big-endian
            // and first when little.
            cpixel_bytes_ = 3;
            cpixel_offset_ = format.big_endian ? 0 : 1;
        }
    }
    // Stricter than above: Tight's three bytes are one for each colour, so 8 bits a colour and a
    // depth of exactly 24 are required, wherever the shifts put them.
    if (format.true_colour && format.bits_per_pixel == 32 && format.depth == 24 &&
        format.red_max == 255 && format.green_max == 255 && format.blue_max == 255)
        tpixel_bytes_ = 3;
}

Decoders::Decoders() = default;

Decoders::~Decoders() {
    if (jpeg_) tjDestroy(static_cast<tjhandle>(jpeg_));
}

void* Decoders::jpeg() {
    // Made at the first JPEG and kept for later ones. A failed start leaves null, so the next call
    // tries again.
    if (!jpeg_) jpeg_ = tjInitDecompress();
    return jpeg_;
}

IoResult<void> read_hextile(Stream& stream, RfbFramebuffer& framebuffer, const PixelReader& pixels,
                            Decoders& decoders, const RectHeader& rect) {
    if (auto inside = check_inside(framebuffer, rect); !inside) return inside;
    if (auto claimed = framebuffer.claim(std::uint64_t{rect.width} * rect.height); !claimed)
        return claimed;
    // Set once for the rectangle: the colours pass from tile to tile but not from one rectangle to
    // the next.
    std::uint32_t background = 0, foreground = 0;
    for (std::uint32_t y = 0; y < rect.height; y += hextile_side) {
        // Tiles at the far edges are what is left over: a width of 40 gives 16, 16 and 8.
        const std::uint32_t height = std::min<std::uint32_t>(hextile_side, rect.height - y);
        for (std::uint32_t x = 0; x < rect.width; x += hextile_side) {
            const std::uint32_t width = std::min<std::uint32_t>(hextile_side, rect.width - x);
            if (auto tile =
                    read_hextile_tile(stream, framebuffer, pixels, rect.x + x, rect.y + y, width,
                                      height, background, foreground, decoders.bytes);
                !tile)
                return tile;
        }
    }
    return {};
}

IoResult<void> read_zlib(Stream& stream, RfbFramebuffer& framebuffer, const PixelReader& pixels,
                         Decoders& decoders, const RectHeader& rect) {
    auto length = read_u32(stream);
    if (!length) return std::unexpected(length.error());
    if (auto inside = check_inside(framebuffer, rect); !inside) return inside;
    const std::size_t bpp = pixels.pixel_bytes();
    const std::size_t size = std::size_t{rect.width} * rect.height * bpp;
    // The exact size is known from the rectangle, so an overlong claim is refused before its data
    // is read or the buffer is resized.
    if (*length > compressed_bound(size))
        return invalid("Zlib data is longer than its rectangle needs");
    decoders.inflated.resize(size);
    if (auto inflated = decoders.zlib.inflate_exact(stream, *length, decoders.inflated.span());
        !inflated)
        return inflated;
    if (auto claimed = framebuffer.claim(std::uint64_t{rect.width} * rect.height); !claimed)
        return claimed;
    const std::uint8_t* at = decoders.inflated.data();
    for (std::uint32_t row = 0; row < rect.height; ++row, at += rect.width * bpp)
        pixels.pixels(at, rect.width, pixel_at(framebuffer, rect.x, rect.y + row));
    return {};
}

IoResult<void> read_zrle(Stream& stream, RfbFramebuffer& framebuffer, const PixelReader& pixels,
                         Decoders& decoders, const RectHeader& rect) {
    auto length = read_u32(stream);
    if (!length) return std::unexpected(length.error());
    if (auto inside = check_inside(framebuffer, rect); !inside) return inside;
    // The most a rectangle's tiles can take: every pixel its own run (a pixel and a length
    // byte), and each tile its kind and a full palette.
    const std::uint64_t tiles = ((std::uint64_t{rect.width} + zrle_side - 1) / zrle_side) *
                                ((std::uint64_t{rect.height} + zrle_side - 1) / zrle_side);
    // For one 64 x 64 tile with three-byte pixels that is 4096 x 4 + 382 = 16766 bytes.
    const std::uint64_t most =
        std::uint64_t{rect.width} * rect.height * (pixels.cpixel_bytes() + 1) +
        tiles * (1 + 127 * pixels.cpixel_bytes());
    if (*length > compressed_bound(most))
        return invalid("ZRLE data is longer than its rectangle needs");
    if (auto inflated = decoders.zrle.inflate_bounded(
            stream, *length, static_cast<std::size_t>(most), decoders.inflated);
        !inflated)
        return inflated;
    if (auto claimed = framebuffer.claim(std::uint64_t{rect.width} * rect.height); !claimed)
        return claimed;
    Inflated in{decoders.inflated.data(), decoders.inflated.data() + decoders.inflated.size()};
    for (std::uint32_t y = 0; y < rect.height; y += zrle_side) {
        const std::uint32_t height = std::min<std::uint32_t>(zrle_side, rect.height - y);
        for (std::uint32_t x = 0; x < rect.width; x += zrle_side) {
            const std::uint32_t width = std::min<std::uint32_t>(zrle_side, rect.width - x);
            if (auto tile =
                    read_zrle_tile(in, framebuffer, pixels, rect.x + x, rect.y + y, width, height);
                !tile)
                return tile;
        }
    }
    // Bytes left after the last tile mean that data and tiles disagree.
    if (in.at != in.end) return invalid(std::string(zlib_too_long));
    return {};
}

IoResult<void> read_tight(Stream& stream, RfbFramebuffer& framebuffer, const PixelReader& pixels,
                          Decoders& decoders, const RectHeader& rect) {
    auto control = read_u8(stream);
    if (!control) return std::unexpected(control.error());
    // The low bits ask for streams to start afresh; 0x05 resets streams 0 and 2. This is done for
    // each kind of compression, fill and JPEG included, before the rest is looked at, as later
    // rectangles depend on it.
    for (std::size_t i = 0; i < decoders.tight.size(); ++i)
        if (*control & (1u << i)) decoders.tight[i].reset();
    if (auto inside = check_inside(framebuffer, rect); !inside) return inside;
    const std::uint8_t kind = *control >> 4;
    if (kind == 8) {  // fill
        std::array<std::uint8_t, 4> colour{};
        if (auto read = stream.read_exact(std::span(colour.data(), pixels.tpixel_bytes())); !read)
            return read;
        const std::uint64_t area = std::uint64_t{rect.width} * rect.height;
        // The colour has been read by now, so an empty fill leaves the stream in step.
        if (area == 0) return {};
        if (auto claimed = framebuffer.claim(area); !claimed) return claimed;
        fill_block(framebuffer, rect.x, rect.y, rect.width, rect.height,
                   pixels.tpixel(colour.data()));
        return {};
    }
    if (kind == 9) return read_tight_jpeg(stream, framebuffer, decoders, rect);
    // High halves 0 to 7 are basic compression, with the stream number and filter bit inside; 10
    // to 15 are refused.
    if (kind > 7) return invalid("unknown Tight compression " + std::to_string(kind));
    return read_tight_basic(stream, framebuffer, pixels, decoders, rect, *control);
}

IoResult<CursorImage> read_cursor(Stream& stream, const PixelReader& pixels,
                                  const RectHeader& rect) {
    // A cursor is not drawn into the framebuffer, so its size is held to a limit of its own,
    // before memory is set aside for it.
    if (rect.width > limits::cursor_side || rect.height > limits::cursor_side)
        return std::unexpected(IoError::invalid("RFB cursor is too large"));
    const std::size_t area = std::size_t{rect.width} * rect.height;
    const std::size_t row_bytes = (std::size_t{rect.width} + 7) / 8;
    // The pixels come first, then a mask of one bit a pixel with rows padded to a byte: 10 x 3 at
    // 4 bytes is 120 + 6 = 126.
    std::vector<std::uint8_t> data(area * pixels.pixel_bytes() + row_bytes * rect.height);
    if (auto read = stream.read_exact(data); !read) return std::unexpected(read.error());
    auto picture = std::make_shared<std::vector<std::uint8_t>>(area * 4);
    const std::uint8_t* mask = data.data() + area * pixels.pixel_bytes();
    for (std::uint32_t row = 0; row < rect.height; ++row) {
        for (std::uint32_t column = 0; column < rect.width; ++column) {
            const std::size_t i = std::size_t{row} * rect.width + column;
            std::uint32_t value = pixels.pixel(data.data() + i * pixels.pixel_bytes());
            const bool shown = (mask[row * row_bytes + column / 8] >> (7 - column % 8)) & 1;
            if (!shown) value = 0;
            std::memcpy(picture->data() + i * 4, &value, 4);
        }
    }
    // For a cursor the rectangle's x and y are the hotspot. It is pulled inside the picture; at
    // width or height 0 it becomes 0, which avoids 0 - 1.
    CursorImage shape{
        rect.width, rect.height, std::min<std::uint16_t>(rect.x, rect.width ? rect.width - 1 : 0),
        std::min<std::uint16_t>(rect.y, rect.height ? rect.height - 1 : 0), std::move(picture)};
    return shape;
}

}  // namespace remote::rfb
