// An immutable RGBA8 picture (straight alpha, rows packed) shared between the code that makes it
// and the scene that shows it. Each picture gets a fresh generation number, so the renderer
// converts a picture once and keeps the result for as long as consecutive frames show it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mavo_ui {

class RgbaImage {
  public:
    // Nothing when the pixel count does not match width × height × 4 or a side is not positive.
    static std::optional<std::shared_ptr<const RgbaImage>> make(int width, int height,
                                                                std::vector<std::uint8_t> pixels);
    // The same over a shared buffer of exactly width × height × 4 bytes (for pictures written
    // whole, which need no cleared vector first, into buffers their maker recycles).
    static std::optional<std::shared_ptr<const RgbaImage>> make_shared_buffer(
        int width, int height, std::shared_ptr<const std::uint8_t[]> pixels);

    int width() const { return width_; }
    int height() const { return height_; }
    std::span<const std::uint8_t> pixels() const { return view_; }
    std::uint64_t generation() const { return generation_; }

  private:
    RgbaImage(int width, int height, std::vector<std::uint8_t> pixels,
              std::shared_ptr<const std::uint8_t[]> buffer, std::span<const std::uint8_t> view,
              std::uint64_t generation)
        : width_(width),
          height_(height),
          vector_(std::move(pixels)),
          buffer_(std::move(buffer)),
          view_(view),
          generation_(generation) {}

    int width_;
    int height_;
    std::vector<std::uint8_t> vector_;  // one of the two holds the pixels
    std::shared_ptr<const std::uint8_t[]> buffer_;
    std::span<const std::uint8_t> view_;
    std::uint64_t generation_;
};

}  // namespace mavo_ui
