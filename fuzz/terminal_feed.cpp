// Terminal output comes from the remote program: whatever the bytes, however they are split into
// chunks and wherever the screen is resized, the screen keeps its shape, its cursor and region
// inside it, wide characters whole and marks, the title and the history within their bounds;
// and the split does not change the result (cells, styles, modes, title, the grid on show, the
// replies, the history, the bells, the text a selection copies).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "vt/screen_dump.hpp"
#include "vt/terminal_screen.hpp"
#include "vt/terminal_selection.hpp"

namespace {

using remote::TermCell;
using remote::TerminalScreen;

// Replies kept per run; the rest are refused (and counted by the screen as dropped).
constexpr std::size_t kept_replies = 64;

void check(const TerminalScreen& screen, std::size_t width, std::size_t height) {
    if (screen.width() != width || screen.height() != height) std::abort();
    if (screen.cursor_column() >= width || screen.cursor_row() >= height) std::abort();
    if (screen.wrap_pending() && screen.cursor_column() != width - 1) std::abort();
    if (screen.region_top() >= screen.region_bottom() || screen.region_bottom() > height)
        std::abort();
    std::size_t marked = 0;
    for (std::size_t r = 0; r < height; ++r) {
        const auto row = screen.row(r);
        if (row.size() != width) std::abort();
        for (std::size_t c = 0; c < width; ++c) {
            const TermCell& cell = row[c];
            if (cell.is_wide() && (c + 1 >= width || !row[c + 1].is_wide_tail())) std::abort();
            if (cell.is_wide_tail() && (c == 0 || !row[c - 1].is_wide())) std::abort();
            const auto marks = screen.marks(r, c);
            if (marks.size() > remote::TerminalGrid::max_marks_per_cell) std::abort();
            if (!marks.empty()) ++marked;
        }
    }
    if (marked > remote::TerminalGrid::max_marked_cells) std::abort();
    // The history: within its limit, each line no wider than the screen it was written on, wide
    // characters whole.
    if (screen.history_size() > screen.scrollback_limit()) std::abort();
    if (screen.history_pushed() < screen.history_size()) std::abort();
    for (std::size_t i = 0; i < screen.history_size(); ++i) {
        const auto line = screen.history_row(i);
        if (line.size() > screen.history_columns(i) ||
            screen.history_columns(i) > TerminalScreen::max_columns)
            std::abort();
        for (std::size_t c = 0; c < line.size(); ++c) {
            if (line[c].is_wide() && (c + 1 >= line.size() || !line[c + 1].is_wide_tail()))
                std::abort();
            if (screen.history_marks(i, c).size() > remote::TerminalGrid::max_marks_per_cell)
                std::abort();
        }
    }
    // The title: valid UTF-8 of at most 256 characters (and the mark of a cut), none of them a
    // control character or a bidirectional override.
    std::size_t characters = 0;
    for (unsigned char byte : screen.title()) {
        if (byte < 0x20 || byte == 0x7F) std::abort();
        if ((byte & 0xC0) != 0x80) ++characters;
    }
    if (characters > TerminalScreen::max_title_characters + 1) std::abort();
    if (remote::make_valid_utf8(screen.title()) != screen.title()) std::abort();
    for (std::string_view override : {"\u202E", "\u202D", "\u2066", "\u2067", "\u2068"})
        if (screen.title().find(override) != std::string::npos) std::abort();
}

struct Run {
    TerminalScreen screen;
    std::vector<std::string> replies;

    Run(std::size_t width, std::size_t height, std::size_t history) : screen(width, height) {
        screen.set_scrollback_limit(history);
        screen.set_reply_handler([this](std::string_view reply) {
            if (replies.size() >= kept_replies) return false;
            replies.emplace_back(reply);
            return true;
        });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte chooses the chunk sizes, the second the sizes before and after the resize
    // half-way through; the rest is the stream.
    const std::uint8_t seed = data[0];
    const std::size_t width = 1 + (data[1] & 0x0F), height = 1 + ((data[1] >> 4) & 0x07);
    const std::size_t resized_width = 1 + ((data[1] * 7) & 0x0F);
    const std::size_t resized_height = 1 + ((data[1] >> 5) & 0x07);
    const std::span<const std::uint8_t> stream(data + 2, size - 2);
    const std::size_t half = stream.size() / 2;
    // A short history, so that lines are dropped too.
    const std::size_t history = seed % 9;

    Run whole(width, height, history);
    whole.screen.feed(stream.first(half));
    check(whole.screen, width, height);
    whole.screen.resize(resized_width, resized_height);
    check(whole.screen, resized_width, resized_height);
    whole.screen.feed(stream.subspan(half));
    check(whole.screen, resized_width, resized_height);

    Run pieces(width, height, history);
    std::size_t at = 0, step = 0;
    const auto feed_to = [&](std::size_t end, std::size_t w, std::size_t h) {
        while (at < end) {
            const std::size_t chunk =
                std::min<std::size_t>(1 + ((seed >> (step++ % 8)) & 7), end - at);
            pieces.screen.feed(stream.subspan(at, chunk));
            check(pieces.screen, w, h);
            at += chunk;
        }
    };
    feed_to(half, width, height);
    pieces.screen.resize(resized_width, resized_height);
    feed_to(stream.size(), resized_width, resized_height);

    const TerminalScreen& a = whole.screen;
    const TerminalScreen& b = pieces.screen;
    if (remote::screen_dump(a) != remote::screen_dump(b)) std::abort();
    if (remote::style_dump(a) != remote::style_dump(b)) std::abort();
    for (std::size_t r = 0; r < a.height(); ++r) {
        if (!std::ranges::equal(a.row(r), b.row(r))) std::abort();
    }
    if (a.wrap_pending() != b.wrap_pending() || !(a.modes() == b.modes()) ||
        a.alternate_screen() != b.alternate_screen() || a.title() != b.title() ||
        !(a.pen() == b.pen()) || a.region_top() != b.region_top() ||
        a.region_bottom() != b.region_bottom())
        std::abort();
    if (whole.replies != pieces.replies || a.dropped_replies() != b.dropped_replies()) std::abort();
    if (a.history_pushed() != b.history_pushed() || a.history_size() != b.history_size() ||
        a.bells() != b.bells())
        std::abort();
    for (std::size_t i = 0; i < a.history_size(); ++i) {
        if (!std::ranges::equal(a.history_row(i), b.history_row(i)) ||
            a.history_wrapped(i) != b.history_wrapped(i))
            std::abort();
    }
    const std::string text = remote::screen_text(a, history);
    if (text != remote::screen_text(b, history) || !remote::is_valid_utf8(text)) std::abort();

    // A selection from a place the seed picks to the far corner, in the unit it picks.
    const auto first = static_cast<std::int64_t>(a.history_pushed() - a.history_size());
    const remote::TextPoint from{first + (seed >> 4) % 12 - 2, static_cast<std::size_t>(seed % 20)};
    const remote::TextPoint to{first + 40, 0};
    const auto unit = static_cast<remote::SelectionUnit>(seed % 3);
    std::string selected[2];
    for (int i = 0; i < 2; ++i) {
        remote::TerminalSelection selection;
        selection.begin(i == 0 ? a : b, from, unit);
        selection.extend(i == 0 ? a : b, to);
        selected[i] = selection.text(i == 0 ? a : b);
        const auto range = selection.range();
        if (range && range->second < range->first) std::abort();
    }
    if (selected[0] != selected[1] || !remote::is_valid_utf8(selected[0])) std::abort();
    return 0;
}
