// The compressed encodings and the pseudo-encodings, from hand-made server bytes: what each
// paints, the zlib streams that run on from rectangle to rectangle, and a table of hostile
// rectangles refused before they cost anything.
#include "rfb/decoders.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <string>

#include "rfb/bytes.hpp"
#include "rfb/deflater.hpp"
#include "rfb/encodings.hpp"

namespace remote::rfb {
namespace {

using testing::Bytes;
using testing::Deflater;
using testing::rgb;

// Composes framebuffer updates byte by byte, decodes them into a small framebuffer and compares
// single pixels or a computed test picture. The Deflater plays the server's side of a zlib stream
// and the Decoders hold the client's, so the two must advance together: chunks have to be decoded
// in the order they were made, with the same Decoders. The helpers here write lengths and pixels
// in each encoding's own form, and apply runs the reader and reports how many bytes it left. The
// later tests expect an exact error message for each bad rectangle, and mostly an unchanged
// framebuffer too.
Bytes& append(Bytes& bytes, const std::vector<std::uint8_t>& more) {
    bytes.data.insert(bytes.data.end(), more.begin(), more.end());
    return bytes;
}

// Tight's compact length.
Bytes& compact(Bytes& bytes, std::size_t length) {
    // Seven bits go in each of the first two bytes, lowest first, with the top bit saying that
    // another byte follows. The length 10000 is 78 × 128 + 16, so it becomes 0x90, 0x4E. A third
    // byte carries eight bits, which puts the largest length at 0x3FFFFF.
    bytes.u8((length & 0x7F) | (length > 0x7F ? 0x80 : 0));
    if (length > 0x7F) bytes.u8(((length >> 7) & 0x7F) | (length > 0x3FFF ? 0x80 : 0));
    if (length > 0x3FFF) bytes.u8(length >> 14);
    return bytes;
}

// Writes the padding byte and the rectangle count. The message type is left out because
// read_framebuffer_update starts after it. The count is not tied to what is appended later, so
// callers must keep it right or end with a last_rect.
Bytes update(std::size_t rectangles) {
    return Bytes{}.u8(0).u16(static_cast<std::uint32_t>(rectangles));
}

// Keeps the reader's result together with its stopping point, since a decoder can paint correctly
// and still leave the stream out of step.
struct Applied {
    IoResult<UpdateSummary> result;
    std::size_t left;  // bytes not read
};

// The caller owns the framebuffer and the decoders, so a second call continues with the same
// picture, size and zlib streams. The remaining count is taken only after the read has finished.
Applied apply(RfbFramebuffer& framebuffer, Decoders& decoders, const Bytes& bytes,
              const PixelFormat& format = PixelFormat::client()) {
    MemoryStream stream(bytes.data);
    auto result = read_framebuffer_update(stream, framebuffer, format, decoders);
    return {std::move(result), stream.remaining()};
}

// The client format's bytes of a picture, and the ZRLE/Tight three-byte forms.
std::vector<std::uint8_t> client_pixels(const std::vector<std::uint32_t>& colours) {
    // A stored colour has red in its low byte, then green, blue and alpha, so the shifts take it
    // apart in that order and pixel puts the bytes into wire order.
    Bytes bytes;
    for (std::uint32_t c : colours)
        bytes.pixel(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    return bytes.data;
}
// Pure red, stored as 0xFF0000FF, goes out as 00 00 FF. Returning the buffer lets calls nest, and
// the innermost call writes first.
Bytes& cpixel(Bytes& bytes, std::uint32_t c) {  // blue, green, red
    return bytes.u8((c >> 16) & 0xFF).u8((c >> 8) & 0xFF).u8(c & 0xFF);
}
// The order is the reverse of cpixel's: pure red goes out as FF 00 00. Mixing up the two helpers
// would swap red and blue in the result.
Bytes& tpixel(Bytes& bytes, std::uint32_t c) {  // red, green, blue
    return bytes.u8(c & 0xFF).u8((c >> 8) & 0xFF).u8((c >> 16) & 0xFF);
}

// A test picture: every pixel different.
std::uint32_t colour_at(std::uint32_t x, std::uint32_t y) {
    // The casts wrap at 256. At (20, 10) the colour is red 140, green 130 and blue 30, so a pixel
    // that lands in the wrong row or column shows up in the comparison.
    return rgb(static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 13),
               static_cast<std::uint8_t>(x ^ y));
}
// Pixels are listed row by row from the top left, the order in which the encodings send them.
std::vector<std::uint32_t> picture(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            out.push_back(colour_at(x, y));
    return out;
}
// The expected colours count from the rectangle's own corner, not the framebuffer's, so one
// picture can be checked wherever it was painted. A mismatch leaves only this helper, and the
// calling test goes on.
void expect_picture(const RfbFramebuffer& framebuffer, std::uint32_t x0, std::uint32_t y0,
                    std::uint32_t width, std::uint32_t height, const std::string& label) {
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            ASSERT_EQ(framebuffer.get_pixel(x0 + x, y0 + y), colour_at(x, y))
                << label << " at " << x << "," << y;
}

TEST(Zlib, RectanglesContinueOneStream) {
    RfbFramebuffer framebuffer(40, 30);
    Decoders decoders;
    Deflater server;
    Bytes bytes = update(2);
    for (int i = 0; i < 2; ++i) {
        // Both chunks come from one Deflater. The second carries no zlib header and may refer back
        // to the bytes of the first, so a decoder that started afresh for each rectangle could not
        // read it.
        const auto data = server.chunk(client_pixels(picture(20, 10)));
        // The length is that of the compressed chunk; the decoder works out the inflated size
        // itself, here 20 × 10 × 4 = 800 bytes.
        bytes.rect(i * 20, i * 10, 20, 10, encoding::zlib).u32(data.size());
        append(bytes, data);
    }
    const auto applied = apply(framebuffer, decoders, bytes);
    ASSERT_TRUE(applied.result) << applied.result.error().message;
    expect_picture(framebuffer, 0, 0, 20, 10, "first");
    expect_picture(framebuffer, 20, 10, 20, 10, "second, from the same stream");
    EXPECT_EQ(applied.left, 0u);
}

TEST(Hextile, TilesKeepTheirColoursFromTileToTile) {
    // Hextile cuts this into tiles of at most 16 × 16, row by row: widths 16, 16 and 8, heights 16
    // and 4, so six tiles follow.
    RfbFramebuffer framebuffer(40, 20);
    Decoders decoders;
    Bytes bytes = update(1).rect(0, 0, 40, 20, encoding::hextile);
    // Tile (0,0): raw.
    bytes.u8(1);
    // A raw tile carries its pixels in the client format with no count, so exactly 256 of them
    // must follow or every later tile is misread.
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 16; ++x)
            append(bytes, client_pixels({colour_at(x, y)}));
    // Tile (16,0): background and foreground, two plain subrectangles.
    bytes.u8(2 | 4 | 8).pixel(10, 10, 10).pixel(200, 0, 0).u8(2);
    // The first byte holds x and y in its high and low halves, the second holds width and height
    // less one, so 0x11 means 2 × 2.
    bytes.u8(0x00).u8(0x11);  // (0,0) 2×2
    bytes.u8(0xF0).u8(0x0F);  // (15,0) 1×16
    // Tile (32,0), 8 wide: nothing specified, so all the background from before.
    bytes.u8(0);
    // Tiles of the second row (4 high): coloured subrectangles, then the background again.
    bytes.u8(8 | 16).u8(1).pixel(0, 0, 255).u8(0x11).u8(0x00);  // (1,1) 1×1
    // The middle tile of the second row sets a new background, and the last tile names none, so it
    // has to take this one and not the earlier grey.
    bytes.u8(2).pixel(1, 2, 3);
    bytes.u8(0);
    const auto applied = apply(framebuffer, decoders, bytes);
    ASSERT_TRUE(applied.result) << applied.result.error().message;
    EXPECT_EQ(applied.left, 0u);
    expect_picture(framebuffer, 0, 0, 16, 16, "raw tile");
    EXPECT_EQ(framebuffer.get_pixel(16, 0), rgb(200, 0, 0));
    EXPECT_EQ(framebuffer.get_pixel(17, 1), rgb(200, 0, 0));
    // The first pixel right of the 2 × 2 block, which shows that the block stops at its stated
    // width.
    EXPECT_EQ(framebuffer.get_pixel(18, 0), rgb(10, 10, 10));
    // The bottom of the one-pixel strip: tile column 15 is framebuffer column 31, and a height of
    // 16 ends at row 15.
    EXPECT_EQ(framebuffer.get_pixel(31, 15), rgb(200, 0, 0));
    EXPECT_EQ(framebuffer.get_pixel(39, 15), rgb(10, 10, 10)) << "background kept";
    // Left of the blue pixel the tile shows the grey background, which has carried over from the
    // tile row above.
    EXPECT_EQ(framebuffer.get_pixel(0, 16), rgb(10, 10, 10));
    EXPECT_EQ(framebuffer.get_pixel(1, 17), rgb(0, 0, 255));
    EXPECT_EQ(framebuffer.get_pixel(20, 19), rgb(1, 2, 3));
    EXPECT_EQ(framebuffer.get_pixel(39, 19), rgb(1, 2, 3));
}

TEST(Zrle, EveryTileKindPaintsItsPixels) {
    // Tiles of 64 × 64 across a 200 × 70 rectangle: 4 columns (the last 8 wide), 2 rows.
    RfbFramebuffer framebuffer(200, 70);
    Decoders decoders;
    Deflater server;
    const std::uint32_t red = rgb(255, 0, 0), green = rgb(0, 255, 0), blue = rgb(0, 0, 255);
    // Tiles are gathered uncompressed, left to right and then down, because the whole rectangle is
    // one zlib chunk with one length in front.
    Bytes tiles;
    // Raw.
    tiles.u8(0);
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
            cpixel(tiles, colour_at(x, y));
    // Solid.
    cpixel(tiles.u8(1), red);
    // Packed palette of three (2 bits a pixel): red, green, blue, red...
    cpixel(cpixel(cpixel(tiles.u8(3), red), green), blue);
    // Each byte holds four indices from the high bits down: 00, 01, 10, 00. A row of 64 pixels
    // therefore takes 16 bytes.
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; x += 4)
            tiles.u8(0b00011000 | 0b00);  // red, green, blue, red
    // 8 wide, packed palette of two: rows of one byte, alternating.
    cpixel(cpixel(tiles.u8(2), red), blue);
    // One bit a pixel makes a row of eight exactly one byte. The bits 0, 1, 0, 1... give red in
    // even columns and blue in odd ones.
    for (std::uint32_t y = 0; y < 64; ++y)
        tiles.u8(0b01010101);
    // Second row, 6 high. Plain RLE: green for 70 pixels (across the first row), then blue.
    cpixel(tiles.u8(128), green).u8(69);
    // A run is one more than the sum of its bytes, and a byte of 255 means that another follows.
    // Green's 69 gives 70 pixels; blue's 255 and 58 give 314, which fills the tile's 384 exactly.
    cpixel(tiles, blue).u8(255).u8(64 * 6 - 70 - 1 - 255);
    // Palette RLE: a single red, then a run of blue for the rest.
    cpixel(cpixel(tiles.u8(130), red), blue).u8(0).u8(0x81).u8(255).u8(64 * 6 - 1 - 1 - 255);
    // Solid, twice.
    cpixel(tiles.u8(1), blue);
    cpixel(tiles.u8(1), green);
    // Compression comes only after the last tile, so that the length written ahead of the data
    // covers all of them.
    const auto data = server.chunk(tiles.data);
    Bytes bytes = update(1).rect(0, 0, 200, 70, encoding::zrle).u32(data.size());
    append(bytes, data);
    const auto applied = apply(framebuffer, decoders, bytes);
    ASSERT_TRUE(applied.result) << applied.result.error().message;
    expect_picture(framebuffer, 0, 0, 64, 64, "raw tile");
    EXPECT_EQ(framebuffer.get_pixel(100, 30), red) << "solid";
    EXPECT_EQ(framebuffer.get_pixel(128, 5), red);
    EXPECT_EQ(framebuffer.get_pixel(129, 5), green);
    EXPECT_EQ(framebuffer.get_pixel(130, 5), blue);
    EXPECT_EQ(framebuffer.get_pixel(131, 5), red);
    EXPECT_EQ(framebuffer.get_pixel(192, 9), red);
    EXPECT_EQ(framebuffer.get_pixel(199, 9), blue);
    EXPECT_EQ(framebuffer.get_pixel(63, 64), green);
    // Of the 70 green pixels, 64 fill row 64 and six go on into row 65, so column 5 is the last
    // green one and column 6 the first blue.
    EXPECT_EQ(framebuffer.get_pixel(5, 65), green) << "a run goes on into the next row";
    EXPECT_EQ(framebuffer.get_pixel(6, 65), blue);
    // In the palette tile an index below 128 is a single pixel, so only the first is red. Index
    // 0x81 starts a run of palette entry 1, whose bytes 255 and 127 give the other 383 pixels.
    EXPECT_EQ(framebuffer.get_pixel(64, 64), red);
    EXPECT_EQ(framebuffer.get_pixel(65, 64), blue);
    EXPECT_EQ(framebuffer.get_pixel(127, 69), blue);
    EXPECT_EQ(framebuffer.get_pixel(150, 69), blue);
    EXPECT_EQ(framebuffer.get_pixel(199, 69), green);
}

