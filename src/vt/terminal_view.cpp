/*
 * Draws a terminal screen into a scene and turns pointer and key input into the bytes a terminal
 * program reads. For drawing, snapshot copies the visible window of history and screen into one
 * flat cell array, terminal_runs cuts each of its rows into stretches of one style, and
 * paint_terminal lays these down in layers: backgrounds, selection, text, cursor, scroll bar.
 * terminal_cell_at goes the other way with the same inset and cell pitch, so the two must change
 * together. The byte functions depend just on the event and the modes the program has set, and
 * return nullopt when there is nothing to send. No state is kept here between calls.
 */
#include "vt/terminal_view.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/unicode.hpp"

namespace remote {
namespace {

namespace ui = platform::ui;

ui::Color mix(ui::Color from, ui::Color to, float amount) {
    const auto channel = [&](float a, float b) { return a + (b - a) * amount; };
    return {channel(from.r, to.r), channel(from.g, to.g), channel(from.b, to.b), from.a};
}

// The colours a run is painted in: inverse swaps them, dim moves the text towards the
// background.
struct Painted {
    ui::Color foreground;
    ui::Color background;
};

// Selected cells: the accent, light enough that every colour of text stays readable on it.
const ui::Color selection_color = ui::Color::hex(0x3570d9).with_alpha(0.45f);

Painted painted_colors(const TerminalRun& run) {
    namespace a = term_attribute;
    // Default colours become real palette colours before the swap. An inverse run in default
    // colours therefore gets the palette's background as its text colour, which a swap of the
    // unresolved defaults would not give.
    Painted colors{terminal_color(run.foreground, true), terminal_color(run.background, false)};
    if (run.attributes & a::inverse) std::swap(colors.foreground, colors.background);
    // After the swap, so that dim text fades towards the background it is really painted on.
    if (run.attributes & a::dim)
        colors.foreground = mix(colors.foreground, colors.background, terminal_metrics::dim_mix);
    return colors;
}

}  // namespace

TerminalSnapshot snapshot(const TerminalScreen& screen, std::size_t scrolled) {
    TerminalSnapshot copy;
    copy.width = screen.width();
    copy.height = screen.height();
    // Without this limit the unsigned subtraction for first_history below would wrap round when
    // the caller scrolls past the oldest line.
    scrolled = std::min(scrolled, screen.history_size());
    copy.first_line =
        static_cast<std::int64_t>(screen.history_pushed()) - static_cast<std::int64_t>(scrolled);
    // Scrolling back pushes the live screen down in the view, and the cursor with it. Once it
    // passes the last row it is marked hidden, and its row is set to 0 so that an index made from
    // it still falls inside the cells.
    copy.cursor_row = screen.cursor_row() + scrolled;
    copy.cursor_column = screen.cursor_column();
    copy.cursor_visible = screen.modes().cursor_visible && copy.cursor_row < copy.height;
    if (copy.cursor_row >= copy.height) copy.cursor_row = 0;
    copy.cells.reserve(copy.width * copy.height);
    const std::size_t first_history = screen.history_size() - scrolled;
    for (std::size_t r = 0; r < copy.height; ++r) {
        if (r < scrolled) {
            // A history line: its cells as written, cut or filled with blanks to the width.
            const std::size_t line = first_history + r;
            const auto cells = screen.history_row(line);
            // A history line keeps the length it had when it was written, which may differ from
            // the present width. Each row must still add exactly `width` cells, because cells are
            // found by row * width + column.
            const std::size_t kept = std::min(cells.size(), copy.width);
            copy.cells.insert(copy.cells.end(), cells.begin(), cells.begin() + kept);
            copy.cells.resize(copy.cells.size() + (copy.width - kept));
            // A wide character cut in two by the right edge shows as a blank.
            if (kept > 0 && kept == copy.width && copy.cells.back().is_wide())
                copy.cells.back() = {};
            // Just the columns that were copied, so marks past the right edge are dropped. Marks
            // are appended in rising cell order, row by row, and the binary search in
            // terminal_runs relies on that order.
            for (std::size_t c = 0; c < kept; ++c) {
                if (!(cells[c].flags & term_cell_flag::marks)) continue;
                for (char32_t mark : screen.history_marks(line, c))
                    copy.marks.push_back({r * copy.width + c, mark});
            }
            continue;
        }
        const std::size_t screen_row = r - scrolled;
        const auto row = screen.row(screen_row);
        copy.cells.insert(copy.cells.end(), row.begin(), row.end());
        // A shortcut: with no marked cell in the whole grid there is no need to ask for marks cell
        // by cell.
        if (screen.grid().marked_cells() == 0) continue;
        for (std::size_t c = 0; c < row.size(); ++c) {
            for (char32_t mark : screen.marks(screen_row, c))
                copy.marks.push_back({r * copy.width + c, mark});
        }
    }
    return copy;
}

// A row with "ab" in red and the rest in the default style gives a run at column 0 of length 2 and
// a second one from column 2 to the row's end. The lengths add up to the width, while each text
// stops at its last cell with something to draw. `row` must be below the snapshot's height.
std::vector<TerminalRun> terminal_runs(const TerminalSnapshot& snapshot, std::size_t row) {
    std::vector<TerminalRun> runs;
    const std::size_t first = row * snapshot.width;
    const TermCell* cells = snapshot.cells.data() + first;
    // The first mark at or after this row's first cell. From here the loop below walks forward
    // through the marks in step with the columns, so the row needs a single search.
    auto mark = std::lower_bound(
        snapshot.marks.begin(), snapshot.marks.end(), first,
        [](const TerminalSnapshot::Mark& m, std::size_t cell) { return m.cell < cell; });
    std::size_t kept = 0;  // bytes of the current run's text up to its last non-blank cell
    for (std::size_t c = 0; c < snapshot.width; ++c) {
        const TermCell& cell = cells[c];
        // A new style closes the current run. The comparison is with the run's first cell, which
        // stands for the style of the whole run.
        if (runs.empty() || !same_style(cells[runs.back().column], cell)) {
            if (!runs.empty()) {
                // Trailing blanks leave the text but not the length, so the background and the
                // underline still reach across them. The cell entries of the removed blanks must
                // go too, or they would point past the end of the text.
                runs.back().text.resize(kept);
                while (!runs.back().cells.empty() && runs.back().cells.back().offset >= kept)
                    runs.back().cells.pop_back();
            }
            runs.push_back({c, 0, cell.foreground, cell.background, cell.attributes, {}, {}});
            kept = 0;
        }
        TerminalRun& run = runs.back();
        ++run.length;
        // The right half counts towards the run's length but adds no text, as its left half
        // already brought the character.
        if (cell.is_wide_tail()) continue;
        // Taken before the character is appended, so the offset is where its bytes start. After a
        // wide character of three bytes at the start of a run, the next cell has offset 3 and
        // column 2: bytes and columns advance separately.
        run.cells.push_back({static_cast<std::uint32_t>(run.text.size()),
                             static_cast<std::uint32_t>(c - run.column)});
        append_utf8(run.text, cell.character == 0 ? U' ' : cell.character);
        bool marked = false;
        // Marks are written straight after their base and get no cell entry of their own, so they
        // belong to the base's cell.
        for (; mark != snapshot.marks.end() && mark->cell == first + c; ++mark) {
            append_utf8(run.text, mark->mark);
            marked = true;
        }
        // A space moves `kept` only if it carries a mark. A plain space is kept when something
        // follows it in the run: "a b" and two more spaces keep 3 bytes.
        if (cell.character != U' ' || marked) kept = run.text.size();
    }
    // The last run has no following style change to trim it, so it is trimmed here.
    if (!runs.empty()) {
        runs.back().text.resize(kept);
        while (!runs.back().cells.empty() && runs.back().cells.back().offset >= kept)
            runs.back().cells.pop_back();
    }
    return runs;
}

// `foreground` matters for the default colour alone, which is a different one for text and for
// background. The other kinds give the same colour in both places.
ui::Color terminal_color(TermColor color, bool foreground) {
    const ui::TerminalPalette& palette = ui::TerminalPalette::dark();
    switch (color.kind()) {
        case TermColor::Kind::Default:
            return foreground ? palette.foreground : palette.background;
        case TermColor::Kind::Indexed:
            return palette.indexed[color.index() & 0x0F];
        case TermColor::Kind::Palette: {
            const std::uint8_t n = color.index();
            if (n < 16) return palette.indexed[n];
            if (n >= 232) {
                // The grey ramp rises in steps of 10: 232 gives 8 and 255 gives 238, so the result
                // fits in a byte.
                const auto grey = static_cast<std::uint8_t>(8 + 10 * (n - 232));
                return ui::Color::rgb(grey, grey, grey);
            }
            static constexpr std::array<std::uint8_t, 6> levels = {0, 95, 135, 175, 215, 255};
            // The index within the 6×6×6 cube, read as three base-6 digits, red first. For n = 208
            // the cube index is 192, the digits are 5, 2, 0 and the colour is 255, 135, 0.
            const int cube = n - 16;
            return ui::Color::rgb(levels[cube / 36], levels[(cube / 6) % 6], levels[cube % 6]);
        }
        case TermColor::Kind::Rgb:
            return ui::Color::rgb(color.red(), color.green(), color.blue());
    }
    return palette.foreground;
}

// The number of whole cells that fit inside the area once the inset is taken off both sides, held
// between the smallest grid and the screen's maximum. An area too small for the smallest grid
// still gets that grid.
GridFit fitting_grid(ui::Rect area, float scale) {
    namespace m = terminal_metrics;
    // A zero or tiny scale would make the pitch below zero or close to it, and the division by it
    // meaningless.
    scale = std::max(scale, 0.25f);
    const float width = area.width - 2 * m::inset * scale;
    const float height = area.height - 2 * m::inset * scale;
    const auto cells = [](float room, float pitch, std::size_t least, std::size_t most) {
        const float fit = room > 0 ? std::floor(room / pitch) : 0;
        // The limit comes before the cast, because converting a float too large for the integer
        // type is undefined.
        return std::clamp(static_cast<std::size_t>(std::min(fit, 1e6f)), least, most);
    };
    return {
        cells(width, m::cell_advance * scale, smallest_grid.columns, TerminalScreen::max_columns),
        cells(height, m::line_height * scale, smallest_grid.rows, TerminalScreen::max_rows)};
}

void paint_terminal(ui::Scene& scene, const ui::TextRenderer& monospace, ui::Rect area,
                    const TerminalScreen* screen, const TerminalLook& look) {
    namespace m = terminal_metrics;
    namespace a = term_attribute;
    const ui::TerminalPalette& palette = ui::TerminalPalette::dark();
    scene.fill_rect(area, palette.background);
    // Without a screen the area stays plain background. This return comes before push_clip, so the
    // pop at the end still has its match.
    if (!screen) return;
    const TerminalSnapshot copy = snapshot(*screen, look.scrolled);
    scene.push_clip(area);
    const float k = look.scale;
    const float advance = m::cell_advance * k;
    const float line_height = m::line_height * k;
    const float left = area.x + m::inset * k;
    const float top = area.y + m::inset * k;
    // The runs are kept because they are used twice, for the backgrounds here and for the text
    // further down.
    std::vector<std::vector<TerminalRun>> rows(copy.height);
    // Backgrounds first, all of them, so that no row's background covers the glyphs of another.
    for (std::size_t r = 0; r < copy.height; ++r) {
        rows[r] = terminal_runs(copy, r);
        const float y = top + line_height * static_cast<float>(r);
        for (const TerminalRun& run : rows[r]) {
            const Painted colors = painted_colors(run);
            // The whole area already has this colour.
            if (colors.background == palette.background) continue;
            // Edges on whole pixels: neighbouring backgrounds meet without a seam.
            const float from = std::round(left + advance * static_cast<float>(run.column));
            // The right edge is worked out from the column after the run, by the same formula as
            // the next run's left edge. With left 0 and an advance of 8.4, a run of three columns
            // ends at 25 and the next starts at 25.
            const float to =
                std::round(left + advance * static_cast<float>(run.column + run.length));
            scene.fill_rect({from, std::round(y), to - from, line_height}, colors.background);
        }
    }
    // The selection, over the backgrounds and under the text.
    if (look.selection && !look.selection->empty()) {
        for (std::size_t r = 0; r < copy.height; ++r) {
            // The selection is held in absolute lines, so the view's row is converted first. That
            // keeps the highlight on its text at any scroll position.
            const std::int64_t line = copy.first_line + static_cast<std::int64_t>(r);
            std::size_t c = 0;
            while (c < copy.width) {
                if (!look.selection->contains(line, c)) {
                    ++c;
                    continue;
                }
                // Neighbouring selected cells are gathered into one rectangle. The colour is
                // translucent, so overlapping edges of single rectangles would show as darker
                // stripes.
                const std::size_t from = c;
                while (c < copy.width && look.selection->contains(line, c))
                    ++c;
                const float x0 = std::round(left + advance * static_cast<float>(from));
                const float x1 = std::round(left + advance * static_cast<float>(c));
                scene.fill_rect({x0, std::round(top + line_height * static_cast<float>(r)), x1 - x0,
                                 line_height},
                                selection_color);
            }
        }
    }
    for (std::size_t r = 0; r < copy.height; ++r) {
        const float y = top + line_height * static_cast<float>(r);
        for (TerminalRun& run : rows[r]) {
            // Hidden text loses its underline and strikethrough as well, while its background has
            // already been painted.
            if (run.attributes & a::invisible) continue;
            const Painted colors = painted_colors(run);
            const float x = left + advance * static_cast<float>(run.column);
            if (!run.text.empty()) {
                // Blinking text is drawn in the weight of bold text and does not blink.
                const int weight = run.attributes & (a::bold | a::blink) ? 3 : 0;
                // The cell entries are moved out, so a run cannot be drawn a second time after
                // this. The fixed advance keeps the glyphs on the grid columns.
                monospace.draw_cells(scene, run.text, std::move(run.cells), colors.foreground,
                                     {x, y}, weight, m::text_size * k, advance);
            }
            const float width = advance * static_cast<float>(run.length);
            // At least one pixel, so that the lines do not vanish at a small scale.
            const float thickness = std::max(1.0f, std::round(m::decoration_thickness * k));
            if (run.attributes & a::underline) {
                scene.fill_rect({x, y + m::underline_offset * k, width, thickness},
                                colors.foreground);
            }
            if (run.attributes & a::strikethrough) {
                scene.fill_rect({x, y + m::strikethrough_offset * k, width, thickness},
                                colors.foreground);
            }
        }
    }
    if (copy.cursor_visible && !look.dimmed) {
        // The snapshot keeps the cursor's row in range; the column is used as the screen gave it.
        // On a wide character the cursor covers both cells.
        const TermCell& under = copy.cells[copy.cursor_row * copy.width + copy.cursor_column];
        const float width = (under.is_wide() ? 2 : 1) * m::cursor_width * k;
        // Painted after the text and partly transparent, so the character under it can still be
        // read.
        scene.fill_rect(
            {left + advance * static_cast<float>(copy.cursor_column),
             top + line_height * static_cast<float>(copy.cursor_row), width, m::cursor_height * k},
            palette.foreground.with_alpha(palette.foreground.a * m::cursor_opacity));
    }
    // Where the view is in the history: a thin bar on the right edge, brighter while scrolled
    // back.
    if (const std::size_t history = screen->history_size(); history > 0) {
        // The bar stands for history and screen together. With 76 history lines, a height of 24
        // and a track of 100, the thumb is 24 long and sits at 76, the bottom, when not scrolled,
        // and at 0 when scrolled back by all 76 lines.
        const float lines = static_cast<float>(history + copy.height);
        const float track = area.height - 4;
        const float thumb = std::max(12.0f, track * static_cast<float>(copy.height) / lines);
        const float shown_from =
            static_cast<float>(history - std::min(look.scrolled, history)) / lines;
        // The thumb never gets shorter than 12, so with a long history its true position could
        // carry it past the end of the track; the limit stops it at the bottom.
        const float y = area.y + 2 + std::min(track - thumb, track * shown_from);
        scene.fill_rect({area.right() - 5, y, 3, thumb},
                        palette.foreground.with_alpha(look.scrolled > 0 ? 0.55f : 0.18f));
    }
    // An ended session's last screen, faded towards the background.
    if (look.dimmed) scene.fill_rect(area, palette.background.with_alpha(0.55f));
    scene.pop();
}

// Without `clamp` a point outside the area gives nothing; with it, such a point gives the nearest
// edge cell, as a drag that leaves the view needs. A point inside the area but in the inset goes
// to the nearest cell either way.
std::optional<ViewCell> terminal_cell_at(ui::Rect area, float scale, const TerminalScreen& screen,
                                         ui::Point at, bool clamp) {
    namespace m = terminal_metrics;
    if (!clamp && !area.contains(at)) return std::nullopt;
    const float column = std::floor((at.x - area.x - m::inset * scale) / (m::cell_advance * scale));
    const float row = std::floor((at.y - area.y - m::inset * scale) / (m::line_height * scale));
    const auto clamped = [](float value, std::size_t size) {
        // Written as a negation so that a NaN also ends up at 0 and never reaches the cast.
        if (!(value > 0)) return std::size_t{0};
        // The screen must have at least one row and one column, or size - 1 would wrap round.
        return std::min(static_cast<std::size_t>(std::min(value, 1e6f)), size - 1);
    };
    return ViewCell{clamped(row, screen.height()), clamped(column, screen.width())};
}

// The tracking mode decides first whether the event is reported at all, then the button, motion
// and modifiers are added into one code, which is written in the SGR or the classic form. A left
// drag with Shift at row 4, column 9 has code 32 + 0 + 4 = 36 and in SGR form becomes ESC [ < 36 ;
// 10 ; 5 M.
std::optional<std::string> terminal_mouse_bytes(const MouseReport& report,
                                                const TerminalModes& modes) {
    using Kind = MouseReport::Kind;
    if (modes.mouse == MouseTracking::Off) return std::nullopt;
    if (report.kind == Kind::Motion) {
        if (modes.mouse == MouseTracking::Clicks) return std::nullopt;
        if (modes.mouse == MouseTracking::Drags && !report.button_held) return std::nullopt;
    }
    // xterm numbers the buttons left, middle, right.
    const int button = report.button == ui::PointerButton::Primary  ? 0
                       : report.button == ui::PointerButton::Middle ? 1
                                                                    : 2;
    int code = 0;
    switch (report.kind) {
        case Kind::WheelUp:
            code = 64;
            break;
        case Kind::WheelDown:
            code = 65;
            break;
        case Kind::Motion:
            // 32 marks motion, and a button number of 3 says that none is held.
            code = 32 + (report.button_held ? button : 3);
            break;
        default:
            code = button;
            break;
    }
    if (report.modifiers.shift) code += 4;
    if (report.modifiers.alt) code += 8;
    if (report.modifiers.control) code += 16;
    // The protocol counts columns and rows from 1, the view from 0.
    const std::size_t x = report.cell.column + 1;
    const std::size_t y = report.cell.row + 1;
    if (modes.mouse_sgr) {
        // Here the final letter tells a release from a press, so the release can still name its
        // button.
        const char final = report.kind == Kind::Release ? 'm' : 'M';
        return "\x1b[<" + std::to_string(code) + ";" + std::to_string(x) + ";" + std::to_string(y) +
               final;
    }
    // The classic form: a release names no button, and places past 223 cannot be said.
    if (report.kind == Kind::Release) code = (code & ~3) | 3;
    // Each place is sent as one byte with 32 added, and 223 + 32 = 255 is the largest that fits. A
    // report past that is dropped whole, since a wrapped byte would name another cell.
    if (x > 223 || y > 223) return std::nullopt;
    std::string out = "\x1b[M";
    out += static_cast<char>(32 + code);
    out += static_cast<char>(32 + x);
    out += static_cast<char>(32 + y);
    return out;
}

// ---- Keys ----

namespace {

// The control code Control gives with a character, as X and xterm make it: @ A–Z [ \ ] ^ _
// (and their lower-case and shifted neighbours) give 0x00–0x1F; Space and 2 give NUL, 3–7
// ESC to US, 8 and ? DEL, / and - US. Other characters have none.
std::optional<char> control_code(char c) {
    // The low five bits are the control code, and upper and lower case share them: both C (0x43)
    // and c (0x63) give 0x03.
    if (c >= 0x40 && c <= 0x7E) return static_cast<char>(c & 0x1F);
    switch (c) {
        case ' ':
        case '2':
            return '\0';
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
            // Runs from 3, which gives 0x1B, to 7, which gives 0x1F.
            return static_cast<char>(0x1B + (c - '3'));
        case '8':
        case '?':
            return '\x7f';
        case '/':
        case '-':
            return '\x1f';
        default:
            return std::nullopt;
    }
}

// For a character that is not ASCII (a Cyrillic or Greek layout, say): the physical key's,
// so that Control+C still interrupts.
std::optional<char> control_code_by_position(std::string_view code) {
    // The size is tested first, so code[3] exists when it is read. "KeyC" gives 0x03, whatever
    // letter the layout puts on that key.
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
        return static_cast<char>(code[3] & 0x1F);
    if (code == "BracketLeft") return '\x1b';
    if (code == "Backslash") return '\x1c';
    if (code == "BracketRight") return '\x1d';
    if (code == "Minus") return '\x1f';
    return std::nullopt;
}

// The keypad's application-mode final bytes (after ESC O), by physical key.
std::optional<char> keypad_final(std::string_view code) {
    static constexpr std::pair<std::string_view, char> keys[] = {
        {"Numpad0", 'p'},      {"Numpad1", 'q'},        {"Numpad2", 'r'},
        {"Numpad3", 's'},      {"Numpad4", 't'},        {"Numpad5", 'u'},
        {"Numpad6", 'v'},      {"Numpad7", 'w'},        {"Numpad8", 'x'},
        {"Numpad9", 'y'},      {"NumpadDecimal", 'n'},  {"NumpadComma", 'l'},
        {"NumpadAdd", 'k'},    {"NumpadSubtract", 'm'}, {"NumpadMultiply", 'j'},
        {"NumpadDivide", 'o'}, {"NumpadEnter", 'M'},    {"NumpadEqual", 'X'},
    };
    for (const auto& [name, final] : keys) {
        if (name == code) return final;
    }
    return std::nullopt;
}

}  // namespace

// The order of the steps matters: the keypad's application codes come first, then named keys, then
// characters, and last text that came without either. Key releases send nothing.
std::optional<std::string> terminal_key_bytes(const ui::KeyEvent& key, const TerminalModes& modes) {
    if (!key.pressed) return std::nullopt;
    const ui::Modifiers& held = key.modifiers;
    // xterm's modifier parameter: 1, plus 1 for Shift, 2 for Alt, 4 for Control.
    const int modifier = 1 + (held.shift ? 1 : 0) + (held.alt ? 2 : 0) + (held.control ? 4 : 0);
    const std::string parameter = std::to_string(modifier);
    // Alt is sent as an ESC before the bytes. Empty input stays nothing, or pressing Alt alone
    // would send a lone ESC.
    const auto alt = [&](std::string bytes) -> std::optional<std::string> {
        if (bytes.empty()) return std::nullopt;
        return held.alt ? "\x1b" + bytes : bytes;
    };
    // Cursor keys, Home and End: CSI or (DECCKM) SS3, and CSI 1;m with modifiers.
    const auto cursor = [&](char final) -> std::string {
        if (modifier > 1) return "\x1b[1;" + parameter + final;
        return std::string(modes.application_cursor ? "\x1bO" : "\x1b[") + final;
    };
    // Editing keys and F5–F12: CSI n ~, and CSI n;m ~ with modifiers.
    const auto tilde = [&](int number) -> std::string {
        const std::string n = std::to_string(number);
        if (modifier > 1) return "\x1b[" + n + ";" + parameter + "~";
        return "\x1b[" + n + "~";
    };
    // F1–F4: SS3 P–S, and CSI 1;m P–S with modifiers.
    const auto pf = [&](char final) -> std::string {
        if (modifier > 1) return "\x1b[1;" + parameter + final;
        return std::string("\x1bO") + final;
    };

    // Must come before the named keys, or the keypad's Enter would be sent as a plain carriage
    // return. A keypad key that reports another named key, such as an arrow, goes on to the switch
    // below, and so does the main Enter, whose code is not in the table.
    if (modes.application_keypad && !held.control && !held.alt) {
        const ui::NamedKey* named = key.named();
        const bool enter = named && *named == ui::NamedKey::Enter;
        if (key.character() || enter) {
            if (const auto final = keypad_final(key.code)) return std::string("\x1bO") + *final;
        }
    }

    if (const ui::NamedKey* named = key.named()) {
        using ui::NamedKey;
        switch (*named) {
            case NamedKey::Enter:
                return alt("\r");
            case NamedKey::Tab:
                // Shift+Tab has a sequence of its own, back-tab, and returns without the Alt
                // prefix.
                if (held.shift) return "\x1b[Z";
                return alt("\t");
            case NamedKey::Space:
                // The NUL is built with an explicit length. As a string literal it would become an
                // empty string, and alt() would then send nothing.
                return alt(held.control ? std::string(1, '\0') : std::string(" "));
            case NamedKey::Backspace:
                return alt(held.control ? "\x08" : "\x7f");
            case NamedKey::Escape:
                return alt("\x1b");
            case NamedKey::ArrowUp:
                return cursor('A');
            case NamedKey::ArrowDown:
                return cursor('B');
            case NamedKey::ArrowRight:
                return cursor('C');
            case NamedKey::ArrowLeft:
                return cursor('D');
            case NamedKey::Home:
                return cursor('H');
            case NamedKey::End:
                return cursor('F');
            case NamedKey::Insert:
                return tilde(2);
            case NamedKey::Delete:
                return tilde(3);
            case NamedKey::PageUp:
                return tilde(5);
            case NamedKey::PageDown:
                return tilde(6);
            case NamedKey::F1:
                return pf('P');
            case NamedKey::F2:
                return pf('Q');
            case NamedKey::F3:
                return pf('R');
            case NamedKey::F4:
                return pf('S');
            case NamedKey::F5:
                return tilde(15);
            case NamedKey::F6:
                return tilde(17);
            case NamedKey::F7:
                return tilde(18);
            case NamedKey::F8:
                return tilde(19);
            case NamedKey::F9:
                return tilde(20);
            case NamedKey::F10:
                return tilde(21);
            case NamedKey::F11:
                return tilde(23);
            case NamedKey::F12:
                return tilde(24);
            default:  // modifier keys and the like send nothing of their own
                return alt(key.text);
        }
    }
    if (const std::string* character = key.character()) {
        if (held.control) {
            std::optional<char> code;
            // One byte of UTF-8 means an ASCII character, which has its control code directly. A
            // longer one is looked up by the key's position instead.
            if (character->size() == 1) {
                code = control_code((*character)[0]);
            } else if (!character->empty()) {
                code = control_code_by_position(key.code);
            }
            // A character with no control code is sent as ordinary text below, so Control+1 is not
            // lost.
            if (code) return alt(std::string(1, *code));
        }
        // The event's text is preferred, and the key's character stands in when the event carries
        // none.
        return alt(key.text.empty() ? *character : key.text);
    }
    return alt(key.text);  // text an input method produced
}

}  // namespace remote
