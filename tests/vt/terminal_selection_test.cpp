/*
 * Feeds byte strings to small terminal screens, marks a selection on them and compares the copied
 * text, mostly through one table of press-and-drag cases. Each scenario runs in the same order:
 * feed the screen, `begin` at the press, `extend` for each move, then ask for the text. A
 * selection holds no screen of its own, so the screen is passed in again at each of these calls.
 * Later tests keep one screen and feed it more, which shows that line numbers count from the first
 * line ever written and not from the top of the screen.
 */
#include "vt/terminal_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace remote {
namespace {

using Unit = SelectionUnit;

// Points are zero-based {line, column} pairs. `text` is the expected copy; it is read by the table
// test alone, so other callers leave it empty.
struct Drag {
    std::string label;
    std::string bytes;  // on a 12 × 4 screen
    Unit unit;
    TextPoint press;
    std::vector<TextPoint> moves;  // the drag, in order
    std::string text;
};

// Builds a fresh screen per call, so no case sees another's history. The copy in `out` outlives
// that screen, which is enough for `empty`, `range` and `contains`, as they take none.
std::string selected(const Drag& drag, TerminalSelection* out = nullptr) {
    TerminalScreen screen(12, 4);
    screen.feed(drag.bytes);
    TerminalSelection selection;
    selection.begin(screen, drag.press, drag.unit);
    for (const TextPoint& to : drag.moves)
        selection.extend(screen, to);
    if (out) *out = selection;
    return selection.text(screen);
}

TEST(TerminalSelection, CopiesWhatWasDraggedOver) {
    const std::vector<Drag> cases = {
        {"a press alone selects nothing", "hello", Unit::Cell, {0, 1}, {}, ""},
        {"a drag selects both ends", "hello", Unit::Cell, {0, 1}, {{0, 3}}, "ell"},
        {"backwards too", "hello", Unit::Cell, {0, 3}, {{0, 1}}, "ell"},
        {"only the last move counts", "hello", Unit::Cell, {0, 0}, {{0, 4}, {0, 2}}, "hel"},
        {"back on the anchor's cell selects it",
         "hello",
         Unit::Cell,
         {0, 1},
         {{0, 3}, {0, 1}},
         "e"},
        {"across rows, in reading order",
         "one two\r\nthree four",
         Unit::Cell,
         {1, 4},
         {{0, 4}},
         "two\nthree"},
        {"trailing blanks of each row go, inner ones stay",
         "a  b    \r\n\r\nc",
         Unit::Cell,
         {0, 0},
         {{2, 11}},
         "a  b\n\nc"},
        {"the right half of a wide character takes the left",
         "a\xE4\xB8\xAD"
         "b",
         Unit::Cell,
         {0, 2},
         {{0, 3}},
         "中b"},
        {"the left half takes the right",
         "a\xE4\xB8\xAD"
         "b",
         Unit::Cell,
         {0, 0},
         {{0, 1}},
         "a中"},
        {"marks follow their base",
         "e\xCC\x81\xCC\x82x",
         Unit::Cell,
         {0, 0},
         {{0, 1}},
         "e\xCC\x81\xCC\x82x"},
        {"an autowrapped row joins the next",
         "0123456789ab"
         "cd\r\nef",
         Unit::Cell,
         {0, 8},
         {{2, 1}},
         "89abcd\nef"},
        {"a space at the wrap is kept",
         "hello world quiet",
         Unit::Cell,
         {0, 6},
         {{1, 4}},
         "world quiet"},
        {"points outside the text are taken to its edge",
         "ab\r\ncd",
         Unit::Cell,
         {1, 40},
         {{-5, 3}},
         "ab\ncd"},

        {"a word", "ls /usr/lib/x86_64-gnu, ok", Unit::Word, {0, 5}, {}, "/usr/lib/x86_64-gnu"},
        {"a word across the wrap",
         "see http://a.example/x?q=1#f now",
         Unit::Word,
         {1, 2},
         {},
         "http://a.example/x?q=1#f"},
        {"a run of one symbol", "a ==== b", Unit::Word, {0, 3}, {}, "===="},
        {"a wide word", "x \xE4\xB8\xAD\xE6\x96\x87 y", Unit::Word, {0, 3}, {}, "中文"},
        {"a drag extends by words", "one two three", Unit::Word, {0, 1}, {{0, 9}}, "one two three"},
        {"backwards by words", "one two three", Unit::Word, {0, 9}, {{0, 5}}, "two three"},

        {"a line", "one two\r\nthree", Unit::Line, {1, 2}, {}, "three"},
        {"an autowrapped line whole",
         "x\r\n0123456789ab"
         "cd\r\ny",
         Unit::Line,
         {2, 0},
         {},
         "0123456789abcd"},
        {"a drag extends by lines", "a\r\nb\r\nc", Unit::Line, {2, 0}, {{1, 5}}, "b\nc"},
    };
    for (const Drag& drag : cases)
        EXPECT_EQ(selected(drag), drag.text) << drag.label;
}

TEST(TerminalSelection, PaintsWideCharactersWholeAndKeepsItsRangeInOrder) {
    TerminalSelection selection;
    // The wide characters fill columns 0–1 and 4–5, with "ab" at 2–3. Dragging from 3 back to 1
    // ends on a right half, so the start widens to column 0.
    EXPECT_EQ(selected({"",
                        "\xE4\xB8\xAD"
                        "ab\xE6\x96\x87",
                        Unit::Cell,
                        {0, 3},
                        {{0, 1}},
                        ""},
                       &selection),
              "中ab");
    EXPECT_FALSE(selection.empty());
    const auto range = selection.range();
    // Must stop the test on failure, since the next lines dereference the range.
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, (TextPoint{0, 0}));
    EXPECT_EQ(range->second, (TextPoint{0, 3}));
    for (std::size_t c = 0; c < 6; ++c)
        EXPECT_EQ(selection.contains(0, c), c <= 3) << c;
    EXPECT_FALSE(selection.contains(1, 0));

