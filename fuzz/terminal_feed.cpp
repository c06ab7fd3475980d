// Terminal output comes from the remote program: whatever the bytes, however they are split into
// chunks and wherever the screen is resized, the screen keeps its shape, its cursor and region
// inside it, wide characters whole and marks and the title within their bounds; and the split
// does not change the result (cells, styles, modes, title, the grid on show, the replies).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "vt/screen_dump.hpp"
#include "vt/terminal_screen.hpp"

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
    // The title: valid UTF-8 of at most 256 characters, none of them a control.
    std::size_t characters = 0;
    for (unsigned char byte : screen.title()) {
        if (byte < 0x20 || byte == 0x7F) std::abort();
        if ((byte & 0xC0) != 0x80) ++characters;
    }
    if (characters > TerminalScreen::max_title_characters) std::abort();
    if (remote::make_valid_utf8(screen.title()) != screen.title()) std::abort();
}

struct Run {
    TerminalScreen screen;
    std::vector<std::string> replies;

    Run(std::size_t width, std::size_t height) : screen(width, height) {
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

    Run whole(width, height);
    whole.screen.feed(stream.first(half));
    check(whole.screen, width, height);
    whole.screen.resize(resized_width, resized_height);
    check(whole.screen, resized_width, resized_height);
    whole.screen.feed(stream.subspan(half));
    check(whole.screen, resized_width, resized_height);

    Run pieces(width, height);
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
    return 0;
}
