// The call stream's H.264 decoder against access units from a real encoder: one picture per
// access unit from the call that fed it, the right size and content, nothing before an IDR
// picture (a stream joined mid-way, a discontinuity), and no crash on damaged units.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "toolkit/callstream/access_unit.hpp"
#include "toolkit/callstream/element_chain.hpp"
#include "toolkit/callstream/video_decoder.hpp"
#include "toolkit/callstream/video_encoder.hpp"
#include "toolkit/callstream/yuv_to_rgba.hpp"

namespace mavo_callstream {
namespace {

constexpr std::uint32_t width = 320;
constexpr std::uint32_t height = 240;
// The tests index the shared stream by this: of its 30 units, 0, 10 and 20 are IDR pictures.
constexpr std::uint32_t key_interval = 10;

struct Rgb {
    std::uint8_t r, g, b;
};

// Frame `index`: a solid colour that changes with the index, and a white square that moves.
std::vector<std::uint8_t> picture(std::uint32_t index) {
    // The remainder applies to the product and not to the sum, which keeps each channel inside a
    // byte: red within 40 to 219, green within 51 to 200, blue within 90 to 209. Index 10 gives
    // 110, 150, 200.
    const Rgb colour{static_cast<std::uint8_t>(40 + 7 * index % 180),
                     static_cast<std::uint8_t>(200 - 5 * index % 150),
                     static_cast<std::uint8_t>(90 + 11 * index % 120)};
    std::vector<std::uint8_t> bgrx(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &bgrx[(std::size_t{y} * width + x) * 4];
            // The left edge wraps at 288, so the 32-pixel square stays inside the frame. At index
            // 3 it covers columns 24 to 55 of rows 16 to 47.
            const bool square = x >= 8 * index % (width - 32) &&
                                x < 8 * index % (width - 32) + 32 && y >= 16 && y < 48;
            p[0] = square ? 255 : colour.b;
            p[1] = square ? 255 : colour.g;
            p[2] = square ? 255 : colour.r;
            p[3] = 0;
        }
    }
    return bgrx;
}

Rgb colour_of(std::uint32_t index) {
    const auto frame = picture(index);
    // Pixel (160, 200) lies below the rows the square moves in, so it shows the background in each
    // frame. Bytes are stored blue first, hence the reversed order on return.
    const std::uint8_t* p = &frame[(std::size_t{200} * width + 160) * 4];
    return {p[2], p[1], p[0]};
}

std::vector<std::vector<std::uint8_t>> encode_stream(std::uint32_t count) {
    auto encoder = VideoEncoder::create({.width = width,
                                         .height = height,
                                         .frame_rate = 30,
                                         .key_interval = key_interval,
                                         .bitrate_kbps = 2000});
    EXPECT_TRUE(encoder.has_value()) << encoder.error();
    std::vector<std::vector<std::uint8_t>> units;
    for (std::uint32_t i = 0; i < count && encoder; ++i) {
        auto unit = (*encoder)->encode(picture(i));
        EXPECT_TRUE(unit.has_value()) << unit.error();
        // A failed encode adds an empty unit, so that unit i still belongs to picture i.
        units.push_back(unit.value_or(std::vector<std::uint8_t>{}));
    }
    return units;
}

const std::vector<std::vector<std::uint8_t>>& stream() {
    // Encoded once, on the first call, and then shared between tests, so the units are handed out
    // as constants.
    static const auto units = encode_stream(3 * key_interval);
    return units;
}

// Compares at the pixel colour_of samples. H.264 is lossy and the colour passes through YUV, so
// each channel may be off by 12. Decoded pixels are RGBA, unlike the encoder's BGRX input. A
// failed ASSERT leaves this helper but not the calling test.
void expect_colour(const Picture& decoded, Rgb want, std::uint32_t index) {
    ASSERT_TRUE(decoded);
    const std::uint8_t* p = &decoded->pixels()[(std::size_t{200} * width + 160) * 4];
    EXPECT_NEAR(p[0], want.r, 12) << "picture " << index;
    EXPECT_NEAR(p[1], want.g, 12) << "picture " << index;
    EXPECT_NEAR(p[2], want.b, 12) << "picture " << index;
    EXPECT_EQ(p[3], 255);
}

TEST(VideoCodec, EncoderSendsAnIdrPictureFirstAndAtEveryKeyInterval) {
    const auto& units = stream();
    ASSERT_EQ(units.size(), 3 * key_interval);
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_FALSE(units[i].empty()) << i;
        EXPECT_EQ(is_idr_access_unit(units[i]), i % key_interval == 0) << i;
    }
}