    selection.clear();
    EXPECT_TRUE(selection.empty());
    EXPECT_FALSE(selection.range());
    EXPECT_FALSE(selection.contains(0, 0));

    // A multi-line range covers whole rows between its ends.
    selected({"", "ab\r\ncd\r\nef", Unit::Cell, {0, 1}, {{2, 0}}, ""}, &selection);
    // Column 11 is the last of the row, far beyond "cd": cells count as selected whether or not
    // they hold text.
    EXPECT_TRUE(selection.contains(1, 11));
    EXPECT_FALSE(selection.contains(0, 0));
    EXPECT_FALSE(selection.contains(2, 1));
}

TEST(TerminalSelection, ReachesIntoTheHistoryAndFollowsItsText) {
    TerminalScreen screen(10, 3);
    screen.set_scrollback_limit(4);
    screen.feed("l0\r\nl1\r\nl2\r\nl3\r\nl4");  // l0 and l1 leave the screen: lines 0–4
    ASSERT_EQ(screen.history_pushed(), 2u);
    TerminalSelection selection;
    selection.begin(screen, {1, 0}, Unit::Line);
    selection.extend(screen, {3, 0});
    EXPECT_EQ(selection.text(screen), "l1\nl2\nl3");

    // The screen scrolls: the selection stays on its lines.
    screen.feed("\r\nl5\r\nl6");
    EXPECT_EQ(selection.text(screen), "l1\nl2\nl3");

    // Lines that left the history are cut off the start.
    screen.feed("\r\nl7\r\nl8\r\nl9");  // history: l3 … l6
    EXPECT_EQ(selection.text(screen), "l3");
    // One more line pushes l3 out of the four-line history, and with it the last of the selection.
    screen.feed("\r\nla");
    EXPECT_EQ(selection.text(screen), "");

    // A press above the oldest line starts at the oldest line.
    selection.begin(screen, {0, 5}, Unit::Cell);
    selection.extend(screen, {9, 1});
    EXPECT_EQ(selection.text(screen), "l4\nl5\nl6\nl7\nl8\nl9");
}

TEST(TerminalSelection, TextOfTheScreenAndItsHistory) {
    TerminalScreen screen(6, 3);
    screen.feed(
        "a\r\nb\xE4\xB8\xAD"
        "e\xCC\x81\r\nhello world\r\n\r\n");
    // History: "a", "b中é", "hello " (wrapped); screen: "world", "", "".
    ASSERT_EQ(screen.history_size(), 3u);
    EXPECT_EQ(screen_text(screen), "world\n\n");
    EXPECT_EQ(screen_text(screen, 1), "hello\nworld\n\n") << "one line per row";
    EXPECT_EQ(screen_text(screen, 2), "b中e\xCC\x81\nhello\nworld\n\n");
    // Asking for more history than the three lines held gives what there is.
    EXPECT_EQ(screen_text(screen, 100), "a\nb中e\xCC\x81\nhello\nworld\n\n");

    // A selection joins the wrapped line across the top of the screen, its last blank kept.
    TerminalSelection selection;
    selection.begin(screen, {3, 2}, Unit::Line);
    EXPECT_EQ(selection.text(screen), "hello world");

    TerminalScreen alternate(6, 2);
    // "main" has scrolled into the history before the switch to the alternate screen. The cursor
    // escape counts from 1, so "x" lands at column index 3, and the three blanks before it are
    // kept while the colour leaves no trace in the text.
    alternate.feed("main\r\n\r\n\x1b[?1049h\x1b[H\x1b[31mfull\x1b[2;4Hx");
    EXPECT_EQ(screen_text(alternate), "full\n   x");
}

}  // namespace
}  // namespace remote
