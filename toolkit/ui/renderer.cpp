/*
 * Paints a scene's draw commands through cairo and turns whole scenes into PNG files or bytes. The
 * render pass walks the commands in order inside one scaled cairo state, keeping a stack of open
 * clips and opacity groups that must unwind in reverse. Long runs of adjoining opaque fills take a
 * shortcut through a one-row strip surface; text comes from the shaper as positioned glyphs or a
 * Pango layout. Converted pictures are cached between frames under their generation, and a frame
 * counter decides which surfaces may be recycled or dropped. The PNG functions build a throwaway
 * renderer over an image surface, so no pictures are cached between their calls.
 */
#include "toolkit/ui/renderer.hpp"

#include "toolkit/ui/grid_glyphs.hpp"
#include "toolkit/ui/style.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace mavo_ui {

namespace {

void set_color(cairo_t* cr, Color color) {
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
}

// Adds the outline to the current path and leaves filling, stroking or clipping to the caller. The
// radius is capped at half the shorter side so that opposite corners can't overlap: a 100 × 20
// rectangle with radius 50 gets 10, a pill shape.
void rounded_path(cairo_t* cr, Rect rect, float radius) {
    if (rect.width <= 0 || rect.height <= 0) return;  // nothing to fill, clip or outline
    const double r =
        std::clamp(static_cast<double>(radius), 0.0, std::min(rect.width, rect.height) / 2.0);
    if (r <= 0) {
        cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
        return;
    }
    constexpr double quarter = std::numbers::pi / 2;
    // Without a new sub-path, the first arc would be joined by a line to whatever point the path
    // last stood at. The arcs run clockwise on screen from the top right corner, since y grows
    // downwards, and cairo adds the straight sides between them.
    cairo_new_sub_path(cr);
    cairo_arc(cr, rect.right() - r, rect.y + r, r, -quarter, 0);
    cairo_arc(cr, rect.right() - r, rect.bottom() - r, r, 0, quarter);
    cairo_arc(cr, rect.x + r, rect.bottom() - r, r, quarter, 2 * quarter);
    cairo_arc(cr, rect.x + r, rect.y + r, r, 2 * quarter, 3 * quarter);
    cairo_close_path(cr);
}

// A clip (opacity 1 and no group) or an opacity group, as pushed and not yet popped.
struct OpenLayer {
    bool group;
    float opacity;
};

// Fills tiling one horizontal strip (a terminal row's backgrounds) are painted as one picture of
// the strip once there are this many.
constexpr std::size_t min_strip_fills = 8;

// Compares with a tolerance because scaled floats rarely land exactly on a whole number. 10.5 at
// scale 2 gives 21 and passes; at scale 1 it stays 10.5 and fails.
bool on_device_pixel(float value, float scale) {
    const float device = value * scale;
    return std::abs(device - std::round(device)) < 1e-3f;
}

// How many fills from `first` on tile one strip: the same top and height, each starting where
// the one before ends, opaque, with every edge on a whole device pixel.
std::size_t strip_length(const std::vector<DrawCommand>& commands, std::size_t first, float scale) {
    // The caller must have checked that the command at `first` is a fill, since std::get throws
    // otherwise. A result of 0 means the first fill itself doesn't qualify.
    const auto& start = std::get<draw::Fill>(commands[first]).rect;
    if (!on_device_pixel(start.y, scale) || !on_device_pixel(start.height, scale)) return 0;
    float edge = start.x;
    std::size_t n = 0;
    for (std::size_t i = first; i < commands.size(); ++i) {
        const auto* fill = std::get_if<draw::Fill>(&commands[i]);
        // Edges are compared exactly, so even a tiny gap or overlap ends the strip. Opacity is
        // required because the strip's pixels replace what lies beneath without blending.
        if (!fill || fill->color.a != 1 || fill->rect.y != start.y ||
            fill->rect.height != start.height || fill->rect.x != edge ||
            !on_device_pixel(fill->rect.x, scale) || !on_device_pixel(fill->rect.right(), scale))
            break;
        edge = fill->rect.right();
        ++n;
    }
    return n;
}

// Packs a colour as cairo's 32-bit pixel, red above green above blue, with the top byte full.
// Channels are clamped before rounding so that none spills into its neighbour: (1, 0.5, 0) becomes
// 0xFFFF8000.
std::uint32_t opaque_pixel(Color color) {
    const auto channel = [](float c) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(c, 0.0f, 1.0f) * 255));
    };
    return 0xFF000000u | (channel(color.r) << 16) | (channel(color.g) << 8) | channel(color.b);
}

// Undoes one push. A group has to be popped and painted before the restore, because the restore
// lifts the clip that bounds it and brings back the source the pop replaced. Painting the group as
// a whole makes overlapping content fade as one picture.
void close_layer(cairo_t* cr, const OpenLayer& layer) {
    if (layer.group) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, layer.opacity);
    }
    cairo_restore(cr);
}

}  // namespace

