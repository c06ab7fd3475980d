#include "toolkit/ui/image.hpp"

#include <atomic>

namespace mavo_ui {

std::optional<std::shared_ptr<const RgbaImage>> RgbaImage::make(int width, int height,
                                                                std::vector<std::uint8_t> pixels) {
    static std::atomic<std::uint64_t> next_generation{1};
    if (width <= 0 || height <= 0) return std::nullopt;
    const auto expected =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
    if (pixels.size() != expected) return std::nullopt;
    return std::shared_ptr<const RgbaImage>(
        new RgbaImage(width, height, std::move(pixels), next_generation.fetch_add(1)));
}

}  // namespace mavo_ui
