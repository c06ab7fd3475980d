// Shapes text with pango into cached layouts, for measuring (TextRenderer) and drawing (the
// renderer). Shaping dominates text cost, so a layout is made once per (text, family, size,
// weight) and kept while frames keep using it. UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "toolkit/ui/scene.hpp"

typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoFontMap PangoFontMap;

namespace mavo_ui {

struct GridGlyphs;

// Font families by name: "monospace" resolves to other fonts on some machines.
inline constexpr const char* sans_family = "DejaVu Sans";
inline constexpr const char* mono_family = "DejaVu Sans Mono";
// The monospace advance as a fraction of the text size (8.4 px at 14 px).
inline constexpr float mono_advance_ratio = 0.6f;

class TextShaper {
  public:
    TextShaper();
    ~TextShaper();
    TextShaper(const TextShaper&) = delete;
    TextShaper& operator=(const TextShaper&) = delete;

    // The layout of one line (owned by the cache; valid until the next end_frame()).
    PangoLayout* layout(std::string_view text, const TextStyle& style);
    // The same with every cluster moved to the left edge of its column on a grid of cells
    // `cell_width` wide (see draw::Text).
    PangoLayout* grid_layout(std::string_view text, const TextStyle& style,
                             std::span<const GridCluster> cells, float cell_width);
    // The glyphs of that layout for cairo (owned by the cache like the layout).
    const GridGlyphs& grid_glyphs(std::string_view text, const TextStyle& style,
                                  std::span<const GridCluster> cells, float cell_width);
    // Width of the line box, and its height, in logical pixels.
    float width(std::string_view text, const TextStyle& style);
    float line_height(const TextStyle& style);
    // The x offset of the caret before byte `index`, and the byte index of the character
    // boundary nearest to `x` (both in logical pixels from the line's start).
    float x_of(std::string_view text, const TextStyle& style, std::size_t index);
    std::size_t index_at(std::string_view text, const TextStyle& style, float x);

    // Drops layouts the last frames did not use once the cache is large.
    void end_frame();

    std::size_t cached_layouts() const { return cache_.size(); }

  private:
    struct Key {
        std::string text;
        FontFamily family;
        float size;
        int weight;
        std::string grid;  // a grid layout's cell width and clusters, as bytes; empty otherwise
        bool operator==(const Key&) const = default;
    };
    // A key to look up without copying the text (lookups happen for every text every frame).
    struct KeyView {
        std::string_view text;
        FontFamily family;
        float size;
        int weight;
        float cell_width;                    // 0 for plain text
        std::span<const GridCluster> cells;  // empty for plain text
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const Key& key) const noexcept;
        std::size_t operator()(const KeyView& key) const noexcept;
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(const Key& a, const Key& b) const { return a == b; }
        bool operator()(const KeyView& a, const Key& b) const;
        bool operator()(const Key& a, const KeyView& b) const { return (*this)(b, a); }
    };
    struct Entry {
        PangoLayout* layout;
        std::uint64_t last_frame;
        std::shared_ptr<GridGlyphs> glyphs;  // grid layouts only
    };

    PangoFontMap* font_map_ = nullptr;
    PangoContext* context_ = nullptr;
    PangoLayout* make_layout(std::string_view text, const TextStyle& style, bool spaced);
    Entry& grid_entry(std::string_view text, const TextStyle& style,
                      std::span<const GridCluster> cells, float cell_width);

    std::unordered_map<Key, Entry, KeyHash, KeyEqual> cache_;
    std::uint64_t frame_ = 0;
};

}  // namespace mavo_ui