Renderer::~Renderer() {
    for (auto& [generation, image] : images_)
        cairo_surface_destroy(image.surface);
    if (strip_) cairo_surface_destroy(strip_);
}

// Writes each fill's colour into a one-row surface, one entry per device pixel, then paints that
// row over the strip's full height in one call. Relies on strip_length having checked that the
// fills adjoin, are opaque and sit on whole device pixels.
void Renderer::paint_strip(cairo_t* cr, std::span<const DrawCommand> fills, float scale) {
    const Rect first = std::get<draw::Fill>(fills.front()).rect;
    const float right = std::get<draw::Fill>(fills.back()).rect.right();
    const long left_px = std::lround(first.x * scale);
    const int width = static_cast<int>(std::lround(right * scale) - left_px);
    if (width <= 0) return;
    // The surface only grows. When a narrower strip follows a wide one, the old colours past its
    // width remain in the row, but the rectangle painted below doesn't reach them.
    if (!strip_ || cairo_image_surface_get_width(strip_) < width) {
        if (strip_) cairo_surface_destroy(strip_);
        strip_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, 1);
    }
    // Cairo requires a flush before its pixels are touched directly and a mark_dirty afterwards;
    // otherwise it may work from stale contents.
    cairo_surface_flush(strip_);
    auto* pixels = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(strip_));
    if (!pixels) return;
    for (const DrawCommand& command : fills) {
        const draw::Fill& fill = std::get<draw::Fill>(command);
        // Positions count from the strip's left edge. At scale 2, with the strip starting at x =
        // 10, a fill from 15 to 20 covers entries 10 up to, not including, 20.
        const long from = std::lround(fill.rect.x * scale) - left_px;
        const long to = std::lround(fill.rect.right() * scale) - left_px;
        std::fill(pixels + from, pixels + to, opaque_pixel(fill.color));
    }
    cairo_surface_mark_dirty(strip_);
    // Strip pixels one to one with device pixels across, the one row stretched down.
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(strip_);
    cairo_matrix_t matrix;
    // A pattern matrix maps user space to the pattern, the reverse of a drawing transform. Here x
    // becomes x × scale − first.x × scale, and y runs from 0 to 1 over the strip's height, which
    // stays within the single row.
    cairo_matrix_init(&matrix, scale, 0, 0, 1.0 / first.height, -first.x * scale,
                      -first.y / first.height);
    cairo_pattern_set_matrix(pattern, &matrix);
    // Nearest sampling keeps neighbouring colours from bleeding into each other at cell edges.
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, pattern);
    cairo_rectangle(cr, first.x, first.y, right - first.x, first.height);
    cairo_fill(cr);
    cairo_pattern_destroy(pattern);
}

// Returns the picture as a cairo surface, converting it only when its generation isn't cached. A
// hit is stamped with the current frame, which keeps it through the cleanup at the end of render.
const Renderer::CachedImage& Renderer::converted(const RgbaImage& image) {
    if (auto found = images_.find(image.generation()); found != images_.end()) {
        found->second.last_frame = frame_;
        return found->second;
    }
    const std::uint8_t* source = image.pixels().data();
    const auto width = static_cast<std::size_t>(image.width());
    const std::size_t count = width * static_cast<std::size_t>(image.height());
    // ANDing the alphas leaves 255 only if every one is 255; a single lower value clears at least
    // one bit for good.
    std::uint8_t alpha_and = 255;
    for (std::size_t i = 0; i < count; ++i)
        alpha_and &= source[4 * i + 3];
    const bool opaque = alpha_and == 255;

    // A stream of pictures of one size reuses the previous picture's surface: allocating and
    // first touching 8 MB per 1080p frame costs more than the conversion.
    const cairo_format_t format = opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
    cairo_surface_t* surface = nullptr;
    for (auto entry = images_.begin(); entry != images_.end(); ++entry) {
        cairo_surface_t* old = entry->second.surface;
        // Only a surface not yet used in this frame may be taken over, so two pictures of one size
        // shown together keep separate surfaces. If the picture that lost its surface is drawn
        // later in the frame, it is simply converted again.
        if (entry->second.last_frame < frame_ && cairo_image_surface_get_format(old) == format &&
            cairo_image_surface_get_width(old) == image.width() &&
            cairo_image_surface_get_height(old) == image.height()) {
            surface = old;
            images_.erase(entry);
            break;
        }
    }
    if (!surface) surface = cairo_image_surface_create(format, image.width(), image.height());
    cairo_surface_flush(surface);
    unsigned char* target = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; target && y < image.height(); ++y) {
        // Source rows are packed at four bytes a pixel, while cairo picks its own stride, so each
        // row's start is computed separately on both sides.
        const std::uint8_t* in = source + static_cast<std::size_t>(y) * width * 4;
        auto* out =
            reinterpret_cast<std::uint32_t*>(target + static_cast<std::ptrdiff_t>(y) * stride);
        if (opaque) {  // a branch-free loop the compiler vectorises
            for (std::size_t x = 0; x < width; ++x) {
                out[x] = 0xFF000000u | (std::uint32_t{in[4 * x]} << 16) |
                         (std::uint32_t{in[4 * x + 1]} << 8) | in[4 * x + 2];
            }
            continue;
        }
        for (std::size_t x = 0; x < width; ++x) {  // cairo wants premultiplied alpha
            const std::uint32_t a = in[4 * x + 3];
            const auto premultiply = [a](std::uint32_t channel) {
                // Adding 127 rounds to the nearest value instead of down: channel 200 at alpha 128
                // gives (25600 + 127) / 255 = 100.
                return (channel * a + 127) / 255;
            };
            out[x] = (a << 24) | (premultiply(in[4 * x]) << 16) |
                     (premultiply(in[4 * x + 1]) << 8) | premultiply(in[4 * x + 2]);
        }
    }
    cairo_surface_mark_dirty(surface);
    ++conversions_;
    return images_.emplace(image.generation(), CachedImage{surface, opaque, frame_}).first->second;
}

