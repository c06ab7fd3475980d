/*
 * Builds immutable pictures from pixel bytes: both factories check the sides through one byte
 * count, stamp the picture with a new generation and return a shared pointer to const, differing
 * only in who owns the bytes.
 */
#include "toolkit/ui/image.hpp"

#include <atomic>

namespace mavo_ui {

namespace {

std::uint64_t next_generation() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

std::optional<std::size_t> byte_count(int width, int height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

}  // namespace

std::optional<std::shared_ptr<const RgbaImage>> RgbaImage::make(int width, int height,
                                                                std::vector<std::uint8_t> pixels) {
    const auto expected = byte_count(width, height);
    if (!expected || pixels.size() != *expected) return std::nullopt;
    // Taken before the vector is moved: the move hands over the same heap block, so the view stays
    // valid inside the new picture.
    const std::span<const std::uint8_t> view(pixels.data(), pixels.size());
    return std::shared_ptr<const RgbaImage>(
        new RgbaImage(width, height, std::move(pixels), nullptr, view, next_generation()));
}

std::optional<std::shared_ptr<const RgbaImage>> RgbaImage::make_shared_buffer(
    int width, int height, std::shared_ptr<const std::uint8_t[]> pixels) {
    const auto size = byte_count(width, height);
    // A bare pointer carries no length, so the buffer's size rests on the caller.
    if (!size || !pixels) return std::nullopt;
    const std::span<const std::uint8_t> view(pixels.get(), *size);
    return std::shared_ptr<const RgbaImage>(
        new RgbaImage(width, height, {}, std::move(pixels), view, next_generation()));
}

}  // namespace mavo_ui