TEST(VideoCodec, EachAccessUnitYieldsItsOwnPictureAtOnce) {
    VideoDecoder decoder;
    const auto& units = stream();
    for (std::uint32_t i = 0; i < units.size(); ++i) {
        auto decoded = decoder.decode(units[i]);
        // Checked inside the loop, so a decoder that held back even one frame would fail at unit
        // 0.
        ASSERT_TRUE(decoded.has_value()) << "no picture for access unit " << i;
        EXPECT_EQ((*decoded)->width(), static_cast<int>(width));
        EXPECT_EQ((*decoded)->height(), static_cast<int>(height));
        ASSERT_EQ((*decoded)->pixels().size(), std::size_t{width} * height * 4);
        expect_colour(*decoded, colour_of(i), i);
    }
    EXPECT_EQ(decoder.skipped(), 0u);
}

TEST(VideoCodec, NothingIsDecodedBeforeAnIdrPicture) {
    const auto& units = stream();
    struct Case {
        const char* what;
        std::uint32_t first_fed;      // the stream is joined here
        std::uint32_t discontinuity;  // mark_discontinuity before this unit (0: never)
    };
    const Case cases[] = {
        {"joined mid-way", 3, 0},
        {"discontinuity after a good start", 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VideoDecoder decoder;
        // Runs to unit 21, past the IDR pictures at 10 and 20. Joined at 3, units 3 to 9 yield
        // nothing and 10 to 21 a picture each. With the discontinuity, 0 to 3 decode, 4 to 9 do
        // not, and 10 onwards do again.
        for (std::uint32_t i = c.first_fed; i < 2 * key_interval + 2; ++i) {
            // Marked before the unit is fed, so this unit is already among those that yield
            // nothing.
            if (c.discontinuity != 0 && i == c.discontinuity) decoder.mark_discontinuity();
            const bool waiting = (c.discontinuity == 0 && i < key_interval) ||
                                 (c.discontinuity != 0 && i >= c.discontinuity && i < key_interval);
            auto decoded = decoder.decode(units[i]);
            EXPECT_EQ(decoded.has_value(), !waiting) << "access unit " << i;
            if (decoded) expect_colour(*decoded, colour_of(i), i);
        }
        EXPECT_GT(decoder.skipped(), 0u);
    }
}

TEST(VideoCodec, DamagedAccessUnitsYieldNothingAndTheNextIdrPictureRecovers) {
    const auto& units = stream();
    // The fixed seed gives the same damage on each run.
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> damaged;
    damaged.push_back({});                              // empty
    damaged.push_back({0, 0, 1});                       // a start code and nothing
    damaged.push_back({0, 0, 0, 1, 0x65, 0xFF, 0xFF});  // an IDR slice header of garbage
    damaged.emplace_back(units[0].begin(), units[0].begin() + units[0].size() / 3);  // cut short
    for (int copy = 0; copy < 4; ++copy) {  // bits flipped after the headers
        auto flipped = units[key_interval];
        // Forty flips of one bit each, with n % 8 walking through the bit positions. The first 40
        // bytes stay intact, and the unit must be longer than that for the remainder to be
        // defined.
        for (int n = 0; n < 40; ++n)
            flipped[40 + random() % (flipped.size() - 40)] ^=
                static_cast<std::uint8_t>(1 << (n % 8));
        damaged.push_back(std::move(flipped));
    }
    std::vector<std::uint8_t> noise(4000);
    for (auto& byte : noise)
        byte = static_cast<std::uint8_t>(random());
    // With a start code and the byte 0x65 in front, the noise passes for an IDR slice at first
    // sight.
    noise[0] = 0, noise[1] = 0, noise[2] = 1, noise[3] = 0x65;
    damaged.push_back(noise);

    VideoDecoder decoder;
    // A good unit goes first, so that the damage meets a decoder already at work.
    ASSERT_TRUE(decoder.decode(units[0]).has_value());
    for (const auto& unit : damaged)
        (void)decoder.decode(unit);  // must not crash
    // Whatever the damage did, decoding is whole again from the next IDR picture on.
    decoder.mark_discontinuity();
    // Unit 20 is an IDR picture, so each unit from there to 29 must yield its own picture.
    for (std::uint32_t i = 2 * key_interval; i < 3 * key_interval; ++i) {
        auto decoded = decoder.decode(units[i]);
        ASSERT_TRUE(decoded.has_value()) << "access unit " << i;
        expect_colour(*decoded, colour_of(i), i);
    }
}

// A decoder started afresh (at every refused unit, for one) leaves nothing behind: its
// elements' messages must not keep the pipeline alive.
TEST(VideoCodec, DecodersStartedAfreshLeaveNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "freed memory stays in the address sanitizer's quarantine";
#else
    // Reads the resident size from the VmRSS line: the label is six characters long, and stol
    // skips the blanks after it and stops at the unit. The result is 0 if there is no such line.
    const auto resident_kib = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return 0L;
    };
    // Fetched before the first measurement, so that memory used for encoding is not counted
    // against the decoders.
    const auto& units = stream();
    const auto cycle = [&] {
        VideoDecoder decoder;
        ASSERT_TRUE(decoder.decode(units[0]).has_value());
    };
    for (int i = 0; i < 20; ++i)
        cycle();  // what stays for good: plugins, types
    const long before = resident_kib();
    for (int i = 0; i < 400; ++i)
        cycle();
    // The allowance is about 20 KiB per decoder. One RGBA picture of this size is 300 KiB, so
    // keeping a single picture per decoder would go far beyond it.
    EXPECT_LT(resident_kib() - before, 8 * 1024) << "KiB kept by 400 decoders";
#endif
}

