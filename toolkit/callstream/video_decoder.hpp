// H.264 access units in, RGBA pictures out: the call stream's video decoder. One decoder per
// stream, used from one thread. Every picture comes out of the call that fed its access unit;
// nothing is held back beyond what the stream itself demands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "toolkit/ui/image.hpp"

namespace mavo_callstream {

using Picture = std::shared_ptr<const mavo_ui::RgbaImage>;

// Pictures larger than this on either side are refused (nothing decoded): every sequence
// parameter set is checked before the unit reaches the decoder, and the picture it decodes to
// before a buffer is taken for it.
inline constexpr std::uint32_t max_picture_side = 8192;

class VideoDecoder {
  public:
    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Decodes one access unit (Annex-B byte stream). Nothing when the unit completes no picture,
    // cannot be decoded (a line on standard error says why), or comes before the stream's first
    // IDR picture or the first one after a discontinuity.
    std::optional<Picture> decode(std::span<const std::uint8_t> access_unit);

    // Access units were lost before the next one: pictures predicted from them would be wrong,
    // so nothing is decoded until the next IDR access unit.
    void mark_discontinuity();

    // False once it is known that no decoder can be built on this system.
    bool available() const { return !unavailable_; }

    // How many access units were passed over while waiting for an IDR one.
    std::uint64_t skipped() const { return skipped_; }
    // How many access units were refused for the picture size they announce or decode to; each
    // starts the decoder afresh.
    std::uint64_t refused() const { return refused_; }

  private:
    void refuse(const char* why);

    struct Pipeline;
    std::unique_ptr<Pipeline> pipeline_;
    bool awaiting_idr_ = true;
    bool unavailable_ = false;  // the pipeline cannot be built on this system
    std::uint64_t frames_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t refused_ = 0;
};

}  // namespace mavo_callstream
