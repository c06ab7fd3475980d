/*
 * Terminal output, written as escape sequences, is fed to a `TerminalScreen` and checked at
 * successive stages: the runs cut from a snapshot, the draw commands that `paint_terminal` adds to
 * a scene, and the pixels cairo gets when that scene is rendered. A scene shows the screen as it
 * was when painted, so a test feeds first and paints afterwards, and paints again after further
 * input. The remaining tests are tables for the opposite direction, in which key and pointer
 * events become the bytes sent to the program, and for fitting the grid to an area. Geometry is
 * written out in numbers: a 16 px inset, cells 8.4 px wide and rows 21 px apart.
 */
#include "vt/terminal_view.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "toolkit/ui/renderer.hpp"
#include "vt/screen_dump.hpp"

namespace remote {
namespace {

namespace ui = platform::ui;
namespace m = terminal_metrics;

// Paints `screen` into a fresh scene with the real monospace face.
struct Painted {
    // Members are initialised in declaration order, so the shaper has to stay above the renderer
    // that is constructed from it.
    ui::TextShaper shaper;
    ui::TextRenderer monospace{shaper, ui::FontFamily::Mono};
    ui::Scene scene{ui::Size{800, 600}};

    // The default area starts away from the scene's origin, so a painter that forgot to add the
    // area's position would fail: with the inset, the first cell is at 100 + 16 = 116 and 50 + 16
    // = 66.
    explicit Painted(const TerminalScreen* screen, ui::Rect area = {100, 50, 700, 540}) {
        // All painting happens here and the screen is not kept. Input fed to it later does not
        // show in this scene.
        paint_terminal(scene, monospace, area, screen);
    }
    std::vector<const ui::draw::Text*> texts() const { return scene.texts(); }
    // Keeps the fills in command order and copies them, dropping commands of other kinds. Callers
    // that care about a fill's place among the other commands have to look at `scene.commands()`
    // instead.
    std::vector<ui::draw::Fill> fills() const {
        std::vector<ui::draw::Fill> found;
        for (const auto& command : scene.commands()) {
            if (const auto* fill = std::get_if<ui::draw::Fill>(&command)) found.push_back(*fill);
        }
        return found;
    }
};

// Expected colours are mostly looked up here instead of written out, so the tests check which
// entry is chosen and not its exact shade.
const ui::TerminalPalette& palette() {
    return ui::TerminalPalette::dark();
}

// Takes the snapshot without a scroll offset, so `row` counts from the top of the live screen.
std::vector<TerminalRun> runs_of(const TerminalScreen& screen, std::size_t row) {
    return terminal_runs(snapshot(screen), row);
}

// The runs of a row cover it without gaps: two red cells and then 78 default ones make up the 80
// columns. A run's length counts its blank cells even where its text leaves them out.
TEST(TerminalView, SplitsRowsIntoMaximalRunsOfOneStyle) {
    TerminalScreen screen(80, 3);
    screen.feed("\x1b[31mab\x1b[0m");
    const auto runs = runs_of(screen, 0);
    ASSERT_EQ(runs.size(), 2u);
    // The last field pairs a byte offset in the text with a column offset in the run, one pair for
    // each cluster. For plain ASCII the two are equal.
    EXPECT_EQ(runs[0], (TerminalRun{0, 2, TermColor::indexed(1), {}, 0, "ab", {{0, 0}, {1, 1}}}));
    EXPECT_EQ(runs[1], (TerminalRun{2, 78, {}, {}, 0, "", {}})) << "blanks at the end: no text";

    // Seven cells are written: a plain x, a bold y, a plain z, a bold é with a bold space, a space
    // on blue, and an inverse i that is still on blue. Two of them share a style, which gives six
    // runs, and the untouched rest of the row is the seventh.
    screen.feed("\r\nx\x1b[1my\x1b[22mz\x1b[1;39m\xC3\xA9 \x1b[0;44m \x1b[7mi");
    const auto mixed = runs_of(screen, 1);
    ASSERT_EQ(mixed.size(), 7u) << "a bold cell between two regular ones splits the row";
    EXPECT_EQ(mixed[0].text, "x");
    EXPECT_EQ(mixed[1].attributes, term_attribute::bold);
    EXPECT_EQ(mixed[2].text, "z");
    EXPECT_EQ(mixed[3].text, "\xC3\xA9") << "the trailing blank left out";
    EXPECT_EQ(mixed[3].length, 2u);
    EXPECT_EQ(mixed[4].background, TermColor::indexed(4));
    EXPECT_EQ(mixed[5].attributes, term_attribute::inverse);

    // A wide character once, its tail counted; marks after their base.
    screen.feed(
        "\r\n\x1b[0m\xE4\xB8\xAD"
        "ae\xCC\x81");
    const auto wide = runs_of(screen, 2);
    EXPECT_EQ(wide[0].text,
              "\xE4\xB8\xAD"
              "ae\xCC\x81");
    // The wide character takes 3 bytes and 2 columns, so "a" is at byte 3, column 2, and "e" at
    // byte 4, column 3. The two bytes of the accent add no pair of their own, because they belong
    // to the cluster of the "e".
    EXPECT_EQ(wide[0].cells, (std::vector<ui::GridCluster>{{0, 0}, {3, 2}, {4, 3}}));
}

TEST(TerminalView, PaintsRunsAtTheirCellsAndTheCursorBlock) {
    TerminalScreen screen(80, 24);
    screen.feed("\x1b[31mab\x1b[0m\r\n\x1b[1mbold");
    const Painted painted(&screen);
    const auto texts = painted.texts();
    // The styled "ab" and the bold "bold" are the only runs with text. The blank rest of both rows
    // and the 22 empty rows below add nothing.
    ASSERT_EQ(texts.size(), 2u) << "blank runs draw no text";
    EXPECT_EQ(texts[0]->text, "ab");
    EXPECT_EQ(texts[0]->origin, (ui::Point{116, 66}));
    EXPECT_EQ(texts[0]->style.color, palette().indexed[1]);
    EXPECT_EQ(texts[0]->style.size, 14);
    EXPECT_EQ(texts[0]->style.family, ui::FontFamily::Mono);
    EXPECT_FLOAT_EQ(texts[0]->cell_width, 8.4f);
    EXPECT_EQ(texts[0]->cells, (std::vector<ui::GridCluster>{{0, 0}, {1, 1}}));
    EXPECT_EQ(texts[1]->text, "bold");
    // One row down is 21 px, the line height, which is more than the 16.8 px of the cursor block.
    EXPECT_EQ(texts[1]->origin, (ui::Point{116, 66 + 21}));
    EXPECT_EQ(texts[1]->style.weight, 3);
    EXPECT_EQ(texts[1]->style.color, palette().foreground);

    // The order of commands matters here: the background fill comes first so that everything else
    // lies over it, and the cursor block comes after the text, just before the closing `Pop`. That
    // is why the cursor is found at `size() - 2`; a command added after it would break this index
    // here and in the next test.
    const auto& commands = painted.scene.commands();
    ASSERT_TRUE(std::holds_alternative<ui::draw::Fill>(commands.front()));
    EXPECT_EQ(std::get<ui::draw::Fill>(commands.front()).color, palette().background);
    // `std::get` throws if the command there is not a `Fill`, so a changed order fails the test
    // instead of reading a wrong value.
    const auto cursor = std::get<ui::draw::Fill>(commands[commands.size() - 2]);
    // After the four letters of "bold" the cursor is in column 4 of the second row: 116 + 33.6 =
    // 149.6 across and 66 + 21 = 87 down.
    EXPECT_EQ(cursor.rect, (ui::Rect{116 + 8.4f * 4, 66 + 21, 8.4f, 16.8f}));
    // The block is translucent, at 0.6 of the foreground's alpha, so the character beneath it
    // stays readable.
    EXPECT_FLOAT_EQ(cursor.color.a, 0.6f * palette().foreground.a);
    EXPECT_TRUE(std::holds_alternative<ui::draw::Pop>(commands.back()));
}

TEST(TerminalView, DrawsTheCursorOnTheLastCellAtThePendingWrapAndHidesIt) {
    TerminalScreen screen(80, 24);
    // Exactly 80 characters fill the row without wrapping. The wrap waits for the next character,
    // so the cursor has no column 80 to be drawn in and stays on column 79, at 16 + 8.4 × 79 =
    // 679.6.
    screen.feed(std::string(80, 'x'));
    const Painted painted(&screen, {0, 0, 800, 600});
    const auto& commands = painted.scene.commands();
    const auto cursor = std::get<ui::draw::Fill>(commands[commands.size() - 2]);
    EXPECT_FLOAT_EQ(cursor.rect.x, 16 + 8.4f * 79);
    EXPECT_FLOAT_EQ(cursor.rect.y, 16);

    // The wide character fills columns 0 and 1 and leaves the cursor in column 2. The two
    // backspaces bring it back to column 0, the character's first cell, where the block is 2 × 8.4
    // = 16.8 px wide.
    screen.feed("\r\n\xE4\xB8\xAD\b\b");
    const Painted on_wide(&screen, {0, 0, 800, 600});
    const auto wide =
        std::get<ui::draw::Fill>(on_wide.scene.commands()[on_wide.scene.commands().size() - 2]);
    EXPECT_FLOAT_EQ(wide.rect.width, 16.8f) << "the block covers both cells of a wide character";

    screen.feed("\x1b[?25l");
    const Painted hidden(&screen, {0, 0, 800, 600});
    // Fills carry no label, so the cursor block is recognised by its height, which neither the
    // full background nor a 21 px cell background shares.
    for (const ui::draw::Fill& fill : hidden.fills())
        EXPECT_NE(fill.rect.height, m::cursor_height) << "no cursor block under DECTCEM";
}

TEST(TerminalView, PaintsBackgroundsInverseDimAndDecorations) {
    TerminalScreen screen(20, 2);
    // Each style covers two columns and is reset before the next: red background at 0, inverse at
    // 2, dim at 4, underline at 6, strikethrough at 8, invisible on blue at 10 and blink at 12.
    // The column numbers in the checks below rely on this layout.
    screen.feed(
        "\x1b[41mab\x1b[0m\x1b[7mcd\x1b[0m\x1b[2mef\x1b[0m\x1b[4mgh\x1b[0m\x1b[9mij\x1b[0m"
        "\x1b[8;44mkl\x1b[0m\x1b[5mmn");
    const Painted painted(&screen, {0, 0, 800, 600});
    const float y = 16;
    const auto x = [](float column) { return 16 + 8.4f * column; };
    // Backgrounds have their edges on whole pixels.
    const auto cells = [&](float from, float to) {
        // Both edges are rounded and the width is their difference, so neighbouring backgrounds
        // meet without a gap or an overlap. Columns 0 to 2 run from 16 to 32.8, drawn as 16 to 33,
        // and columns 2 to 4 start at that same 33 and end at 50, rounded from 49.6. Rounding the
        // width on its own could leave seams.
        return ui::Rect{std::round(x(from)), y, std::round(x(to)) - std::round(x(from)), 21};
    };
    const auto fills = painted.fills();
    // Positions are compared with a small tolerance because multiples of 8.4 are not exact in
    // floating point, while the colour must match exactly. One matching fill is enough; order and
    // duplicates are not checked.
    const auto has_fill = [&](ui::Rect rect, ui::Color color) {
        return std::ranges::any_of(fills, [&](const ui::draw::Fill& f) {
            return std::abs(f.rect.x - rect.x) < 1e-3f && std::abs(f.rect.y - rect.y) < 1e-3f &&
                   std::abs(f.rect.width - rect.width) < 1e-3f &&
                   std::abs(f.rect.height - rect.height) < 1e-3f && f.color == color;
        });
    };
    EXPECT_TRUE(has_fill(cells(0, 2), palette().indexed[1])) << "a red background";
    // Neither colour was set for these cells, so inverse swaps the defaults: the foreground colour
    // fills the cell and the background colour draws the text.
    EXPECT_TRUE(has_fill(cells(2, 4), palette().foreground)) << "inverse";
    // Unlike backgrounds, the lines keep their fractional position: this one starts at 16 + 8.4 ×
    // 6 = 66.4 and is 2 × 8.4 = 16.8 px wide.
    EXPECT_TRUE(has_fill({x(6), y + m::underline_offset, 16.8f, 1}, palette().foreground))
        << "underline";
    EXPECT_TRUE(has_fill({x(8), y + m::strikethrough_offset, 16.8f, 1}, palette().foreground))
        << "strikethrough";
    EXPECT_TRUE(has_fill(cells(10, 12), palette().indexed[4]))
        << "invisible text keeps its background";

    const auto texts = painted.texts();
    // Finds a run by its whole text and returns null if no such run was drawn. That is the
    // expected result for the invisible one; for the others an `ASSERT_NE` has to come before the
    // pointer is used.
    const auto text = [&](std::string_view t) -> const ui::draw::Text* {
        for (const auto* run : texts) {
            if (run->text == t) return run;
        }
        return nullptr;
    };
    ASSERT_NE(text("cd"), nullptr);
    EXPECT_EQ(text("cd")->style.color, palette().background) << "inverse text";
    ASSERT_NE(text("ef"), nullptr);
    // Dim text is drawn halfway between the foreground and the background, not with a lower alpha.
    const ui::Color dim = text("ef")->style.color;
    EXPECT_FLOAT_EQ(dim.r, (palette().foreground.r + palette().background.r) / 2);
    EXPECT_EQ(text("kl"), nullptr) << "invisible";
    ASSERT_NE(text("mn"), nullptr);
    EXPECT_EQ(text("mn")->style.weight, 3) << "blink is drawn as bold";
}

// The colour of the device pixel at (x, y) of `scene` rendered at `scale`, as 0xRRGGBB.
std::vector<std::uint32_t> render_row(const ui::Scene& scene, float scale, int y) {
    ui::TextShaper shaper;
    // The surface is measured in device pixels, so a 300 px wide scene gives 600 pixels at scale
    // 2. `y` is a device row too and has to lie inside the surface, since nothing here checks it.
    const int width = static_cast<int>(std::lround(scene.size().width * scale));
    const int height = static_cast<int>(std::lround(scene.size().height * scale));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    ui::Renderer renderer(shaper);
    renderer.render(scene, cr, scale);
    cairo_destroy(cr);
    // The pixel memory is read directly below, so cairo must first finish any pending drawing to
    // it.
    cairo_surface_flush(surface);
    // The stride is in bytes and may be larger than four times the width, so the row offset is
    // added to the byte pointer before the cast to 32-bit pixels.
    const auto* row = reinterpret_cast<const std::uint32_t*>(
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface));
    // The memory belongs to the surface, so the row is copied out before the surface is destroyed.
    std::vector<std::uint32_t> pixels(row, row + width);
    // RGB24 leaves the top byte of each pixel unused and undefined. Clearing it makes the values
    // comparable with those of `rgb_of`.
    for (auto& pixel : pixels)
        pixel &= 0xFFFFFF;
    cairo_surface_destroy(surface);
    return pixels;
}

// Packs a colour the way `render_row` returns pixels, so that red is 0xFF0000. Alpha is dropped,
// and the channels have to be between 0 and 1, or one would spill into the next.
std::uint32_t rgb_of(ui::Color color) {
    const auto channel = [](float c) { return static_cast<std::uint32_t>(std::lround(c * 255)); };
    return (channel(color.r) << 16) | (channel(color.g) << 8) | channel(color.b);
}

TEST(TerminalView, PaintsEveryBackgroundOnItsOwnCells) {
    // A row of cells with a background each (as the renderer paints many at once), and one
    // with a few: every device pixel has its cell's colour, at scale 1 and 2.
    for (const std::size_t cells : {1u, 5u}) {
        TerminalScreen screen(30, 1);
        std::string bytes;
        // Colours cycle through the eight background codes, so neighbouring blocks always differ:
        // with one cell each, column 7 has colour 7 and column 8 has colour 0 again. With five
        // cells each there are six blocks, coloured 0 to 5.
        for (std::size_t c = 0; c < 30; c += cells)
            bytes += "\x1b[4" + std::to_string(c / cells % 8) + "m" + std::string(cells, ' ');
        // The cursor is hidden because its block would tint the last cell, where it rests after 30
        // characters. The row is filled exactly, so the single-row screen does not scroll.
        screen.feed(bytes + "\x1b[?25l");
        ui::TextShaper shaper;
        ui::TextRenderer mono(shaper, ui::FontFamily::Mono);
        ui::Scene scene({300, 60});
        paint_terminal(scene, mono, {0, 0, 300, 60}, &screen);
        for (float scale : {1.0f, 2.0f}) {
            // Logical row 20 lies inside the only text row, which spans 16 to 37; the row to read
            // is scaled along with the scene.
            const auto pixels = render_row(scene, scale, static_cast<int>(20 * scale));
            for (std::size_t x = 0; x < pixels.size(); ++x) {
                // Maps the centre of a device pixel back to a column. At scale 2, pixel 101 is at
                // 50.75, and (50.75 - 16) / 8.4 is about 4.14, so it must show the colour of cell
                // 4.
                const float logical = (static_cast<float>(x) + 0.5f) / scale;
                const float column = (logical - 16) / 8.4f;
                if (column < 0 || column >= 30) continue;
                // This uses the unrounded cell edges, while the painted ones may be up to half a
                // pixel away. A pixel between the two could be assigned to the wrong cell;
                // skipping everything within 0.6 px of a painted edge leaves those out.
                const auto c = static_cast<std::size_t>(column);
                // Cell edges sit on whole logical pixels.
                if (std::abs(logical - std::round(16 + 8.4f * static_cast<float>(c))) < 0.6f ||
                    std::abs(logical - std::round(16 + 8.4f * static_cast<float>(c + 1))) < 0.6f)
                    continue;
                // The expected colour is read from the screen model and not from the loop that
                // built the bytes, so painting is compared with what the screen holds.
                const TermColor background = screen.cell(0, c).background;
                ASSERT_EQ(pixels[x], rgb_of(terminal_color(background, false)))
                    << "scale " << scale << " x " << x << " cell " << c;
            }
        }
    }
}

TEST(TerminalView, PaintsTheExtendedColours) {
    struct Case {
        TermColor color;
        ui::Color expected;
    };
    // Entries 16 to 231 are a 6 × 6 × 6 cube with the levels 0, 95, 135, 175, 215 and 255. For 67,
    // 67 - 16 = 51 = 1 × 36 + 2 × 6 + 3, which gives levels 1, 2 and 3: 95, 135, 175. Entries from
    // 232 on are greys in steps of 10, so 255 is 8 + 23 × 10 = 238.
    const std::vector<Case> cases = {
        {TermColor::indexed(3), palette().indexed[3]},
        {TermColor::palette(3), palette().indexed[3]},
        {TermColor::palette(16), ui::Color::rgb(0, 0, 0)},
        {TermColor::palette(196), ui::Color::rgb(255, 0, 0)},
        {TermColor::palette(67), ui::Color::rgb(95, 135, 175)},
        {TermColor::palette(231), ui::Color::rgb(255, 255, 255)},
        {TermColor::palette(232), ui::Color::rgb(8, 8, 8)},
        {TermColor::palette(255), ui::Color::rgb(238, 238, 238)},
        {TermColor::rgb(1, 2, 3), ui::Color::rgb(1, 2, 3)},
    };
    for (const Case& item : cases)
        EXPECT_EQ(terminal_color(item.color, true), item.expected) << color_name(item.color);
    // Only a default colour depends on the second argument, which says whether it stands for text
    // or for background.
    EXPECT_EQ(terminal_color({}, true), palette().foreground);
    EXPECT_EQ(terminal_color({}, false), palette().background);
    // What the screen reports as its default colours is what is painted.
    const auto rgb = [](std::uint32_t value) { return ui::Color::hex(value); };
    EXPECT_EQ(rgb(TerminalScreen::default_reported_foreground), palette().foreground);
    EXPECT_EQ(rgb(TerminalScreen::default_reported_background), palette().background);
}

TEST(TerminalView, WithoutAScreenOnlyTheBackground) {
    // A null screen is a valid input: the painter leaves exactly one command, so there is no
    // cursor block and no closing `Pop`.
    const Painted painted(nullptr);
    ASSERT_EQ(painted.scene.commands().size(), 1u);
    EXPECT_TRUE(painted.texts().empty());
}

// Where the ink of the cluster at `column` lands when a run with `prefix` before it is drawn:
// the painted columns of pixels that differ between the run ending in "x" and in " ".
std::pair<int, int> ink_of_last_cluster(const std::string& prefix,
                                        std::vector<ui::GridCluster> cells) {
    ui::TextShaper shaper;
    // Both renders have the same prefix, so its ink cancels out in the comparison and only the
    // last cluster remains.
    const auto render = [&](const std::string& last) {
        ui::Scene scene({200, 30});
        // The last cluster starts at the byte after the prefix and is placed in column 5, whatever
        // the prefix is. It is popped again after drawing so that the second call starts from the
        // same list.
        cells.push_back({static_cast<std::uint32_t>(prefix.size()), 5});
        scene.grid_text(prefix + last, cells, {0, 0}, 8.4f,
                        {.size = 14, .family = ui::FontFamily::Mono, .color = {1, 1, 1, 1}});
        cells.pop_back();
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 30);
        cairo_t* cr = cairo_create(surface);
        ui::Renderer renderer(shaper);
        renderer.render(scene, cr, 1);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        // Ownership passes to the caller, which destroys both surfaces after the comparison.
        return surface;
    };
    cairo_surface_t* with = render("x");
    cairo_surface_t* without = render(" ");
    // Both start outside the 200 px wide image, so the first differing pixel replaces them. If no
    // pixel differs, the result is {1000, -1}.
    int left = 1000, right = -1;
    const int stride = cairo_image_surface_get_stride(with);
    const unsigned char* a = cairo_image_surface_get_data(with);
    const unsigned char* b = cairo_image_surface_get_data(without);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 200; ++x) {
            // Both surfaces have the same format and width, so one stride and one offset serve for
            // both. A pixel takes four bytes.
            const std::size_t at = static_cast<std::size_t>(y * stride + x * 4);
            if (std::equal(a + at, a + at + 4, b + at)) continue;
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    cairo_surface_destroy(with);
    cairo_surface_destroy(without);
    return {left, right};
}