TEST(Tight, FillCopyPaletteGradientAndJpeg) {
    RfbFramebuffer framebuffer(64, 64);
    Decoders decoders;
    // Tight keeps several zlib streams, each with its own history, so each needs its own Deflater
    // here and its chunks must be used in the order they are made.
    Deflater stream0, stream1;
    const std::uint32_t red = rgb(255, 0, 0), blue = rgb(0, 0, 255);
    // The count must match the seven rectangles below. The fill comes first since it covers the
    // whole framebuffer and would paint over the others.
    Bytes bytes = update(7);
    // Fill.
    tpixel(bytes.rect(0, 0, 64, 64, encoding::tight).u8(0x80), red);
    // Copy, compressed on stream 0.
    Bytes copied;
    for (std::uint32_t c : picture(16, 8))
        tpixel(copied, c);
    // The 128 pixels make 384 bytes at three bytes each, well past the twelve from which data is
    // compressed and given a length.
    auto data = stream0.chunk(copied.data);
    compact(bytes.rect(0, 0, 16, 8, encoding::tight).u8(0x00), data.size());
    append(bytes, data);
    // Copy, too short to compress: three pixels as they are.
    tpixel(tpixel(tpixel(bytes.rect(20, 0, 3, 1, encoding::tight).u8(0x00), blue), red), blue);
    // Two colours on stream 1: a bit a pixel, rows padded to a byte.
    bytes.rect(0, 10, 10, 2, encoding::tight).u8(0x50).u8(1).u8(1);
    // Red is index 0 and blue index 1. The ten pixels of a row take two bytes, so the first row is
    // blue at columns 0 and 9, and the second only at column 1.
    tpixel(tpixel(bytes, red), blue);
    // Four bytes: under the twelve that are worth compressing, so sent as they are.
    bytes.data.insert(bytes.data.end(), {0b10000000, 0b01000000, 0b01000000, 0b00000000});
    // Five colours: a byte a pixel; stream 1 again.
    bytes.rect(0, 20, 4, 4, encoding::tight).u8(0x50).u8(1).u8(4);
    for (std::uint32_t i = 0; i < 5; ++i)
        tpixel(bytes, rgb(static_cast<std::uint8_t>(i * 50), 0, 0));
    // Sixteen bytes are enough to be compressed. This is the first chunk of stream 1, because the
    // short palette data before it was sent as it was and did not touch the stream.
    data = stream1.chunk(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 3, 2, 1, 0, 1, 2, 3, 4, 4, 4, 4});
    append(compact(bytes, data.size()), data);
    // Gradient on stream 0: differences from the prediction.
    Bytes gradient;
    std::vector<std::uint8_t> plain;
    // The filter works on each colour component by itself, so the picture is laid out as red,
    // green and blue bytes, 24 to a row of eight pixels.
    for (std::uint32_t c : picture(8, 4))
        for (int shift : {0, 8, 16})
            plain.push_back(static_cast<std::uint8_t>(c >> shift));
    for (std::size_t row = 0; row < 4; ++row)
        for (std::size_t i = 0; i < 24; ++i) {
            // Neighbours are three bytes back for the same component, and those outside the
            // rectangle count as 0, as the decoder must also assume.
            const int left = i >= 3 ? plain[row * 24 + i - 3] : 0;
            const int up = row > 0 ? plain[(row - 1) * 24 + i] : 0;
            const int corner = row > 0 && i >= 3 ? plain[(row - 1) * 24 + i - 3] : 0;
            // The prediction is clamped, but the difference wraps to a byte. At (1, 1) blue has
            // left 1, up 1 and corner 0, so 2 is predicted; the real value is 0, and -2 goes out
            // as 0xFE.
            gradient.u8(plain[row * 24 + i] - std::clamp(left + up - corner, 0, 255));
        }
    // This is the second chunk of stream 0, after the copied rectangle, so it decodes only if the
    // decoder has kept that stream's state.
    data = stream0.chunk(gradient.data);
    append(compact(bytes.rect(30, 30, 8, 4, encoding::tight).u8(0x40).u8(2), data.size()), data);
    // JPEG of one grey.
    std::vector<std::uint8_t> grey(16 * 16 * 3, 128);
    // With a null buffer and a size of 0 the library allocates the output itself, so it has to be
    // released with tjFree once the bytes are copied.
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    tjhandle compressor = tjInitCompress();
    ASSERT_EQ(tjCompress2(compressor, grey.data(), 16, 0, 16, TJPF_RGB, &jpeg, &jpeg_size,
                          TJSAMP_420, 90, 0),
              0);
    // JPEG data goes straight after its compact length and uses none of the zlib streams.
    compact(bytes.rect(40, 40, 16, 16, encoding::tight).u8(0x90), jpeg_size);
    bytes.data.insert(bytes.data.end(), jpeg, jpeg + jpeg_size);
    tjFree(jpeg);
    tjDestroy(compressor);

    const auto applied = apply(framebuffer, decoders, bytes);
    ASSERT_TRUE(applied.result) << applied.result.error().message;
    EXPECT_EQ(applied.left, 0u);
    expect_picture(framebuffer, 0, 0, 16, 8, "copy");
    EXPECT_EQ(framebuffer.get_pixel(20, 0), blue);
    EXPECT_EQ(framebuffer.get_pixel(21, 0), red);
    // The far corner lies outside all the later rectangles, so it still shows the fill.
    EXPECT_EQ(framebuffer.get_pixel(63, 63), red) << "fill";
    EXPECT_EQ(framebuffer.get_pixel(0, 10), blue);
    EXPECT_EQ(framebuffer.get_pixel(1, 10), red);
    EXPECT_EQ(framebuffer.get_pixel(1, 11), blue);
    EXPECT_EQ(framebuffer.get_pixel(9, 11), red);
    EXPECT_EQ(framebuffer.get_pixel(1, 20), rgb(50, 0, 0));
    EXPECT_EQ(framebuffer.get_pixel(3, 23), rgb(200, 0, 0));
    expect_picture(framebuffer, 30, 30, 8, 4, "gradient");
    const std::uint32_t jpeg_pixel = framebuffer.get_pixel(47, 47);
    // JPEG is lossy, so each component may differ from 128 by up to 2, while the alpha checked
    // below must be exact.
    for (int shift : {0, 8, 16})
        EXPECT_NEAR(static_cast<int>((jpeg_pixel >> shift) & 0xFF), 128, 2);
    EXPECT_EQ(jpeg_pixel >> 24, 255u);

    // A reset bit starts stream 0 over: data from a fresh server stream decodes.
    Deflater fresh;
    data = fresh.chunk(copied.data);
    Bytes reset = update(1);
    // In 0x01 the low bit restarts stream 0 before the data is read, and the zero high half means
    // copied pixels on that same stream.
    append(compact(reset.rect(0, 0, 16, 8, encoding::tight).u8(0x01), data.size()), data);
    ASSERT_TRUE(apply(framebuffer, decoders, reset).result);
    expect_picture(framebuffer, 0, 0, 16, 8, "after a reset");
}

