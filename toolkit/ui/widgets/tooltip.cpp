/*
 * Holds one hover target and the time it was first hovered, and shows its text once the delay has
 * passed. on_pointer sets the target, tick turns it from pending to shown, and drawing does
 * nothing before that. Calls must share one clock, since times are subtracted.
 */
#include "toolkit/ui/widgets/tooltip.hpp"

#include <algorithm>

#include "toolkit/ui/style.hpp"

namespace mavo_ui {

bool TooltipHost::on_pointer(std::optional<TooltipTarget> target, double now) {
    if (!target || target->text.empty()) return dismiss();
    // The same key keeps since_, so moving within an element doesn't restart the delay; new text
    // or anchor still replaces the old.
    if (target_ && target_->key == target->key) {
        const bool changed = shown_ && *target_ != *target;
        target_ = std::move(target);
        return changed;
    }
    const bool was_shown = shown();
    target_ = std::move(target);
    since_ = now;
    shown_ = false;
    return was_shown;
}

bool TooltipHost::dismiss() {
    const bool was_shown = shown();
    target_.reset();
    shown_ = false;
    return was_shown;
}

bool TooltipHost::tick(double now) {
    if (!pending() || now - since_ < hover_delay) return false;
    shown_ = true;
    return true;
}

std::optional<double> TooltipHost::due_in(double now) const {
    if (!pending()) return std::nullopt;
    // Hovered at 10.0 and asked at 10.2, this gives 0.3; once overdue it gives 0.
    return std::max(0.0, since_ + hover_delay - now);
}

void TooltipHost::draw_hover_tooltip(Scene& scene, const TextRenderer& text, Rect bounds) const {
    if (!shown()) return;
    const auto& colors = tokens::colors::colors();
    constexpr float pad_x = 8, pad_y = 5, gap = 6;
    const float width = text.measure(target_->text, text_size) + 2 * pad_x;
    const float height = text.line_height(text_size) + 2 * pad_y;
    const Rect& anchor = target_->anchor;
    float x = anchor.x + (anchor.width - width) / 2;
    float y = anchor.bottom() + gap;
    if (y + height > bounds.bottom()) y = anchor.y - gap - height;
    // std::clamp needs low <= high, hence the inner max: with bounds 0 to 100 and width 120 the
    // upper limit would be -24, so x becomes 4 and the box overruns the right edge.
    x = std::clamp(x, bounds.x + 4, std::max(bounds.x + 4, bounds.right() - width - 4));
    y = std::max(y, bounds.y + 4);
    const Rect box{x, y, width, height};
    surface::card(scene, box, 6, tokens::colors::Colors::lift(colors.card, 0.12f));
    surface::edge_outline(scene, box, 6, colors.border);
    text.draw_text(scene, target_->text, colors.text, {x + pad_x, y + pad_y}, text_size);
}

}  // namespace mavo_ui
