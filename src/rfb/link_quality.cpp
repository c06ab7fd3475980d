#include "rfb/link_quality.hpp"

#include <array>

namespace remote::rfb {
namespace {

struct Band {
    double from;  // bits a second
    std::optional<std::uint8_t> jpeg_quality;
    std::uint8_t compress_level;
};
// Fastest first. Lossless from 40 Mbit/s; below that JPEG, coarser as the link slows, and zlib
// working harder where bytes cost more than the server's time.
constexpr std::array<Band, 5> bands = {{
    {40e6, std::nullopt, 1},
    {16e6, 8, 2},
    {6e6, 7, 2},
    {2e6, 5, 4},
    {0, 3, 6},
}};
// A new band must be passed by this much, so that a rate near a boundary does not flap.
constexpr double margin = 1.25;
// Each measurement moves the estimate this far towards itself.
constexpr double weight = 0.4;

std::size_t band_of(const EncodingChoice& choice) {
    for (std::size_t i = 0; i < bands.size(); ++i)
        if (bands[i].jpeg_quality == choice.jpeg_quality) return i;
    return 1;
}

}  // namespace

EncodingChoice LinkQuality::choice_for(double bits_per_second) {
    for (const Band& band : bands)
        if (bits_per_second >= band.from)
            return {.preferred = encoding::tight,
                    .jpeg_quality = band.jpeg_quality,
                    .compress_level = band.compress_level};
    return {};
}

bool LinkQuality::record(std::uint64_t bytes, Clock::duration took, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(took).count();
    if (bytes < measured_bytes || seconds <= 0) return false;
    const double measured = static_cast<double>(bytes) * 8 / seconds;
    rate_ = rate_ ? *rate_ + weight * (measured - *rate_) : measured;
    if (changed_ && now - *changed_ < settle) return false;
    const std::size_t current = band_of(choice_);
    const std::size_t wanted = band_of(choice_for(*rate_));
    if (wanted == current) return false;
    // Faster: the rate must clear the better band's floor by the margin; slower: it must fall
    // below the current band's floor by the margin.
    if (wanted < current && *rate_ < bands[wanted].from * margin) return false;
    if (wanted > current && *rate_ * margin > bands[current].from) return false;
    choice_ = choice_for(*rate_);
    changed_ = now;
    return true;
}

}  // namespace remote::rfb
