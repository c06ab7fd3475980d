// The scene: what one frame paints, as a display list. The application's paint hook records into
// it; the renderer rasterises it; tests read it back (which text, where, in which colour) without
// pixels. Two equal scenes give the same pixels, which lets the loop skip an unchanged frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "toolkit/ui/geometry.hpp"
#include "toolkit/ui/image.hpp"

namespace mavo_ui {

enum class FontFamily : std::uint8_t { Sans, Mono };

// Weight 0 regular, 1 medium, 2 semibold, 3 bold.
struct TextStyle {
    float size = 14;
    int weight = 0;
    FontFamily family = FontFamily::Sans;
    Color color;
    bool operator==(const TextStyle&) const = default;
};

// One cluster of a text on a cell grid: where it starts in the text (bytes) and the column it
// is drawn at.
struct GridCluster {
    std::uint32_t offset = 0;
    std::uint32_t column = 0;
    bool operator==(const GridCluster&) const = default;
};

namespace draw {

struct Fill {
    Rect rect;
    Color color;
    bool operator==(const Fill&) const = default;
};
struct RoundedFill {
    Rect rect;
    float radius;
    Color color;
    bool operator==(const RoundedFill&) const = default;
};
// An outline drawn inside `rect`.
struct Stroke {
    Rect rect;
    float radius;
    float width;
    Color color;
    bool operator==(const Stroke&) const = default;
};
// One line of text whose line box has its top-left corner at `origin`. With `cells`, the text
// sits on a grid of columns `cell_width` wide from `origin`: each cluster (a character and the
// marks that follow it) is drawn from the left edge of its own column, whatever the advances of
// the fonts that shape it, so fallback fonts, combining marks and bidi controls cannot shift the
// clusters after them. Clusters are in text order and the first starts at offset 0.
struct Text {
    std::string text;
    Point origin;
    TextStyle style;
    std::vector<GridCluster> cells;
    float cell_width = 0;
    bool operator==(const Text&) const = default;
};
// A picture scaled into `dest`. Equal when it is the same picture (same generation).
struct Image {
    std::shared_ptr<const RgbaImage> image;
    Rect dest;
    bool operator==(const Image& other) const {
        return dest == other.dest && image && other.image &&
               image->generation() == other.image->generation();
    }
};
struct PushClip {
    Rect rect;
    float radius = 0;
    bool operator==(const PushClip&) const = default;
};
// Everything until the matching Pop is composed with `opacity`; `bounds` limits the layer.
struct PushOpacity {
    Rect bounds;
    float opacity;
    bool operator==(const PushOpacity&) const = default;
};
struct Pop {
    bool operator==(const Pop&) const = default;
};

}  // namespace draw

using DrawCommand = std::variant<draw::Fill, draw::RoundedFill, draw::Stroke, draw::Text,
                                 draw::Image, draw::PushClip, draw::PushOpacity, draw::Pop>;

class Scene {
  public:
    explicit Scene(Size size = {}) : size_(size) {}

    Size size() const { return size_; }

    void fill_rect(Rect rect, Color color);
    void fill_rounded(Rect rect, float radius, Color color);
    void stroke_rounded(Rect rect, float radius, float width, Color color);
    void text(std::string text, Point origin, TextStyle style);
    // Text on a grid of cells (see draw::Text).
    void grid_text(std::string text, std::vector<GridCluster> cells, Point origin, float cell_width,
                   TextStyle style);
    void image(std::shared_ptr<const RgbaImage> image, Rect dest);
    void push_clip(Rect rect, float radius = 0);
    void push_opacity(Rect bounds, float opacity);
    // Ends the innermost clip or opacity layer; an unmatched pop is ignored.
    void pop();

    const std::vector<DrawCommand>& commands() const { return commands_; }
    void clear() {
        commands_.clear();
        depth_ = 0;
    }

    // For tests and tools: every text run in paint order, and the first whose text is `text`.
    std::vector<const draw::Text*> texts() const;
    const draw::Text* find_text(std::string_view text) const;

    bool operator==(const Scene&) const = default;

  private:
    Size size_;
    std::vector<DrawCommand> commands_;
    int depth_ = 0;
};

}  // namespace mavo_ui
