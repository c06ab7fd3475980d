/*
 * Feeds escape sequences to small screens and checks which lines end up in the scrollback, in what
 * form, and how much memory they hold. Rows that scroll off the top of the main screen are
 * appended to the history, with index 0 the oldest kept line, while a separate counter goes on
 * counting lines that are dropped or cleared later. Three bounds are exercised: the limit on
 * lines, the limit on cells and the limit on marked cells. Helper functions turn the history into
 * strings, so most expectations read as lists of lines.
 */
#include "vt/terminal_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "vt/terminal_screen.hpp"

namespace remote {
namespace {

using Lines = std::vector<std::string>;

// A history line's characters (a wide character once, marks after their base); trailing blanks
// show only as far as the line keeps cells.
std::string history_line(const TerminalScreen& screen, std::size_t i) {
    std::string out;
    const auto cells = screen.history_row(i);
    for (std::size_t c = 0; c < cells.size(); ++c) {
        // A wide character fills two cells, with the character on the first, so the second must
        // add nothing to the text.
        if (cells[c].is_wide_tail()) continue;
        append_utf8(out, cells[c].character);
        // Marks are looked up by cell, not by character: after a wide character in cells 0 and 1,
        // the next base is in cell 2.
        for (char32_t mark : screen.history_marks(i, c))
            append_utf8(out, mark);
    }
    return out;
}

Lines history_of(const TerminalScreen& screen) {
    Lines lines;
    for (std::size_t i = 0; i < screen.history_size(); ++i)
        lines.push_back(history_line(screen, i));
    return lines;
}

// "0\r\n1\r\n…": the lines numbered from..to-1, each on its own line, the cursor after the last.
std::string numbered(int from, int to) {
    // The separator goes before a number, not after it, so the text ends without a line feed that
    // would scroll one more line away.
    std::string out;
    for (int i = from; i < to; ++i)
        out += (i > from ? "\r\n" : "") + std::to_string(i);
    return out;
}

TEST(TerminalHistory, KeepsWhatLeavesTheTopOfTheMainScreen) {
    struct Case {
        std::string label;
        std::string bytes;  // on a 10 × 3 screen
        Lines history;
        std::uint64_t pushed;
    };
    // ED 3 shows how the two checks differ. The fourth line pushes "a", the clear drops it, and
    // the next line feed pushes "b", so the history holds one line while the count is 2. In the VT
    // case the four controls at the bottom push a, b, c and then an empty row. SU 100 pushes three
    // lines, as many as the screen has.
    const std::vector<Case> cases = {
        {"LF at the bottom", "a\r\nb\r\nc\r\nd\ne", {"a", "b"}, 2},
        {"VT, FF, IND and NEL at the bottom",
         "a\r\nb\r\nc\x0b\x0c\x1b"
         "D\x1b"
         "E",
         {"a", "b", "c", ""},
         4},
        {"SU", "a\r\nb\r\nc\x1b[2S", {"a", "b"}, 2},
        {"SU past the screen's height keeps the screen's rows",
         "a\r\nb\r\nc\x1b[100S",
         {"a", "b", "c"},
         3},
        {"a region with its top on the first row",
         "a\r\nb\r\nc\x1b[1;2r\x1b[2H\n\n",
         {"a", "b"},
         2},
        {"DL on the first row", "a\r\nb\r\nc\x1b[H\x1b[2M", {"a", "b"}, 2},
        {"DL below the first row", "a\r\nb\r\nc\x1b[2H\x1b[2M", {}, 0},
        {"a region lower down", "a\r\nb\r\nc\x1b[2;3r\x1b[3H\n\n\x1b[S\x1b[2H\x1b[M", {}, 0},
        {"RI at the top", "a\x1bM\x1bM\x1b[T", {}, 0},
        {"ED 2", "a\r\nb\x1b[2J", {}, 0},
        {"the alternate screen", "a\x1b[?1049h" + numbered(0, 10) + "\x1b[?1049l", {}, 0},
        {"ED 3 clears the history, the screen stays", "a\r\nb\r\nc\r\nd\x1b[3J\r\ne", {"b"}, 2},
        {"RIS keeps the history",
         "a\r\nb\r\nc\r\nd\x1b"
         "c",
         {"a"},
         1},
        {"a wide character, marks and colours",
         "\xE4\xB8\xAD"
         "e\xCC\x81\x1b[31mr\r\n\n\n",
         {"中e\xCC\x81r"},
         1},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(10, 3);
        screen.feed(item.bytes);
        EXPECT_EQ(history_of(screen), item.history) << item.label;
        EXPECT_EQ(screen.history_pushed(), item.pushed) << item.label;
    }

    // The kept line's cells are the screen's, colours included.
    TerminalScreen screen(10, 3);
    // On three rows the first two line feeds just move the cursor down; the third pushes the
    // coloured row into the history.
    screen.feed("\x1b[1;32mgo\x1b[m\r\n\n\n");
    ASSERT_EQ(screen.history_size(), 1u);
    EXPECT_EQ(screen.history_row(0)[1].foreground, TermColor::indexed(2));
    EXPECT_TRUE(screen.history_row(0)[1].bold());
}

TEST(TerminalHistory, StoresLinesWithoutTheirTrailingBlanks) {
    TerminalScreen screen(80, 2);
    // With two rows, the first line feed moves down and each later step to a new line pushes one.
    // The pen is reset before the line feed after "red"; otherwise the row scrolled in would take
    // the red background and not count as blank. The wide character's wrap at column 80 pushes the
    // empty line, and the last line feed pushes the "x" row.
    screen.feed(
        "ab\r\n"                       // trailing default blanks go
        "\x1b[41m\x1b[Kred\x1b[m\r\n"  // a coloured erase is seen, so it stays
        "\r\n"                         // then an empty line, which keeps no cell
        "x\x1b[80G\xE4\xB8\xAD"        // a wide character that does not fit wraps the line
        "\r\n");
    ASSERT_EQ(screen.history_size(), 4u);
    EXPECT_EQ(screen.history_row(0).size(), 2u);
    EXPECT_EQ(screen.history_row(1).size(), 80u);
    EXPECT_EQ(screen.history_row(2).size(), 0u);
    EXPECT_EQ(screen.history_row(3).size(), 1u);
    EXPECT_TRUE(screen.history_wrapped(3)) << "the wide character went on to the next line";
    EXPECT_FALSE(screen.history_wrapped(0));
    // The width a line was written at is kept apart from its cell count, so even the empty line
    // reports 80.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(screen.history_columns(i), 80u) << i;
}

TEST(TerminalHistory, HonoursItsLimit) {
    TerminalScreen screen(10, 2);
    EXPECT_EQ(screen.scrollback_limit(), TerminalScreen::default_scrollback_lines);
    screen.set_scrollback_limit(5);
    // The last two of the 21 lines, 19 and 20, stay on the screen, so 19 leave and the limit of
    // five keeps 14 to 18.
    screen.feed(numbered(0, 21));  // lines 0–18 leave the screen
    EXPECT_EQ(history_of(screen), (Lines{"14", "15", "16", "17", "18"}));
    EXPECT_EQ(screen.history_pushed(), 19u) << "dropped lines are still counted";

    screen.set_scrollback_limit(2);
    EXPECT_EQ(history_of(screen), (Lines{"17", "18"})) << "a lower limit drops the oldest";
    screen.set_scrollback_limit(0);
    screen.feed("\r\nx\r\ny");
    EXPECT_EQ(screen.history_size(), 0u);
    EXPECT_EQ(screen.history_pushed(), 21u) << "lines that leave are counted with history off";
    // Raising the limit brings nothing back: "x", pushed by the next line feed, is the whole
    // history.
    screen.set_scrollback_limit(3);
    screen.feed("\r\nz");
    EXPECT_EQ(history_of(screen), (Lines{"x"}));

    screen.clear_history();
    EXPECT_EQ(screen.history_size(), 0u);
    EXPECT_EQ(screen.history_pushed(), 22u);
    EXPECT_EQ(screen.history_bytes(), 0u);

    screen.set_scrollback_limit(TerminalScreen::max_scrollback_lines + 1);
    EXPECT_EQ(screen.scrollback_limit(), TerminalScreen::max_scrollback_lines);
}

TEST(TerminalHistory, HoldsBoundedMemoryAndReusesIt) {
    // Full lines of coloured text, past the limit many times: the memory held stops growing
    // once the history is full.
    TerminalScreen screen(200, 24);
    screen.set_scrollback_limit(500);
    std::string line;
    // Neighbouring cells differ in colour and no cell is blank, so neither trimming nor equal
    // styles can shorten a line.
    for (int c = 0; c < 200; ++c)
        line += "\x1b[3" + std::to_string(c % 8) + "m" + static_cast<char>('a' + c % 26);
    const auto feed_lines = [&](int n) {
        for (int i = 0; i < n; ++i)
            screen.feed("\r\n" + line);
    };
    feed_lines(1000);
    // Of the first 1000 line feeds, 23 just move down the 24 rows and 977 push a line, well past
    // the limit of 500. The size read here is therefore that of a full history, and 3000 more
    // lines must leave it exactly equal.
    const std::size_t full = screen.history_bytes();
    EXPECT_EQ(screen.history_size(), 500u);
    feed_lines(3000);
    EXPECT_EQ(screen.history_bytes(), full);
    EXPECT_LE(full, 500 * 200 * sizeof(TermCell) +
                        2 * TerminalHistory::block_cells * sizeof(TermCell) + 500 * 16 + 4096);

    // Lines as wide as the screen allows meet the bound on cells before the bound on lines:
    // whole blocks of the oldest lines go.
    TerminalScreen wide(TerminalScreen::max_columns, 2);
    wide.set_scrollback_limit(100);
    // One short of the full width because a digit is put before it, so the line fills the row
    // exactly and its line break adds no wrapped row.
    const std::string full_line(TerminalScreen::max_columns - 1, 'w');
    for (int i = 0; i < 400; ++i)
        wide.feed(std::to_string(i % 10) + full_line + "\r\n");
    const std::size_t cells_allowed = 100 * TerminalHistory::cells_per_line;
    // Division rounded up: a partly used block counts as a whole one.
    const std::size_t blocks =
        (cells_allowed + TerminalHistory::block_cells - 1) / TerminalHistory::block_cells;
    // Fewer than 100 lines shows that the bound on cells acted first; the next check makes sure
    // that at least a block's worth of lines remains.
    EXPECT_LT(wide.history_size(), 100u);
    EXPECT_GE(wide.history_size(), TerminalHistory::block_cells / TerminalScreen::max_columns);
    EXPECT_LE(wide.history_bytes(), (std::max<std::size_t>(blocks, 2) + 1) *
                                            TerminalHistory::block_cells * sizeof(TermCell) +
                                        100 * 16 + 4096);
    // The newest line is whole.
    const auto newest = wide.history_row(wide.history_size() - 1);
    ASSERT_EQ(newest.size(), TerminalScreen::max_columns);
    EXPECT_EQ(newest[0].character, U'8');
    EXPECT_EQ(newest[1].character, U'w');
}

TEST(TerminalHistory, KeepsMarksWithinTheirBound) {
    TerminalScreen screen(4, 1);
    // The four columns hold e, a and the two halves of the wide character. The last mark arrives
    // at the pending wrap and still joins the wide character, in cell 2.
    screen.feed(
        "e\xCC\x81\xCC\x82"
        "a\xE4\xB8\xAD\xCC\x83\r\nx");
    ASSERT_EQ(screen.history_size(), 1u);
    EXPECT_EQ(std::u32string(screen.history_marks(0, 0).begin(), screen.history_marks(0, 0).end()),
              U"\u0301\u0302");
    EXPECT_TRUE(screen.history_marks(0, 1).empty());
    EXPECT_EQ(screen.history_marks(0, 2).size(), 1u) << "on the wide character's left half";
    EXPECT_TRUE(screen.history_marks(0, 3).empty());
    EXPECT_TRUE(screen.history_marks(0, 9).empty()) << "past the line";

    // More marked cells than the history keeps marks for: the oldest lose theirs.
    TerminalScreen marked(TerminalScreen::max_columns, 1);
    std::string line;
    for (std::size_t c = 0; c < TerminalScreen::max_columns; ++c)
        line += "a\xCC\x81";
    // The quotient is the number of whole lines whose marks fit, so three more put over two lines'
    // worth of marked cells past the bound.
    const std::size_t lines = TerminalHistory::max_marked_cells / TerminalScreen::max_columns + 3;
    for (std::size_t i = 0; i < lines; ++i)
        marked.feed(line + "\r\n");
    // All the lines are still there, so marks missing from the oldest are due to the bound on
    // marks, not to dropped lines.
    ASSERT_EQ(marked.history_size(), lines);
    EXPECT_TRUE(marked.history_marks(0, 0).empty());
    EXPECT_EQ(marked.history_row(0)[0].character, U'a') << "the cell itself stays";
    EXPECT_EQ(marked.history_marks(lines - 1, TerminalScreen::max_columns - 1).size(), 1u);
    EXPECT_EQ(marked.history_marks(lines - 1, 0).size(), 1u);
}

TEST(TerminalHistory, SurvivesResizes) {
    TerminalScreen screen(8, 2);
    screen.feed("abcdefgh\r\nline2\r\nline3");
    ASSERT_EQ(history_of(screen), (Lines{"abcdefgh"}));
    screen.resize(4, 3);
    EXPECT_EQ(history_of(screen), (Lines{"abcdefgh"})) << "kept as written, wider than the screen";
    EXPECT_EQ(screen.history_columns(0), 8u);
    // The cursor goes to the bottom row, so the line feed pushes the top one. That row was "line2"
    // and lost its last character when the screen narrowed to four columns.
    screen.feed("\x1b[3H\nmore");
    EXPECT_EQ(history_of(screen), (Lines{"abcdefgh", "line"}))
        << "lines from the narrower screen are as wide as it";
    EXPECT_EQ(screen.history_columns(1), 4u);
    screen.resize(30, 2);
    EXPECT_EQ(history_of(screen), (Lines{"abcdefgh", "line", "line"}))
        << "a screen too short for the cursor's row pushes the row above it";
}

TEST(TerminalScreen, CountsBells) {
    TerminalScreen screen(10, 2);
    // Two of the five BELs ring: the one after "a" and the one after the second title, which ST
    // had already ended.
    screen.feed(
        "a\x07\x1b]2;title\x07"
        "b\x1b]0;x\x1b\\\x07\x1bP0;1|x\x07\x1b\\");
    EXPECT_EQ(screen.bells(), 2u) << "a BEL that ends a title, or inside a string, rings nothing";
}

}  // namespace
}  // namespace remote
