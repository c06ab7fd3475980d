// How much picture a link can carry, worked out on the sharing end from what the viewer says it
// received. The viewer counts the bytes of the pictures it received and reports the total about
// four times a second; the target compares what was delivered over the last second with what
// its encoder produced over the same second. A link that delivers clearly less than it is given
// is queueing or dropping what it cannot carry: the encoder is set a little below what got
// through, and the frame rate comes down with it below a floor, so pictures never pile up behind
// the link. A link that keeps up is probed upward: quickly far below the rate it was last found
// full at, slowly near it. Random loss of a few per cent is not mistaken for a full link.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace mavo_relay {

class LinkPacer {
  public:
    using Clock = std::chrono::steady_clock;
    struct Settings {
        unsigned start_kbps = 2000;
        unsigned min_kbps = 250;
        unsigned max_kbps = 12000;
        unsigned full_frame_rate = 30;
    };
    struct Pace {
        unsigned kbps = 0;
        unsigned frame_rate = 0;
        bool operator==(const Pace&) const = default;
    };

    explicit LinkPacer(Settings settings);

    // The encoder produced `bytes` more at `now`.
    void sent(std::uint64_t bytes, Clock::time_point now);
    // The viewer's report, read at `now`: `total` bytes received since the stream began.
    // Returns the pace to set now.
    Pace received(std::uint64_t total, Clock::time_point now);
    Pace pace() const { return pace_; }

    struct Mark {
        Clock::time_point at;
        std::uint64_t total = 0;
    };

  private:
    void set(double kbps);
    unsigned frame_rate_for(unsigned kbps) const;

    Settings settings_;
    Pace pace_;
    std::deque<Mark> sent_, delivered_;
    std::uint64_t sent_total_ = 0;
    double ceiling_kbps_ = 0;  // what got through when the link was last found full
    Clock::time_point first_report_{};
    Clock::time_point last_cut_{};
    Clock::time_point last_raise_{};
};

}  // namespace mavo_relay
