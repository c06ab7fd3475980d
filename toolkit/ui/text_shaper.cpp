/*
 * Turns single lines of text into pango layouts and keeps them in one cache keyed by text, style
 * and, for grid text, the cell width and clusters. Plain lines come from layout(), where Mono text
 * gets letter spacing; grid lines come from grid_entry(), which shapes without spacing, moves the
 * clusters to their columns and collects the glyphs for cairo. The measuring methods read the same
 * cached layouts, so measuring a line and then drawing it shapes it once. A lookup stamps its
 * entry with frame_, and end_frame() has to run once per frame for those stamps to age.
 */
#include "toolkit/ui/text_shaper.hpp"

#include "toolkit/ui/grid_glyphs.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace mavo_ui {

namespace {

// Above this many layouts, those unused for a few frames are dropped.
constexpr std::size_t cache_soft_limit = 4096;
// An entry last used in frame 10 survives the end of frame 12 (10 + 2 >= 12) and can go at the end
// of frame 13.
constexpr std::uint64_t frames_kept = 2;

// Weights outside 1 to 3, including 0 and negative ones, fall back to normal.
PangoWeight pango_weight(int weight) {
    switch (weight) {
        case 1:
            return PANGO_WEIGHT_MEDIUM;
        case 2:
            return PANGO_WEIGHT_SEMIBOLD;
        case 3:
            return PANGO_WEIGHT_BOLD;
        default:
            return PANGO_WEIGHT_NORMAL;
    }
}

}  // namespace

namespace {

// FNV-1a, continued over several pieces of a grid key's bytes.
std::size_t fnv(std::size_t hash, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 1099511628211u;
    return hash;
}
// Also the grid hash of plain text: hashing zero bytes returns the start value, which is what lets
// the two KeyHash overloads agree on keys without a grid.
constexpr std::size_t fnv_start = 14695981039346656037u;

// Shared by both KeyHash overloads so that a view and the stored key it matches land in the same
// bucket. Overflow wraps, which does no harm in a hash.
std::size_t combine(std::size_t text, FontFamily family, float size, int weight, std::size_t grid) {
    std::size_t hash = text;
    hash = hash * 31 + static_cast<std::size_t>(family);
    hash = hash * 31 + std::hash<float>()(size);
    hash = hash * 31 + grid;
    return hash * 31 + static_cast<std::size_t>(weight);
}

}  // namespace

std::size_t TextShaper::KeyHash::operator()(const Key& key) const noexcept {
    return combine(std::hash<std::string_view>()(key.text), key.family, key.size, key.weight,
                   fnv(fnv_start, key.grid.data(), key.grid.size()));
}

// Must give the same value as the Key that grid_entry() would store for this view, or lookups
// would miss and shape again. Feeding the width and then the clusters to fnv() equals hashing the
// two joined, because the running hash carries over from piece to piece.
std::size_t TextShaper::KeyHash::operator()(const KeyView& key) const noexcept {
    std::size_t grid = fnv_start;
    if (!key.cells.empty() || key.cell_width != 0) {
        grid = fnv(grid, &key.cell_width, sizeof key.cell_width);
        grid = fnv(grid, key.cells.data(), key.cells.size_bytes());
    }
    return combine(std::hash<std::string_view>()(key.text), key.family, key.size, key.weight, grid);
}

// Compares without building the grid bytes. Like the hash, it takes a view with no cells and zero
// width as plain text, which matches a stored key with an empty grid.
bool TextShaper::KeyEqual::operator()(const KeyView& a, const Key& b) const {
    if (a.text != b.text || a.family != b.family || a.size != b.size || a.weight != b.weight)
        return false;
    if (a.cells.empty() && a.cell_width == 0) return b.grid.empty();
    // The size test comes first: it guarantees that both memcmp calls below stay inside b.grid.
    return b.grid.size() == sizeof a.cell_width + a.cells.size_bytes() &&
           std::memcmp(b.grid.data(), &a.cell_width, sizeof a.cell_width) == 0 &&
           std::memcmp(b.grid.data() + sizeof a.cell_width, a.cells.data(), a.cells.size_bytes()) ==
               0;
}

