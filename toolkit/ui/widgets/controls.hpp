// Painted controls: a labelled button, a segmented choice and a list of choices. They only
// paint; the application registers the click targets it wants for them.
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

// One row of a ChoiceList: a name on the left and, fainter, what it stands for on the right.
// Both are drawn as given: the caller fits them to the row (see ChoiceList::label_width).
struct ChoiceRow {
    std::string_view label;
    std::string_view detail;
};

struct ChoiceList {
    static constexpr float row_height = 32;
    static constexpr float text_size = 13;
    static constexpr float detail_size = 12;
    static constexpr float padding = 14;  // from the box's edge to the text, on either side

    // How many rows a box `height` tall shows.
    static std::size_t visible_rows(float height);
    // The height of a box showing `rows` rows.
    static float height_for(std::size_t rows);
    // A box the width of `rect` with as many rows as fit, starting at row `first`; the `selected`
    // row (none when out of range) is marked, the `hovered` one lifted. When not every row fits,
    // a bar on the right shows which part of the list is in view. Returns the rectangles of the
    // rows shown, in order, from `first`.
    static std::vector<Rect> paint(Scene& scene, const TextRenderer& text, Rect rect,
                                   std::span<const ChoiceRow> rows, std::size_t first,
                                   std::size_t selected, std::size_t hovered);
};

}  // namespace mavo_ui