TEST(TerminalView, EveryClusterLandsOnItsOwnCell) {
    // The "x" after each prefix is in column 5, 42 to 50.4 px: fallback glyphs, wide
    // characters, combining marks and bidi controls before it do not move it.
    struct Case {
        std::string label;
        // Has to fill exactly columns 0 to 4, however many bytes that takes, because the measured
        // cluster is always put in column 5.
        std::string prefix;
        std::vector<ui::GridCluster> cells;
    };
    // The byte offsets follow the UTF-8 lengths: "e" with two marks takes 1 + 2 + 2 = 5 bytes, so
    // "b" is at byte 5 but still in column 1. In the same way, the three-byte override after "a"
    // puts "b" at byte 4, column 1.
    const std::vector<Case> cases = {
        {"plain", "abcde", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
        {"wide characters from a fallback font",
         "\xE4\xB8\xAD\xE6\x96\x87"
         "a",
         {{0, 0}, {3, 2}, {6, 4}}},
        {"combining marks",
         "e\xCC\x81\xCC\x82"
         "bcde",
         {{0, 0}, {5, 1}, {6, 2}, {7, 3}, {8, 4}}},
        {"a right-to-left override",
         "a\xE2\x80\xAE"
         "bcde",
         {{0, 0}, {4, 1}, {5, 2}, {6, 3}, {7, 4}}},
        {"Hebrew letters",
         "\xD7\x90\xD7\x91\xD7\x92"
         "de",
         {{0, 0}, {2, 1}, {4, 2}, {6, 3}, {7, 4}}},
    };
    const auto plain = ink_of_last_cluster(cases[0].prefix, cases[0].cells);
    // Column 5 runs from 5 × 8.4 = 42 to 50.4, and the upper bound is rounded up to allow for a
    // partly covered pixel at the edge. This proves the reference itself before the other prefixes
    // are compared with it.
    ASSERT_GE(plain.first, 42);
    ASSERT_LE(plain.second, 51);
    for (const Case& item : cases)
        EXPECT_EQ(ink_of_last_cluster(item.prefix, item.cells), plain) << item.label;
}

TEST(TerminalView, EncodesKeysAsXtermDoes) {
    using ui::NamedKey;
    struct Case {
        std::string label;
        ui::KeyEvent key;
        // An empty optional means the key sends nothing. The NUL cases build their string with a
        // length, because a string made from a "\0" literal would stop at the terminator and come
        // out empty.
        std::optional<std::string> bytes;
        TerminalModes modes = {};
    };
    const auto named = [](NamedKey key, ui::Modifiers modifiers = {}, std::string text = {},
                          std::string code = {}) {
        return ui::KeyEvent{
            .key = key, .code = std::move(code), .text = std::move(text), .modifiers = modifiers};
    };
    // `key` is what the layout assigns to the key, `text` what it would type, and `code` the
    // physical key. `code` decides when Control is held on a layout whose character has no control
    // code, as with KeyC on a Russian layout, and it tells the keypad from the main keys.
    const auto character = [](std::string key, std::string text, ui::Modifiers modifiers = {},
                              std::string code = {}) {
        return ui::KeyEvent{.key = std::move(key),
                            .code = std::move(code),
                            .text = std::move(text),
                            .modifiers = modifiers};
    };
    const ui::Modifiers control{.control = true};
    const ui::Modifiers shift{.shift = true};
    // Alt puts an ESC before what a character, Enter or Backspace sends. Cursor and editing keys
    // carry it in a parameter instead, which is 1 plus 1 for Shift, 2 for Alt and 4 for Control:
    // Control+Shift gives 6.
    const ui::Modifiers alt{.alt = true};
    // Application cursor mode changes `ESC [` to `ESC O` only for unmodified keys. Control+Up
    // sends the same bytes in both modes, since the modifier needs the parameter form.
    const TerminalModes cursor_keys{.application_cursor = true};
    const TerminalModes keypad{.application_keypad = true};
    const std::vector<Case> cases = {
        {"Enter", named(NamedKey::Enter), "\r"},
        {"Tab", named(NamedKey::Tab), "\t"},
        {"Shift+Tab", named(NamedKey::Tab, shift), "\x1b[Z"},
        {"Space", named(NamedKey::Space, {}, " "), " "},
        {"Control+Space", named(NamedKey::Space, control), std::string(1, '\0')},
        {"Backspace", named(NamedKey::Backspace), "\x7f"},
        {"Control+Backspace", named(NamedKey::Backspace, control), "\x08"},
        {"Alt+Backspace", named(NamedKey::Backspace, alt), "\x1b\x7f"},
        {"Escape", named(NamedKey::Escape), "\x1b"},
        {"Up", named(NamedKey::ArrowUp), "\x1b[A"},
        {"Down", named(NamedKey::ArrowDown), "\x1b[B"},
        {"Right", named(NamedKey::ArrowRight), "\x1b[C"},
        {"Left", named(NamedKey::ArrowLeft), "\x1b[D"},
        {"Up under DECCKM", named(NamedKey::ArrowUp), "\x1bOA", cursor_keys},
        {"Left under DECCKM", named(NamedKey::ArrowLeft), "\x1bOD", cursor_keys},
        {"Control+Up", named(NamedKey::ArrowUp, control), "\x1b[1;5A"},
        {"Control+Up under DECCKM", named(NamedKey::ArrowUp, control), "\x1b[1;5A", cursor_keys},
        {"Shift+Right", named(NamedKey::ArrowRight, shift), "\x1b[1;2C"},
        {"Alt+Down", named(NamedKey::ArrowDown, alt), "\x1b[1;3B"},
        {"Control+Shift+Left", named(NamedKey::ArrowLeft, {.shift = true, .control = true}),
         "\x1b[1;6D"},
        {"Home", named(NamedKey::Home), "\x1b[H"},
        {"End", named(NamedKey::End), "\x1b[F"},
        {"Home under DECCKM", named(NamedKey::Home), "\x1bOH", cursor_keys},
        {"Shift+End", named(NamedKey::End, shift), "\x1b[1;2F"},
        {"Insert", named(NamedKey::Insert), "\x1b[2~"},
        {"Delete", named(NamedKey::Delete), "\x1b[3~"},
        {"Shift+Delete", named(NamedKey::Delete, shift), "\x1b[3;2~"},
        {"Control+Delete", named(NamedKey::Delete, control), "\x1b[3;5~"},
        {"Page up", named(NamedKey::PageUp), "\x1b[5~"},
        {"Page down", named(NamedKey::PageDown), "\x1b[6~"},
        {"F1", named(NamedKey::F1), "\x1bOP"},
        {"F4", named(NamedKey::F4), "\x1bOS"},
        {"Shift+F1", named(NamedKey::F1, shift), "\x1b[1;2P"},
        {"F5", named(NamedKey::F5), "\x1b[15~"},
        {"F6", named(NamedKey::F6), "\x1b[17~"},
        {"F10", named(NamedKey::F10), "\x1b[21~"},
        {"F11", named(NamedKey::F11), "\x1b[23~"},
        {"F12", named(NamedKey::F12), "\x1b[24~"},
        {"Control+F5", named(NamedKey::F5, control), "\x1b[15;5~"},
        {"a named key without an encoding sends its text", named(NamedKey::ContextMenu, {}, "x"),
         "x"},
        {"a modifier key sends nothing", named(NamedKey::Shift, shift), std::nullopt},
        {"Control+A", character("a", "", control), "\x01"},
        {"Control+C", character("c", "", control), "\x03"},
        {"Control+Shift+Z", character("Z", "", {.shift = true, .control = true}), "\x1a"},
        {"Control+[", character("[", "", control), "\x1b"},
        {"Control+\\", character("\\", "", control), "\x1c"},
        {"Control+]", character("]", "", control), "\x1d"},
        {"Control+^", character("6", "", {.shift = true, .control = true}), "\x1e"},
        {"Control+_", character("-", "", {.shift = true, .control = true}), "\x1f"},
        {"Control+@", character("2", "", {.shift = true, .control = true}), std::string(1, '\0')},
        {"Control+/", character("/", "", control), "\x1f"},
        {"Control+1 with text", character("1", "1", control), "1"},
        {"Control+1 without text", character("1", "", control), "1"},
        {"Control+C on a Russian layout", character("с", "", control, "KeyC"), "\x03"},
        {"Control+[ on a Greek layout", character("ά", "", control, "BracketLeft"), "\x1b"},
        {"Control+Alt+C", character("c", "", {.control = true, .alt = true}), "\x1b\x03"},
        {"a letter", character("a", "a"), "a"},
        {"shifted", character("a", "A", shift), "A"},
        {"Alt prefixes ESC", character("x", "x", alt), "\x1bx"},
        {"Alt+Enter", named(NamedKey::Enter, alt), "\x1b\r"},
        {"AltGr is not Alt", character("q", "@", {.alt_graph = true}), "@"},
        {"a character without text", character("é", ""), "é"},
        {"input-method text", ui::KeyEvent{.text = "日本"}, "日本"},
        {"keypad digit", character("5", "5", {}, "Numpad5"), "5"},
        {"keypad digit in application mode", character("5", "5", {}, "Numpad5"), "\x1bOu", keypad},
        {"keypad Enter in application mode", named(NamedKey::Enter, {}, "", "NumpadEnter"),
         "\x1bOM", keypad},
        {"keypad plus in application mode", character("+", "+", {}, "NumpadAdd"), "\x1bOk", keypad},
        {"the main Enter in application keypad mode", named(NamedKey::Enter, {}, "", "Enter"), "\r",
         keypad},
        {"a release", ui::KeyEvent{.pressed = false, .key = std::string("a")}, std::nullopt},
    };
    for (const Case& item : cases)
        EXPECT_EQ(terminal_key_bytes(item.key, item.modes), item.bytes) << item.label;
}

TEST(TerminalView, TheGridFitsTheAreaAtItsScaleButNeverBelowTwentyByFive) {
    namespace m = terminal_metrics;
    // The expected 80 × 24 is built from the metrics: 32 + 80 × 8.4 = 704 by 32 + 24 × 21 = 536.
    // Half a pixel less leaves 671.5 / 8.4, about 79.9, and partial cells are dropped, giving 79
    // columns. Scale 2 doubles the inset as well as the cells. Results are then held between
    // `smallest_grid` and the model's maximum.
    const struct {
        const char* label;
        ui::Rect area;
        float scale;
        GridFit fit;
    } cases[] = {
        {"exactly 80 × 24",
         {0, 0, 2 * m::inset + 80 * m::cell_advance, 2 * m::inset + 24 * m::line_height},
         1,
         {80, 24}},
        {"a sliver short of a cell",
         {0, 0, 2 * m::inset + 80 * m::cell_advance - 0.5f,
          2 * m::inset + 24 * m::line_height - 0.5f},
         1,
         {79, 23}},
        {"twice the text",
         {0, 0, 2 * 2 * m::inset + 80 * 2 * m::cell_advance,
          2 * 2 * m::inset + 24 * 2 * m::line_height},
         2,
         {80, 24}},
        {"a tiny window", {0, 0, 120, 60}, 1, smallest_grid},
        {"nothing at all", {0, 0, 0, 0}, 1, smallest_grid},
        {"wider than the model",
         {0, 0, 100000, 100000},
         1,
         {TerminalScreen::max_columns, TerminalScreen::max_rows}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitting_grid(c.area, c.scale), c.fit) << c.label;
}

TEST(TerminalView, PointerReportsFollowTheModeTheProgramSet) {
    using Kind = MouseReport::Kind;
    const auto modes = [](MouseTracking tracking, bool sgr) {
        TerminalModes out;
        out.mouse = tracking;
        out.mouse_sgr = sgr;
        return out;
    };
    const auto report = [](Kind kind, ui::PointerButton button, std::size_t column, std::size_t row,
                           bool held = false, ui::Modifiers modifiers = {}) {
        // The helper takes the column first, as the protocol writes it, but the report stores the
        // row first. Both count from 0, while the bytes sent count from 1, so column 4 and row 2
        // appear as `5;3`.
        return MouseReport{kind, button, held, {row, column}, modifiers};
    };
    using B = ui::PointerButton;
    const struct {
        const char* label;
        // The button number is a sum: 4 for Shift, 8 for Alt and 16 for Control make the 28 of the
        // modifiers case, and motion adds 32. A hover has no button, which counts as 3, so it
        // sends 35. The wheel uses 64 and 65.
        MouseReport report;
        TerminalModes modes;
        // The classic form sends each number as one byte with 32 added: column 5 is 37, "%", and
        // row 3 is 35, "#". Column 224 would need 256, which does not fit a byte, so nothing is
        // sent. A classic release sends button 3; SGR keeps the button and ends in "m" instead of
        // "M".
        std::optional<std::string> bytes;
    } cases[] = {
        {"off", report(Kind::Press, B::Primary, 0, 0), {}, std::nullopt},
        {"SGR press", report(Kind::Press, B::Primary, 4, 2), modes(MouseTracking::Clicks, true),
         "\x1b[<0;5;3M"},
        {"SGR release keeps its button", report(Kind::Release, B::Secondary, 4, 2),
         modes(MouseTracking::Clicks, true), "\x1b[<2;5;3m"},
        {"middle is button 1", report(Kind::Press, B::Middle, 0, 0),
         modes(MouseTracking::Clicks, true), "\x1b[<1;1;1M"},
        {"modifiers",
         report(Kind::Press, B::Primary, 0, 0, false,
                {.shift = true, .control = true, .alt = true}),
         modes(MouseTracking::Clicks, true), "\x1b[<28;1;1M"},
        {"wheel up and down", report(Kind::WheelUp, B::Primary, 9, 9),
         modes(MouseTracking::Clicks, true), "\x1b[<64;10;10M"},
        {"wheel down", report(Kind::WheelDown, B::Primary, 9, 9),
         modes(MouseTracking::Clicks, true), "\x1b[<65;10;10M"},
        {"clicks mode ignores motion", report(Kind::Motion, B::Primary, 1, 1, true),
         modes(MouseTracking::Clicks, true), std::nullopt},
        {"drags mode reports a drag", report(Kind::Motion, B::Primary, 1, 1, true),
         modes(MouseTracking::Drags, true), "\x1b[<32;2;2M"},
        {"drags mode ignores a hover", report(Kind::Motion, B::Primary, 1, 1, false),
         modes(MouseTracking::Drags, true), std::nullopt},
        {"motion mode reports a hover", report(Kind::Motion, B::Primary, 1, 1, false),
         modes(MouseTracking::Motion, true), "\x1b[<35;2;2M"},
        {"classic press", report(Kind::Press, B::Primary, 4, 2),
         modes(MouseTracking::Clicks, false), "\x1b[M %#"},
        {"classic release names no button", report(Kind::Release, B::Secondary, 4, 2),
         modes(MouseTracking::Clicks, false), "\x1b[M#%#"},
        {"classic cannot say column 224", report(Kind::Press, B::Primary, 223, 0),
         modes(MouseTracking::Clicks, false), std::nullopt},
        {"SGR can", report(Kind::Press, B::Primary, 223, 0), modes(MouseTracking::Clicks, true),
         "\x1b[<0;224;1M"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(terminal_mouse_bytes(c.report, c.modes), c.bytes) << c.label;
}

TEST(TerminalView, ScrolledBackTheRowsComeFromTheHistoryAndTheCursorGoesWithItsRow) {
    TerminalScreen screen(10, 3);
    // Five lines on three rows push "one" and "two" into the history and leave the cursor after
    // "five".
    screen.feed("one\r\ntwo\r\nthree\r\nfour\r\nfive");
    ASSERT_EQ(screen.history_size(), 2u);
    const auto rows = [](const TerminalSnapshot& copy) {
        std::vector<std::string> out;
        for (std::size_t r = 0; r < copy.height; ++r) {
            // Rebuilds the row as text, padding up to each run's column. Bytes stand in for
            // columns here, which holds only because the lines are ASCII; a multi-byte character
            // could make the unsigned subtraction wrap around.
            std::string text;
            for (const TerminalRun& run : terminal_runs(copy, r))
                text += std::string(run.column - text.size(), ' ') + run.text;
            out.push_back(text);
        }
        return out;
    };
    const TerminalSnapshot bottom = snapshot(screen);
    EXPECT_EQ(rows(bottom), (std::vector<std::string>{"three", "four", "five"}));
    EXPECT_TRUE(bottom.cursor_visible);
    const TerminalSnapshot back = snapshot(screen, 2);
    EXPECT_EQ(rows(back), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(back.first_line, 0);
    EXPECT_FALSE(back.cursor_visible) << "the cursor's row is below the view";
    const TerminalSnapshot one = snapshot(screen, 1);
    // Lines are numbered from the oldest one kept, so with two in the history, going back one
    // starts the view at 2 - 1 = 1.
    EXPECT_EQ(one.first_line, 1);
    EXPECT_EQ(snapshot(screen, 99).first_line, 0) << "no further than the history goes";
}

}  // namespace
}  // namespace remote
