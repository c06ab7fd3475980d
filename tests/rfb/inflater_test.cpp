// One zlib stream inflated rectangle by rectangle: the output matches zlib's input whatever the
// rectangles' sizes and however the bytes arrive (borrowed whole, or read in pieces), back
// references reach across rectangles, and bad streams are refused with their own messages.
#include "rfb/inflater.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "rfb/deflater.hpp"

namespace remote::rfb {
namespace {

using testing::Deflater;

// A stream that never lends its bytes, as a socket whose buffer is smaller than the data.
class PieceStream final : public Stream {
  public:
    explicit PieceStream(std::span<const std::uint8_t> input) : input_(input) {}
    // All or nothing: asking for more than is left fails before a byte is copied or at_ moves. The
    // subtraction cannot wrap, because at_ never passes the input's size.
    IoResult<void> read_exact(std::span<std::uint8_t> bytes) override {
        if (bytes.size() > input_.size() - at_) return std::unexpected(IoError::end_of_stream());
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(at_), bytes.size(), bytes.begin());
        at_ += bytes.size();
        return {};
    }
    // Drops the bytes and reports success; the interface requires the method, but these tests look
    // only at what is read.
    IoResult<void> write_all(std::span<const std::uint8_t>) override { return {}; }

  private:
    // Not owned: the vector behind it must outlive the stream and keep its storage.
    std::span<const std::uint8_t> input_;
    std::size_t at_ = 0;
};

// Text-like bytes with repeats near and far, so that matches cross rectangles.
std::vector<std::uint8_t> sample(std::size_t size, std::uint32_t seed) {
    // The standard fixes this generator's sequence, and only remainders are taken from it, so a
    // seed gives the same bytes on every run.
    std::mt19937 random(seed);
    std::vector<std::uint8_t> out;
    out.reserve(size);
    while (out.size() < size) {
        if (out.size() > 64 && random() % 3 == 0) {
            // The distance is at most what has been written so far and may reach 40,000, past
            // deflate's window of 32,768, so some repeats lie too far back to be encoded as
            // matches. Lengths run from 3 to 202.
            const std::size_t back = 1 + random() % std::min<std::size_t>(out.size(), 40000);
            const std::size_t length = 3 + random() % 200;
            // Copies one byte at a time because the source may overlap what is being appended:
            // with back at 1, the last byte is repeated length times. The size check cuts the last
            // repeat short, so the result has exactly the size asked for.
            for (std::size_t i = 0; i < length && out.size() < size; ++i)
                out.push_back(out[out.size() - back]);
        } else {
            out.push_back(static_cast<std::uint8_t>('a' + random() % 26));
        }
    }
    return out;
}

// One run of the test: all its rectangles pass through a single deflate stream at the given zlib
// level, where 0 stores without compressing and 9 compresses hardest.
struct Rectangles {
    const char* name;
    std::vector<std::size_t> sizes;  // inflated size of each, in order
    int level;
};

TEST(Inflater, RectanglesInflateToWhatWasDeflatedHoweverTheyArrive) {
    // The second row has sizes just below, at and just above the 32,768-byte window. In the stored
    // row, 70,000 is more than the 65,535 bytes a stored block can hold, so such a rectangle needs
    // several blocks.
    const std::vector<Rectangles> cases = {
        {"tiny ones", {1, 2, 3, 1, 100, 1, 5}, 6},
        {"around the look-back window", {32767, 1, 32768, 32769, 65536, 7}, 6},
        {"large after small", {10, 300000, 20, 1500000, 3}, 1},
        {"stored blocks", {70000, 5, 70000}, 0},
        {"best compression", {4096, 100000, 4096, 250000}, 9},
    };
    for (const auto& rects : cases) {
        for (const bool borrowed : {true, false}) {
            SCOPED_TRACE(std::string(rects.name) + (borrowed ? ", borrowed" : ", in pieces"));
            // One deflater serves all the rectangles of a run, so a later chunk may refer back
            // into earlier ones. They have to be inflated in the same order by a single Inflater.
            Deflater server(rects.level);
            std::vector<std::vector<std::uint8_t>> plain, sent;
            std::vector<std::uint8_t> wire;
            std::uint32_t seed = 1;
            for (std::size_t size : rects.sizes) {
                plain.push_back(sample(size, seed++));
                sent.push_back(server.chunk(plain.back()));
                wire.insert(wire.end(), sent.back().begin(), sent.back().end());
            }
            MemoryStream memory(wire);
            PieceStream pieces(wire);
            // The two stream types are siblings, so one branch is cast to give the conditional a
            // common type.
            Stream& stream = borrowed ? static_cast<Stream&>(memory) : pieces;
            Inflater inflater;
            // Reused by every odd rectangle, so each call has to replace the former contents;
            // leftovers would make the comparison of the whole span fail.
            ByteBuffer grown;
            for (std::size_t i = 0; i < plain.size(); ++i) {
                const auto length = static_cast<std::uint32_t>(sent[i].size());
                // Alternates the two calls on one Inflater, which shows that they share the same
                // history: a rectangle inflated by one can be the source of matches for the other.
                if (i % 2 == 0) {
                    std::vector<std::uint8_t> out(plain[i].size());
                    auto done = inflater.inflate_exact(stream, length, out);
                    ASSERT_TRUE(done) << "rectangle " << i << ": " << done.error().message;
                    ASSERT_TRUE(out == plain[i]) << "rectangle " << i;
                } else {
                    auto done = inflater.inflate_bounded(stream, length, plain[i].size(), grown);
                    ASSERT_TRUE(done) << "rectangle " << i << ": " << done.error().message;
                    ASSERT_TRUE(std::equal(grown.span().begin(), grown.span().end(),
                                           plain[i].begin(), plain[i].end()))
                        << "rectangle " << i;
                }
            }
        }
    }
}

TEST(Inflater, RefusesStreamsThatDoNotFitTheirRectangle) {
    const auto data = sample(5000, 7);
    struct Case {
        const char* name;
        std::size_t room;  // bytes the rectangle needs
        // A plain function pointer, which the lambdas convert to because they capture nothing. Two
        // of them compress the sample; the other three ignore it and return fixed bytes.
        std::vector<std::uint8_t> (*make)(const std::vector<std::uint8_t>&);
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"one byte more than its rectangle", 4999,
         [](const std::vector<std::uint8_t>& d) { return Deflater(6).chunk(d); }, zlib_too_long},
        {"one byte less", 5001,
         [](const std::vector<std::uint8_t>& d) { return Deflater(6).chunk(d); }, zlib_too_short},
        {"not zlib at all", 5000,
         [](const std::vector<std::uint8_t>&) { return std::vector<std::uint8_t>(64, 0xFF); },
         zlib_corrupt},
        {"a header asking for a preset dictionary", 5000,
         [](const std::vector<std::uint8_t>&) {
             // The header passes zlib's check, since 0x78BB is 30,907, or 31 × 997, so the refusal
             // comes from the dictionary flag, bit 0x20 of the second byte. The next four bytes
             // are the dictionary's identifier.
             return std::vector<std::uint8_t>{0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00};
         },
         zlib_corrupt},
        {"a match reaching back before the stream began", 5000,
         [](const std::vector<std::uint8_t>&) {
             // Fixed Huffman block: length 3 (code 257) at distance 1 with nothing before it.
             return std::vector<std::uint8_t>{0x78, 0x9C, 0x03, 0x02, 0x00};
         },
         zlib_corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wire = c.make(data);
        MemoryStream stream(wire);
        Inflater inflater;
        std::vector<std::uint8_t> out(c.room);
        auto done = inflater.inflate_exact(stream, static_cast<std::uint32_t>(wire.size()), out);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, c.message);
        ByteBuffer grown;
        MemoryStream again(wire);
        // The first stream and Inflater have been used up by the exact call, so the bounded call
        // gets new ones over the same bytes.
        Inflater bounded;
        auto limited =
            bounded.inflate_bounded(again, static_cast<std::uint32_t>(wire.size()), c.room, grown);
        // The one row where the calls differ: 5000 bytes do not fill a rectangle of 5001 but do
        // stay within a bound of 5001.
        if (c.message == zlib_too_short) {
            EXPECT_TRUE(limited) << "a bound is a most, not an exact size";
        } else {
            ASSERT_FALSE(limited);
            EXPECT_EQ(limited.error().message, c.message);
        }
    }
}

