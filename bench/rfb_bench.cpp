// Framebuffer decoding from memory: a full-frame 1920 × 1080 Raw update (alone, and with the
// previous frame held by the view, so the copy-on-write copy is part of it), against memcpy of
// the same bytes in the same run; a full-frame CopyRect; an RRE rectangle of 10,000
// subrectangles.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "rfb/decoders.hpp"
#include "rfb/framebuffer.hpp"

namespace {

using namespace remote::rfb;

constexpr std::uint16_t width = 1920;
constexpr std::uint16_t height = 1080;
constexpr std::size_t frame_bytes = std::size_t{width} * height * 4;

void put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, value >> 16);
    put16(out, value);
}
std::vector<std::uint8_t> header(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                                 std::int32_t encoding) {
    std::vector<std::uint8_t> out{0, 0, 1};  // padding, one rectangle
    put16(out, x);
    put16(out, y);
    put16(out, w);
    put16(out, h);
    put32(out, static_cast<std::uint32_t>(encoding));
    return out;
}

std::vector<std::uint8_t> raw_update() {
    std::vector<std::uint8_t> out = header(0, 0, width, height, 0);
    out.resize(out.size() + frame_bytes);
    for (std::size_t i = 15; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(i * 131);
    return out;
}

void run_update(benchmark::State& state, const std::vector<std::uint8_t>& update,
                bool hold_snapshot) {
    RfbFramebuffer framebuffer(width, height);
    Decoders decoders;
    FrameSlot slot;
    MemoryStream stream(update);
    for (auto _ : state) {
        stream.rewind();
        if (!read_framebuffer_update(stream, framebuffer, PixelFormat::client(), decoders)) {
            state.SkipWithError("the update did not decode");
            return;
        }
        if (hold_snapshot) framebuffer.publish(slot);
        benchmark::DoNotOptimize(framebuffer.get_pixel(7, 7));
    }
}

void BM_Memcpy1080p(benchmark::State& state) {
    const std::vector<std::uint8_t> source(frame_bytes, 7);
    std::vector<std::uint8_t> target(frame_bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), frame_bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
}
BENCHMARK(BM_Memcpy1080p);

void BM_RawDecode1080p(benchmark::State& state) {
    run_update(state, raw_update(), false);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
}
BENCHMARK(BM_RawDecode1080p);

void BM_RawUpdate1080p(benchmark::State& state) {
    run_update(state, raw_update(), true);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
}
BENCHMARK(BM_RawUpdate1080p);

void BM_CopyRect1080p(benchmark::State& state) {
    std::vector<std::uint8_t> update = header(1, 1, width, height, 1);
    put16(update, 0);
    put16(update, 0);
    run_update(state, update, false);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * width * height);
    state.counters["pixels_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * width * height, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CopyRect1080p);

void BM_Rre10k(benchmark::State& state) {
    std::vector<std::uint8_t> update = header(0, 0, width, height, 2);
    put32(update, 10'000);
    put32(update, 0x00102030);
    std::uint64_t painted = std::uint64_t{width} * height;
    for (std::uint32_t i = 0; i < 10'000; ++i) {
        put32(update, i * 2654435761u);
        const std::uint16_t w = 8 + i % 32, h = 8 + i % 16;
        put16(update, (i * 37) % (width - w));
        put16(update, (i * 17) % (height - h));
        put16(update, w);
        put16(update, h);
        painted += std::uint64_t{w} * h;
    }
    run_update(state, update, false);
    state.counters["pixels_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(painted),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Rre10k);

}  // namespace

BENCHMARK_MAIN();
