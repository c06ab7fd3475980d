// Device-session decoding: H.264 access units from the encoder the simulated device uses,
// decoded through the call stream's VideoDecoder (parse, decode, convert to RGBA, copy out), and
// the same units through the bare avdec_h264 element in the same run as the reference.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "toolkit/callstream/element_chain.hpp"
#include "toolkit/callstream/video_decoder.hpp"
#include "toolkit/callstream/video_encoder.hpp"
#include "toolkit/callstream/yuv_to_rgba.hpp"

namespace {

using namespace mavo_callstream;

constexpr std::uint32_t frame_count = 120;  // two seconds at 60 pictures a second
constexpr std::uint32_t key_interval = 60;

// A busy desktop: a panel, a gradient, a page of "text" scrolling under a moving window with
// more text, so most of the picture changes every frame as it does while someone scrolls.
std::vector<std::uint8_t> desktop(std::uint32_t width, std::uint32_t height, std::uint32_t n) {
    std::vector<std::uint8_t> bgrx(std::size_t{width} * height * 4);
    const std::uint32_t window_x = (n * 12) % (width / 2);
    const std::uint32_t window_y = height / 6 + (n * 5) % (height / 3);
    const auto glyph = [](std::uint32_t x, std::uint32_t y, std::uint32_t salt) {
        const std::uint32_t cell = (x / 9) * 2654435761u ^ (y / 18) * 40503u ^ salt;
        return y % 18 < 11 && x % 9 < 6 && (cell >> 7) % 5 != 0 &&
               ((cell >> 3) & (1u << (x % 9 + y % 18 % 5))) != 0;
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &bgrx[(std::size_t{y} * width + x) * 4];
            std::uint8_t r = static_cast<std::uint8_t>(30 + 60 * y / height);
            std::uint8_t g = static_cast<std::uint8_t>(40 + 40 * x / width);
            std::uint8_t b = 90;
            if (glyph(x, y + 3 * n, 0x9e37)) r = g = b = 200;  // the scrolling page
            if (x >= window_x && x < window_x + width / 3 && y >= window_y &&
                y < window_y + height / 3) {
                r = g = b = 235;
                if (glyph(x - window_x, y - window_y, n / 15)) r = g = b = 40;
            }
            if (y < height / 24) r = g = b = 22;  // a panel
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 0;
        }
    }
    return bgrx;
}

std::vector<std::vector<std::uint8_t>> encode(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t kbps) {
    auto encoder = VideoEncoder::create({.width = width,
                                         .height = height,
                                         .frame_rate = 60,
                                         .key_interval = key_interval,
                                         .bitrate_kbps = kbps});
    if (!encoder) {
        std::fprintf(stderr, "decode_bench: %s\n", encoder.error().c_str());
        std::exit(1);
    }
    std::vector<std::vector<std::uint8_t>> units;
    for (std::uint32_t n = 0; n < frame_count; ++n) {
        auto unit = (*encoder)->encode(desktop(width, height, n));
        if (!unit) {
            std::fprintf(stderr, "decode_bench: %s\n", unit.error().c_str());
            std::exit(1);
        }
        units.push_back(std::move(*unit));
    }
    return units;
}

const std::vector<std::vector<std::uint8_t>>& stream_720p() {
    static const auto units = encode(1280, 720, 4000);
    return units;
}

const std::vector<std::vector<std::uint8_t>>& stream_1080p() {
    static const auto units = encode(1920, 1080, 8000);
    return units;
}

void report(benchmark::State& state, std::int64_t pictures, std::size_t bytes) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // One picture out of every access unit, from the call that fed it: no frame of latency.
    state.counters["pictures_per_unit"] =
        static_cast<double>(pictures) / static_cast<double>(state.iterations());
}

void decode_through_video_decoder(benchmark::State& state,
                                  const std::vector<std::vector<std::uint8_t>>& units) {
    VideoDecoder decoder;
    std::size_t next = 0;
    std::size_t bytes = 0;
    std::int64_t pictures = 0;
    for (auto _ : state) {
        auto picture = decoder.decode(units[next]);
        pictures += picture.has_value();
        benchmark::DoNotOptimize(picture);
        bytes += units[next].size();
        next = (next + 1) % units.size();  // the stream starts over at an IDR picture
    }
    report(state, pictures, bytes);
}

void BM_Decode720p(benchmark::State& state) {
    decode_through_video_decoder(state, stream_720p());
}

void BM_Decode1080p(benchmark::State& state) {
    decode_through_video_decoder(state, stream_1080p());
}

// The decoding element alone: the same access units, no parser, no conversion, no copy.
void BM_AvdecOnly1080p(benchmark::State& state) {
    const auto& units = stream_1080p();
    auto chain = ElementChain::create("avdec_h264 max-threads=1 output-corrupt=false",
                                      "video/x-h264,stream-format=byte-stream,alignment=au");
    if (!chain) {
        state.SkipWithError(chain.error().c_str());
        return;
    }
    std::size_t next = 0;
    std::size_t bytes = 0;
    std::int64_t pictures = 0;
    GstClockTime pts = 0;
    for (auto _ : state) {
        GstBuffer* buffer = gst_buffer_new_memdup(units[next].data(), units[next].size());
        GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = pts;
        pts += GST_SECOND / 60;
        if (auto pushed = (*chain)->push(buffer); !pushed) {
            state.SkipWithError(pushed.error().c_str());
            return;
        }
        pictures += static_cast<std::int64_t>((*chain)->take_output().size());
        bytes += units[next].size();
        next = (next + 1) % units.size();
    }
    report(state, pictures, bytes);
}

// The colour conversion alone, on one 1080p picture's planes, against copying its RGBA result.
void BM_YuvToRgba1080p(benchmark::State& state) {
    constexpr int width = 1920, height = 1080;
    std::vector<std::uint8_t> y(width * height, 120), u(width * height / 4, 100),
        v(width * height / 4, 160), rgba(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < y.size(); ++i)
        y[i] = static_cast<std::uint8_t>(i * 7);
    const YuvPlanes planes{y.data(), u.data(), v.data(), width, width / 2, width / 2};
    const YuvMatrix matrix = YuvMatrix::from_weights(0.2126, 0.0722, false);
    for (auto _ : state) {
        yuv420_to_rgba(planes, width, height, matrix, rgba.data());
        benchmark::DoNotOptimize(rgba.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rgba.size()));
}

void BM_MemcpyRgba1080p(benchmark::State& state) {
    std::vector<std::uint8_t> from(std::size_t{1920} * 1080 * 4, 1), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(from.size()));
}

BENCHMARK(BM_Decode720p)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Decode1080p)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_AvdecOnly1080p)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_YuvToRgba1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyRgba1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
