// Rasterises a scene with cairo and pango, into the window or into an offscreen image. Keeps the
// converted form of each picture while frames keep showing it. UI thread only.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "toolkit/ui/scene.hpp"
#include "toolkit/ui/text_shaper.hpp"

namespace mavo_ui {

class Renderer {
  public:
    explicit Renderer(TextShaper& shaper) : shaper_(&shaper) {}
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Paints `scene` (logical pixels) onto `cr`, whose device pixels are `scale` × logical.
    void render(const Scene& scene, cairo_t* cr, float scale);

    // Pictures converted since the renderer was made (each generation once).
    std::uint64_t conversions() const { return conversions_; }

  private:
    struct CachedImage {
        cairo_surface_t* surface;
        bool opaque;
        std::uint64_t last_frame;
    };
    const CachedImage& converted(const RgbaImage& image);
    // Paints fills that tile one horizontal strip on whole device pixels as one picture.
    void paint_strip(cairo_t* cr, std::span<const DrawCommand> fills, float scale);

    TextShaper* shaper_;
    std::unordered_map<std::uint64_t, CachedImage> images_;
    std::vector<cairo_glyph_t> placed_;
    cairo_surface_t* strip_ = nullptr;  // one row of pixels, reused by paint_strip  // grid glyphs
                                        // moved to where one text is drawn
    std::uint64_t frame_ = 0;
    std::uint64_t conversions_ = 0;
};

// Writes `scene` at `scale` to a PNG file; false when the file cannot be written.
bool write_png(const Scene& scene, TextShaper& shaper, float scale, const char* path);
// The same PNG in memory.
std::optional<std::string> encode_png(const Scene& scene, TextShaper& shaper, float scale);

}  // namespace mavo_ui
