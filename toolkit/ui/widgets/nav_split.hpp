// The navigation flap of a narrow layout: how far the rail is revealed, from 0 (hidden) to 1
// (shown), eased towards its target one step per frame.
#pragma once

#include <cmath>

namespace mavo_ui::nav_split {

class FlapState {
  public:
    // Within this distance of its target the flap counts as settled.
    static constexpr float settle_distance = 0.001f;
    // The part of the remaining distance covered by each paint: settled after 18 paints, about
    // 300 ms at 60 Hz.
    static constexpr float step_fraction = 0.3f;

    explicit FlapState(float reveal = 0) : reveal_(reveal) {}

    float reveal() const { return reveal_; }
    // Jumps to `value` at once (layout changes, animations off).
    void jump_to(float value) { reveal_ = clamp(value); }
    // Moves one frame towards `target`, or all the way with animations off. True when it moved.
    bool slide(float target, bool animations_off = false) {
        target = clamp(target);
        const float before = reveal_;
        if (animations_off || std::fabs(target - reveal_) <= settle_distance * 2) {
            reveal_ = target;
        } else {
            reveal_ += (target - reveal_) * step_fraction;
        }
        return reveal_ != before;
    }
    bool settled(float target) const {
        return std::fabs(clamp(target) - reveal_) <= settle_distance;
    }

  private:
    static float clamp(float value) { return value < 0 ? 0 : value > 1 ? 1 : value; }
    float reveal_;
};

}  // namespace mavo_ui::nav_split
