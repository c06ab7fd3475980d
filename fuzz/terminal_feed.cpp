// Terminal output comes from the remote shell: whatever the bytes and however they are split into
// chunks, the screen keeps its shape and its cursor inside it, and the split does not change the
// result.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vt/terminal_screen.hpp"

namespace {

void check(const remote::TerminalScreen& screen) {
    if (screen.width() != 12 || screen.height() != 5) std::abort();
    if (screen.cursor_column() > screen.width() || screen.cursor_row() >= screen.height())
        std::abort();
    for (std::size_t r = 0; r < screen.height(); ++r) {
        if (screen.row(r).size() != screen.width()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the chunk sizes; the rest is the stream.
    const std::uint8_t seed = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    remote::TerminalScreen whole(12, 5);
    whole.feed(stream);
    check(whole);

    remote::TerminalScreen pieces(12, 5);
    std::size_t at = 0, step = 0;
    while (at < stream.size()) {
        const std::size_t chunk =
            std::min<std::size_t>(1 + ((seed >> (step++ % 8)) & 7), stream.size() - at);
        pieces.feed(stream.subspan(at, chunk));
        check(pieces);
        at += chunk;
    }
    for (std::size_t r = 0; r < whole.height(); ++r) {
        if (!std::ranges::equal(whole.row(r), pieces.row(r))) std::abort();
    }
    if (whole.cursor_column() != pieces.cursor_column() ||
        whole.cursor_row() != pieces.cursor_row())
        std::abort();
    return 0;
}