TextShaper::TextShaper() {
    // A font map of our own: options here never leak into other pango users of the process.
    font_map_ = pango_cairo_font_map_new();
    context_ = pango_font_map_create_context(font_map_);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    // Unhinted metrics: widths scale linearly, so logical layout is the same at every scale and
    // monospace runs stay on their cells.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    // The context keeps its own copy of the options, so they can be destroyed right after.
    pango_cairo_context_set_font_options(context_, options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(context_, 96);
    // Fractional glyph positions: rounding each glyph to a whole pixel makes widths drift with
    // length and size.
    pango_context_set_round_glyph_positions(context_, FALSE);
}

// Entry holds a bare pointer, so the cache's references are given back by hand, before the context
// and font map the layouts were made from.
TextShaper::~TextShaper() {
    for (auto& [key, entry] : cache_)
        g_object_unref(entry.layout);
    g_object_unref(context_);
    g_object_unref(font_map_);
}

PangoLayout* TextShaper::layout(std::string_view text, const TextStyle& style) {
    // Zero width and no cells mark the view as plain text, the counterpart of the empty grid in
    // the key stored below.
    const KeyView view{text, style.family, style.size, style.weight, 0, {}};
    if (auto found = cache_.find(view); found != cache_.end()) {
        found->second.last_frame = frame_;
        return found->second.layout;
    }
    PangoLayout* made = make_layout(text, style, true);
    // The cache takes over the reference that make_layout() returned; callers merely borrow the
    // pointer.
    cache_.emplace(Key{std::string(text), style.family, style.size, style.weight, {}},
                   Entry{made, frame_, nullptr});
    return made;
}

// Returns a new layout whose one reference belongs to the caller. `spaced` is false for grid text,
// whose clusters are put on their columns afterwards by grid_entry().
PangoLayout* TextShaper::make_layout(std::string_view text, const TextStyle& style, bool spaced) {
    PangoLayout* made = pango_layout_new(context_);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font,
                                      style.family == FontFamily::Mono ? mono_family : sans_family);
    // An absolute size is in device units, not points, so the context's resolution does not scale
    // it: 14 becomes 14 * 1024 = 14336 pango units.
    pango_font_description_set_absolute_size(font, static_cast<double>(style.size) * PANGO_SCALE);
    pango_font_description_set_weight(font, pango_weight(style.weight));
    pango_layout_set_font_description(made, font);
    pango_font_description_free(font);
    pango_layout_set_single_paragraph_mode(made, TRUE);
    if (spaced && style.family == FontFamily::Mono) {
        // Pull the font's natural advance onto the exact cell width, so a run of n characters
        // is n cells wide however long it is.
        PangoLayout* probe = pango_layout_new(context_);
        pango_layout_set_font_description(probe, pango_layout_get_font_description(made));
        pango_layout_set_text(probe, "0000000000", 10);
        int probe_width = 0;
        pango_layout_get_size(probe, &probe_width, nullptr);
        g_object_unref(probe);
        // Averaging over ten digits keeps a fraction of a unit that a single measured character
        // could lose.
        const double natural = probe_width / 10.0;
        // At size 14 the wanted advance is 14 * 0.6 * 1024 = 8601.6 units; a natural advance of
        // 8631 then gives a spacing of -29 per character.
        const double wanted = static_cast<double>(style.size) * mono_advance_ratio * PANGO_SCALE;
        PangoAttrList* attributes = pango_attr_list_new();
        // The list takes ownership of the attribute, and with no range set it applies to the whole
        // text.
        pango_attr_list_insert(attributes, pango_attr_letter_spacing_new(
                                               static_cast<int>(std::lround(wanted - natural))));
        pango_layout_set_attributes(made, attributes);
        pango_attr_list_unref(attributes);
    }
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        pango_layout_set_text(made, text.data(), static_cast<int>(text.size()));
    } else {
        // Reached for ill-formed bytes and also for an embedded NUL. The repaired string can be
        // longer than the input, hence -1 to use its own terminator.
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        pango_layout_set_text(made, valid, -1);
        g_free(valid);
    }
    return made;
}

PangoLayout* TextShaper::grid_layout(std::string_view text, const TextStyle& style,
                                     std::span<const GridCluster> cells, float cell_width) {
    return grid_entry(text, style, cells, cell_width).layout;
}

// The glyph list is built together with the layout, so asking for both shapes the text once.
const GridGlyphs& TextShaper::grid_glyphs(std::string_view text, const TextStyle& style,
                                          std::span<const GridCluster> cells, float cell_width) {
    return *grid_entry(text, style, cells, cell_width).glyphs;
}