// Both sides get the same H.264 units, which leaves the colour conversion as the expected
// difference. A single thread keeps avdec_h264 from delaying frames, and the loop needs that
// because it expects one output buffer per push.
TEST(VideoCodec, PicturesMatchTheGenericColourConversion) {
    // The same access units through the platform's generic conversion element.
    auto chain = ElementChain::create(
        "h264parse ! avdec_h264 max-threads=1 ! videoconvert chroma-mode=none dither=none ! "
        "capsfilter caps=video/x-raw,format=RGBA",
        "video/x-h264,stream-format=byte-stream,alignment=au");
    ASSERT_TRUE(chain.has_value()) << chain.error();
    VideoDecoder decoder;
    const auto& units = stream();
    for (std::uint32_t i = 0; i < 4; ++i) {
        auto ours = decoder.decode(units[i]);
        ASSERT_TRUE(ours.has_value());
        // The bytes are copied into a new buffer, because stream() is shared with the other tests.
        ASSERT_TRUE((*chain)->push(gst_buffer_new_memdup(units[i].data(), units[i].size())));
        auto out = (*chain)->take_output();
        ASSERT_EQ(out.size(), 1u);
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(out[0].buffer, &map, GST_MAP_READ));
        ASSERT_EQ(map.size, (*ours)->pixels().size());
        // The mean shows a small shift spread over the whole picture, the largest difference an
        // error confined to a few pixels. Both are taken over all RGBA bytes, alpha included.
        std::uint64_t total = 0;
        int worst = 0;
        for (std::size_t b = 0; b < map.size; ++b) {
            const int difference = std::abs(int{map.data[b]} - int{(*ours)->pixels()[b]});
            total += static_cast<std::uint64_t>(difference);
            worst = std::max(worst, difference);
        }
        gst_buffer_unmap(out[0].buffer, &map);
        // The element's fast path rounds its coefficients more coarsely than ours (a unit or two
        // here and there); a wrong matrix or range would be off by ten and more.
        EXPECT_LT(static_cast<double>(total) / static_cast<double>(map.size), 3.0) << i;
        EXPECT_LE(worst, 8) << i;
    }
}

