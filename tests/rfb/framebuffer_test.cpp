/*
 * Builds framebuffer updates byte by byte in memory, runs them through the real update reader and
 * checks the pixels, the generation number and how much input was consumed. Most tests go through
 * update(), which starts a message, and apply(), which reads it with new Decoders, so no decoder
 * state passes from one update to the next. The framebuffer is the state that does carry over, and
 * several tests apply updates in sequence to rely on that. Refusals are recognised by their exact
 * error text, so a reworded message has to be changed here too.
 */
#include "rfb/framebuffer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "rfb/bytes.hpp"
#include "rfb/decoders.hpp"
#include "rfb/encodings.hpp"

namespace remote::rfb {
namespace {

using testing::Bytes;
using testing::rgb;

// Applies one update (after its type byte) to `framebuffer`.
IoResult<std::size_t> apply(RfbFramebuffer& framebuffer, const Bytes& update,
                            const PixelFormat& format = PixelFormat::client()) {
    MemoryStream stream(update.data);
    Decoders decoders;
    auto applied = read_framebuffer_update(stream, framebuffer, format, decoders);
    // Only the rectangle count is passed on, so tests can compare the whole result with a number
    // and still see the error of a refusal.
    if (!applied) return std::unexpected(applied.error());
    return applied->rectangles;
}

// The first byte is the padding that follows the message type, then comes the count, high byte
// first: update(4097) gives 00 10 01. Nothing ties the count to the rectangles appended later, and
// some tests announce more than they send.
Bytes update(std::size_t rectangles) {
    return Bytes{}.u8(0).u16(static_cast<std::uint32_t>(rectangles));
}

TEST(PixelDecoding, FollowsTheFormat) {
    // The client's format has blue in the lowest byte, so the bytes 30 20 10 00 are red 0x10,
    // green 0x20 and blue 0x30.
    EXPECT_EQ(
        decode_pixel(PixelFormat::client(), std::vector<std::uint8_t>{0x30, 0x20, 0x10, 0x00}),
        rgb(0x10, 0x20, 0x30));
    // Read high byte first, 12 34 is 0x1234 = 4660, and (4660 * 255 + 32767) / 65535 = 18 after
    // rounding. The wrong byte order would give 13330 and so 52. Red sits in the decoded pixel's
    // low byte, hence the mask.
    PixelFormat big16{16, 16, true, true, 0xFFFF, 0, 0, 0, 0, 0};
    EXPECT_EQ(decode_pixel(big16, std::vector<std::uint8_t>{0x12, 0x34}) & 0xFF,
              (0x1234u * 255 + 0x7FFF) / 0xFFFF);
    // Full fields reach 255 whether their maximum is 31 or 63, so each component is scaled by its
    // own maximum.
    PixelFormat rgb565{16, 16, false, true, 31, 63, 31, 11, 5, 0};
    EXPECT_EQ(decode_pixel(rgb565, std::vector<std::uint8_t>{0xFF, 0xFF}), rgb(255, 255, 255));
    // With shifts 5 and 2, 0xFF gives 7 of 7 for red and green. Blue's maximum of 0 must not
    // become a divisor.
    PixelFormat no_blue{8, 8, false, true, 7, 7, 0, 5, 2, 0};
    EXPECT_EQ(decode_pixel(no_blue, std::vector<std::uint8_t>{0xFF}), rgb(255, 255, 0))
        << "max 0 is 0";
    EXPECT_EQ(PixelFormat::decode(PixelFormat::client().encode()), PixelFormat::client());
}

TEST(FramebufferUpdate, RawWritesInsideAndDropsOutside) {
    RfbFramebuffer framebuffer(4, 3);
    Bytes raw = update(2).rect(1, 1, 2, 1, 0).pixel(1, 2, 3).pixel(4, 5, 6);
    // Only the first of these four pixels lies inside the 4 by 3 picture. The other three must
    // still be read, or the next rectangle's header would be taken from the wrong place.
    raw.rect(3, 2, 2, 2, 0).pixel(7, 7, 7).pixel(8, 8, 8).pixel(9, 9, 9).pixel(10, 10, 10);
    raw.rect(0, 0, 0, 5, 0);  // no pixels
    // The message was begun with a count of 2, and byte 2, after the padding and the high byte, is
    // the count's low byte.
    raw.data[2] = 3;
    ASSERT_EQ(apply(framebuffer, raw), IoResult<std::size_t>(3));
    EXPECT_EQ(framebuffer.get_pixel(1, 1), rgb(1, 2, 3));
    EXPECT_EQ(framebuffer.get_pixel(2, 1), rgb(4, 5, 6));
    EXPECT_EQ(framebuffer.get_pixel(3, 2), rgb(7, 7, 7)) << "inside";
    // Painted pixels have 255 as their fourth byte, so an untouched pixel differs even from
    // painted black.
    EXPECT_EQ(framebuffer.get_pixel(0, 0), 0u) << "never painted: all zero";
    // The generation counts updates, not rectangles: three rectangles raise it by one.
    EXPECT_EQ(framebuffer.generation(), 1u);

    // Adding the column to x must not wrap at 16 bits. 65535 + 1 and 65535 + 2 would become
    // columns 0 and 1, and the second and third pixels would show up on the left edge.
    RfbFramebuffer saturated(4, 3);
    ASSERT_TRUE(apply(
        saturated, update(1).rect(65535, 0, 3, 1, 0).pixel(1, 1, 1).pixel(2, 2, 2).pixel(3, 3, 3)));
    for (std::uint32_t x = 0; x < 4; ++x)
        EXPECT_EQ(saturated.get_pixel(x, 0), 0u) << "x saturates at 65535, outside";

    RfbFramebuffer empty(2, 2);
    ASSERT_EQ(apply(empty, update(0)), IoResult<std::size_t>(0));
    EXPECT_EQ(empty.generation(), 1u) << "an empty update still counts";
}

TEST(FramebufferUpdate, RawRowsOfEveryLengthConvertAlike) {
    // These widths include lengths just below, at and above 4 and just above 8 and 16, so a
    // conversion working on groups of pixels would have to get its remainder right.
    for (std::uint16_t width : {1, 3, 4, 5, 8, 9, 17}) {
        RfbFramebuffer framebuffer(width, 2);
        // Painting the second row brings the row offset into the test. The three components differ
        // and change with the column, so swapped channels or shifted pixels are noticed.
        Bytes raw = update(1).rect(0, 1, width, 1, 0);
        for (std::uint16_t x = 0; x < width; ++x)
            raw.pixel(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(100 + x),
                      static_cast<std::uint8_t>(200 + x));
        ASSERT_TRUE(apply(framebuffer, raw)) << width;
        for (std::uint16_t x = 0; x < width; ++x) {
            EXPECT_EQ(framebuffer.get_pixel(x, 1),
                      rgb(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(100 + x),
                          static_cast<std::uint8_t>(200 + x)))
                << width << " pixels, column " << x;
        }
    }
}

TEST(FramebufferUpdate, CopyRectReadsEverythingBeforeWriting) {
    RfbFramebuffer framebuffer(4, 1);
    ASSERT_TRUE(apply(framebuffer,
                      update(1).rect(0, 0, 3, 1, 0).pixel(1, 0, 0).pixel(2, 0, 0).pixel(3, 0, 0)));
    // Source columns 0 to 2 go to columns 1 to 3, so the areas overlap. Copying pixel by pixel
    // from the left would read what it had just written and spread the first pixel over the row,
    // giving 1 1 1 1 instead of 1 1 2 3.
    ASSERT_TRUE(
        apply(framebuffer, update(1).rect(1, 0, 3, 1, 1).u16(0).u16(0)));  // shift right by one
    EXPECT_EQ(framebuffer.get_pixel(0, 0), rgb(1, 0, 0));
    EXPECT_EQ(framebuffer.get_pixel(1, 0), rgb(1, 0, 0));
    EXPECT_EQ(framebuffer.get_pixel(2, 0), rgb(2, 0, 0));
    EXPECT_EQ(framebuffer.get_pixel(3, 0), rgb(3, 0, 0));
    // The source covers columns 3 and 4, and 4 is outside. Its zero is written over the old pixel
    // instead of leaving that pixel alone.
    ASSERT_TRUE(apply(framebuffer, update(1).rect(0, 0, 2, 1, 1).u16(3).u16(0)));
    EXPECT_EQ(framebuffer.get_pixel(0, 0), rgb(3, 0, 0));
    EXPECT_EQ(framebuffer.get_pixel(1, 0), 0u) << "the source's outside part is zero";
}

// Every direction of overlap, and sources partly or wholly outside, against copying through a
// temporary buffer pixel by pixel.
TEST(FramebufferUpdate, CopyRectMatchesACopyThroughATemporaryBuffer) {
    constexpr std::uint16_t width = 13, height = 9;
    // The fixed seed makes each run try the same copies, so a failure can be repeated.
    std::mt19937 random(20261212);
    const auto pick = [&](int n) { return static_cast<std::uint16_t>(random() % n); };
    for (int round = 0; round < 400; ++round) {
        RfbFramebuffer framebuffer(width, height);
        // The picture has 13 * 9 = 117 pixels, fewer than 256, so red alone tells every pixel from
        // the others and any wrong source shows.
        Bytes fill = update(1).rect(0, 0, width, height, 0);
        for (int i = 0; i < width * height; ++i)
            fill.pixel(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7);
        ASSERT_TRUE(apply(framebuffer, fill));
        std::vector<std::uint32_t> before(std::size_t{width} * height);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                before[y * width + x] = framebuffer.get_pixel(x, y);

        // Positions reach two past the last column or row plus one, for example x from 0 to 15
        // with columns 0 to 12.
        const std::uint16_t x = pick(width + 3), y = pick(height + 3);
        // Sizes run from 0, an empty copy, to one more than the picture's own width or height.
        const std::uint16_t w = pick(width + 2), h = pick(height + 2);
        // Every tenth round starts the source at 65533 to 65535, where adding a column passes the
        // 16-bit range.
        const std::uint16_t sx = round % 10 == 0 ? 65535 - pick(3) : pick(width + 3);
        const std::uint16_t sy = pick(height + 3);
        ASSERT_TRUE(apply(framebuffer, update(1).rect(x, y, w, h, 1).u16(sx).u16(sy)));

        std::vector<std::uint32_t> expected = before;
        // Reads come from before and writes go to expected, so this model cannot be affected by
        // overlap. A source outside the picture gives 0.
        const auto at = [&](std::uint32_t px, std::uint32_t py) {
            return px < width && py < height ? before[py * width + px] : 0u;
        };
        for (std::uint32_t row = 0; row < h; ++row)
            for (std::uint32_t column = 0; column < w; ++column) {
                // Coordinates stop at 65535 instead of wrapping. With sx 65534, column 3 would
                // otherwise wrap to 1 and read a visible pixel.
                const std::uint32_t dx = std::min<std::uint32_t>(x + column, 65535);
                const std::uint32_t dy = std::min<std::uint32_t>(y + row, 65535);
                if (dx < width && dy < height)
                    expected[dy * width + dx] = at(std::min<std::uint32_t>(sx + column, 65535),
                                                   std::min<std::uint32_t>(sy + row, 65535));
            }
        for (std::uint32_t py = 0; py < height; ++py)
            for (std::uint32_t px = 0; px < width; ++px)
                ASSERT_EQ(framebuffer.get_pixel(px, py), expected[py * width + px])
                    << "copy " << w << "x" << h << " from " << sx << "," << sy << " to " << x << ","
                    << y << ", pixel " << px << "," << py;
    }
}

// An update's rectangles share one budget of painted pixels (four times the framebuffer): a
// server that sends thousands of full-screen copies in one update is refused after a few, not
// obeyed for minutes. Rectangles that paint nothing cost nothing.
TEST(FramebufferUpdate, AnUpdatePaintsAtMostFourTimesTheFramebuffer) {
    // Each copy takes 16 bytes, 12 for the header and 4 for the source position. The message is
    // taken by value and returned, so calls can be nested to put different runs of copies into one
    // update.
    const auto copies = [](Bytes bytes, std::uint16_t side, int count) {
        for (int i = 0; i < count; ++i)
            bytes.rect(0, 0, side, side, 1).u16(0).u16(0);
        return bytes;
    };
    // In the first case four copies use up 4 * 4096 * 4096 pixels. The fifth is refused after its
    // own 16 bytes are read, which leaves 4096 - 5 copies. In the second, three copies spend
    // 50,331,648 pixels, and the smaller desktop allows only 4 * 1024 * 1024 = 4,194,304, so the
    // first small copy is refused and 99 remain.
    const struct {
        const char* label;
        Bytes bytes;
        std::size_t left;  // what is still unread when the update is refused
    } refused[] = {
        {"full-screen copies", copies(update(4096), 4096, 4096), (4096 - 5) * 16},
        // What was spent before the desktop became smaller still counts, against the smaller
        // budget: the next copy is refused, not every copy let through.
        {"a smaller desktop in the middle of the update",
         copies(copies(update(3 + 1 + 100), 4096, 3).rect(0, 0, 1024, 1024, encoding::desktop_size),
                1024, 100),
         (100 - 1) * 16},
    };
    for (const auto& c : refused) {
        RfbFramebuffer framebuffer(4096, 4096);
        MemoryStream stream(c.bytes.data);
        Decoders decoders;
        const auto result =
            read_framebuffer_update(stream, framebuffer, PixelFormat::client(), decoders);
        ASSERT_FALSE(result) << c.label;
        EXPECT_EQ(result.error().message, "RFB update exceeds its pixel work budget") << c.label;
        // The unread bytes show at which rectangle the reader stopped, which the error text alone
        // would not.
        EXPECT_EQ(stream.remaining(), c.left) << c.label;
        EXPECT_EQ(framebuffer.generation(), 0u) << c.label;
    }

    RfbFramebuffer framebuffer(4096, 4096);
    // Spending exactly the whole budget is allowed; only going beyond it is refused.
    EXPECT_TRUE(apply(framebuffer, copies(update(4), 4096, 4)))
        << "four full repaints are within the budget";

    // Outside the framebuffer nothing is painted and nothing is counted.
    RfbFramebuffer small(8, 8);
    // Each copy claims 4096 * 4096 pixels, just within the limit for one rectangle. If the claimed
    // area were counted, the first would already exceed this picture's budget of 4 * 64 = 256.
    Bytes outside = update(4096);
    for (int i = 0; i < 4096; ++i)
        outside.rect(100, 100, 4096, 4096, 1).u16(0).u16(0);
    EXPECT_TRUE(apply(small, outside));
}

// A dropped session's worker stops at the next rectangle instead of finishing the update.
TEST(FramebufferUpdate, StopsBetweenRectanglesWhenAskedTo) {
    RfbFramebuffer framebuffer(8, 8);
    Bytes three = update(3);
    for (int i = 0; i < 3; ++i)
        three.rect(0, 0, 1, 1, 0).pixel(1, 2, 3);
    MemoryStream stream(three.data);
    // The callback is asked before each rectangle. It agrees to go on the first time and stops the
    // reader the second time, so one rectangle of 12 + 4 bytes is consumed and two are left.
    int asked = 0;
    Decoders decoders;
    const auto stopped = read_framebuffer_update(stream, framebuffer, PixelFormat::client(),
                                                 decoders, [&] { return ++asked == 2; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "the session was let go");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(stream.remaining(), 2u * (12 + 4)) << "the rest is left unread";
    // One rectangle had already been read, yet a stopped update does not raise the generation.
    EXPECT_EQ(framebuffer.generation(), 0u);
}

TEST(FramebufferUpdate, RrePaintsBackgroundThenSubrectanglesUnclipped) {
    RfbFramebuffer framebuffer(6, 4);
    // After the header come the number of subrectangles, 2, and the background colour that fills
    // columns 1 and 2 of rows 1 and 2.
    Bytes rre = update(1).rect(1, 1, 2, 2, 2).u32(2).pixel(9, 9, 9);
    // Subrectangle positions count from the rectangle's corner: 0,0 with size 2 by 1 paints
    // columns 1 and 2 of row 1.
    rre.pixel(1, 0, 0).u16(0).u16(0).u16(2).u16(1);
    // Offset 1 with width 3 paints columns 2 to 4 of row 1. Column 2 is overwritten, and columns 3
    // and 4 lie beyond the rectangle but inside the framebuffer, which is the only bound applied.
    rre.pixel(0, 2, 0).u16(1).u16(0).u16(3).u16(1);  // later wins; reaches past its rectangle
    ASSERT_TRUE(apply(framebuffer, rre));
    EXPECT_EQ(framebuffer.get_pixel(1, 1), rgb(1, 0, 0));
    EXPECT_EQ(framebuffer.get_pixel(2, 1), rgb(0, 2, 0));
    EXPECT_EQ(framebuffer.get_pixel(4, 1), rgb(0, 2, 0)) << "painted outside its rectangle";
    EXPECT_EQ(framebuffer.get_pixel(1, 2), rgb(9, 9, 9));
    EXPECT_EQ(framebuffer.get_pixel(0, 0), 0u);
}

TEST(FramebufferUpdate, RefusesWhatTheLimitsForbidBeforeDoingTheWork) {
    struct Case {
        std::string label;
        Bytes bytes;
        std::string error;  // empty: succeeds
    };
    // 4096 is the highest ordinary count accepted, and empty rectangles keep this message small.
    Bytes many = update(4096);
    for (int i = 0; i < 4096; ++i)
        many.rect(0, 0, 0, 0, 0);
    // No subrectangles follow, so the short-read error proves that a count of exactly 1,000,000
    // passed its check.
    Bytes max_rre = update(1).rect(0, 0, 1, 1, 2).u32(1'000'000).pixel(0, 0, 0);
    // Several cases announce a size or count and send none of its data. Getting the limit's own
    // message instead of a short read shows that the limit is checked first. The area limit is
    // 4096 * 4096 = 16,777,216, and 4097 * 4096 is 4096 pixels over. In the total-area case the
    // first subrectangle just fits and the second, of one pixel, goes over. A count of 65535 is
    // exempt from the 4096 limit because a LastRect rectangle, encoding -224, ends such an update.
    const std::vector<Case> cases = {
        {"4096 rectangles", many, ""},
        {"4097 rectangles", update(4097), "RFB update has too many rectangles"},
        {"raw above 64 MiB", update(1).rect(0, 0, 65535, 65535, 0),
         "RFB raw rectangle is too large"},
        {"copy above 16 Mpixels", update(1).rect(0, 0, 4097, 4096, 1).u16(0).u16(0),
         "RFB copy rectangle is too large"},
        {"1,000,001 subrectangles", update(1).rect(0, 0, 1, 1, 2).u32(1'000'001),
         "RFB RRE update has too many subrectangles"},
        {"1,000,000 subrectangles pass the count", max_rre, "failed to fill whole buffer"},
        {"RRE rectangle area", update(1).rect(0, 0, 4097, 4096, 2).u32(0).pixel(0, 0, 0),
         "RRE background rectangle exceeds the pixel work limit"},
        {"RRE subrectangle area",
         update(1)
             .rect(0, 0, 1, 1, 2)
             .u32(1)
             .pixel(0, 0, 0)
             .pixel(0, 0, 0)
             .u16(0)
             .u16(0)
             .u16(4097)
             .u16(4096),
         "RRE subrectangle exceeds the pixel work limit"},
        {"RRE total area",
         update(1)
             .rect(0, 0, 1, 1, 2)
             .u32(2)
             .pixel(0, 0, 0)
             .pixel(0, 0, 0)
             .u16(0)
             .u16(0)
             .u16(4096)
             .u16(4096)
             .pixel(0, 0, 0)
             .u16(0)
             .u16(0)
             .u16(1)
             .u16(1),
         "RRE subrectangles exceed the pixel work limit"},
        {"unknown encoding", update(1).rect(0, 0, 1, 1, 99), "unsupported RFB encoding 99"},
        {"65535 rectangles ended by LastRect",
         update(65535).rect(0, 0, 1, 1, 0).pixel(1, 1, 1).rect(0, 0, 0, 0, -224), ""},
        {"cut short", update(1).rect(0, 0, 2, 2, 0).pixel(1, 1, 1), "failed to fill whole buffer"},
    };
    for (const Case& item : cases) {
        // A new framebuffer for each case keeps the generation check below independent of the
        // cases before it.
        RfbFramebuffer framebuffer(8, 8);
        const auto result = apply(framebuffer, item.bytes);
        if (item.error.empty()) {
            EXPECT_TRUE(result) << item.label;
            continue;
        }
        ASSERT_FALSE(result) << item.label;
        EXPECT_EQ(result.error().message, item.error) << item.label;
        EXPECT_EQ(framebuffer.generation(), 0u) << item.label;
    }
    // At the largest 64-bit value one more step would wrap to 0, and views tell new frames by this
    // number. Even an update without rectangles needs a step, so it is refused.
    RfbFramebuffer exhausted(1, 1);
    exhausted.set_generation(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(apply(exhausted, update(0)).error().message, "RFB framebuffer generation exhausted");
}

TEST(FrameSnapshots, AreSharedUntilAnUpdatePaintsAndOnlyThenCopied) {
    RfbFramebuffer framebuffer(2, 1);
    FrameSlot slot;
    // Empty means nothing was taken yet. That differs from having taken generation 0, so the first
    // published frame counts as new although its generation is 0.
    std::optional<std::uint64_t> taken;
    EXPECT_FALSE(take_new_snapshot(slot, taken));
    framebuffer.publish(slot);
    auto first = take_new_snapshot(slot, taken);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation, 0u);
    EXPECT_FALSE(take_new_snapshot(slot, taken)) << "the same generation again is nothing new";

    // Updates that paint nothing (none, or only outside) copy nothing.
    ASSERT_TRUE(apply(framebuffer, update(0)));
    // This copy lies wholly outside the 2 by 1 picture. The generation is now 2, but the
    // comparison below is of pointers and shows that no second buffer was made.
    ASSERT_TRUE(apply(framebuffer, update(1).rect(5, 5, 1, 1, 1).u16(0).u16(0)));
    EXPECT_EQ(framebuffer.snapshot().pixels, first->pixels) << "still the published pixels";

    // The slot and first still share the current pixels, so painting has to go into a separate
    // copy.
    ASSERT_TRUE(apply(framebuffer, update(1).rect(0, 0, 1, 1, 0).pixel(5, 6, 7)));
    framebuffer.publish(slot);
    const auto second = take_new_snapshot(slot, taken);
    ASSERT_TRUE(second);
    // Two updates that painted nothing and one that painted make 3.
    EXPECT_EQ(second->generation, 3u);
    EXPECT_NE(second->pixels, first->pixels);
    EXPECT_EQ((*first->pixels)[0], 0) << "the view's earlier snapshot never changes";
    EXPECT_EQ((*second->pixels)[0], 5);
    EXPECT_EQ((*second->pixels)[3], 255);

    // Once nobody holds the first pixels, the next copy goes into them instead of new memory.
    const auto* first_buffer = first->pixels.get();
    // The slot now holds the second frame, so first was the last holder of the old pixels. The raw
    // pointer kept above is only compared as an address, never read through.
    first.reset();
    // The slot and second hold the current pixels, so this paint needs another buffer and can take
    // the released one.
    ASSERT_TRUE(apply(framebuffer, update(1).rect(1, 0, 1, 1, 0).pixel(8, 8, 8)));
    EXPECT_EQ(framebuffer.snapshot().pixels.get(), first_buffer);
    // The reused buffer still held the first picture, where this pixel was 0. The current picture
    // must therefore be copied into it before the new pixel is painted.
    EXPECT_EQ(framebuffer.get_pixel(0, 0), rgb(5, 6, 7)) << "with the current pixels";
    EXPECT_EQ(framebuffer.get_pixel(1, 0), rgb(8, 8, 8));
}

}  // namespace
}  // namespace remote::rfb