TEST(PseudoEncodings, DesktopSizeCursorAndLastRect) {
    RfbFramebuffer framebuffer(8, 8);
    Decoders decoders;
    // The count promises far more rectangles than follow, so the update can end only at the
    // last_rect below.
    Bytes bytes = update(65535).rect(0, 0, 20, 10, encoding::desktop_size);
    // A cursor rectangle's position is its hot spot. The point (2, 3) lies outside a 2 × 2 shape
    // and is expected as (1, 1), the nearest pixel inside.
    bytes.rect(2, 3, 2, 2, encoding::cursor);
    append(bytes, client_pixels({rgb(1, 1, 1), rgb(2, 2, 2), rgb(3, 3, 3), rgb(4, 4, 4)}));
    // The mask has one bit a pixel from the high end, with each row padded to a whole byte, so two
    // rows take two bytes.
    bytes.u8(0b10000000).u8(0b11000000);  // mask: the second pixel of the first row hidden
    // This pixel exists only in the 20 × 10 framebuffer. In the original 8 × 8 one the rectangle
    // would be refused, so the resize must take effect within the same update.
    bytes.rect(19, 9, 1, 1, encoding::raw).pixel(9, 9, 9);
    bytes.rect(0, 0, 0, 0, encoding::last_rect);
    bytes.u8(77);  // the next message, left alone
    const auto applied = apply(framebuffer, decoders, bytes);
    ASSERT_TRUE(applied.result) << applied.result.error().message;
    // Only the final 77 may be left; reading on for the promised rectangles would have consumed
    // it.
    EXPECT_EQ(applied.left, 1u);
    EXPECT_TRUE(applied.result->resized);
    EXPECT_EQ(framebuffer.width(), 20);
    EXPECT_EQ(framebuffer.height(), 10);
    EXPECT_EQ(framebuffer.get_pixel(19, 9), rgb(9, 9, 9)) << "painted at the new size";
    ASSERT_TRUE(applied.result->cursor);
    const CursorImage& cursor = *applied.result->cursor;
    EXPECT_EQ(cursor.width, 2);
    EXPECT_EQ(cursor.hot_x, 1) << "a hot spot outside the shape is pulled inside";
    EXPECT_EQ(cursor.hot_y, 1);
    const auto at = [&](std::size_t i) {
        // Copying the four bytes avoids any demand on the alignment of the pixel buffer; i counts
        // pixels row by row, so 1 is the masked one.
        std::uint32_t value;
        std::memcpy(&value, cursor.pixels->data() + i * 4, 4);
        return value;
    };
    EXPECT_EQ(at(0), rgb(1, 1, 1));
    // The whole value is 0, so the hidden pixel's colour is cleared along with its alpha.
    EXPECT_EQ(at(1), 0u) << "masked out: transparent";
    EXPECT_EQ(at(3), rgb(4, 4, 4));

    // An ExtendedDesktopSize that reports a refused change keeps the size.
    Bytes refused =
        update(1).rect(1, 3, 30, 30, encoding::extended_desktop_size).u8(1).repeat(0, 3);
    // These sixteen bytes describe the one screen announced. They must be consumed even though the
    // change was refused, or the next rectangle would start inside them.
    refused.repeat(0, 16);
    const auto kept = apply(framebuffer, decoders, refused);
    ASSERT_TRUE(kept.result);
    EXPECT_FALSE(kept.result->resized);
    EXPECT_EQ(framebuffer.width(), 20);
    // The y field carries the status: 3 above was a refusal, and 0 here accepts the new size. With
    // no screens listed, only the three padding bytes follow.
    Bytes accepted = update(1).rect(0, 0, 30, 31, encoding::extended_desktop_size).u8(0);
    accepted.repeat(0, 3);
    ASSERT_TRUE(apply(framebuffer, decoders, accepted).result);
    EXPECT_EQ(framebuffer.height(), 31);
}

