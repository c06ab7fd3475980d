#include "toolkit/ui/widgets/controls.hpp"

#include "toolkit/ui/style.hpp"

namespace mavo_ui {

namespace {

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
    if (hovered) fill = tokens::colors::Colors::lift(fill.a == 0 ? colors.ground : fill, 0.08f);
    surface::card(scene, rect, radius, fill);
    if (style == ButtonStyle::Secondary) surface::edge_outline(scene, rect, radius, colors.border);
    centred_label(scene, text, rect, label, ink, 2, text_size);
}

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
    if (labels.empty()) return segments;
    const Rect inner = rect.inset(gap);
    const float width = inner.width / static_cast<float>(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const Rect segment{inner.x + width * static_cast<float>(i), inner.y, width, inner.height};
        segments.push_back(segment);
        const bool on = i == selected;
        if (on) surface::card(scene, segment, radius - gap, colors.accent);
        centred_label(scene, text, segment, labels[i], on ? colors.on_accent : colors.text_muted,
                      on ? 2 : 1, text_size);
    }
    return segments;
}

}  // namespace mavo_ui
