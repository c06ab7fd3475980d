// Painted controls: a labelled button and a segmented choice. They only paint; the application
// registers the click targets it wants for them.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "toolkit/ui/scene.hpp"
#include "toolkit/ui/text.hpp"

namespace mavo_ui {

enum class ButtonStyle : std::uint8_t { Primary, Secondary, Danger, Quiet };

struct Button {
    static constexpr float text_size = 13;
    static constexpr float radius = 8;

    // Label centred in `rect`.
    static void paint(Scene& scene, const TextRenderer& text, Rect rect, std::string_view label,
                      ButtonStyle style = ButtonStyle::Secondary, bool hovered = false);
    // The width a button needs for `label` with comfortable padding.
    static float preferred_width(const TextRenderer& text, std::string_view label);
};

struct ToggleGroup {
    static constexpr float text_size = 13;

    // Equal segments across `rect`, the `selected` one highlighted (none when out of range).
    // Returns each segment's rectangle, in order, for click targets.
    static std::vector<Rect> paint(Scene& scene, const TextRenderer& text, Rect rect,
                                   std::span<const std::string_view> labels, std::size_t selected);
};

}  // namespace mavo_ui
