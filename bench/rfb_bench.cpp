// Framebuffer decoding from memory: a full-frame 1920 × 1080 Raw update (alone, and with the
// previous frame held by the view, so the copy-on-write copy is part of it), against memcpy of
// the same bytes in the same run; a full-frame CopyRect; an RRE rectangle of 10,000
// subrectangles. Then replays of what Xvnc sent for a busy 1080p desktop in Tight (with JPEG),
// ZRLE and Hextile (bench/record_rfb.sh records them), each decoded over a local socket by this
// client and by libvncclient, the reference.
#include <benchmark/benchmark.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rfb/decoders.hpp"
#include "rfb/framebuffer.hpp"
#include "rfb/socket_stream.hpp"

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

// A recording: the framebuffer's size, then FramebufferUpdate messages as the server sent them.
struct Recording {
    std::uint16_t width = 0, height = 0;
    std::vector<std::uint8_t> updates;
};

Recording load(const std::string& name) {
    Recording recording;
    gzFile file = gzopen((std::string(RECORDINGS_DIR) + "/" + name + ".rfb.gz").c_str(), "rb");
    if (!file) return recording;
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 65536> piece{};
    int got = 0;
    while ((got = gzread(file, piece.data(), piece.size())) > 0)
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
    gzclose(file);
    if (bytes.size() < 4) return recording;
    recording.width = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    recording.height = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
    recording.updates.assign(bytes.begin() + 4, bytes.end());
    return recording;
}

// The server's side of a replay: `prefix` then the updates, into one end of a socket pair; the
// other end is returned. The writer closes its end when done.
int serve(const std::vector<std::uint8_t>& prefix, const Recording& recording,
          std::thread& writer) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    writer = std::thread([fd = ends[0], &prefix, &recording] {
        for (const auto* bytes : {&prefix, &recording.updates}) {
            std::size_t at = 0;
            while (at < bytes->size()) {
                const ssize_t sent = ::send(fd, bytes->data() + at, bytes->size() - at, 0);
                if (sent <= 0) break;
                at += static_cast<std::size_t>(sent);
            }
        }
        ::shutdown(fd, SHUT_WR);
        // Whatever the client says (its setup) is read and dropped, so it never blocks.
        std::array<char, 4096> sink{};
        while (::recv(fd, sink.data(), sink.size(), 0) > 0) {}
        ::close(fd);
    });
    return ends[1];
}

void BM_ReplayOurs(benchmark::State& state, const std::string& name) {
    const Recording recording = load(name);
    if (recording.updates.empty()) {
        state.SkipWithError("no recording: run bench/record_rfb.sh");
        return;
    }
    const std::vector<std::uint8_t> none;
    std::size_t decoded = 0;
    uLong checksum = 0;
    for (auto _ : state) {
        std::thread writer;
        auto stream = SocketStream::adopt(serve(none, recording, writer));
        RfbFramebuffer framebuffer(recording.width, recording.height);
        Decoders decoders;
        std::array<std::uint8_t, 1> type{};
        decoded = 0;
        const auto began = std::chrono::steady_clock::now();
        auto ended = began;
        while (stream->read_exact(type)) {
            if (type[0] != 0 ||
                !read_framebuffer_update(*stream, framebuffer, PixelFormat::client(), decoders)) {
                state.SkipWithError("the recording did not decode");
                break;
            }
            ++decoded;
            ended = std::chrono::steady_clock::now();
        }
        state.SetIterationTime(std::chrono::duration<double>(ended - began).count());
        stream.reset();
        writer.join();
        const auto pixels = framebuffer.snapshot().pixels;
        checksum = crc32(0, pixels->data(), static_cast<uInt>(pixels->size()));
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * recording.updates.size()));
    state.counters["updates"] = static_cast<double>(decoded);
    // The picture's CRC-32, red, green and blue only: the same as the reference's when both
    // decoded alike.
    state.counters["picture_crc"] = static_cast<double>(checksum);
}

void quiet(const char*, ...) {}

void BM_ReplayLibvncclient(benchmark::State& state, const std::string& name) {
    const Recording recording = load(name);
    if (recording.updates.empty()) {
        state.SkipWithError("no recording: run bench/record_rfb.sh");
        return;
    }
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    // Version, security None, its result, and ServerInit in the client's own pixel format.
    std::vector<std::uint8_t> handshake = {'R', 'F', 'B',  ' ', '0', '0', '3', '.', '0',
                                           '0', '8', '\n', 1,   1,   0,   0,   0,   0};
    put16(handshake, recording.width);
    put16(handshake, recording.height);
    const auto format = PixelFormat::client().encode();
    handshake.insert(handshake.end(), format.begin(), format.end());
    put32(handshake, 5);
    for (char c : std::string("bench"))
        handshake.push_back(static_cast<std::uint8_t>(c));
    int decoded = 0;
    uLong checksum = 0;
    for (auto _ : state) {
        std::thread writer;
        const int fd = serve(handshake, recording, writer);
        rfbClient* client = rfbGetClient(8, 3, 4);
        // The same format this client asks for: blue, green, red, unused in memory.
        client->format.redShift = 16;
        client->format.blueShift = 0;
        client->appData.useRemoteCursor = FALSE;
        client->sock = fd;
        bool ok = InitialiseRFBConnection(client);
        if (ok) {
            client->width = client->si.framebufferWidth;
            client->height = client->si.framebufferHeight;
            ok = client->MallocFrameBuffer(client) && SetFormatAndEncodings(client);
        }
        decoded = 0;
        const auto began = std::chrono::steady_clock::now();
        auto ended = began;
        while (ok && HandleRFBServerMessage(client)) {
            ++decoded;
            ended = std::chrono::steady_clock::now();
        }
        state.SetIterationTime(std::chrono::duration<double>(ended - began).count());
        // Its pixels are blue, green, red, unused; stored ones red, green, blue, 255.
        std::vector<std::uint8_t> picture(
            client->frameBuffer,
            client->frameBuffer + std::size_t{recording.width} * recording.height * 4);
        for (std::size_t i = 0; i < picture.size(); i += 4) {
            std::swap(picture[i], picture[i + 2]);
            picture[i + 3] = 255;
        }
        checksum = crc32(0, picture.data(), static_cast<uInt>(picture.size()));
        rfbClientCleanup(client);  // closes the socket
        writer.join();
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * recording.updates.size()));
    state.counters["updates"] = decoded;
    state.counters["picture_crc"] = static_cast<double>(checksum);
}

// Timed from the first update to the end of the last: the connection's set-up and end (the
// reference's handshake and framebuffer allocation) are left out of both.
BENCHMARK_CAPTURE(BM_ReplayOurs, tight, std::string("tight"))->UseManualTime();
BENCHMARK_CAPTURE(BM_ReplayLibvncclient, tight, std::string("tight"))->UseManualTime();
BENCHMARK_CAPTURE(BM_ReplayOurs, zrle, std::string("zrle"))->UseManualTime();
BENCHMARK_CAPTURE(BM_ReplayLibvncclient, zrle, std::string("zrle"))->UseManualTime();
BENCHMARK_CAPTURE(BM_ReplayOurs, hextile, std::string("hextile"))->UseManualTime();
BENCHMARK_CAPTURE(BM_ReplayLibvncclient, hextile, std::string("hextile"))->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
