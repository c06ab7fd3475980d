// Real programs' output, recorded on an 80 × 24 xterm-256color terminal
// (scripts/record-terminal.py), replayed through this emulator and through libvterm: the text,
// the cursor, every cell's colours, bold and inverse, the lines let go at the top of the screen
// and the bells must agree, at checkpoints along each recording and at its end. Where this
// emulator follows xterm and libvterm does not, the table names the rule and the comparison
// skips exactly the cells it covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <vterm.h>
}

#include "base/unicode.hpp"
#include "vt/screen_dump.hpp"
#include "vt/terminal_screen.hpp"

namespace remote {
namespace {

constexpr std::size_t columns = 80, rows = 24;
// Screens are compared after every this many bytes, and at the end.
constexpr std::size_t checkpoint_bytes = 64;

std::string read_recording(std::string_view name) {
    const std::filesystem::path path =
        std::filesystem::path(RECORDINGS_DIR) / (std::string(name) + ".raw");
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// One row of libvterm cells in screen_dump's form.
std::string reference_line(const VTermScreenCell* cells, std::size_t count) {
    std::string line;
    std::size_t kept = 0;
    for (std::size_t c = 0; c < count; ++c) {
        const VTermScreenCell& cell = cells[c];
        if (cell.chars[0] == static_cast<std::uint32_t>(-1)) continue;  // a wide tail
        if (cell.chars[0] == 0) {
            line += ' ';
            continue;
        }
        for (std::size_t i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i)
            append_utf8(line, cell.chars[i]);
        if (cell.chars[0] != U' ' || cell.chars[1] != 0) kept = line.size();
    }
    line.resize(kept);
    return line;
}

// libvterm's screen, fed the same bytes; its replies are discarded, the lines it lets go of at
// the top and its bells are kept.
class Reference {
  public:
    explicit Reference(std::size_t width = columns, std::size_t height = rows)
        : width_(width),
          height_(height),
          vt_(vterm_new(static_cast<int>(height), static_cast<int>(width))) {
        vterm_set_utf8(vt_, 1);
        vterm_output_set_callback(
            vt_, [](const char*, std::size_t, void*) {}, nullptr);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_enable_altscreen(screen_, 1);
        callbacks_.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
            static_cast<Reference*>(user)->history_.push_back(
                reference_line(cells, static_cast<std::size_t>(cols)));
            return 1;
        };
        callbacks_.bell = [](void* user) {
            ++static_cast<Reference*>(user)->bells_;
            return 1;
        };
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        vterm_screen_reset(screen_, 1);
    }
    ~Reference() { vterm_free(vt_); }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    VTermScreenCell cell(std::size_t r, std::size_t c) const {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, {static_cast<int>(r), static_cast<int>(c)}, &cell);
        return cell;
    }
    VTermPos cursor() const {
        VTermPos pos{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
        return pos;
    }
    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    // Every line libvterm let go of at the top, in screen_dump's form.
    const std::vector<std::string>& history() const { return history_; }
    std::uint64_t bells() const { return bells_; }

  private:
    std::size_t width_, height_;
    VTerm* vt_;
    VTermScreen* screen_;
    VTermScreenCallbacks callbacks_{};
    std::vector<std::string> history_;
    std::uint64_t bells_ = 0;
};

// A cell's colour as a comparable value: "default", an index, or "#rrggbb".
std::string reference_color(const VTermColor& color, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&color) : VTERM_COLOR_IS_DEFAULT_BG(&color))
        return "default";
    if (VTERM_COLOR_IS_INDEXED(&color)) return std::to_string(color.indexed.idx);
    return color_name(TermColor::rgb(color.rgb.red, color.rgb.green, color.rgb.blue));
}

std::string our_color(TermColor color) {
    switch (color.kind()) {
        case TermColor::Kind::Default:
            return "default";
        case TermColor::Kind::Indexed:
        case TermColor::Kind::Palette:
            return std::to_string(color.index());
        case TermColor::Kind::Rgb:
            return color_name(color);
    }
    return "";
}

