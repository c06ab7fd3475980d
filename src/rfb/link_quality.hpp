// Picks the encodings for the link a session runs over, from the updates themselves: how many
// bytes each large update brought and how long it took from its request to its last byte. A fast
// link gets lossless pictures; a slow one gets Tight's JPEG at a quality that follows the rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "rfb/encodings.hpp"

namespace remote::rfb {

class LinkQuality {
  public:
    using Clock = std::chrono::steady_clock;

    // Updates smaller than this say more about the round trip than the rate, and do not count.
    static constexpr std::uint64_t measured_bytes = 32 * 1024;
    // A change waits this long after the last one.
    static constexpr Clock::duration settle = std::chrono::seconds(2);

    // Until the link is measured: JPEG at a quality that looks lossless to most eyes.
    EncodingChoice choice() const { return choice_; }
    // The link's rate in bits a second, once measured.
    std::optional<double> rate() const { return rate_; }

    // Counts an update; true when the choice changed because of it.
    bool record(std::uint64_t bytes, Clock::duration took, Clock::time_point now);

    // The choice for a rate, without hysteresis.
    static EncodingChoice choice_for(double bits_per_second);

  private:
    EncodingChoice choice_{.preferred = encoding::tight, .jpeg_quality = 8, .compress_level = 2};
    std::optional<double> rate_;
    std::optional<Clock::time_point> changed_;
};

}  // namespace remote::rfb
