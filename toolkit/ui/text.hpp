// Measuring and drawing text from the paint hook, in one font family: the proportional UI face,
// or the monospace face whose advance is 0.6 × the size (the terminal's cell) for every
// character that face has.
#pragma once

#include <string_view>

#include "toolkit/ui/scene.hpp"
#include "toolkit/ui/text_shaper.hpp"

namespace mavo_ui {

class TextRenderer {
  public:
    TextRenderer(TextShaper& shaper, FontFamily family) : shaper_(&shaper), family_(family) {}

    FontFamily family() const { return family_; }

    float measure(std::string_view text, float size) const {
        return measure_weighted(text, size, 0);
    }
    float measure_weighted(std::string_view text, float size, int weight) const {
        return shaper_->width(text, style(size, weight, {}));
    }
    float line_height(float size) const { return shaper_->line_height(style(size, 0, {})); }
    float x_of(std::string_view text, float size, std::size_t index) const {
        return shaper_->x_of(text, style(size, 0, {}), index);
    }
    std::size_t index_at(std::string_view text, float size, float x) const {
        return shaper_->index_at(text, style(size, 0, {}), x);
    }

    // Draws one line with its line box's top-left corner at `position`.
    void draw_text(Scene& scene, std::string_view text, Color color, Point position,
                   float size) const {
        draw_text_weighted(scene, text, color, position, 0, size);
    }
    void draw_text_weighted(Scene& scene, std::string_view text, Color color, Point position,
                            int weight, float size) const {
        scene.text(std::string(text), position, style(size, weight, color));
    }

    // Draws one line on a grid of cells `cell_width` wide from `position`: each cluster of
    // `cells` at its own column (see draw::Text).
    void draw_cells(Scene& scene, std::string_view text, std::vector<GridCluster> cells,
                    Color color, Point position, int weight, float size, float cell_width) const {
        scene.grid_text(std::string(text), std::move(cells), position, cell_width,
                        style(size, weight, color));
    }

  private:
    TextStyle style(float size, int weight, Color color) const {
        return TextStyle{.size = size, .weight = weight, .family = family_, .color = color};
    }

    TextShaper* shaper_;
    FontFamily family_;
};

}  // namespace mavo_ui