TEST(YuvToRgba, ConvertsWithTheStreamsMatrixAndRange) {
    struct Case {
        const char* what;
        // The weights of red and blue in luma; green has the rest, 1 - kr - kb.
        double kr, kb;
        // Luma spans 0 to 255 if set, 16 to 235 if not.
        bool full;
        std::uint8_t y, u, v;
        std::uint8_t r, g, b;
    };
    // For BT.709 red, luma gives (63 - 16) × 255 / 219 = 54.7 and V adds 1.5748 × 112 × 255 / 224
    // = 200.8; the sum, 255.5, is held at 255. Below black, (2 - 16) × 255 / 219 = -16.3 must
    // become 0 and not wrap round to a bright value.
    const Case cases[] = {
        {"BT.709 black", 0.2126, 0.0722, false, 16, 128, 128, 0, 0, 0},
        {"BT.709 white", 0.2126, 0.0722, false, 235, 128, 128, 255, 255, 255},
        {"BT.709 below black clamps", 0.2126, 0.0722, false, 2, 128, 128, 0, 0, 0},
        {"BT.709 red", 0.2126, 0.0722, false, 63, 102, 240, 255, 0, 0},
        {"BT.709 blue", 0.2126, 0.0722, false, 32, 240, 118, 0, 0, 255},
        {"BT.601 red", 0.299, 0.114, false, 81, 90, 240, 255, 0, 0},
        {"BT.601 green", 0.299, 0.114, false, 145, 54, 34, 0, 255, 0},
        {"full-range grey", 0.2126, 0.0722, true, 128, 128, 128, 128, 128, 128},
        {"full-range white", 0.2126, 0.0722, true, 255, 128, 128, 255, 255, 255},
    };
    for (const Case& c : cases) {
        const std::uint8_t y[4] = {c.y, c.y, c.y, c.y};
        const std::uint8_t u[1] = {c.u};
        const std::uint8_t v[1] = {c.v};
        std::uint8_t rgba[16] = {};
        // One chroma sample serves the whole 2 × 2 block, so the four pixels must come out alike.
        // The numbers after the planes are row strides: 2 for luma, 1 for each chroma plane.
        yuv420_to_rgba({y, u, v, 2, 1, 1}, 2, 2, YuvMatrix::from_weights(c.kr, c.kb, c.full), rgba);
        for (int pixel = 0; pixel < 4; ++pixel) {
            EXPECT_NEAR(rgba[4 * pixel + 0], c.r, 1) << c.what;
            EXPECT_NEAR(rgba[4 * pixel + 1], c.g, 1) << c.what;
            EXPECT_NEAR(rgba[4 * pixel + 2], c.b, 1) << c.what;
            EXPECT_EQ(rgba[4 * pixel + 3], 255) << c.what;
        }
    }
}

TEST(YuvToRgba, EachChromaSampleCoversItsBlockWithOddSidesAndPaddedRows) {
    // 3 × 3 luma (rows padded to 4 bytes), 2 × 2 chroma (rows padded to 3 bytes), full range
    // with no colour: the output shows which chroma sample each pixel used.
    const std::uint8_t y[12] = {100, 100, 100, 0, 100, 100, 100, 0, 100, 100, 100, 0};
    const std::uint8_t u[6] = {128, 128, 0, 128, 128, 0};
    const std::uint8_t v[6] = {128, 160, 0, 96, 192, 0};  // red offset per block
    std::uint8_t rgba[36] = {};
    // The strides 4, 3 and 3 exceed the row widths 3, 2 and 2. A converter that ignored them would
    // take padding zeros for samples and miss the expected red.
    yuv420_to_rgba({y, u, v, 4, 3, 3}, 3, 3, YuvMatrix::from_weights(0.2126, 0.0722, true), rgba);
    const auto red = [&](int x, int row) { return int{rgba[(row * 3 + x) * 4]}; };
    for (int row = 0; row < 3; ++row) {
        for (int x = 0; x < 3; ++x) {
            // Halving the coordinates picks the sample, and the odd last column and row get blocks
            // of their own. Pixel (2, 0) uses V 160 and expects 100 + 1.5748 × 32 = 150.4; pixel
            // (0, 2) uses V 96 and expects 49.6. The factor is 2 × (1 - 0.2126).
            const int block_v = v[(row / 2) * 3 + x / 2];
            EXPECT_NEAR(red(x, row), 100 + 1.5748 * (block_v - 128), 1) << x << "," << row;
        }
    }
}