// On a miss this walks the line's runs three times: to find where each cluster starts, to move its
// glyphs to the column, and to copy the result for cairo. The returned reference survives later
// insertions, since unordered_map does not move its elements, but not the entry's removal.
TextShaper::Entry& TextShaper::grid_entry(std::string_view text, const TextStyle& style,
                                          std::span<const GridCluster> cells, float cell_width) {
    const KeyView view{text, style.family, style.size, style.weight, cell_width, cells};
    if (auto found = cache_.find(view); found != cache_.end()) {
        found->second.last_frame = frame_;
        return found->second;
    }
    Key key{std::string(text), style.family, style.size, style.weight, {}};
    key.grid.reserve(sizeof(float) + cells.size_bytes());
    // The byte order, width first and then clusters, has to stay in step with KeyHash and
    // KeyEqual.
    key.grid.append(reinterpret_cast<const char*>(&cell_width), sizeof cell_width);
    key.grid.append(reinterpret_cast<const char*>(cells.data()), cells.size_bytes());
    PangoLayout* made = make_layout(text, style, false);
    // The cluster each byte of the text belongs to: the last whose offset is at or before it.
    const auto cluster_of = [&](std::size_t byte) {
        // With offsets 0, 3 and 5, byte 4 finds the third cluster as the first one past it and so
        // belongs to index 1. The search needs `cells` sorted by offset.
        auto after =
            std::upper_bound(cells.begin(), cells.end(), byte,
                             [](std::size_t b, const GridCluster& c) { return b < c.offset; });
        return after == cells.begin() ? std::size_t{0}
                                      : static_cast<std::size_t>(after - cells.begin()) - 1;
    };
    // Shaped as it was, every glyph's pen position is known; each cluster then moves so that its
    // leftmost pen position lands on its column's left edge, and its glyphs keep their places
    // relative to one another. With every advance zeroed, a glyph's offset is its place on the
    // line, so neither bidi reordering nor a fallback font's advances move the next cluster.
    PangoLayoutLine* line = pango_layout_get_line(made, 0);
    if (line && !cells.empty()) {
        // The largest int stands for a cluster with no glyph seen yet; the first std::min replaces
        // it.
        std::vector<int> cluster_start(cells.size(), std::numeric_limits<int>::max());
        int pen = 0;
        for (GSList* run = line->runs; run; run = run->next) {
            auto* item = static_cast<PangoGlyphItem*>(run->data);
            PangoGlyphString* glyphs = item->glyphs;
            for (int g = 0; g < glyphs->num_glyphs; ++g) {
                // log_clusters counts from the start of the run's item, so the item's offset is
                // added to get a byte of the whole text.
                const auto byte =
                    static_cast<std::size_t>(item->item->offset + glyphs->log_clusters[g]);
                int& start = cluster_start[cluster_of(byte)];
                start = std::min(start, pen);
                pen += glyphs->glyphs[g].geometry.width;
            }
        }
        const double cell = static_cast<double>(cell_width) * PANGO_SCALE;
        // The second pass repeats the first one's order, so the pen takes the same values again.
        pen = 0;
        for (GSList* run = line->runs; run; run = run->next) {
            auto* item = static_cast<PangoGlyphItem*>(run->data);
            PangoGlyphString* glyphs = item->glyphs;
            for (int g = 0; g < glyphs->num_glyphs; ++g) {
                PangoGlyphGeometry& geometry = glyphs->glyphs[g].geometry;
                const auto byte =
                    static_cast<std::size_t>(item->item->offset + glyphs->log_clusters[g]);
                const std::size_t c = cluster_of(byte);
                // Rounded from the column itself rather than summed cell by cell, so the error
                // never grows: column 3 at 8.4 px is 25804.8 units, placed at 25805.
                const int column_x = static_cast<int>(std::lround(cells[c].column * cell));
                // A glyph 400 units right of its cluster's start stays 400 right of the column.
                // Adding keeps the offset that shaping gave it, for example to place an accent.
                geometry.x_offset += column_x + (pen - cluster_start[c]);
                // The advance has to be read into the pen before it is zeroed.
                pen += geometry.width;
                geometry.width = 0;
            }
        }
    }
    // The same glyphs for cairo: with every advance zero, a glyph's offsets are its place.
    auto glyphs = std::make_shared<GridGlyphs>();
    // Layout offsets are relative to the baseline; adding it makes y count from the top of the
    // layout.
    const double baseline = static_cast<double>(pango_layout_get_baseline(made)) / PANGO_SCALE;
    for (GSList* run = line ? line->runs : nullptr; run; run = run->next) {
        auto* item = static_cast<PangoGlyphItem*>(run->data);
        cairo_scaled_font_t* font =
            pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(item->item->analysis.font));
        // Without a scaled font the list is marked as not drawable and left incomplete; the entry
        // is still cached with its layout.
        if (!font) {
            glyphs->drawable = false;
            break;
        }
        // Pango lends the font, so the run takes a reference of its own.
        GridGlyphs::Run out{cairo_scaled_font_reference(font), {}};
        for (int g = 0; g < item->glyphs->num_glyphs; ++g) {
            const PangoGlyphInfo& info = item->glyphs->glyphs[g];
            if (info.glyph == PANGO_GLYPH_EMPTY) continue;
            // A flagged value is a character the font lacks, not a glyph index cairo could draw.
            if (info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) glyphs->drawable = false;
            out.glyphs.push_back(
                {info.glyph, static_cast<double>(info.geometry.x_offset) / PANGO_SCALE,
                 baseline + static_cast<double>(info.geometry.y_offset) / PANGO_SCALE});
        }
        glyphs->runs.push_back(std::move(out));
    }
    return cache_.emplace(std::move(key), Entry{made, frame_, std::move(glyphs)}).first->second;
}

