// Pictures in, H.264 access units out (Annex-B byte stream), one for one: what a device sharing
// its screen sends. Tuned for latency: no B-frames, no look-ahead, an IDR picture first and then
// at a fixed interval. One encoder per stream, used from one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mavo_callstream {

class ElementChain;

struct EncoderSettings {
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    std::uint32_t frame_rate = 30;    // pictures a second
    std::uint32_t key_interval = 30;  // at most this many pictures between IDR pictures
    std::uint32_t bitrate_kbps = 4000;
};

class VideoEncoder {
  public:
    static std::expected<std::unique_ptr<VideoEncoder>, std::string> create(
        const EncoderSettings& settings);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // One picture of width × height pixels, rows packed, each pixel the bytes B, G, R and one
    // unused (32-bit xRGB in native order on little-endian machines). The access unit it became.
    std::expected<std::vector<std::uint8_t>, std::string> encode(
        std::span<const std::uint8_t> bgrx);

    const EncoderSettings& settings() const { return settings_; }

  private:
    VideoEncoder(EncoderSettings settings, std::unique_ptr<ElementChain> chain);

    EncoderSettings settings_;
    std::unique_ptr<ElementChain> chain_;
    std::uint64_t frames_ = 0;
};

}  // namespace mavo_callstream