// A prefix keeps what fits and reads its message to the end whatever the data, borrowed whole or
// read in pieces, so that the connection stays in step.
TEST(Inflater, APrefixKeepsWhatFitsAndReadsItsMessageToTheEnd) {
    const auto data = sample(300000, 3);
    // compressBound gives the worst case, so compress2 cannot run out of room. It then stores the
    // true length in size, and the buffer is cut to that.
    std::vector<std::uint8_t> finished(compressBound(static_cast<uLong>(data.size())));
    uLongf size = static_cast<uLongf>(finished.size());
    ASSERT_EQ(compress2(finished.data(), &size, data.data(), static_cast<uLong>(data.size()), 6),
              Z_OK);
    finished.resize(size);
    std::vector<std::uint8_t> trailing = finished;
    trailing.insert(trailing.end(), 5000, 0xEE);
    std::vector<std::uint8_t> broken = finished;
    // Damages a byte in the middle and leaves the header intact, so inflating starts well and
    // fails partway.
    broken[broken.size() / 2] ^= 0xFF;
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& wire;
        std::size_t limit;
        // The value inflate_prefix should return. Output cut at the limit still counts as true;
        // only the damaged data gives false.
        bool whole;
        // Compared only when whole is true, so the 0 in the damaged row is not checked.
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {"all of it fits", finished, 400000, true, data.size()},
        {"cut at the limit", finished, 1000, true, 1000},
        {"bytes after the stream's end", trailing, 400000, true, data.size()},
        {"data that is not zlib", broken, 400000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = c.wire;
        bytes.push_back(0xAB);  // the next message's first byte
        MemoryStream borrowed(bytes);
        PieceStream pieces(bytes);
        for (Stream* stream : {static_cast<Stream*>(&borrowed), static_cast<Stream*>(&pieces)}) {
            Inflater inflater;
            ByteBuffer out;
            // The length passed is that of the message without the added byte, so 0xAB lies just
            // outside what the call may read.
            auto whole = inflater.inflate_prefix(*stream, static_cast<std::uint32_t>(c.wire.size()),
                                                 c.limit, out);
            ASSERT_TRUE(whole);
            EXPECT_EQ(*whole, c.whole);
            if (c.whole) {
                ASSERT_EQ(out.size(), c.kept);
                EXPECT_TRUE(std::equal(out.data(), out.data() + c.kept, data.begin()));
            }
            // A failed read becomes 0, which is not 0xAB, so reading too far is caught as well as
            // stopping early.
            EXPECT_EQ(read_u8(*stream).value_or(0), 0xAB) << "read to its end, no further";
        }
    }
}

TEST(Inflater, StartsANewStreamAfterAReset) {
    const auto first = sample(3000, 1), second = sample(3000, 2);
    std::vector<std::uint8_t> wire = Deflater(6).chunk(first);
    const auto fresh = Deflater(6).chunk(second);  // begins with its own header
    wire.insert(wire.end(), fresh.begin(), fresh.end());
    MemoryStream stream(wire);
    Inflater inflater;
    std::vector<std::uint8_t> out(3000);
    // By now wire holds both streams, so the first one's length is found by taking away the
    // second's.
    const auto first_length = static_cast<std::uint32_t>(wire.size() - fresh.size());
    ASSERT_TRUE(inflater.inflate_exact(stream, first_length, out));
    // Without this the inflater would still be inside the first stream and would not take the next
    // bytes as a new header.
    inflater.reset();
    ASSERT_TRUE(inflater.inflate_exact(stream, static_cast<std::uint32_t>(fresh.size()), out));
    EXPECT_TRUE(out == second);
}

}  // namespace
}  // namespace remote::rfb