// Mono text is not shaped here at all: five characters at size 14 are 5 * 14 * 0.6 = 42 px.
float TextShaper::width(std::string_view text, const TextStyle& style) {
    if (text.empty()) return 0;
    if (style.family == FontFamily::Mono) {
        // Exactly the cells, whatever rounding the spacing attribute left.
        const std::size_t characters = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
        return static_cast<float>(characters) * style.size * mono_advance_ratio;
    }
    int width = 0;
    pango_layout_get_size(layout(text, style), &width, nullptr);
    return static_cast<float>(width) / PANGO_SCALE;
}

// Measures a fixed sample, so the height depends on the style alone and lines of one style share
// it whatever they contain.
float TextShaper::line_height(const TextStyle& style) {
    int height = 0;
    pango_layout_get_size(layout("Ag", style), nullptr, &height);
    return static_cast<float>(height) / PANGO_SCALE;
}

// The end of the text goes through width(), which keeps the last caret position of Mono text
// exactly on the cell grid.
float TextShaper::x_of(std::string_view text, const TextStyle& style, std::size_t index) {
    if (index == 0 || text.empty()) return 0;
    if (index >= text.size()) return width(text, style);
    PangoRectangle position{};
    pango_layout_index_to_pos(layout(text, style), static_cast<int>(index), &position);
    return static_cast<float>(position.x) / PANGO_SCALE;
}

std::size_t TextShaper::index_at(std::string_view text, const TextStyle& style, float x) {
    if (text.empty() || x <= 0) return 0;
    int index = 0, trailing = 0;
    pango_layout_xy_to_index(layout(text, style), static_cast<int>(x * PANGO_SCALE), 0, &index,
                             &trailing);
    // `trailing` counts characters past `index` when x is in a character's right half.
    std::size_t at = static_cast<std::size_t>(std::clamp(index, 0, static_cast<int>(text.size())));
    while (trailing-- > 0 && at < text.size()) {
        const char* next = g_utf8_find_next_char(text.data() + at, text.data() + text.size());
        // g_utf8_find_next_char returns null when the next character would start at the end, so
        // null means the caret goes after the last one.
        at = next ? static_cast<std::size_t>(next - text.data()) : text.size();
    }
    return at;
}

// Below the limit nothing is dropped, however old. Above it, entries in recent use stay, so the
// cache can remain larger than the limit.
void TextShaper::end_frame() {
    if (cache_.size() > cache_soft_limit) {
        std::erase_if(cache_, [&](auto& item) {
            if (item.second.last_frame + frames_kept >= frame_) return false;
            // Erasing the entry does not release the layout, so its reference is dropped first.
            g_object_unref(item.second.layout);
            return true;
        });
    }
    ++frame_;
}

}  // namespace mavo_ui
