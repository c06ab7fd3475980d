// The glyphs of a text on a cell grid, positioned and ready for cairo: what the renderer draws
// for terminal text without going through pango's renderer each frame. Made by TextShaper.
#pragma once

#include <cairo.h>

#include <vector>

namespace mavo_ui {

struct GridGlyphs {
    struct Run {
        cairo_scaled_font_t* font;          // a reference of our own
        std::vector<cairo_glyph_t> glyphs;  // relative to the line box's top-left corner
    };
    std::vector<Run> runs;
    // False when a glyph needs pango's own drawing (the box of a character no font has).
    bool drawable = true;

    GridGlyphs() = default;
    GridGlyphs(const GridGlyphs&) = delete;
    GridGlyphs& operator=(const GridGlyphs&) = delete;
    ~GridGlyphs() {
        for (Run& run : runs)
            cairo_scaled_font_destroy(run.font);
    }
};

}  // namespace mavo_ui