TEST(AccessUnit, FindsIdrSlicesBehindEitherStartCode) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool idr;
    };
    // The low five bits of the byte after a start code are the NAL unit type, and 5 is an IDR
    // slice: 0x65 and 0x25 both give 5, 0x41 gives 1.
    const Case cases[] = {
        {{}, false},
        {{0, 0, 1}, false},
        {{0, 0, 1, 0x65}, true},                                         // three-byte start code
        {{0, 0, 0, 1, 0x65, 0x88}, true},                                // four-byte start code
        {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0, 0, 1, 0x65}, true},  // SPS, PPS, IDR
        {{0, 0, 0, 1, 0x41, 0x9A}, false},                               // a P slice
        {{0x65, 0x65, 0x65}, false},                                     // no start code
        {{0, 1, 0x65}, false},                                           // a short start code
        {{0, 0, 2, 0x65}, false},
        {{0, 0, 1, 0x25}, true},  // nal_ref_idc does not matter
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_idr_access_unit(c.bytes), c.idr);
}

// ---- Parameter sets rewritten bit by bit, to make a stream no encoder would ----

// A NAL unit's payload as bits, emulation-prevention bytes removed; and back.
std::vector<bool> payload_bits(std::span<const std::uint8_t> payload) {
    std::vector<bool> bits;
    int zeros = 0;
    for (const std::uint8_t byte : payload) {
        // In H.264 a 3 after two zero bytes is inserted to keep the payload from looking like a
        // start code. It carries no data, and the count of zeros starts again after it.
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        for (int bit = 7; bit >= 0; --bit)
            bits.push_back((byte >> bit) & 1);
    }
    // Without its trailing bits (the stop bit and the zeros after it).
    while (!bits.empty() && !bits.back())
        bits.pop_back();
    // The last set bit is the stop bit. A final byte 0xB0, 10110000, therefore leaves 101.
    if (!bits.empty()) bits.pop_back();
    return bits;
}

// The reverse of payload_bits, with a four-byte start code and the header byte in front. The bits
// are taken by value, so the padding does not reach the caller's vector.
std::vector<std::uint8_t> nal_unit(std::uint8_t header, std::vector<bool> bits) {
    bits.push_back(true);  // the stop bit, then zeros to the byte
    while (bits.size() % 8 != 0)
        bits.push_back(false);
    std::vector<std::uint8_t> out{0, 0, 0, 1, header};
    int zeros = 0;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit)
            byte = static_cast<std::uint8_t>(byte << 1 | bits[i + bit]);
        // Bytes 0 to 3 after two zeros need a 3 before them: 0 0 1 is written as 0 0 3 1. The
        // count is reset before the byte itself is counted, so four zeros become 0 0 3 0 0.
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Reads a bit vector from front to back, highest bit first. It holds a reference, so the vector
// must outlive it. Reading past the end throws, because at() checks the index.
struct BitCursor {
    const std::vector<bool>& bits;
    std::size_t at = 0;
    std::uint32_t u(int n) {
        std::uint32_t value = 0;
        for (int i = 0; i < n; ++i)
            value = value << 1 | bits.at(at++);
        return value;
    }
    // Unsigned Exp-Golomb: n zeros, a one, then n more bits, with the value 2^n - 1 plus those
    // bits. 00101 has two zeros and ends in 01, which gives 3 + 1 = 4.
    std::uint32_t ue() {
        int zeros = 0;
        while (!bits.at(at++))
            ++zeros;
        return ((1u << zeros) - 1) + u(zeros);
    }
};

// The reverse of BitCursor::ue. Value 4 is coded as 5, binary 101, with as many zeros in front as
// there are bits after the leading one: 00101. Value 0 is the single bit 1.
void put_ue(std::vector<bool>& bits, std::uint32_t value) {
    const std::uint32_t coded = value + 1;
    int length = 0;
    while ((coded >> length) > 1)
        ++length;
    for (int i = 0; i < length; ++i)
        bits.push_back(false);
    for (int i = length; i >= 0; --i)
        bits.push_back((coded >> i) & 1);
}

