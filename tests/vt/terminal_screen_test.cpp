#include "vt/terminal_screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace remote {
namespace {

// The screen's characters row by row, trailing blanks cut.
std::vector<std::string> text_of(const TerminalScreen& screen) {
    std::vector<std::string> rows;
    for (std::size_t r = 0; r < screen.height(); ++r) {
        std::string row;
        for (const TermCell& cell : screen.row(r))
            row += cell.character < 0x80 ? static_cast<char>(cell.character) : '?';
        row.erase(row.find_last_not_of(' ') + 1);
        rows.push_back(row);
    }
    return rows;
}

struct Cursor {
    std::size_t row, column;
    bool operator==(const Cursor&) const = default;
};
Cursor cursor(const TerminalScreen& screen) {
    return {screen.cursor_row(), screen.cursor_column()};
}

TEST(TerminalScreen, StartsBlankAndRaisesSidesToOne) {
    const TerminalScreen screen(80, 24);
    EXPECT_EQ(screen.width(), 80u);
    EXPECT_EQ(screen.height(), 24u);
    EXPECT_EQ(screen.cell(23, 79), TermCell{});
    EXPECT_EQ(cursor(screen), (Cursor{0, 0}));
    const TerminalScreen tiny(0, 0);
    EXPECT_EQ(tiny.width(), 1u);
    EXPECT_EQ(tiny.height(), 1u);
}

TEST(TerminalScreen, WrapsOnlyWhenTheNextCharacterArrives) {
    TerminalScreen screen(80, 3);
    screen.feed(std::string(80, 'a'));
    EXPECT_EQ(cursor(screen), (Cursor{0, 80})) << "pending wrap";
    screen.feed("b");
    EXPECT_EQ(cursor(screen), (Cursor{1, 1}));
    EXPECT_EQ(screen.cell(1, 0).character, U'b');

    // At the bottom the wrap scrolls.
    screen.feed("\x1b[3;1H" + std::string(81, 'c'));
    EXPECT_EQ(text_of(screen), (std::vector<std::string>{"b", std::string(80, 'c'), "c"}));
    EXPECT_EQ(cursor(screen), (Cursor{2, 1}));
}

TEST(TerminalScreen, FollowsTheControls) {
    struct Case {
        std::string label;
        std::string bytes;
        Cursor expected;
    };
    const std::vector<Case> cases = {
        {"BS at column 0 stays", "\b", {0, 0}},
        {"BS from the pending-wrap column", std::string(10, 'x') + "\b", {0, 9}},
        {"HT to the next stop", "abc\t", {0, 8}},
        {"HT never past the last column", "\x1b[1;9H\t\t", {0, 9}},
        {"LF keeps the column", "ab\n", {1, 2}},
        {"VT and FF are line feeds", "\x0b\x0c", {2, 0}},
        {"CR", "abc\r", {0, 0}},
        {"BEL and C1 controls are ignored", "a\x07\xC2\x85", {0, 1}},
        {"CUP clamps", "\x1b[999;999H", {4, 9}},
        {"CUP 0;0", "\x1b[3;3H\x1b[0;0H", {0, 0}},
        {"CUP 1;1", "\x1b[3;3H\x1b[1;1H", {0, 0}},
        {"CUP without parameters", "\x1b[3;3H\x1b[H", {0, 0}},
        {"HVP", "\x1b[2;5f", {1, 4}},
        {"CUP with only a row", "\x1b[4H", {3, 0}},
        {"CUU clamps at the top", "\x1b[3;3H\x1b[9A", {0, 2}},
        {"CUD clamps at the bottom", "\x1b[9B", {4, 0}},
        {"CUD 0 moves one", "\x1b[0B", {1, 0}},
        {"CUF stops at the last column", "\x1b[99C", {0, 9}},
        {"CUB", "\x1b[1;6H\x1b[2D", {0, 3}},
        {"CHA", "\x1b[7G", {0, 6}},
        {"CHA clamps", "\x1b[70G", {0, 9}},
        {"unknown sequences are ignored",
         "\x1b[2;4r\x1b[?1049h\x1b[6n\x1b"
         "c",
         {0, 0}},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(10, 5);
        screen.feed(item.bytes);
        EXPECT_EQ(cursor(screen), item.expected) << item.label;
    }
    TerminalScreen wrapped(10, 5);
    wrapped.feed(std::string(10, 'x') + "\t");
    EXPECT_EQ(cursor(wrapped), (Cursor{0, 9})) << "HT from the pending-wrap column";
}

TEST(TerminalScreen, ScrollsAtTheBottomWithoutScrollback) {
    TerminalScreen screen(4, 3);
    screen.feed("one\r\ntwo\r\nsix\r\nten");
    EXPECT_EQ(text_of(screen), (std::vector<std::string>{"two", "six", "ten"}));
    EXPECT_EQ(cursor(screen), (Cursor{2, 3}));
    screen.feed("\x1b[31m\n");
    EXPECT_EQ(screen.cell(2, 0), TermCell{}) << "the new row is blank whatever the pen";
}

TEST(TerminalScreen, ErasesByTheRules) {
    struct Case {
        std::string label;
        std::string bytes;  // after filling 3 rows of "abcdef" and placing the cursor
        std::vector<std::string> expected;
    };
    const std::string fill = "abcdef\r\nabcdef\r\nabcdef\x1b[2;3H";
    const std::vector<Case> cases = {
        {"ED without parameter: rest of the line", "\x1b[J", {"abcdef", "ab", "abcdef"}},
        {"ED 0", "\x1b[0J", {"abcdef", "ab", "abcdef"}},
        {"ED 1 is the rest of the line too", "\x1b[1J", {"abcdef", "ab", "abcdef"}},
        {"ED 2: everything, cursor stays", "\x1b[2J", {"", "", ""}},
        {"ED 3", "\x1b[3J", {"", "", ""}},
        {"private ED 2", "\x1b[?2J", {"", "", ""}},
        {"EL", "\x1b[K", {"abcdef", "ab", "abcdef"}},
        {"EL 1 like EL 0", "\x1b[1K", {"abcdef", "ab", "abcdef"}},
        {"EL 2: the whole row", "\x1b[2K", {"abcdef", "", "abcdef"}},
        {"EL at column 0", "\r\x1b[K", {"abcdef", "", "abcdef"}},
        {"EL at the pending-wrap column erases nothing",
         "\r" + std::string(6, 'x') + "\x1b[K",
         {"abcdef", "xxxxxx", "abcdef"}},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(6, 3);
        screen.feed(fill + item.bytes);
        EXPECT_EQ(text_of(screen), item.expected) << item.label;
        if (item.label.starts_with("ED 2")) {
            EXPECT_EQ(cursor(screen), (Cursor{1, 2}));
        }
    }
    TerminalScreen screen(6, 3);
    screen.feed("\x1b[1;31mab\x1b[2J");
    EXPECT_EQ(screen.cell(0, 0), TermCell{}) << "erased cells are blank, not the pen";
}

TEST(TerminalScreen, SetsThePenBySgr) {
    struct Case {
        std::string sgr;
        TermColor foreground;
        bool bold;
    };
    using C = TermColor;
    const std::vector<Case> cases = {
        {"\x1b[31m", C::indexed(1), false},
        {"\x1b[97m", C::indexed(15), false},
        {"\x1b[1;32m", C::indexed(2), true},
        {"\x1b[1;32m\x1b[0m", C::default_color(), false},
        {"\x1b[1;32m\x1b[m", C::default_color(), false},
        {"\x1b[1;32m\x1b[;m", C::default_color(), false},
        {"\x1b[1;32m\x1b[39m", C::default_color(), true},
        {"\x1b[1;32m\x1b[22m", C::indexed(2), false},
        {"\x1b[41m", C::default_color(), false},
        {"\x1b[4;7;3m", C::default_color(), false},
        {"\x1b[38;5;31m", C::indexed(1), false},
        {"\x1b[38;2;1;2;3m", C::default_color(), true},
        {"\x1b[38:5:196m", C::default_color(), false},
    };
    for (const Case& item : cases) {
        TerminalScreen screen(10, 2);
        screen.feed(item.sgr + "x");
        EXPECT_EQ(screen.cell(0, 0), (TermCell{U'x', item.foreground, item.bold}))
            << item.sgr.substr(1);
    }
}

TEST(TerminalScreen, PrintsEveryCharacterIntoOneCell) {
    TerminalScreen screen(10, 2);
    screen.feed(
        "\xE4\xB8\xAD"
        "e\xCC\x81\x7f");
    screen.feed("\xF0\x9F");
    screen.feed("\x98\x80");  // split across chunks: printed once
    EXPECT_EQ(screen.cell(0, 0).character, U'中');
    EXPECT_EQ(screen.cell(0, 1).character, U'e');
    EXPECT_EQ(screen.cell(0, 2).character, U'\u0301');
    EXPECT_EQ(screen.cell(0, 3).character, U'\x7f');
    EXPECT_EQ(screen.cell(0, 4).character, U'😀');
    EXPECT_EQ(cursor(screen), (Cursor{0, 5}));
}

TEST(TerminalScreen, IgnoresWhatItDoesNotDraw) {
    TerminalScreen screen(10, 2);
    screen.feed("ab");
    const std::vector<std::string> before = text_of(screen);
    screen.feed("\x1b]0;window title\x07\x1b[?25l\x1bPq#0;2;0;0;0\x1b\\\x1b(0");
    EXPECT_EQ(text_of(screen), before);
    EXPECT_EQ(cursor(screen), (Cursor{0, 2}));
}

TEST(TerminalScreen, ChunkingDoesNotChangeTheResult) {
    std::string stream;
    for (int i = 0; i < 40; ++i) {
        stream += "\x1b[" + std::to_string(30 + i % 8) + "mline " + std::to_string(i) +
                  " \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\t|\x1b[1m\xF0\x9F\x98\x80\x1b[0m\r\n";
    }
    stream += "\x1b[5;5H\x1b[K\x1b[2A\b\b\x1b]0;t\x07tail";
    TerminalScreen whole(20, 6);
    whole.feed(stream);
    for (std::size_t chunk : {1u, 2u, 3u, 7u}) {
        TerminalScreen pieces(20, 6);
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            pieces.feed(std::string_view(stream).substr(at, chunk));
        for (std::size_t r = 0; r < 6; ++r) {
            EXPECT_TRUE(std::ranges::equal(pieces.row(r), whole.row(r))) << chunk << " row " << r;
        }
        EXPECT_EQ(cursor(pieces), cursor(whole)) << chunk;
    }
}

}  // namespace
}  // namespace remote