// libvterm's screen in screen_dump's format.
std::string reference_dump(const Reference& reference) {
    std::string out;
    std::vector<VTermScreenCell> cells(reference.width());
    for (std::size_t r = 0; r < reference.height(); ++r) {
        for (std::size_t c = 0; c < reference.width(); ++c)
            cells[c] = reference.cell(r, c);
        out += reference_line(cells.data(), cells.size()) + "\n";
    }
    const VTermPos cursor = reference.cursor();
    return out + "cursor " + std::to_string(cursor.row) + " " + std::to_string(cursor.col) + "\n";
}

// History line i in screen_dump's form.
std::string history_line(const TerminalScreen& screen, std::size_t i) {
    const auto cells = screen.history_row(i);
    std::string line;
    std::size_t kept = 0;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        if (cells[c].is_wide_tail()) continue;
        append_utf8(line, cells[c].character);
        const auto marks = screen.history_marks(i, c);
        for (char32_t mark : marks)
            append_utf8(line, mark);
        if (cells[c].character != U' ' || !marks.empty()) kept = line.size();
    }
    line.resize(kept);
    return line;
}

// The first line where two dumps differ, both ways.
std::string first_difference(const std::string& ours, const std::string& theirs) {
    std::size_t start = 0;
    for (std::size_t line = 0;; ++line) {
        const std::size_t ours_end = ours.find('\n', start);
        const std::size_t theirs_end = theirs.find('\n', start);
        const std::string a = ours.substr(start, ours_end - start);
        const std::string b = theirs.substr(start, theirs_end - start);
        if (a != b || ours_end == std::string::npos) {
            return "line " + std::to_string(line) + ":\n  ours     \"" + a + "\"\n  libvterm \"" +
                   b + "\"";
        }
        start = ours_end + 1;
    }
}

// ---- Where this emulator follows xterm over libvterm ----

// What a rule lets differ in one cell.
struct Cell {
    const TerminalScreen& screen;
    const VTermScreenCell& reference;
    std::size_t row, column;
};
struct Difference {
    std::string_view rule;  // what xterm does, what libvterm does
    // The cells whose style the comparison skips under this rule.
    std::function<bool(const Cell&)> covers;
};

struct Recording {
    std::string_view name;
    std::vector<Difference> differences;
};

bool same_colors(const Cell& cell) {
    const TermCell& ours = cell.screen.cell(cell.row, cell.column);
    return our_color(ours.foreground) == reference_color(cell.reference.fg, true) &&
           our_color(ours.background) == reference_color(cell.reference.bg, false);
}

// Rules that hold in every recording.
const std::vector<Difference>& everywhere() {
    static const std::vector<Difference> rules = {
        {"Erased cells (ED, EL, ECH, scrolled-in lines, IL, DL, ICH, DCH) take the pen's colours "
         "but none of its attributes in xterm; libvterm gives them the whole pen, bold and "
         "inverse included",
         [](const Cell& cell) {
             const TermCell& ours = cell.screen.cell(cell.row, cell.column);
             return cell.reference.chars[0] == 0 && ours.character == U' ' &&
                    ours.attributes == 0 && same_colors(cell);
         }},
    };
    return rules;
}

const std::vector<Recording>& recordings() {
    static const std::vector<Recording> table = {
        {"bash", {}},
        {"less", {}},
        {"vim", {}},
        {"htop", {}},
        {"tmux", {}},
        {"man", {}},
        {"colors", {}},
        {"wide", {}},
        {"colors256",
         {{"SGR 38:2::r:g:b carries a colour-space id before the red, green and blue, and xterm "
           "skips it; libvterm 0.1.4 reads the empty id as red 255 and shifts the rest",
           [](const Cell& cell) {
               const TermColor ours = cell.screen.cell(cell.row, cell.column).foreground;
               const VTermColor& theirs = cell.reference.fg;
               return ours.kind() == TermColor::Kind::Rgb && VTERM_COLOR_IS_RGB(&theirs) &&
                      theirs.rgb.red == 255 && theirs.rgb.green == ours.red() &&
                      theirs.rgb.blue == ours.green();
           }}}},
    };
    return table;
}