// `sps` (its payload bits) with another id and size, everything else kept (cropping dropped).
std::vector<bool> resized_sps(const std::vector<bool>& sps, std::uint32_t id,
                              std::uint32_t width_in_macroblocks,
                              std::uint32_t height_in_macroblocks) {
    // The cursor walks the fields in their order in the set and notes where the replaced ones
    // begin and end. Reads whose result is dropped still matter, since each moves the cursor to
    // the next field.
    BitCursor in{sps};
    const std::uint32_t profile = in.u(8);
    in.u(16);
    const std::size_t id_at = in.at;
    in.ue();
    const std::size_t after_id = in.at;
    // These profiles carry extra fields here: chroma format, bit depths, a bypass flag and a
    // scaling matrix flag. Skipping them for the wrong profile would misplace all later positions.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
        const std::uint32_t chroma = in.ue();
        if (chroma == 3) in.u(1);
        in.ue();
        in.ue();
        in.u(1);
        EXPECT_EQ(in.u(1), 0u) << "no scaling matrices in the encoder's output";
    }
    in.ue();
    const std::uint32_t order_type = in.ue();
    // Type 1 would bring a list of further fields that this walk does not read.
    EXPECT_NE(order_type, 1u);
    if (order_type == 0) in.ue();
    in.ue();
    in.u(1);
    const std::size_t size_at = in.at;
    in.ue();
    in.ue();
    const std::size_t after_size = in.at;
    // A set that allows fields has one more flag after this one, and its height counts in other
    // units.
    EXPECT_EQ(in.u(1), 1u) << "frames only";
    in.u(1);  // direct 8x8 inference
    const std::size_t crop_at = in.at;
    if (in.u(1)) {
        for (int i = 0; i < 4; ++i)
            in.ue();
    }
    const std::size_t after_crop = in.at;

    // The new set is put together from kept ranges with the id, both sizes and the cropping flag
    // written anew. Ranges are copied as bits, because an id or size of another length shifts what
    // follows.
    std::vector<bool> out(sps.begin(), sps.begin() + static_cast<std::ptrdiff_t>(id_at));
    put_ue(out, id);
    out.insert(out.end(), sps.begin() + static_cast<std::ptrdiff_t>(after_id),
               sps.begin() + static_cast<std::ptrdiff_t>(size_at));
    // Sizes are stored less one, in macroblocks of 16 pixels: 1000 is written as 999 and means
    // 16000 pixels.
    put_ue(out, width_in_macroblocks - 1);
    put_ue(out, height_in_macroblocks - 1);
    out.insert(out.end(), sps.begin() + static_cast<std::ptrdiff_t>(after_size),
               sps.begin() + static_cast<std::ptrdiff_t>(crop_at));
    out.push_back(false);  // no cropping
    out.insert(out.end(), sps.begin() + static_cast<std::ptrdiff_t>(after_crop), sps.end());
    return out;
}

// The NAL units of an access unit, each without its start code.
std::vector<std::vector<std::uint8_t>> nal_units(const std::vector<std::uint8_t>& unit) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i + 2 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            out.emplace_back();
            // Together with the loop's own step this passes the three-byte start code. The extra
            // zero of a four-byte code has by then gone to the unit before it, and the trimming at
            // the end takes it off.
            i += 2;
        } else if (!out.empty()) {
            out.back().push_back(unit[i]);
        }
    }
    // The loop needs three bytes to look at and stops two short of the end, so the last two are
    // added here.
    if (!out.empty())
        for (std::size_t i = unit.size() - std::min<std::size_t>(2, unit.size()); i < unit.size();
             ++i)
            out.back().push_back(unit[i]);
    for (auto& nal : out)
        while (!nal.empty() && nal.back() == 0)
            nal.pop_back();
    return out;
}

