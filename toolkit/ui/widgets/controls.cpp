/*
 * Paints buttons, segmented choices and lists straight into the scene, keeping no state between
 * calls. Colours are fetched from the style tokens on each paint, and positions are worked out
 * from the given rectangle. The group and the list return the rectangles they painted, so click
 * targets built from them match what is on screen.
 */
#include "toolkit/ui/widgets/controls.hpp"

#include <algorithm>

#include "toolkit/ui/style.hpp"

namespace mavo_ui {

namespace {

// Measures with the same weight and size it draws with, or the label would sit off centre. A 60 px
// label in a 100 px box starts 20 px in; one wider than the box sticks out equally on both sides.
void centred_label(Scene& scene, const TextRenderer& text, Rect rect, std::string_view label,
                   Color color, int weight, float size) {
    const float width = text.measure_weighted(label, size, weight);
    const float height = text.line_height(size);
    text.draw_text_weighted(
        scene, label, color,
        {rect.x + (rect.width - width) / 2, rect.y + (rect.height - height) / 2}, weight, size);
}

}  // namespace

void Button::paint(Scene& scene, const TextRenderer& text, Rect rect, std::string_view label,
                   ButtonStyle style, bool hovered) {
    const auto& colors = tokens::colors::colors();
    Color fill = colors.card;
    Color ink = colors.text;
    switch (style) {
        case ButtonStyle::Primary:
            fill = colors.accent;
            ink = colors.on_accent;
            break;
        case ButtonStyle::Danger:
            fill = colors.danger;
            ink = colors.on_accent;
            break;
        case ButtonStyle::Quiet:
            fill = colors.ground.with_alpha(0);
            break;
        case ButtonStyle::Secondary:
            break;
    }
    // A quiet button has a fully transparent fill, so its hover colour is lifted from the opaque
    // ground instead.
    if (hovered) fill = tokens::colors::Colors::lift(fill.a == 0 ? colors.ground : fill, 0.08f);
    surface::card(scene, rect, radius, fill);
    if (style == ButtonStyle::Secondary) surface::edge_outline(scene, rect, radius, colors.border);
    centred_label(scene, text, rect, label, ink, 2, text_size);
}

// Weight 2 and text_size have to match what paint() uses; the 32 leaves 16 px on either side of
// the centred label.
float Button::preferred_width(const TextRenderer& text, std::string_view label) {
    return text.measure_weighted(label, text_size, 2) + 32;
}

std::vector<Rect> ToggleGroup::paint(Scene& scene, const TextRenderer& text, Rect rect,
                                     std::span<const std::string_view> labels,
                                     std::size_t selected) {
    const auto& colors = tokens::colors::colors();
    constexpr float radius = 8, gap = 3;
    std::vector<Rect> segments;
    surface::card(scene, rect, radius, colors.panel);
    surface::edge_outline(scene, rect, radius, colors.border);
    // The empty box is still painted; returning here avoids dividing by zero labels.
    if (labels.empty()) return segments;
    const Rect inner = rect.inset(gap);
    const float width = inner.width / static_cast<float>(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const Rect segment{inner.x + width * static_cast<float>(i), inner.y, width, inner.height};
        segments.push_back(segment);
        const bool on = i == selected;
        // The segment lies `gap` inside the box, so a radius of 8 - 3 = 5 keeps its corners
        // parallel to the outer ones.
        if (on) surface::card(scene, segment, radius - gap, colors.accent);
        centred_label(scene, text, segment, labels[i], on ? colors.on_accent : colors.text_muted,
                      on ? 2 : 1, text_size);
    }
    return segments;
}

std::size_t ChoiceList::visible_rows(float height) {
    // The 2 is one pixel of border above and below, as in height_for(). A height of 98 gives 96 /
    // 32 = 3 rows and 97 gives 2. A box of 32 to 34 px still shows one row, and smaller or
    // negative heights give 0 before the cast to an unsigned type.
    if (height <= 2 + row_height) return height >= row_height ? 1 : 0;
    return static_cast<std::size_t>((height - 2) / row_height);
}

float ChoiceList::height_for(std::size_t rows) {
    return 2 + row_height * static_cast<float>(rows);
}

std::vector<Rect> ChoiceList::paint(Scene& scene, const TextRenderer& text, Rect rect,
                                    std::span<const ChoiceRow> rows, std::size_t first,
                                    std::size_t selected, std::size_t hovered) {
    const auto& colors = tokens::colors::colors();
    constexpr float radius = 8, bar_width = 4;
    surface::card(scene, rect, radius, colors.panel);
    surface::edge_outline(scene, rect, radius, colors.border);
    std::vector<Rect> shown;
    const std::size_t fit = visible_rows(rect.height);
    if (rows.empty() || fit == 0) return shown;
    // Keeps the last page full: with 20 rows and 5 fitting, `first` is at most 15. It also keeps
    // the subtraction below from wrapping.
    first = std::min(first, rows.size() > fit ? rows.size() - fit : std::size_t{0});
    const std::size_t count = std::min(fit, rows.size() - first);
    const bool scrolls = rows.size() > fit;
    const Rect inner{rect.x + 1, rect.y + 1, rect.width - 2 - (scrolls ? bar_width + 4 : 0),
                     row_height * static_cast<float>(count)};
    // Stays in force until the pop() after the loop, so the loop must not return early.
    scene.push_clip(rect.inset(1), radius - 1);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index = first + i;
        const Rect row{inner.x, inner.y + row_height * static_cast<float>(i), inner.width,
                       row_height};
        shown.push_back(row);
        const bool on = index == selected;
        // Tested before hover, so the selected row keeps its look under the pointer.
        if (on) {
            scene.fill_rect(row, colors.accent_soft);
            scene.fill_rect({row.x, row.y + 6, 3, row.height - 12}, colors.accent);
        } else if (index == hovered) {
            scene.fill_rect(row, tokens::colors::Colors::lift(colors.panel, 0.06f));
        }
        if (i > 0)
            scene.fill_rect({row.x + padding, row.y, row.width - 2 * padding, 1}, colors.hairline);
        const float y = row.y + (row.height - text.line_height(text_size)) / 2;
        text.draw_text_weighted(scene, rows[index].label, on ? colors.text : colors.text_muted,
                                {row.x + padding, y}, on ? 2 : 1, text_size);
        if (!rows[index].detail.empty()) {
            const float width = text.measure(rows[index].detail, detail_size);
            const float detail_y = row.y + (row.height - text.line_height(detail_size)) / 2;
            text.draw_text(scene, rows[index].detail, colors.text_faint,
                           {row.right() - padding - width, detail_y}, detail_size);
        }
    }
    scene.pop();
    if (scrolls) {
        const Rect track{rect.right() - bar_width - 4, rect.y + 4, bar_width, rect.height - 8};
        const float share = static_cast<float>(fit) / static_cast<float>(rows.size());
        const float offset = static_cast<float>(first) / static_cast<float>(rows.size());
        // At least 12 px so that it stays visible in long lists, but never longer than the track.
        const float thumb = std::min(track.height, std::max(12.0f, track.height * share));
        surface::pill(scene, track, colors.hairline);
        // The minimum length could push the thumb out of the track. With 100 rows, 5 fitting and a
        // 154 px track, `first` = 95 gives an offset of 146.3, held at 154 - 12 = 142.
        surface::pill(scene,
                      {track.x, track.y + std::min(track.height * offset, track.height - thumb),
                       bar_width, thumb},
                      colors.border_strong);
    }
    return shown;
}

}  // namespace mavo_ui