// Leaves the caller's cairo state as it was: the scale, and any clips or groups the scene opens,
// are undone before returning. Commands use logical coordinates, which the scale turns into device
// pixels.
void Renderer::render(const Scene& scene, cairo_t* cr, float scale) {
    cairo_save(cr);
    cairo_scale(cr, scale, scale);
    std::vector<OpenLayer> layers;
    const std::vector<DrawCommand>& commands = scene.commands();
    for (std::size_t index = 0; index < commands.size(); ++index) {
        const DrawCommand& command = commands[index];
        if (std::holds_alternative<draw::Fill>(command)) {
            const std::size_t n = strip_length(commands, index, scale);
            if (n >= min_strip_fills) {
                paint_strip(cr, std::span(commands).subspan(index, n), scale);
                // The loop's own increment supplies the last step, so the next command examined is
                // the one just after the strip.
                index += n - 1;
                continue;
            }
        }
        std::visit(
            [&](const auto& item) {
                using T = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<T, draw::Fill>) {
                    set_color(cr, item.color);
                    cairo_rectangle(cr, item.rect.x, item.rect.y, item.rect.width,
                                    item.rect.height);
                    cairo_fill(cr);
                } else if constexpr (std::is_same_v<T, draw::RoundedFill>) {
                    set_color(cr, item.color);
                    rounded_path(cr, item.rect, item.radius);
                    cairo_fill(cr);
                } else if constexpr (std::is_same_v<T, draw::Stroke>) {
                    // Cairo centres a stroke on its path, so the path moves inwards by half the
                    // width to keep the line inside the rectangle. With width 2 and radius 8 the
                    // path has radius 7, and the outer edge comes out at 8.
                    const float half = item.width / 2;
                    set_color(cr, item.color);
                    cairo_set_line_width(cr, item.width);
                    rounded_path(cr, item.rect.inset(half), std::max(0.0f, item.radius - half));
                    cairo_stroke(cr);
                } else if constexpr (std::is_same_v<T, draw::Text>) {
                    if (!item.cells.empty()) {
                        // Text on a grid: its glyphs straight to cairo, placed once when shaped.
                        const GridGlyphs& glyphs = shaper_->grid_glyphs(
                            item.text, item.style, item.cells, item.cell_width);
                        if (glyphs.drawable) {
                            set_color(cr, item.style.color);
                            for (const GridGlyphs::Run& run : glyphs.runs) {
                                // Works on a copy, because the shaper's glyph positions are
                                // relative to the text's origin and must stay so for the next use.
                                // The member buffer keeps its capacity from run to run.
                                placed_.assign(run.glyphs.begin(), run.glyphs.end());
                                for (cairo_glyph_t& glyph : placed_) {
                                    glyph.x += item.origin.x;
                                    glyph.y += item.origin.y;
                                }
                                cairo_set_scaled_font(cr, run.font);
                                cairo_show_glyphs(cr, placed_.data(),
                                                  static_cast<int>(placed_.size()));
                            }
                            // Leaves only the visitor, so the loop goes on with the next command.
                            // Grid text whose glyphs aren't drawable falls through to the Pango
                            // layout below.
                            return;
                        }
                    }
                    PangoLayout* layout = item.cells.empty()
                                              ? shaper_->layout(item.text, item.style)
                                              : shaper_->grid_layout(item.text, item.style,
                                                                     item.cells, item.cell_width);
                    set_color(cr, item.style.color);
                    cairo_move_to(cr, item.origin.x, item.origin.y);
                    pango_cairo_show_layout(cr, layout);
                } else if constexpr (std::is_same_v<T, draw::Image>) {
                    const CachedImage& image = converted(*item.image);
                    cairo_save(cr);
                    cairo_rectangle(cr, item.dest.x, item.dest.y, item.dest.width,
                                    item.dest.height);
                    cairo_clip(cr);
                    cairo_translate(cr, item.dest.x, item.dest.y);
                    cairo_scale(cr, item.dest.width / static_cast<double>(item.image->width()),
                                item.dest.height / static_cast<double>(item.image->height()));
                    cairo_set_source_surface(cr, image.surface, 0, 0);
                    // Bilinear: the better filters cost tens of milliseconds on large pictures.
                    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
                    // Padding repeats the edge pixels. Without it, bilinear sampling at the border
                    // would mix in the transparent area around the picture and soften its edges.
                    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
                    // An opaque picture replaces what is under it, so blending can be skipped. The
                    // clip confines this to the destination, and the restore brings the previous
                    // operator back.
                    if (image.opaque) cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                    cairo_paint(cr);
                    cairo_restore(cr);
                } else if constexpr (std::is_same_v<T, draw::PushClip>) {
                    cairo_save(cr);
                    // The path is empty for a rectangle without area, and clipping to an empty
                    // path hides everything until the matching pop.
                    rounded_path(cr, item.rect, item.radius);
                    cairo_clip(cr);
                    layers.push_back({false, 1});
                } else if constexpr (std::is_same_v<T, draw::PushOpacity>) {
                    cairo_save(cr);
                    // A group bounded by the layer, not the whole window.
                    cairo_rectangle(cr, item.bounds.x, item.bounds.y, item.bounds.width,
                                    item.bounds.height);
                    cairo_clip(cr);
                    cairo_push_group(cr);
                    layers.push_back({true, item.opacity});
                } else if constexpr (std::is_same_v<T, draw::Pop>) {
                    // A pop with nothing open is ignored; closing a layer here would undo the
                    // state saved at the start of render.
                    if (layers.empty()) return;
                    close_layer(cr, layers.back());
                    layers.pop_back();
                }
            },
            command);
    }
    // Each open layer holds a saved state, and a group also redirects drawing, so they must be
    // closed before the final restore can match the first save.
    while (!layers.empty()) {  // close what the scene left open
        close_layer(cr, layers.back());
        layers.pop_back();
    }
    cairo_restore(cr);

    // Drops pictures this frame didn't draw. One last used in the previous frame therefore
    // survives until here, long enough for `converted` to reuse its surface. The counter must
    // advance only afterwards, or every entry would look unused.
    std::erase_if(images_, [&](auto& entry) {
        if (entry.second.last_frame == frame_) return false;
        cairo_surface_destroy(entry.second.surface);
        return true;
    });
    ++frame_;
    shaper_->end_frame();
}