// An access unit that carries two sequence parameter sets: its picture parameter set refers to
// one announcing 16000 × 1024, and a 64 × 64 one comes last, where a parser looking at the last
// one sees nothing wrong. Made from the project's own encoder output.
std::vector<std::uint8_t> two_sequence_unit(const std::vector<std::uint8_t>& idr) {
    std::vector<std::uint8_t> sps, pps;
    std::vector<std::vector<std::uint8_t>> slices;
    for (auto& nal : nal_units(idr)) {
        // The low five bits of the header are the type: 7 is a sequence parameter set, 8 a picture
        // parameter set, 5 an IDR slice. Other units are left out of the result.
        const int type = nal.at(0) & 0x1F;
        if (type == 7) sps = nal;
        if (type == 8) pps = nal;
        if (type == 5) slices.push_back(nal);
    }
    EXPECT_FALSE(sps.empty() || pps.empty() || slices.empty());
    const std::vector<bool> small = payload_bits(std::span(sps).subspan(1));
    // Id 1, with 1000 × 64 macroblocks, which is 16000 × 1024 pixels. The small set keeps its id,
    // so the two can stand side by side.
    const std::vector<bool> large = resized_sps(small, 1, 1000, 64);
    // The picture parameter set, pointed at the large one.
    const std::vector<bool> picture = payload_bits(std::span(pps).subspan(1));
    BitCursor in{picture};
    std::vector<bool> repointed;
    put_ue(repointed, in.ue());  // its own id
    // Reads past the old sequence set id, which the next line replaces with 1.
    in.ue();
    put_ue(repointed, 1);
    repointed.insert(repointed.end(), picture.begin() + static_cast<std::ptrdiff_t>(in.at),
                     picture.end());

    std::vector<std::uint8_t> out;
    for (const auto& nal :
         {nal_unit(sps[0], large), nal_unit(pps[0], repointed), nal_unit(sps[0], small)})
        out.insert(out.end(), nal.begin(), nal.end());
    for (const auto& slice : slices) {
        // Slices go in byte for byte. They name the picture parameter set, whose id is unchanged,
        // and through it they now reach the large sequence set.
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), slice.begin(), slice.end());
    }
    return out;
}

TEST(VideoCodec, APictureLargerThanTheLimitIsRefusedWhicheverParameterSetAnnouncesIt) {
    auto encoder = VideoEncoder::create(
        {.width = 64, .height = 64, .frame_rate = 30, .key_interval = 30, .bitrate_kbps = 500});
    ASSERT_TRUE(encoder) << encoder.error();
    std::vector<std::uint8_t> flat(64 * 64 * 4, 120);
    const auto idr = (*encoder)->encode(flat);
    ASSERT_TRUE(idr) << idr.error();
    const auto hostile = two_sequence_unit(*idr);
    // SequenceSize holds the id, width and height. The two checks establish that the made-up unit
    // really announces both sizes, in this order, before the decoder is given it.
    EXPECT_EQ(sequence_sizes(*idr),
              (std::vector<std::optional<SequenceSize>>{SequenceSize{0, 64, 64}}));
    EXPECT_EQ(sequence_sizes(hostile), (std::vector<std::optional<SequenceSize>>{
                                           SequenceSize{1, 16000, 1024}, SequenceSize{0, 64, 64}}));

    VideoDecoder decoder;
    EXPECT_FALSE(decoder.decode(hostile).has_value());
    EXPECT_EQ(decoder.refused(), 1u);
    // Started afresh: the next IDR picture of a well-formed stream decodes.
    const auto after = decoder.decode(*idr);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ((*after)->width(), 64);
    // The good unit is not counted, so the refusal leaves no mark on what follows.
    EXPECT_EQ(decoder.refused(), 1u);
}

TEST(AccessUnit, ReadsTheSizeOfEverySequenceParameterSetOrSaysItCannot) {
    EXPECT_TRUE(sequence_sizes({}).empty());
    const std::vector<std::uint8_t> cut{0, 0, 0, 1, 0x67, 0x42};  // ends inside the fields
    // A set that cannot be read stays in the list as nullopt, which keeps it apart from a unit
    // that has no set at all.
    EXPECT_EQ(sequence_sizes(cut), (std::vector<std::optional<SequenceSize>>{std::nullopt}));
    for (const auto& unit : stream()) {
        // A unit without a sequence parameter set gives an empty list and passes.
        for (const auto& size : sequence_sizes(unit)) {
            ASSERT_TRUE(size);
            EXPECT_EQ(size->width, width);
            EXPECT_EQ(size->height, height);
        }
    }
}

}  // namespace
}  // namespace mavo_callstream
