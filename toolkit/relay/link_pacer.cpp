#include "toolkit/relay/link_pacer.hpp"

#include <algorithm>

namespace mavo_relay {

namespace {

constexpr auto window = std::chrono::seconds(1);
// Delivered below this share of what was sent over the same second: the link is full (a few
// per cent of random loss, mostly repaired by resending, stays above it).
constexpr double full_below = 0.92;
// Set below what got through, so that the queue the link built drains.
constexpr double cut_to = 0.85;
// Far below the last rate the link was found full at, the pace climbs fast; near it, slowly.
constexpr double fast_raise = 1.15;
constexpr double slow_raise = 1.05;
constexpr double near_ceiling = 0.85;
// The first picture of a stream is a large keyframe that a narrow link takes a while to carry:
// nothing is concluded about the link while it is on its way.
constexpr auto start_grace = std::chrono::seconds(2);
// Too little sent to say anything about the link (a still screen).
constexpr double too_little_kbps = 150;

// The running total at `at`, between the marks around it.
double total_at(const std::deque<LinkPacer::Mark>& marks, LinkPacer::Clock::time_point at) {
    if (marks.empty()) return 0;
    if (at <= marks.front().at) return static_cast<double>(marks.front().total);
    for (std::size_t i = 1; i < marks.size(); ++i) {
        if (marks[i].at < at) continue;
        const auto& a = marks[i - 1];
        const auto& b = marks[i];
        const double part = std::chrono::duration<double>(at - a.at).count() /
                            std::max(1e-9, std::chrono::duration<double>(b.at - a.at).count());
        return static_cast<double>(a.total) + part * static_cast<double>(b.total - a.total);
    }
    return static_cast<double>(marks.back().total);
}

}  // namespace

LinkPacer::LinkPacer(Settings settings) : settings_(settings) {
    pace_ = {settings_.start_kbps, frame_rate_for(settings_.start_kbps)};
}

void LinkPacer::sent(std::uint64_t bytes, Clock::time_point now) {
    sent_total_ += bytes;
    sent_.push_back({now, sent_total_});
    while (sent_.size() > 2 && now - sent_[1].at > 2 * window)
        sent_.pop_front();
}

LinkPacer::Pace LinkPacer::received(std::uint64_t total, Clock::time_point now) {
    if (delivered_.empty()) first_report_ = now;
    delivered_.push_back({now, total});
    while (delivered_.size() > 2 && now - delivered_[1].at > 2 * window)
        delivered_.pop_front();
    if (now - delivered_.front().at < window) return pace_;  // too soon to tell
    // What was sent and what arrived over the same second.
    const double seconds = std::chrono::duration<double>(window).count();
    const double delivered_kbps =
        (total_at(delivered_, now) - total_at(delivered_, now - window)) * 8 / 1000 / seconds;
    const double sent_kbps =
        (total_at(sent_, now) - total_at(sent_, now - window)) * 8 / 1000 / seconds;
    if (sent_kbps < too_little_kbps) return pace_;
    if (delivered_kbps < full_below * sent_kbps && now - first_report_ >= start_grace) {
        // One cut a second at most: the next report still counts what was queued before it.
        if (now - last_cut_ < window) return pace_;
        ceiling_kbps_ = delivered_kbps;
        set(std::clamp(delivered_kbps * cut_to, double(settings_.min_kbps),
                       double(std::min(pace_.kbps, settings_.max_kbps))));
        last_cut_ = now;
        return pace_;
    }
    // Kept up: a little more, once a second, and not right after a cut.
    if (now - last_cut_ < 2 * window || now - last_raise_ < window ||
        pace_.kbps >= settings_.max_kbps)
        return pace_;
    double kbps = pace_.kbps;
    if (ceiling_kbps_ <= 0 || kbps < near_ceiling * ceiling_kbps_) {
        kbps = kbps * fast_raise + 50;
        if (ceiling_kbps_ > 0) kbps = std::min(kbps, near_ceiling * ceiling_kbps_);
    } else {
        kbps *= slow_raise;
        // Well past the old limit without filling the link: the link grew, and is probed
        // quickly again.
        if (kbps > ceiling_kbps_ * 1.1) ceiling_kbps_ = 0;
    }
    set(std::min(kbps, double(settings_.max_kbps)));
    last_raise_ = now;
    return pace_;
}

void LinkPacer::set(double kbps) {
    const auto rounded = static_cast<unsigned>(kbps);
    pace_ = {rounded, frame_rate_for(rounded)};
}

unsigned LinkPacer::frame_rate_for(unsigned kbps) const {
    // Below a floor, fewer pictures a second keep each one sharp and the link unqueued.
    if (kbps < 500) return std::min(settings_.full_frame_rate, 10u);
    if (kbps < 1000) return std::min(settings_.full_frame_rate, 15u);
    if (kbps < 1500) return std::min(settings_.full_frame_rate, 20u);
    return settings_.full_frame_rate;
}

}  // namespace mavo_relay