// Rectangles a hostile server might send: each is refused with its message, and the
// framebuffer's generation stays where it was.
TEST(HostileRectangles, AreRefusedBeforeTheyCostAnything) {
    // Pairs the bytes of one update with the exact message expected, so that a rectangle refused
    // for some other reason also fails the test.
    struct Case {
        std::string label;
        Bytes bytes;
        std::string error;
    };
    // Each call makes its own Deflater, so the chunk starts a stream of its own. append returns a
    // reference to the local buffer, but the lambda's deduced return type is a plain Bytes, so the
    // caller receives a copy.
    const auto zlib_rect = [](std::uint16_t w, std::uint16_t h,
                              const std::vector<std::uint8_t>& inflated) {
        Deflater server;
        const auto data = server.chunk(inflated);
        Bytes bytes = update(1).rect(0, 0, w, h, encoding::zlib).u32(data.size());
        return append(bytes, data);
    };
    const auto zrle_rect = [](std::uint16_t w, std::uint16_t h, const Bytes& tiles) {
        Deflater server;
        const auto data = server.chunk(tiles.data);
        Bytes bytes = update(1).rect(0, 0, w, h, encoding::zrle).u32(data.size());
        return append(bytes, data);
    };
    // The body is not compressed here, so a case spells out its own control byte, filter and
    // length, wrong ones included.
    const auto tight_rect = [](std::uint16_t w, std::uint16_t h, Bytes body) {
        Bytes bytes = update(1).rect(0, 0, w, h, encoding::tight);
        return append(bytes, body.data);
    };
    // Gives a square of uniform grey without chroma subsampling. The bytes are copied into a
    // vector before the library's buffer is released.
    const auto grey_jpeg = [](int side, int flags) {
        std::vector<std::uint8_t> grey(std::size_t(side) * side * 3, 128);
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        tjhandle compressor = tjInitCompress();
        tjCompress2(compressor, grey.data(), side, 0, side, TJPF_RGB, &jpeg, &size, TJSAMP_444, 80,
                    flags);
        std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
        tjFree(jpeg);
        tjDestroy(compressor);
        return bytes;
    };
    // An 8 × 8 picture, later put into a 16 × 16 rectangle.
    const std::vector<std::uint8_t> wrong_size_jpeg = grey_jpeg(8, 0);
    // Progressive: its scans could be repeated without end, each a pass over the picture.
    const std::vector<std::uint8_t> progressive_jpeg = grey_jpeg(16, TJFLAG_PROGRESSIVE);
    // Sequential, but its first scan holds one component of three: the others would come in
    // scans of their own, as many as the data repeats. (The scan header is rewritten for one
    // component: length 8, one selector.)
    std::vector<std::uint8_t> split_scans_jpeg;
    {
        const std::vector<std::uint8_t> whole = grey_jpeg(16, 0);
        // Starts past the two-byte start marker and steps over one segment at a time until the
        // scan marker FF DA. A segment's length counts its own two bytes but not the marker's, so
        // one that says 16 moves the position on by 18.
        std::size_t sos = 2;
        while (sos + 1 < whole.size() && !(whole[sos] == 0xFF && whole[sos + 1] == 0xDA))
            sos += 2 + (std::size_t{whole[sos + 2]} << 8 | whole[sos + 3]);
        // The copies below reach offset 11 from the marker, so the scan header has to lie within
        // the data.
        ASSERT_LT(sos + 11, whole.size());
        ASSERT_EQ(whole[sos + 4], 3) << "three components in one scan";
        // Keeps everything up to and including the scan marker; the new length of 8 covers itself
        // (2), the count (1), one selector (2) and the three closing bytes.
        split_scans_jpeg.assign(whole.begin(), whole.begin() + sos + 2);
        split_scans_jpeg.insert(split_scans_jpeg.end(), {0x00, 0x08, 0x01});
        // Takes the first component's two-byte selector and passes over the other two, at offsets
        // 7 to 10.
        split_scans_jpeg.insert(split_scans_jpeg.end(), whole.begin() + sos + 5,
                                whole.begin() + sos + 7);
        // Offset 11 is where the header's three closing bytes begin, and the picture data after
        // them is copied as it was.
        split_scans_jpeg.insert(split_scans_jpeg.end(), whole.begin() + sos + 11, whole.end());
    }
    // Most cases go just past a limit. A 2 × 2 zlib rectangle needs 16 bytes, so 17 and 15 are
    // tried. The hextile block starts at 2 and is 3 wide, ending at 5 in a tile of 4. The ZRLE run
    // byte 16 means 17 pixels in a tile of 16. Three Tight colours make index 3 the first bad one.
    // At 4097 × 4096 the desktop has 4096 pixels more than 16 megapixels.
    const std::vector<Case> cases = {
        {"zlib: more than the rectangle", zlib_rect(2, 2, std::vector<std::uint8_t>(17, 1)),
         std::string(zlib_too_long)},
        {"zlib: less than the rectangle", zlib_rect(2, 2, std::vector<std::uint8_t>(15, 1)),
         std::string(zlib_too_short)},
        {"zlib: not zlib", update(1).rect(0, 0, 2, 2, encoding::zlib).u32(4).u32(0xDEADBEEF),
         std::string(zlib_corrupt)},
        {"zlib: a length no rectangle needs",
         update(1).rect(0, 0, 2, 2, encoding::zlib).u32(0x7FFFFFFF),
         "Zlib data is longer than its rectangle needs"},
        {"zlib: outside the framebuffer", update(1).rect(60, 0, 8, 8, encoding::zlib).u32(0),
         "RFB rectangle lies outside the framebuffer"},
        {"hextile: a subrectangle past its tile",
         update(1).rect(0, 0, 4, 4, encoding::hextile).u8(8).u8(1).u8(0x22).u8(0x22),
         "Hextile subrectangle lies outside its tile"},
        {"hextile: outside the framebuffer",
         update(1).rect(0, 0, 65535, 1, encoding::hextile).u8(0),
         "RFB rectangle lies outside the framebuffer"},
        {"zrle: an unknown tile kind", zrle_rect(4, 4, Bytes{}.u8(17)),
         "unknown ZRLE tile kind 17"},
        {"zrle: a run past its tile", zrle_rect(4, 4, cpixel(Bytes{}.u8(128), 0).u8(16)),
         "ZRLE run passes its tile"},
        {"zrle: a palette index past the palette",
         zrle_rect(2, 1, cpixel(cpixel(Bytes{}.u8(130), 0), 0).u8(2).u8(0)),
         "ZRLE palette index out of range"},
        {"zrle: bytes after the last tile", zrle_rect(2, 2, cpixel(Bytes{}.u8(1), 0).u8(1)),
         std::string(zlib_too_long)},
        {"zrle: a tile cut short", zrle_rect(2, 2, Bytes{}.u8(0).u8(1)),
         "ZRLE data ends inside a tile"},
        {"tight: an unknown compression", tight_rect(2, 2, Bytes{}.u8(0xA0)),
         "unknown Tight compression 10"},
        {"tight: an unknown filter", tight_rect(2, 2, Bytes{}.u8(0x40).u8(3)),
         "unknown Tight filter 3"},
        {"tight: a palette index past the palette",
         tight_rect(
             2, 2,
             tpixel(tpixel(tpixel(Bytes{}.u8(0x40).u8(1).u8(2), 0), 0), 0).u8(0).u8(1).u8(2).u8(3)),
         "Tight palette index out of range"},
        {"tight: a length past what the rectangle needs",
         tight_rect(8, 8, compact(Bytes{}.u8(0x00), 0x3FFFFF)),
         "Tight data is longer than its rectangle needs"},
        {"tight: a JPEG of another size",
         tight_rect(16, 16,
                    append(compact(Bytes{}.u8(0x90), wrong_size_jpeg.size()), wrong_size_jpeg)),
         "the server's JPEG picture is not the size of its rectangle"},
        {"tight: a progressive JPEG",
         tight_rect(16, 16,
                    append(compact(Bytes{}.u8(0x90), progressive_jpeg.size()), progressive_jpeg)),
         "the server's JPEG picture is not baseline"},
        {"tight: a JPEG whose components come in scans of their own",
         tight_rect(16, 16,
                    append(compact(Bytes{}.u8(0x90), split_scans_jpeg.size()), split_scans_jpeg)),
         "the server's JPEG picture is not baseline"},
        {"tight: not a JPEG", tight_rect(4, 4, compact(Bytes{}.u8(0x90), 4).u32(0x01020304)),
         "the server's JPEG data is corrupt"},
        {"cursor: too large", update(1).rect(0, 0, 257, 1, encoding::cursor),
         "RFB cursor is too large"},
        {"desktop size: nothing", update(1).rect(0, 0, 0, 10, encoding::desktop_size),
         "the server's new desktop size is out of range"},
        {"desktop size: above 16 megapixels",
         update(1).rect(0, 0, 4097, 4096, encoding::desktop_size),
         "the server's new desktop size is out of range"},
    };
    for (const Case& item : cases) {
        // Each case gets a new framebuffer and new decoders, since a refused rectangle may leave a
        // zlib stream broken halfway and would spoil the next case.
        RfbFramebuffer framebuffer(64, 64);
        Decoders decoders;
        const auto applied = apply(framebuffer, decoders, item.bytes);
        ASSERT_FALSE(applied.result) << item.label;
        EXPECT_EQ(applied.result.error().message, item.error) << item.label;
        // Still 0, the value of an untouched framebuffer: the refusal must come before anything is
        // recorded as painted.
        EXPECT_EQ(framebuffer.generation(), 0u) << item.label;
    }

    // The gradient filter is for 24-bit colour; a 16-bit format cannot use it.
    RfbFramebuffer framebuffer(8, 8);
    Decoders decoders;
    // Sixteen bits a pixel, with maxima 31, 63 and 31 at shifts 11, 5 and 0, so the components are
    // not whole bytes as the gradient needs.
    const PixelFormat rgb565{16, 16, false, true, 31, 63, 31, 11, 5, 0};
    // No pixel data follows the filter byte, so the refusal has to come from the filter and format
    // alone, before any data is asked for.
    const auto gradient =
        apply(framebuffer, decoders, tight_rect(2, 2, Bytes{}.u8(0x40).u8(2)), rgb565);
    ASSERT_FALSE(gradient.result);
    EXPECT_EQ(gradient.result.error().message, "Tight gradient filter needs 24-bit colour");
}