namespace {

// `scene` rasterised at `scale` on the window's ground colour; the caller destroys the surface.
cairo_surface_t* rasterise(const Scene& scene, TextShaper& shaper, float scale) {
    // Rounds to whole pixels, so 1280 × 800 at scale 1.5 gives 1920 × 1200. An empty scene still
    // gets one pixel a side.
    const int width = static_cast<int>(std::lround(scene.size().width * scale));
    const int height = static_cast<int>(std::lround(scene.size().height * scale));
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1));
    cairo_t* cr = cairo_create(surface);
    const Color ground = tokens::colors::colors().ground;  // as the window starts each frame
    cairo_set_source_rgb(cr, ground.r, ground.g, ground.b);
    cairo_paint(cr);
    Renderer renderer(shaper);
    renderer.render(scene, cr, scale);
    cairo_destroy(cr);
    return surface;
}

// Cairo hands over the encoded PNG in pieces, so each call appends to the string passed as the
// closure.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Returns false if cairo reports any failure while encoding or writing; the surface is freed
// either way.
bool write_png(const Scene& scene, TextShaper& shaper, float scale, const char* path) {
    cairo_surface_t* surface = rasterise(scene, shaper, scale);
    const bool written = cairo_surface_write_to_png(surface, path) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
}

// Encodes in memory. Bytes gathered before a failure are discarded, so the caller gets a complete
// PNG or nothing.
std::optional<std::string> encode_png(const Scene& scene, TextShaper& shaper, float scale) {
    cairo_surface_t* surface = rasterise(scene, shaper, scale);
    std::string png;
    const bool written =
        cairo_surface_write_to_png_stream(surface, &append_bytes, &png) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (!written) return std::nullopt;
    return png;
}

}  // namespace mavo_ui