// Every difference in style between the two screens that no rule covers, one line each.
std::vector<std::string> style_differences(const TerminalScreen& screen, const Reference& reference,
                                           const Recording& recording) {
    std::vector<std::string> found;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            const TermCell& ours = screen.cell(r, c);
            const VTermScreenCell theirs = reference.cell(r, c);
            const std::string ours_style = "fg=" + our_color(ours.foreground) +
                                           " bg=" + our_color(ours.background) +
                                           (ours.bold() ? " bold" : "") +
                                           (ours.has(term_attribute::inverse) ? " inverse" : "");
            const std::string theirs_style = "fg=" + reference_color(theirs.fg, true) +
                                             " bg=" + reference_color(theirs.bg, false) +
                                             (theirs.attrs.bold ? " bold" : "") +
                                             (theirs.attrs.reverse ? " inverse" : "");
            if (ours_style == theirs_style) continue;
            const Cell cell{screen, theirs, r, c};
            const auto covers = [&](const Difference& d) { return d.covers(cell); };
            if (std::ranges::any_of(everywhere(), covers) ||
                std::ranges::any_of(recording.differences, covers))
                continue;
            found.push_back(std::to_string(r) + "," + std::to_string(c) + ": " + ours_style +
                            " | libvterm " + theirs_style);
        }
    }
    return found;
}

TEST(Differential, RecordedProgramsLookAsInLibvterm) {
    for (const Recording& recording : recordings()) {
        SCOPED_TRACE(recording.name);
        const std::string bytes = read_recording(recording.name);
        ASSERT_FALSE(bytes.empty()) << "missing recording " << recording.name;
        TerminalScreen screen(columns, rows);
        Reference reference;
        for (std::size_t at = 0; at < bytes.size();) {
            // libvterm mishandles a character split between two writes, so a checkpoint never
            // falls inside one.
            std::size_t step = std::min(checkpoint_bytes, bytes.size() - at);
            while (at + step < bytes.size() && (bytes[at + step] & 0xC0) == 0x80)
                ++step;
            const std::string_view chunk = std::string_view(bytes).substr(at, step);
            screen.feed(chunk);
            reference.feed(chunk);
            at += step;
            const std::string ours = screen_dump(screen), theirs = reference_dump(reference);
            ASSERT_EQ(ours, theirs)
                << "after " << at << " bytes: " << first_difference(ours, theirs);
            const auto differences = style_differences(screen, reference, recording);
            ASSERT_TRUE(differences.empty()) << "after " << at << " bytes: " << differences.size()
                                             << " cells differ, first " << differences.front();
            ASSERT_EQ(screen.history_pushed(), reference.history().size())
                << "lines let go at the top, after " << at << " bytes";
            ASSERT_EQ(screen.bells(), reference.bells()) << "after " << at << " bytes";
        }
        // The history holds the lines libvterm let go of since the last ED 3 (which libvterm
        // does not act on), as they were.
        const auto& theirs = reference.history();
        ASSERT_LE(screen.history_size(), theirs.size());
        for (std::size_t i = 0; i < screen.history_size(); ++i) {
            EXPECT_EQ(history_line(screen, i), theirs[theirs.size() - screen.history_size() + i])
                << "history line " << i << " of " << screen.history_size();
        }
    }
}

