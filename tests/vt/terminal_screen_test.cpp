/*
 * Drives a terminal screen with byte strings and checks its cells, cursor, pen, modes, title,
 * replies and change flags. Most tests are tables: a new screen is built for a case, the bytes are
 * fed in, and the result is compared with the expected rows or cursor. Text is compared through a
 * dump of the screen, so a failure shows whole rows, while colours and attributes are read from
 * single cells. Two tests compare screens with each other instead, one for repeated characters and
 * one for input cut into chunks.
 */
#include "vt/terminal_screen.hpp"
#include "vt/terminal_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vt/screen_dump.hpp"

namespace remote {
namespace {

// The screen's rows as screen_dump prints them (trailing blanks cut).
std::vector<std::string> text_of(const TerminalScreen& screen) {
    // The dump is cut at its line breaks, one piece per screen row. Counting by the screen's
    // height keeps blank rows as empty strings, so the expected lists have an entry for a row even
    // when nothing is on it.
    std::vector<std::string> rows;
    const std::string dump = screen_dump(screen);
    std::size_t start = 0;
    for (std::size_t r = 0; r < screen.height(); ++r) {
        const std::size_t end = dump.find('\n', start);
        rows.push_back(dump.substr(start, end - start));
        start = end + 1;
    }
    return rows;
}

// Both numbers count from zero, whereas positions in escape sequences count from one: after
// "\x1b[2;5f" the cursor is {1, 4}.
struct Cursor {
    std::size_t row, column;
    bool operator==(const Cursor&) const = default;
};
Cursor cursor(const TerminalScreen& screen) {
    return {screen.cursor_row(), screen.cursor_column()};
}

using Rows = std::vector<std::string>;
using C = TermColor;

// Sizes out of range are brought to the nearest bound instead of being refused: 0 becomes 1, and
// 100000 becomes the maximum for columns or rows.
TEST(TerminalScreen, StartsBlankAndKeepsItsSizeInBounds) {
    const TerminalScreen screen(80, 24);
    EXPECT_EQ(screen.width(), 80u);
    EXPECT_EQ(screen.height(), 24u);
    EXPECT_EQ(screen.cell(23, 79), TermCell{});
    EXPECT_EQ(cursor(screen), (Cursor{0, 0}));
    EXPECT_FALSE(screen.alternate_screen());
    EXPECT_EQ(screen.modes(), TerminalModes{});
    const TerminalScreen tiny(0, 0);
    EXPECT_EQ(tiny.width(), 1u);
    EXPECT_EQ(tiny.height(), 1u);
    const TerminalScreen huge(100000, 100000);
    EXPECT_EQ(huge.width(), TerminalScreen::max_columns);
    EXPECT_EQ(huge.height(), TerminalScreen::max_rows);
}

TEST(TerminalScreen, WrapsOnlyWhenTheNextCharacterArrives) {
    TerminalScreen screen(80, 3);
    // Filling the row exactly leaves the cursor on column 79 with a wrap pending. The wrap happens
    // when "b" arrives: it lands at (1, 0) and the cursor moves on to (1, 1). Wrapping at once
    // would add an empty line after text that just fits.
    screen.feed(std::string(80, 'a'));
    EXPECT_EQ(cursor(screen), (Cursor{0, 79})) << "the cursor stays on the last cell";
    EXPECT_TRUE(screen.wrap_pending());
    screen.feed("b");
    EXPECT_EQ(cursor(screen), (Cursor{1, 1}));
    EXPECT_EQ(screen.cell(1, 0).character, U'b');

    // At the bottom the wrap scrolls.
    screen.feed("\x1b[3;1H" + std::string(81, 'c'));
    // The first 80 characters fill the bottom row and the 81st wraps, which scrolls the screen:
    // the row of a's leaves and "b" moves to the top.
    EXPECT_EQ(text_of(screen), (Rows{"b", std::string(80, 'c'), "c"}));
    EXPECT_EQ(cursor(screen), (Cursor{2, 1}));

    // Without autowrap the last cell takes every character that does not fit.
    TerminalScreen unwrapped(5, 2);
    // The letters e, f and g are written to the last of the five cells in turn, so "g" is what
    // remains and no wrap becomes pending.
    unwrapped.feed("\x1b[?7labcdefg");
    EXPECT_EQ(text_of(unwrapped), (Rows{"abcdg", ""}));
    EXPECT_EQ(cursor(unwrapped), (Cursor{0, 4}));
    EXPECT_FALSE(unwrapped.wrap_pending());
}

// The table covers cursor movement by control characters, by relative and absolute sequences, by
// tab stops and inside a scrolling region. A zero or absent count moves by one, and targets
// outside the screen are clamped to it.
TEST(TerminalScreen, MovesTheCursorByTheRules) {
    struct Case {
        std::string label;
        std::string bytes;  // on a 10 × 5 screen
        Cursor expected;
    };
    // Ten columns have one default tab stop after column 0, at column 8; past it a tab goes to the
    // last column, 9. Margins stop vertical moves that start inside the region or head into it,
    // but not a move away from it: from row 1 above a region on rows 2 to 4, CUU reaches row 0. In
    // origin mode rows count from the region's top, so with "3;5r" the sequence "2;2H" gives row 2
    // + 1 = 3, column 1.
    const std::vector<Case> cases = {
        {"BS at column 0 stays", "\b", {0, 0}},
        {"BS from the pending wrap leaves the last cell", std::string(10, 'x') + "\b", {0, 8}},
        {"HT to the next stop", "abc\t", {0, 8}},
        {"HT never past the last column", "\x1b[1;9H\t\t", {0, 9}},
        {"HT from the pending wrap", std::string(10, 'x') + "\t", {0, 9}},
        {"LF keeps the column", "ab\n", {1, 2}},
        {"VT and FF are line feeds", "\x0b\x0c", {2, 0}},
        {"CR", "abc\r", {0, 0}},
        {"BEL and other controls do nothing", "a\x07\x01", {0, 1}},
        {"NEL as a C1 control", "ab\xC2\x85", {1, 0}},
        {"CUP clamps", "\x1b[999;999H", {4, 9}},
        {"CUP 0;0", "\x1b[3;3H\x1b[0;0H", {0, 0}},
        {"CUP without parameters", "\x1b[3;3H\x1b[H", {0, 0}},
        {"CUP with only a row", "\x1b[4H", {3, 0}},
        {"HVP", "\x1b[2;5f", {1, 4}},
        {"CUU stops at the top", "\x1b[3;3H\x1b[9A", {0, 2}},
        {"CUD stops at the bottom", "\x1b[9B", {4, 0}},
        {"CUD 0 moves one", "\x1b[0B", {1, 0}},
        {"CUU stops at the top margin", "\x1b[2;4r\x1b[4;1H\x1b[9A", {1, 0}},
        {"CUD stops at the bottom margin", "\x1b[2;4r\x1b[9B", {3, 0}},
        {"CUU from above the region", "\x1b[3;5r\x1b[2;1H\x1b[9A", {0, 0}},
        {"CUD from below the region", "\x1b[1;3r\x1b[4;1H\x1b[9B", {4, 0}},
        {"CUF stops at the last column", "\x1b[99C", {0, 9}},
        {"CUB", "\x1b[1;6H\x1b[2D", {0, 3}},
        {"CNL", "abc\x1b[2E", {2, 0}},
        {"CPL", "\x1b[4;4H\x1b[2F", {1, 0}},
        {"CHA", "\x1b[7G", {0, 6}},
        {"CHA clamps", "\x1b[70G", {0, 9}},
        {"HPA", "\x1b[2;2H\x1b[5`", {1, 4}},
        {"HPR", "\x1b[2;2H\x1b[3a", {1, 4}},
        {"VPA", "\x1b[2;2H\x1b[4d", {3, 1}},
        {"VPR", "\x1b[2;2H\x1b[2e", {3, 1}},
        {"CHT", "\x1b[I", {0, 8}},
        {"CHT past the last stop", "\x1b[2I", {0, 9}},
        {"CBT", "\x1b[1;10H\x1b[Z", {0, 8}},
        {"CBT stops at 0", "\x1b[1;10H\x1b[5Z", {0, 0}},
        {"a stop set by HTS", "\x1b[1;4H\x1bH\r\t", {0, 3}},
        {"TBC 0 clears the stop at the cursor", "\x1b[1;9H\x1b[g\r\t", {0, 9}},
        {"TBC 3 clears every stop", "\x1b[3g\t", {0, 9}},
        {"DECSTBM homes the cursor", "\x1b[3;3H\x1b[2;4r", {0, 0}},
        {"DECOM: CUP counts from the region", "\x1b[3;5r\x1b[?6h\x1b[2;2H", {3, 1}},
        {"DECOM: CUP stays inside the region", "\x1b[3;4r\x1b[?6h\x1b[9;1H", {3, 0}},
        {"DECOM: VPA counts from the region", "\x1b[2;5r\x1b[?6h\x1b[2d", {2, 0}},
        {"DECOM set homes to the region", "\x1b[3;5r\x1b[4;4H\x1b[?6h", {2, 0}},
        {"DECSC and DECRC",
         "\x1b[2;3H\x1b"
         "7\x1b[5;5H\x1b"
         "8",
         {1, 2}},
        {"CSI s and CSI u", "\x1b[3;4H\x1b[s\x1b[H\x1b[u", {2, 3}},
        {"DECRC with nothing saved goes home",
         "\x1b[3;4H\x1b"
         "8",
         {0, 0}},
    };
    // Tab stops, margins, origin mode and saved cursors outlive the sequence that sets them, so a
    // case needs its own screen.
    for (const Case& item : cases) {
        TerminalScreen screen(10, 5);
        screen.feed(item.bytes);
        EXPECT_EQ(cursor(screen), item.expected) << item.label;
    }
}

TEST(TerminalScreen, ScrollsInsideTheRegion) {
    struct Case {
        std::string label;
        std::string bytes;  // after "0" to "4" on the five rows of a 4 × 5 screen
        Rows expected;
    };
    // Setting a region homes the cursor, so cases that depend on the cursor's row move it after
    // that. With region 2;4, a line feed on row 4 drops "1", moves "2" and "3" up and blanks the
    // region's last row, while "0" and "4" stay. SU 2 on the same region leaves "3" followed by
    // two blanks. The refused one-row region leaves the full screen as the region, so a line feed
    // at the bottom scrolls all five rows.
    const std::vector<Case> cases = {
        {"LF at the bottom scrolls the screen", "\x1b[5;1H\n", {"1", "2", "3", "4", ""}},
        {"LF at the bottom margin scrolls the region",
         "\x1b[2;4r\x1b[4;1H\n",
         {"0", "2", "3", "", "4"}},
        {"LF below the region does not scroll", "\x1b[1;3r\x1b[5;1H\n", {"0", "1", "2", "3", "4"}},
        {"IND",
         "\x1b[2;4r\x1b[4;1H\x1b"
         "D",
         {"0", "2", "3", "", "4"}},
        {"NEL",
         "\x1b[2;4r\x1b[4;3H\x1b"
         "E",
         {"0", "2", "3", "", "4"}},
        {"RI at the top margin scrolls the region down",
         "\x1b[2;4r\x1b[2;1H\x1bM",
         {"0", "", "1", "2", "4"}},
        {"RI at the top of the screen", "\x1b[H\x1bM", {"", "0", "1", "2", "3"}},
        {"RI above the top margin just moves",
         "\x1b[3;4r\x1b[2;1H\x1bM",
         {"0", "1", "2", "3", "4"}},
        {"SU", "\x1b[2;4r\x1b[2S", {"0", "3", "", "", "4"}},
        {"SD", "\x1b[2;4r\x1b[T", {"0", "", "1", "2", "4"}},
        {"SU beyond the region's height", "\x1b[2;4r\x1b[99S", {"0", "", "", "", "4"}},
        {"SD with five parameters is not SD", "\x1b[1;2;3;4;5T", {"0", "1", "2", "3", "4"}},
        {"IL inside the region", "\x1b[2;4r\x1b[3;1H\x1b[L", {"0", "1", "", "2", "4"}},
        {"DL inside the region", "\x1b[2;4r\x1b[2;1H\x1b[2M", {"0", "3", "", "", "4"}},
        {"IL outside the region does nothing",
         "\x1b[2;4r\x1b[5;1H\x1b[L",
         {"0", "1", "2", "3", "4"}},
        {"IL over the whole screen", "\x1b[H\x1b[99L", {"", "", "", "", ""}},
        {"a region of one row is refused", "\x1b[2;2r\x1b[5;1H\n", {"1", "2", "3", "4", ""}},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(4, 5);
        // Four line breaks take the cursor to the fifth row without scrolling, so the digits are
        // still in place when the case's bytes arrive.
        screen.feed("0\r\n1\r\n2\r\n3\r\n4" + item.bytes);
        EXPECT_EQ(text_of(screen), item.expected) << item.label;
    }
    TerminalScreen screen(4, 5);
    // The cursor starts at column 1 inside the region, so the zero expected below can come only
    // from IL itself.
    screen.feed("0\r\n1\x1b[2;4r\x1b[3;2H\x1b[L");
    EXPECT_EQ(cursor(screen), (Cursor{2, 0})) << "IL moves to column 1";
}

TEST(TerminalScreen, EditsByTheRules) {
    struct Case {
        std::string label;
        std::string bytes;  // after "abcdefgh" on an 8-column row, cursor on the d
        std::string expected;
    };
    // ICH 2 at the d moves "def" right by two and pushes g and h off the row, giving "abc  def";
    // DCH 2 removes d and e and closes the gap. REP 3 after X writes three more, filling columns 3
    // to 6 and leaving the h. With REP 5 there are six X's: five reach the end of the row and the
    // sixth wraps to the next. RIS forgets the last character printed, so REP after it has nothing
    // to repeat.
    const std::vector<Case> cases = {
        {"ICH", "\x1b[2@", "abc  def"},
        {"ICH past the end", "\x1b[99@", "abc"},
        {"DCH", "\x1b[2P", "abcfgh"},
        {"DCH 0 deletes one", "\x1b[0P", "abcefgh"},
        {"DCH past the end", "\x1b[99P", "abc"},
        {"ECH", "\x1b[2X", "abc  fgh"},
        {"ECH past the end", "\x1b[99X", "abc"},
        {"IRM inserts what is printed", "\x1b[4hXY\x1b[4l", "abcXYdef"},
        {"REP", "X\x1b[3b", "abcXXXXh"},
        {"REP wraps like printing", "X\x1b[5b", "abcXXXXX"},
        {"REP with nothing printed does nothing",
         "\x1b"
         "c\x1b[3b",
         ""},
        {"EL 0", "\x1b[K", "abc"},
        {"EL 1 includes the cursor's cell", "\x1b[1K", "    efgh"},
        {"EL 2", "\x1b[2K", ""},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(8, 2);
        // The eight letters fill the row and leave a wrap pending. The move to column 4 cancels
        // it, so printed characters start on the d.
        screen.feed("abcdefgh\x1b[1;4H" + item.bytes);
        // Only the first row is compared, so text that wraps to the second row is not looked at
        // here.
        EXPECT_EQ(text_of(screen)[0], item.expected) << item.label;
    }
    // The issue's bash session: "echo abcdef", Left × 3, Backspace × 2 as bash redraws it.
    TerminalScreen bash(80, 2);
    // Four backspaces from column 13 reach the c at column 9. One DCH removes it, and reprinting
    // "def" leaves the cursor at 12. The same round then starts from column 8 and removes the b,
    // leaving "adef".
    bash.feed("$ echo abcdef\b\b\b\b\x1b[1Pdef\b\b\b\b\x1b[1Pdef\b\b\b");
    EXPECT_EQ(text_of(bash)[0], "$ echo adef");
}

// REP must match plain printing even when the count is far larger than the screen. Both are run on
// screens of the same size with the same starting text and compared by their dumps.
TEST(TerminalScreen, RepeatsHugeCountsExactlyAndCheaply) {
    // A count beyond a screenful gives what printing the character that often gives.
    struct Case {
        std::string label;
        std::string setup;
        std::string character;
    };
    // The settings change what happens at the end of a row or region: scrolling part of the
    // screen, staying on the last row, overwriting the last cell or pushing text right. The wide
    // character puts three in a row of seven columns and leaves one cell over.
    const std::vector<Case> cases = {
        {"plain", "\x1b[3;4H", "x"},
        {"inside a region", "\x1b[2;3r\x1b[2;2H", "y"},
        {"below the region", "\x1b[1;2r\x1b[4;3H", "z"},
        {"without autowrap", "\x1b[?7l\x1b[2;5H", "w"},
        {"in insert mode", "\x1b[4h\x1b[2;2H", "i"},
        {"wide", "\x1b[2;2H", "中"},
    };
    for (const Case& item : cases) {
        // The screen has 7 × 4 = 28 cells, so all these counts exceed a screenful. Divided by
        // seven, 63 leaves 0 and 64 leaves 1, so the last narrow character of a wrapping run ends
        // in different columns. 64 and 71 end in the same column one line apart.
        for (std::size_t n : {40u, 63u, 64u, 71u, 1000u, 65535u}) {
            TerminalScreen repeated(7, 4), printed(7, 4);
            // The fill has no line break at its end, so it occupies the four rows without
            // scrolling before the setup moves the cursor.
            const std::string fill = "0123456\r\n0123456\r\n0123456\r\n0123456";
            repeated.feed(fill + item.setup + item.character + "\x1b[" + std::to_string(n) + "b");
            std::string many = fill + item.setup;
            // The loop runs n + 1 times: once for the character itself, then n times for what REP
            // adds.
            for (std::size_t i = 0; i <= n; ++i)
                many += item.character;
            printed.feed(many);
            EXPECT_EQ(screen_dump(repeated), screen_dump(printed)) << item.label << " " << n;
        }
    }
}

TEST(TerminalScreen, ErasesByTheRules) {
    struct Case {
        std::string label;
        std::string bytes;  // after filling 3 rows of "abcdef" and placing the cursor on row 2's c
        Rows expected;
    };
    // The last sequence puts the cursor at row 1, column 2, counted from zero, which is the c of
    // the middle row.
    const std::string fill = "abcdef\r\nabcdef\r\nabcdef\x1b[2;3H";
    // Protection is a property of the written cell, taken from the pen: P and Q are printed while
    // it is on, and switching it off later does not release them. The erases marked with "?" leave
    // such cells and clear the rest, so R, printed after the switch, goes. Plain ED clears all of
    // them. At the pending wrap the cursor is still on the last cell, so EL 0 erases the sixth x
    // and leaves five.
    const std::vector<Case> cases = {
        {"ED 0: from the cursor to the end", "\x1b[J", {"abcdef", "ab", ""}},
        {"ED 1: from the start to the cursor", "\x1b[1J", {"", "   def", "abcdef"}},
        {"ED 2: everything, cursor stays", "\x1b[2J", {"", "", ""}},
        {"ED 3: the saved lines only", "\x1b[3J", {"abcdef", "abcdef", "abcdef"}},
        {"DECSED 2 erases unprotected cells", "\x1b[?2J", {"", "", ""}},
        {"DECSED spares protected cells", "\x1b[1\"qPQ\x1b[0\"q\x1b[?2J", {"", "  PQ", ""}},
        {"ED ignores protection", "\x1b[1\"qPQ\x1b[0\"q\x1b[2J", {"", "", ""}},
        {"DECSEL spares protected cells",
         "\x1b[1\"qPQ\x1b[0\"qR\x1b[?2K",
         {"abcdef", "  PQ", "abcdef"}},
        {"EL", "\x1b[K", {"abcdef", "ab", "abcdef"}},
        {"EL 1", "\x1b[1K", {"abcdef", "   def", "abcdef"}},
        {"EL 2", "\x1b[2K", {"abcdef", "", "abcdef"}},
        {"EL at the pending wrap erases the last cell",
         "\r" + std::string(6, 'x') + "\x1b[K",
         {"abcdef", "xxxxx", "abcdef"}},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(6, 3);
        screen.feed(fill + item.bytes);
        EXPECT_EQ(text_of(screen), item.expected) << item.label;
        // The label's first characters choose this check, so renaming a case can switch it on or
        // off. "DECSED 2" does not match, because the text is compared from its start.
        if (item.label.starts_with("ED 2")) {
            EXPECT_EQ(cursor(screen), (Cursor{1, 2}));
        }
    }
}

TEST(TerminalScreen, ErasedCellsTakeThePenColoursButNotItsAttributes) {
    TerminalScreen screen(6, 3);
    // The pen is bold, inverse, red on green when the screen is erased. The cursor then goes to
    // the third and last row, where the line feed scrolls in a new one, so both ways of making
    // blank cells are tested with the same pen.
    screen.feed("ab\x1b[1;7;31;42m\x1b[2J\x1b[3;1H\n");
    // The colours of the pen are expected with no attribute bits: an inverse blank would show the
    // foreground as its background.
    const TermCell erased{U' ', C::indexed(1), C::indexed(2), 0, 0};
    EXPECT_EQ(screen.cell(0, 0), erased) << "ED";
    EXPECT_EQ(screen.cell(2, 5), erased) << "the line scrolled in";
    screen.feed("\x1b[44m\x1b[2J");
    EXPECT_EQ(screen.cell(1, 3).background, C::indexed(4)) << "erasing again in another colour";
    // The inserted blanks replace coloured cells at the top left, so a default cell there shows
    // that ICH uses the current pen, not the colours already in the row.
    screen.feed("\x1b[0m\x1b[H\x1b[2@");
    EXPECT_EQ(screen.cell(0, 0), TermCell{}) << "ICH with the default pen";
    // ICH left the cursor at column 0, so the x lands in the very cell checked below.
    screen.feed("x\x1b[2J\x1b[2J");
    EXPECT_EQ(screen.cell(0, 0), TermCell{}) << "what was written since is erased";
}

// Each case prints one x after its parameters and reads the pen from that cell.
TEST(TerminalScreen, SetsThePenBySgr) {
    namespace a = term_attribute;
    struct Case {
        std::string sgr;
        TermColor foreground;
        TermColor background;
        std::uint8_t attributes;
    };
    // Extended colours take several parameters, and what follows must still be read correctly: in
    // "38;5;31;1" the 5 and 31 belong to the colour and the 1 is bold. In "38;2;300;2;3;1" the
    // value 300 is out of range, so no colour is set, yet all three components are used up and
    // bold still applies. The colon form is accepted with and without a field before red:
    // "38:2::10:20:30" and "38:2:10:20:30" give the same colour. The colour after 58 is read and
    // not kept.
    const std::vector<Case> cases = {
        {"31", C::indexed(1), {}, 0},
        {"97", C::indexed(15), {}, 0},
        {"41", {}, C::indexed(1), 0},
        {"107", {}, C::indexed(15), 0},
        {"1;32", C::indexed(2), {}, a::bold},
        {"1;32;0", {}, {}, 0},
        {"1;32m\x1b[", {}, {}, 0},
        {"1;32;", {}, {}, 0},
        {"1;32;39", {}, {}, a::bold},
        {"1;2;22", {}, {}, 0},
        {"2;3;4;5;7;8;9",
         {},
         {},
         a::dim | a::italic | a::underline | a::blink | a::inverse | a::invisible |
             a::strikethrough},
        {"3;4;5;7;8;9;23;24;25;27;28;29", {}, {}, 0},
        {"6", {}, {}, a::blink},
        {"21", {}, {}, a::underline},
        {"4:3", {}, {}, a::underline},
        {"4;4:0", {}, {}, 0},
        {"38;5;30", C::palette(30), {}, 0},
        {"38;5;1", C::palette(1), {}, 0},
        {"38;5;31;1", C::palette(31), {}, a::bold},
        {"48;5;255", {}, C::palette(255), 0},
        {"38;5;256", {}, {}, 0},
        {"38;2;1;2;3", C::rgb(1, 2, 3), {}, 0},
        {"48;2;255;128;0;1", {}, C::rgb(255, 128, 0), a::bold},
        {"38;2;300;2;3;1", {}, {}, a::bold},
        {"38:5:196", C::palette(196), {}, 0},
        {"38:2::10:20:30;1", C::rgb(10, 20, 30), {}, a::bold},
        {"38:2:10:20:30", C::rgb(10, 20, 30), {}, 0},
        {"48:2:0:1:2:3", {}, C::rgb(1, 2, 3), 0},
        {"58;5;3;1", {}, {}, a::bold},
        {"58:2::1:2:3;1", {}, {}, a::bold},
        {"38;5", {}, {}, 0},
        {"38;2;1;2", {}, {}, 0},
        {"38;9;1", {}, {}, a::bold},
        {"31;38;5;100;49", C::palette(100), {}, 0},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(10, 2);
        // The case text goes between the introducer and the final "m", so "1;32m\x1b[" becomes two
        // sequences, the second with no parameters, which resets the pen.
        screen.feed("\x1b[" + item.sgr + "mx");
        const TermCell& cell = screen.cell(0, 0);
        EXPECT_EQ(cell.foreground, item.foreground) << item.sgr;
        EXPECT_EQ(cell.background, item.background) << item.sgr;
        EXPECT_EQ(cell.attributes, item.attributes) << item.sgr;
    }
    // Sequences with a private marker or an intermediate are not SGR.
    TerminalScreen screen(10, 2);
    // If one of the three later sequences were taken for SGR, the x would be bold or underlined.
    // It must be plain red, as set by the first.
    screen.feed("\x1b[31m\x1b[>4;1m\x1b[?1m\x1b[1 mx");
    EXPECT_EQ(screen.cell(0, 0), (TermCell{U'x', C::indexed(1), {}, 0, 0}));
}

TEST(TerminalScreen, GivesWideCharactersTwoCellsAndMarksTheirBase) {
    TerminalScreen screen(6, 3);
    // The literal is split before the "a", which would otherwise be read as another digit of the
    // hex escape.
    screen.feed(
        "\xE4\xB8\xAD"
        "a");  // 中a
    // The first cell holds the character and the second is marked as its tail, so the "a" goes to
    // column 2 and the cursor ends at 3.
    EXPECT_TRUE(screen.cell(0, 0).is_wide());
    EXPECT_EQ(screen.cell(0, 0).character, U'中');
    EXPECT_TRUE(screen.cell(0, 1).is_wide_tail());
    EXPECT_EQ(screen.cell(0, 2).character, U'a');
    EXPECT_EQ(cursor(screen), (Cursor{0, 3}));

    struct Case {
        std::string label;
        std::string bytes;  // on a 6 × 3 screen
        Rows expected;
        Cursor cursor;
    };
    // Half of a wide character must never remain. Deleting its tail at column 1 blanks the head
    // too, so "ab" moves left by one and the row reads " ab". Inserting a blank before "abcd" and
    // a wide character would leave just the head in the last column, so that cell is blanked. A
    // mark takes no cell and does not trigger a pending wrap: after "abcdef" it joins the f and
    // the cursor stays at column 5.
    const std::vector<Case> cases = {
        {"emoji are wide", "\xF0\x9F\x98\x80!", {"😀!", "", ""}, {0, 3}},
        {"a wide character that does not fit goes to the next line",
         "abcde\xE4\xB8\xAD",
         {"abcde", "中", ""},
         {1, 2}},
        {"without autowrap it is dropped", "\x1b[?7labcde\xE4\xB8\xAD", {"abcde", "", ""}, {0, 5}},
        {"writing over the tail blanks the head", "\xE4\xB8\xAD\x1b[1;2Hx", {" x", "", ""}, {0, 2}},
        {"writing over the head blanks the tail", "\xE4\xB8\xAD\x1b[1;1Hx", {"x", "", ""}, {0, 1}},
        {"a combining mark joins the character before it",
         "e\xCC\x81x",
         {"e\xCC\x81x", "", ""},
         {0, 2}},
        {"and the wide character before it",
         "\xE4\xB8\xAD\xCC\x81",
         {"中\xCC\x81", "", ""},
         {0, 2}},
        {"and the last cell at the pending wrap",
         "abcdef\xCC\x81",
         {"abcdef\xCC\x81", "", ""},
         {0, 5}},
        {"a mark at the start of a line has nothing to join",
         "\xCC\x81"
         "a",
         {"a", "", ""},
         {0, 1}},
        {"zero-width joiners and bidi controls take no cell",
         "a\xE2\x80\x8D\xE2\x80\x8F"
         "b",
         {"a\xE2\x80\x8D\xE2\x80\x8F"
          "b",
          "", ""},
         {0, 2}},
        {"DCH through a wide character blanks both halves",
         "\xE4\xB8\xAD"
         "ab\x1b[1;2H\x1b[P",
         {" ab", "", ""},
         {0, 1}},
        {"ICH pushing a wide character off the end",
         "abcd\xE4\xB8\xAD\x1b[1;1H\x1b[@",
         {" abcd", "", ""},
         {0, 0}},
        {"erasing removes the marks", "e\xCC\x81\x1b[1;1H\x1b[K", {"", "", ""}, {0, 0}},
    };
    for (const Case& item : cases) {
        TerminalScreen wide(6, 3);
        wide.feed(item.bytes);
        EXPECT_EQ(text_of(wide), item.expected) << item.label;
        EXPECT_EQ(cursor(wide), item.cursor) << item.label;
    }

    // Marks beyond what a cell keeps are dropped.
    TerminalScreen marked(6, 1);
    // One base character followed by twenty marks, all aimed at the same cell. The size must equal
    // the limit exactly, so marks up to it are kept and the others dropped.
    std::string marks = "e";
    for (int i = 0; i < 20; ++i)
        marks += "\xCC\x81";
    marked.feed(marks);
    EXPECT_EQ(marked.marks(0, 0).size(), TerminalGrid::max_marks_per_cell);
}

// The modes that reach the alternate grid differ in when they clear it and in whether they save
// the cursor. The cases tell them apart by leaving text behind and entering again.
TEST(TerminalScreen, SwitchesToTheAlternateScreenAndBack) {
    struct Case {
        std::string label;
        std::string bytes;  // after "main" at the top left, cursor at (1, 2)
        bool alternate;
        Rows expected;
        Cursor cursor;
    };
    // Mode 1049 saves the cursor and clears the grid on entry, so going back gives (1, 2) even
    // after a move to the top left. Mode 47 does neither: "ALT" is written from column 2, where
    // the cursor already was, and is still there on the second entry with the cursor at column 5.
    // Mode 1047 clears on leaving, which the later entry through 47 shows, since 47 itself does
    // not clear.
    const std::vector<Case> cases = {
        {"1049 saves the cursor and shows a clear grid", "\x1b[?1049h", true, {"", ""}, {1, 2}},
        {"1049 back restores the main grid and the cursor",
         "\x1b[?1049hALT\x1b[H\x1b[?1049l",
         false,
         {"main", ""},
         {1, 2}},
        {"the alternate grid is cleared on entering again",
         "\x1b[?1049hALT\x1b[?1049l\x1b[?1049h",
         true,
         {"", ""},
         {1, 2}},
        {"47 keeps the alternate grid as it was",
         "\x1b[?47hALT\x1b[?47l\x1b[?47h",
         true,
         {"", "  ALT"},
         {1, 5}},
        {"1047 clears the alternate grid on leaving",
         "\x1b[?1047hALT\x1b[?1047l\x1b[?47h",
         true,
         {"", ""},
         {1, 5}},
        {"1048 saves and restores the cursor",
         "\x1b[?1048h\x1b[H\x1b[?1048l",
         false,
         {"main", ""},
         {1, 2}},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(8, 2);
        // "main" stays on the first row while the cursor moves to (1, 2), so grid contents and
        // cursor position can be told apart in the results.
        screen.feed("main\x1b[2;3H" + item.bytes);
        EXPECT_EQ(screen.alternate_screen(), item.alternate) << item.label;
        EXPECT_EQ(text_of(screen), item.expected) << item.label;
        EXPECT_EQ(cursor(screen), item.cursor) << item.label;
    }
}

TEST(TerminalScreen, DrawsLinesWithDecSpecialGraphics) {
    struct Case {
        std::string label;
        std::string bytes;
        std::string expected;
    };
    // The set changes how later bytes are drawn, not what is on the screen: "lqk" become line
    // pieces, and the q after the switch back to ASCII is a plain letter. SO and SI choose between
    // G1 and G0, while SS2 borrows G2 for one character, so the second q is plain again. DECRC
    // brings back the graphics set that was active at DECSC, although ASCII was chosen in between.
    const std::vector<Case> cases = {
        {"G0", "\x1b(0lqk\x1b(Bq", "┌─┐q"},
        {"every mapped character", "\x1b(0`afgjklmnopqrstuvwxyz{|}~", "◆▒°±┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·"},
        {"G1 through SO and SI", "\x1b)0a\x0eq\x0fq", "a─q"},
        {"SS2 takes one character from G2", "\x1b*0\x1bNqq", "─q"},
        {"British", "\x1b(A#\x1b(B#", "£#"},
        {"DECSC keeps the character set",
         "\x1b(0\x1b"
         "7\x1b(B\x1b"
         "8q",
         "─"},
        {"text outside the range is unchanged", "\x1b(0ABC\xC3\xA9", "ABCé"},
    };
    for (const Case& item : cases) {
        // One row of 40 columns is enough for the longest case, 25 characters, so no case wraps or
        // scrolls.
        TerminalScreen screen(40, 1);
        screen.feed(item.bytes);
        EXPECT_EQ(text_of(screen)[0], item.expected) << item.label;
    }
}

TEST(TerminalScreen, ResetsWithRisAndDecstr) {
    TerminalScreen screen(10, 4);
    // Changes a wide range of state at once: margins, origin and insert modes, cursor visibility,
    // the keypad and cursor key modes, pen colour, character set, bracketed paste and tab stops.
    // The same string is used before both resets so that their effects can be compared.
    const std::string state =
        "text\x1b[2;3r\x1b[?6h\x1b[4h\x1b[?25l\x1b[?1h\x1b=\x1b[31m\x1b(0\x1b[?2004h\x1b[3g";
    screen.feed(state + "\x1b[!p");
    EXPECT_EQ(text_of(screen)[0], "text") << "DECSTR keeps the screen";
    EXPECT_EQ(screen.region_top(), 0u);
    // The bottom is one past the region's last row, so a region covering all four rows reports 0
    // and 4.
    EXPECT_EQ(screen.region_bottom(), 4u);
    EXPECT_FALSE(screen.modes().origin);
    EXPECT_FALSE(screen.modes().insert);
    EXPECT_TRUE(screen.modes().cursor_visible);
    EXPECT_FALSE(screen.modes().application_cursor);
    EXPECT_FALSE(screen.modes().application_keypad);
    EXPECT_TRUE(screen.modes().bracketed_paste) << "DECSTR leaves the page's modes";
    EXPECT_EQ(screen.pen(), TermCell{});
    // Setting origin mode had homed the cursor to the region's top, row 1, and DECSTR left it
    // there. With the graphics set still active the cell would hold a line piece instead of a q.
    screen.feed("q");
    EXPECT_EQ(screen.cell(1, 0).character, U'q') << "ASCII again";

    // The alternate screen is entered just before RIS, so the reset must also bring the main grid
    // back and clear it.
    screen.feed(state +
                "\x1b[?1049h\x1b"
                "c");
    EXPECT_EQ(text_of(screen), (Rows{"", "", "", ""}));
    EXPECT_EQ(cursor(screen), (Cursor{0, 0}));
    EXPECT_FALSE(screen.alternate_screen());
    EXPECT_EQ(screen.modes(), TerminalModes{});
    screen.feed("\tx");
    EXPECT_EQ(cursor(screen), (Cursor{0, 9})) << "the tab stops are back";
}

TEST(TerminalScreen, KeepsTheModesThePageNeeds) {
    struct Case {
        std::string bytes;
        TerminalModes expected;
    };
    // Fields not named in an expected value keep their defaults, so a case also fails if a
    // sequence changes some other mode. The mouse modes share one field: a later one replaces the
    // earlier, and resetting 1000 while 1002 is active changes nothing. In the last case 1 without
    // "?" and 4 with it must be ignored, because private and plain mode numbers are separate sets.
    const std::vector<Case> cases = {
        {"\x1b[?1h", {.application_cursor = true}},
        {"\x1b[?1h\x1b[?1l", {}},
        {"\x1b=", {.application_keypad = true}},
        {"\x1b=\x1b>", {}},
        {"\x1b[?66h", {.application_keypad = true}},
        {"\x1b[?25l", {.cursor_visible = false}},
        {"\x1b[?7l", {.autowrap = false}},
        {"\x1b[4h", {.insert = true}},
        {"\x1b[?2004h", {.bracketed_paste = true}},
        {"\x1b[?1004h", {.focus_events = true}},
        {"\x1b[?1000h", {.mouse = MouseTracking::Clicks}},
        {"\x1b[?1002h", {.mouse = MouseTracking::Drags}},
        {"\x1b[?1003h\x1b[?1006h", {.mouse = MouseTracking::Motion, .mouse_sgr = true}},
        {"\x1b[?1006;1000h", {.mouse = MouseTracking::Clicks, .mouse_sgr = true}},
        {"\x1b[?1000h\x1b[?1000l", {}},
        {"\x1b[?1002h\x1b[?1000l", {.mouse = MouseTracking::Drags}},
        {"\x1b[1h\x1b[?4h", {}},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(10, 2);
        screen.feed(item.bytes);
        // The first escape byte is left out of the failure message, which would otherwise reach a
        // console as a control sequence.
        EXPECT_EQ(screen.modes(), item.expected) << item.bytes.substr(1);
    }
}

TEST(TerminalScreen, KeepsABoundedTitleWithoutControlsOrOverrides) {
    struct Case {
        std::string bytes;
        std::string title;
    };
    // In the third case 01 disappears, while the C1 control and DEL each become U+FFFD, giving one
    // replacement before b and one before c. Directional controls are replaced in the same way.
    // Titles longer than 256 are cut there and end in an ellipsis, so 300 x's and an accented
    // letter give 256 x's and the ellipsis. OSC 1 and 52 set no title, and an empty OSC 2 clears
    // the previous one.
    const std::vector<Case> cases = {
        {"\x1b]0;one\x07", "one"},
        {"\x1b]2;two\x1b\\", "two"},
        {"\x1b]2;a\x01\xC2\x9B"
         "b\x7f"
         "c\x07",
         "a\uFFFDb\uFFFDc"},  // the parser itself leaves out C0 controls in the string
        {"\x1b]2;caf\xC3\xA9 \xE4\xB8\xAD\x07", "café 中"},
        {"\x1b]2;bad \xFF\x07", "bad \xEF\xBF\xBD"},
        // A title cannot reorder the header it is shown in.
        {"\x1b]2;\u202Etxt.exe\u202C \u2066x\u2069\x07", "\uFFFDtxt.exe\uFFFD \uFFFDx\uFFFD"},
        {"\x1b]2;" + std::string(1000, 'x') + "\x07", std::string(256, 'x') + "…"},
        {"\x1b]2;" + std::string(300, 'x') + "\xC3\xA9\x07", std::string(256, 'x') + "…"},
        {"\x1b]1;icon\x07", ""},
        {"\x1b]52;c;Zm9v\x07", ""},
        {"\x1b]2;first\x07\x1b]2;\x07", ""},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(10, 2);
        screen.feed(item.bytes);
        EXPECT_EQ(screen.title(), item.title) << item.bytes.substr(2, 20);
        // A title must not draw or move anything, even when it is cut or contains invalid bytes.
        EXPECT_EQ(cursor(screen), (Cursor{0, 0}));
    }
}

TEST(TerminalScreen, AnswersQueriesThroughTheReplyHandler) {
    struct Case {
        std::string bytes;
        std::vector<std::string> replies;
    };
    // Cursor reports count from one, so after "3;7H" the answer is again 3;7. In origin mode the
    // row is relative to the region, and at a pending wrap the column is the last one, 10, not 11.
    // A colour reply ends the way its query did, with BEL or ST, and repeats each two-digit
    // component, so 1b is sent as 1b1b. Setting a colour, asking for an unsupported one, or
    // sending a device query with another parameter gives no reply.
    const std::vector<Case> cases = {
        {"\x1b[c", {"\x1b[?62;22c"}},
        {"\x1b[0c", {"\x1b[?62;22c"}},
        {"\x1b[>c", {"\x1b[>1;10;0c"}},
        {"\x1b[>0c", {"\x1b[>1;10;0c"}},
        {"\x1b[5n", {"\x1b[0n"}},
        {"\x1b[3;7H\x1b[6n", {"\x1b[3;7R"}},
        {"\x1b[?6n", {"\x1b[?1;1;1R"}},
        {"\x1b[2;4r\x1b[?6h\x1b[2;5H\x1b[6n", {"\x1b[2;5R"}},
        {"abcdefghij\x1b[6n", {"\x1b[1;10R"}},
        {"\x1b[6n\x1b[c\x1b[5n", {"\x1b[1;1R", "\x1b[?62;22c", "\x1b[0n"}},
        {"\x1b[1c\x1b[=c\x1b[7n\x1b[>1c", {}},
        {"\x1b]11;?\x07", {"\x1b]11;rgb:1b1b/1d1d/2121\x07"}},
        {"\x1b]10;?\x1b\\", {"\x1b]10;rgb:d3d3/d7d7/cfcf\x1b\\"}},
        {"\x1b]11;rgb:0/0/0\x07\x1b]12;?\x07", {}},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(10, 5);
        std::vector<std::string> replies;
        // Returning true tells the screen that the reply was taken. The text is copied into a
        // string because the handler is given just a view of it.
        screen.set_reply_handler([&](std::string_view reply) {
            replies.emplace_back(reply);
            return true;
        });
        screen.feed(item.bytes);
        EXPECT_EQ(replies, item.replies) << item.bytes.substr(1);
    }

    // A handler that cannot take more: the rest are dropped and counted, nothing is kept.
    TerminalScreen screen(10, 5);
    std::size_t taken = 0;
    // The first three replies are accepted and the other 997 of the thousand refused, which is the
    // count expected below.
    screen.set_reply_handler([&](std::string_view) { return ++taken <= 3; });
    std::string flood;
    for (int i = 0; i < 1000; ++i)
        flood += "\x1b[6n";
    screen.feed(flood);
    EXPECT_EQ(screen.dropped_replies(), 997u);

    TerminalScreen recoloured(10, 5);
    std::string colour;
    recoloured.set_reply_handler([&](std::string_view reply) {
        colour = reply;
        return true;
    });
    // The foreground comes first and the background second. OSC 11 asks for the background, so
    // 0xfffefd is reported as ffff/fefe/fdfd.
    recoloured.set_reported_colors(0x102030, 0xfffefd);
    recoloured.feed("\x1b]11;?\x07");
    EXPECT_EQ(colour, "\x1b]11;rgb:ffff/fefe/fdfd\x07");

    TerminalScreen unheard(10, 5);
    unheard.feed(flood);
    EXPECT_EQ(unheard.dropped_replies(), 0u) << "without a handler replies are discarded";
}

TEST(TerminalScreen, ResizesKeepingTheTopLeftAndTheCursorsRow) {
    TerminalScreen screen(6, 4);
    // The last row is six columns wide: s, t, the two cells of the wide character, u and v. The
    // cursor ends on its last cell, (3, 5), with margins set on rows 2 and 3.
    screen.feed(
        "abcdef\r\nghijkl\r\nmnopqr\r\nst\xE4\xB8\xAD"
        "uv\x1b[2;3r\x1b[4;6H");
    // Too short for the cursor's row: the rows above it that do not fit go into the history.
    screen.resize(4, 2);
    // Two rows above the cursor's must go, so row 3 becomes row 1, and column 5 is clamped to 3.
    // The rows that stay are cut to four columns.
    EXPECT_EQ(text_of(screen), (Rows{"mnop", "st\xE4\xB8\xAD"}));
    EXPECT_EQ(cursor(screen), (Cursor{1, 3}));
    // The old margins do not survive the resize: the region's bottom is that of the new two-row
    // screen.
    EXPECT_EQ(screen.region_bottom(), 2u);
    ASSERT_EQ(screen.history_size(), 2u);
    // The lines moved to the history keep all six characters, while the rows still on the screen
    // were cut to four.
    EXPECT_EQ(screen_text(screen, 2), "abcdef\nghijkl\nmnop\nst\xE4\xB8\xAD");
    // Growing again adds blank space and does not restore cut text or pull lines back from the
    // history.
    screen.resize(20, 3);
    EXPECT_EQ(text_of(screen), (Rows{"mnop", "st\xE4\xB8\xAD", ""}));
    // With the cursor near the top, a shorter screen cuts the rows below instead.
    TerminalScreen top(4, 4);
    top.feed("ab\r\ncd\r\nef\r\ngh\x1b[1;1H");
    top.resize(4, 2);
    EXPECT_EQ(text_of(top), (Rows{"ab", "cd"}));
    EXPECT_EQ(top.history_size(), 0u);
    // The two tabs go to columns 8 and 16, both beyond the six columns the screen was created
    // with.
    screen.feed("\x1b[3;1H\t\tx");
    EXPECT_EQ(screen.cell(2, 16).character, U'x') << "new columns have their tab stops";

    TerminalScreen wide(4, 1);
    // The wide character occupies columns 2 and 3. Cutting to three columns would keep just its
    // first half, so that cell is blanked as well.
    wide.feed("ab\xE4\xB8\xAD");
    wide.resize(3, 1);
    EXPECT_EQ(text_of(wide)[0], "ab") << "no half of a wide character survives the cut";
}

TEST(TerminalScreen, IgnoresWhatItDoesNotDraw) {
    TerminalScreen screen(10, 2);
    screen.feed("ab");
    const std::vector<std::string> before = text_of(screen);
    // The input mixes a device control string, private modes, sequences with intermediates or
    // private markers, a character set designation, DEL and a hyperlink. None of it may print,
    // move the cursor or touch the pen; "\x1b[>4;1m" would set underline and bold if its marker
    // were overlooked.
    screen.feed(
        "\x1bPq#0;2;0;0;0\x1b\\\x1b[?5h\x1b[?5l\x1b[2 q\x1b[22;0;0t\x1b[>4;1m\x1b[12;5x\x7f"
        "\x1b[1;2;3$p\x1b%G\x1b]8;;http://example.invalid\x07");
    EXPECT_EQ(text_of(screen), before);
    EXPECT_EQ(cursor(screen), (Cursor{0, 2}));
    EXPECT_EQ(screen.pen(), TermCell{});
}

TEST(TerminalScreen, MarksTheRowsThatChanged) {
    TerminalScreen screen(4, 4);
    // The flags are cleared first, so the later checks see just what the next bytes changed, not
    // the state of a new screen.
    screen.clear_changed();
    // Row 2 in the sequence is index 1 here, and it alone may be marked.
    screen.feed("\x1b[2;1Hx");
    for (std::size_t r = 0; r < 4; ++r)
        EXPECT_EQ(screen.row_changed(r), r == 1) << r;
    screen.clear_changed();
    // The region covers indices 1 and 2. Their rows are blank or nearly so, yet both count as
    // changed, and the rows outside the margins do not.
    screen.feed("\x1b[2;3r\x1b[2;1H\x1b[S");
    for (std::size_t r = 0; r < 4; ++r)
        EXPECT_EQ(screen.row_changed(r), r == 1 || r == 2) << "a scroll changes its region " << r;
    screen.clear_changed();
    // A switch replaces what all rows show, so they are all marked even if the two grids happen to
    // look the same.
    screen.feed("\x1b[?1049h");
    for (std::size_t r = 0; r < 4; ++r)
        EXPECT_TRUE(screen.row_changed(r)) << "a grid switch changes every row " << r;
}

// A screen fed in pieces must end up like one fed at once, in text, styles, title and replies.
TEST(TerminalScreen, ChunkingDoesNotChangeTheResult) {
    std::string stream;
    // Thirty lines on six rows keep the screen scrolling. A line reaches column 20 with the
    // accented e, so the wide character after it wraps, and the colour index stays within the
    // palette, at most 29 × 7 = 203.
    for (int i = 0; i < 30; ++i) {
        stream += "\x1b[" + std::to_string(30 + i % 8) + ";48;5;" + std::to_string(i * 7) +
                  "mline " + std::to_string(i) +
                  " \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\t|\x1b[1;38:2::1:2:3m\xF0\x9F\x98\x80"
                  "e\xCC\x81\xE4\xB8\xAD\x1b[0m\r\n";
    }
    // Adds the operations that depend on earlier state: margins, inserted and deleted lines,
    // repetition, line graphics, the alternate screen, a cursor query and a title.
    stream +=
        "\x1b[3;5r\x1b[4;1H\x1b[2L\x1b[M\x1bM\x1b[2S\x1b[T\x1b[5;5H\x1b[K\x1b[2@\x1b[P\x1b[3X"
        "x\x1b[4b\x1b(0lqk\x1b(B\x1b[?1049hALT\x1b[6n\x1b]0;t\x07\x1b[?1049l\x1b[2A\b\btail";
    TerminalScreen whole(20, 6);
    std::vector<std::string> whole_replies;
    whole.set_reply_handler([&](std::string_view r) {
        whole_replies.emplace_back(r);
        return true;
    });
    whole.feed(stream);
    // A chunk of one byte cuts inside each multi-byte character and escape sequence, while the
    // other sizes move the cuts to different places.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
        TerminalScreen pieces(20, 6);
        std::vector<std::string> replies;
        pieces.set_reply_handler([&](std::string_view r) {
            replies.emplace_back(r);
            return true;
        });
        // The last piece may be shorter than the chunk size, because substr stops at the end of
        // the stream.
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            pieces.feed(std::string_view(stream).substr(at, chunk));
        EXPECT_EQ(screen_dump(pieces), screen_dump(whole)) << chunk;
        // Styles are compared separately, so a pen that went wrong at a cut is found even when the
        // characters agree.
        EXPECT_EQ(style_dump(pieces), style_dump(whole)) << chunk;
        EXPECT_EQ(pieces.title(), whole.title()) << chunk;
        EXPECT_EQ(replies, whole_replies) << chunk;
    }
}

}  // namespace
}  // namespace remote
