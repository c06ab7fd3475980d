// Hover tooltips: a target hovered for a short delay shows its text next to it; moving to another
// target restarts the delay, leaving or any other input hides it. Time is passed in (seconds on
// a monotonic clock), so the host can be driven by tests.
#pragma once

#include <optional>
#include <string>

#include "toolkit/ui/scene.hpp"
#include "toolkit/ui/text.hpp"

namespace mavo_ui {

struct TooltipTarget {
    std::string key;   // identifies the hovered element across pointer moves
    std::string text;  // what the tooltip says
    Rect anchor;       // the element, for placing the tooltip
    bool operator==(const TooltipTarget&) const = default;
};

class TooltipHost {
  public:
    static constexpr double hover_delay = 0.5;
    static constexpr float text_size = 12;

    // The pointer is over `target` (or over nothing) at `now`. True when what is drawn changed.
    bool on_pointer(std::optional<TooltipTarget> target, double now);
    // Any other input: hide and forget. True when a tooltip was shown.
    bool dismiss();
    // Advances time; true when a pending tooltip appeared.
    bool tick(double now);

    bool pending() const { return target_ && !shown_; }
    bool shown() const { return target_ && shown_; }
    const std::optional<TooltipTarget>& target() const { return target_; }
    // Seconds until a pending tooltip appears (for the loop's wake-up), or nothing.
    std::optional<double> due_in(double now) const;

    // Paints the shown tooltip below its anchor (above when there is no room), inside `bounds`.
    void draw_hover_tooltip(Scene& scene, const TextRenderer& text, Rect bounds) const;

  private:
    std::optional<TooltipTarget> target_;
    double since_ = 0;
    bool shown_ = false;
};

}  // namespace mavo_ui