// The recorded programs scroll little on the main screen, so this stream does: lines long enough
// to wrap, wide characters and marks, colours, SU, DL on the first row, a region with its top on
// the first row and one lower down, the alternate screen, bells. Both let go of the same lines.
TEST(Differential, LetsTheSameLinesGoAtTheTop) {
    std::string stream;
    for (int i = 0; i < 12; ++i) {
        stream += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) +
                  (i % 3 == 0 ? " that is long enough to wrap onto the next row" : "") +
                  (i % 4 == 0 ? " \xE4\xB8\xAD\xE6\x96\x87 e\xCC\x81" : "") + "\x1b[m\r\n";
    }
    stream += "abcdefghijklmnopq\xE4\xB8\xAD\x07\r\n";  // the wide character wraps early
    stream += "\x1b[2S\x1b[H\x1b[2Mtop\x1b[5;1H";
    stream += "\x1b[1;3r\x1b[3Hregion\n\n\nend\x1b[r\x1b[5;1H";
    stream += "\x1b[2;4r\x1b[4Hlower\n\n\n\x1b[S\x1b[r\x1b[5;1H";
    stream += "\x1b[?1049halternate\r\n\r\n\r\n\r\n\r\n\r\n\x1b[S\x1b[?1049l";
    for (int i = 0; i < 6; ++i)
        stream += "\r\nafter " + std::to_string(i) + "\x07";

    TerminalScreen screen(20, 5);
    Reference reference(20, 5);
    for (std::size_t at = 0; at < stream.size();) {
        std::size_t step = std::min<std::size_t>(16, stream.size() - at);
        while (at + step < stream.size() && (stream[at + step] & 0xC0) == 0x80)
            ++step;
        const std::string_view chunk = std::string_view(stream).substr(at, step);
        screen.feed(chunk);
        reference.feed(chunk);
        at += step;
        ASSERT_EQ(screen_dump(screen), reference_dump(reference)) << "after " << at << " bytes";
        ASSERT_EQ(screen.history_pushed(), reference.history().size()) << "after " << at;
    }
    std::vector<std::string> ours;
    for (std::size_t i = 0; i < screen.history_size(); ++i)
        ours.push_back(history_line(screen, i));
    EXPECT_EQ(ours, reference.history());
    EXPECT_GT(ours.size(), 25u);
    EXPECT_EQ(screen.bells(), reference.bells());
    EXPECT_EQ(screen.bells(), 7u);
}

// Sequences on which libvterm and xterm part ways, and this emulator follows xterm: each case
// checks this emulator's screen and that libvterm's is indeed different.
TEST(Differential, FollowsXtermWhereLibvtermDiffers) {
    struct Case {
        std::string_view rule;
        std::string bytes;   // on a 10 × 3 screen
        std::string screen;  // as screen_dump prints it
    };
    const std::vector<Case> cases = {
        {"EL at the pending wrap ends the wrap, as xterm's line erase resets it; libvterm keeps "
         "it, and the next character goes to the next line",
         "0123456789\x1b[KX", "012345678X\n\n\ncursor 0 9\n"},
        {"A character written over the left half of a wide character blanks the right half; "
         "libvterm leaves the right half behind without its character",
         "ab\xE4\xB8\xAD"
         "cd\x1b[1;3Hx",
         "abx cd\n\n\ncursor 0 3\n"},
        {"A character written over the right half blanks the left half; libvterm keeps the "
         "wide character in the left cell",
         "ab\xE4\xB8\xAD"
         "cd\x1b[1;4Hx",
         "ab xcd\n\n\ncursor 0 4\n"},
        {"A parameter after an intermediate byte spoils a CSI sequence, which is consumed up to "
         "its final byte; libvterm abandons the sequence and prints the rest",
         "ab\x1b[>1 4;1mcd", "abcd\n\n\ncursor 0 4\n"},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(10, 3);
        screen.feed(item.bytes);
        Reference reference(10, 3);
        reference.feed(item.bytes);
        EXPECT_EQ(screen_dump(screen), item.screen) << item.rule;
        EXPECT_NE(reference_dump(reference), item.screen) << "libvterm agrees now: " << item.rule;
    }

    // Colours: SGR 38;5 with an index past 255 is ignored, as in xterm; libvterm wraps it.
    TerminalScreen screen(10, 3);
    Reference reference(10, 3);
    const std::string bytes = "\x1b[38;5;1m\x1b[38;5;256mX";
    screen.feed(bytes);
    reference.feed(bytes);
    EXPECT_EQ(screen.cell(0, 0).foreground, TermColor::palette(1));
    EXPECT_EQ(reference_color(reference.cell(0, 0).fg, true), "0");
}

}  // namespace
}  // namespace remote