TEST(HostileRectangles, HextileSubrectanglesCountAgainstTheUpdatesBudget) {
    // A 1 megapixel framebuffer allows 4 megapixels of painting an update; a 16 × 16 tile of 255
    // whole-tile subrectangles paints 65,280, so 4096 such tiles are far past it.
    RfbFramebuffer framebuffer(1024, 1024);
    Decoders decoders;
    Bytes bytes = update(1).rect(0, 0, 1024, 1024, encoding::hextile);
    // The framebuffer is 64 tiles wide and 64 high, which makes the 4096 tiles exactly one full
    // rectangle.
    for (int tile = 0; tile < 4096; ++tile) {
        // Flag 8 announces subrectangles and 255 is the most a count byte can hold. In each pair
        // below, 0x00 is the tile's corner and 0xFF its full 16 × 16 size.
        bytes.u8(8).u8(255);
        for (int i = 0; i < 255; ++i)
            bytes.u8(0x00).u8(0xFF);
    }
    const auto applied = apply(framebuffer, decoders, bytes);
    ASSERT_FALSE(applied.result);
    EXPECT_EQ(applied.result.error().message, update_over_budget);
    // Each tile takes 512 bytes, about 2 MB in all, while 4 megapixels are used up after some 64
    // tiles, or 33 KB. Well over half must therefore be unread, which shows that the budget is
    // checked during painting and not at the end.
    EXPECT_GT(applied.left, bytes.data.size() / 2) << "refused long before the end";
}

}  // namespace
}  // namespace remote::rfb
