// Feed throughput of the terminal screen model on four kinds of output, against a well-known
// terminal library's screen layer fed the same bytes in the same chunks:
//   ascii: plain text lines; sgr: text dense with colour changes and cursor moves (as colour
//   listings and process monitors write); utf8: accented, CJK and emoji text; replay: the
//   recordings of real programs in tests/vt/recordings, one after another (scrolling regions,
//   the alternate screen, line editing, full-screen redraws); clear: "ESC [ 2 J" and a newline
//   over and over, as `yes` floods a terminal with it.
// Generated inputs come from a fixed seed, so every run times the same bytes.
//
// Scrollback: lines of 200 columns of coloured text scrolling off a 200 × 50 screen whose
// history is full (10,000 lines), so every line kept drops the oldest. ScrollbackAppend times
// the history's append of one such line alone and reports the memory the full history holds
// per line; ScrollbackFeed times the whole stream with the history on and off; the reference is
// the same stream through libvterm, whose line callback copies each line's cells into a ring
// allocated beforehand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <vterm.h>
}

#include "vt/terminal_history.hpp"
#include "vt/terminal_screen.hpp"

namespace {

enum class Input { Ascii, Sgr, Utf8, Replay, Clear };

constexpr std::size_t input_bytes = 4 << 20;
constexpr std::size_t chunk_bytes = 4096;  // about what one read from the SSH channel brings

std::string generate(Input kind) {
    std::mt19937 random(20261212);  // the engine's output is fixed by the standard
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    static const char* const words[] = {"build",      "remote", "session",    "terminal", "the",
                                        "connection", "of",     "drwxr-xr-x", "root",     "4096"};
    static const char* const wide[] = {"é", "ü", "ñ", "中", "文", "字", "日本", "😀", "🚀", "Ω"};
    std::string out;
    out.reserve(input_bytes + 256);
    std::size_t column = 0;
    while (out.size() < input_bytes) {
        switch (kind) {
            case Input::Ascii:
                out += words[pick(10)];
                break;
            case Input::Sgr:
                out += "\x1b[";
                out += std::to_string(30 + pick(8));
                if (pick(3) == 0) out += ";1";
                out += 'm';
                out += words[pick(10)];
                out += "\x1b[0m";
                if (pick(6) == 0) {
                    out += "\x1b[" + std::to_string(1 + pick(24)) + ";" +
                           std::to_string(1 + pick(80)) + "H";
                }
                if (pick(10) == 0) out += "\x1b[K";
                break;
            case Input::Utf8:
                out += wide[pick(10)];
                out += words[pick(10)];
                out += wide[pick(10)];
                break;
            case Input::Clear:
                out += "\x1b[2J\n";
                continue;
            case Input::Replay:  // read, not generated
                return out;
        }
        out += ' ';
        column += 8;
        if (column > 70) {
            out += "\r\n";
            column = 0;
        }
    }
    return out;
}

// Every recording, in name order, one after another.
std::string recordings() {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(RECORDINGS_DIR)) {
        if (entry.path().extension() == ".raw") paths.push_back(entry.path());
    }
    std::ranges::sort(paths);
    std::string out;
    for (const auto& path : paths) {
        std::ifstream file(path, std::ios::binary);
        out.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return out;
}

const std::string& input(Input kind) {
    static const std::string inputs[] = {generate(Input::Ascii), generate(Input::Sgr),
                                         generate(Input::Utf8), recordings(),
                                         generate(Input::Clear)};
    return inputs[static_cast<int>(kind)];
}

void BM_TerminalFeed(benchmark::State& state, Input kind) {
    const std::string& bytes = input(kind);
    remote::TerminalScreen screen(80, 24);
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += chunk_bytes)
            screen.feed(std::string_view(bytes).substr(at, chunk_bytes));
        benchmark::DoNotOptimize(screen.cursor_row());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK_CAPTURE(BM_TerminalFeed, ascii, Input::Ascii);
BENCHMARK_CAPTURE(BM_TerminalFeed, sgr, Input::Sgr);
BENCHMARK_CAPTURE(BM_TerminalFeed, utf8, Input::Utf8);
BENCHMARK_CAPTURE(BM_TerminalFeed, replay, Input::Replay);
BENCHMARK_CAPTURE(BM_TerminalFeed, clear, Input::Clear);

void BM_LibvtermFeed(benchmark::State& state, Input kind) {
    const std::string& bytes = input(kind);
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(
        vt, [](const char*, std::size_t, void*) {}, nullptr);  // replies
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += chunk_bytes) {
            const std::size_t length = std::min(chunk_bytes, bytes.size() - at);
            vterm_input_write(vt, bytes.data() + at, length);
        }
        VTermPos cursor;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
        benchmark::DoNotOptimize(cursor.row);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    vterm_free(vt);
}
BENCHMARK_CAPTURE(BM_LibvtermFeed, ascii, Input::Ascii);
BENCHMARK_CAPTURE(BM_LibvtermFeed, sgr, Input::Sgr);
BENCHMARK_CAPTURE(BM_LibvtermFeed, utf8, Input::Utf8);
BENCHMARK_CAPTURE(BM_LibvtermFeed, replay, Input::Replay);
BENCHMARK_CAPTURE(BM_LibvtermFeed, clear, Input::Clear);

// ---- Scrollback ----

constexpr std::size_t scroll_columns = 200, scroll_rows = 50;
constexpr std::size_t scroll_lines = 10000;  // the default history
constexpr std::size_t stream_lines = 2000;   // per pass of the stream benchmarks

// Lines of scroll_columns printed characters in changing colours, each ended by CR LF.
const std::string& coloured_lines() {
    static const std::string text = [] {
        std::mt19937 random(20261213);
        static const char* const words[] = {"build", "remote",     "session", "terminal",
                                            "the",   "connection", "of",      "drwxr-xr-x",
                                            "root",  "4096"};
        std::string out;
        for (std::size_t line = 0; line < stream_lines; ++line) {
            std::size_t column = 0;
            while (column < scroll_columns) {
                out += "\x1b[" + std::to_string(31 + random() % 7) + (random() % 3 ? "m" : ";1m");
                std::string word = words[random() % 10];
                word += ' ';
                word.resize(std::min(word.size(), scroll_columns - column));
                out += word;
                column += word.size();
            }
            out += "\x1b[m\r\n";
        }
        return out;
    }();
    return text;
}

void BM_ScrollbackAppend(benchmark::State& state) {
    // One row of the coloured text, as the screen holds it.
    remote::TerminalScreen source(scroll_columns, 1);
    source.feed(std::string_view(coloured_lines()).substr(0, coloured_lines().find('\r')));
    remote::TerminalGrid grid(scroll_columns, 1);
    grid.prepare_write(0, 0, scroll_columns);
    std::copy(source.row(0).begin(), source.row(0).end(), grid.row_cells(0));

    remote::TerminalHistory history(scroll_lines);
    for (std::size_t i = 0; i < 2 * scroll_lines; ++i)
        history.push(grid, 0);
    for (auto _ : state) {
        history.push(grid, 0);
        benchmark::DoNotOptimize(history.row(scroll_lines - 1).data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["bytes_per_line"] =
        static_cast<double>(history.bytes()) / static_cast<double>(history.size());
    state.counters["history_MiB"] = static_cast<double>(history.bytes()) / (1 << 20);
}
BENCHMARK(BM_ScrollbackAppend);

void BM_ScrollbackFeed(benchmark::State& state, bool history_on) {
    const std::string& bytes = coloured_lines();
    remote::TerminalScreen screen(scroll_columns, scroll_rows);
    screen.set_scrollback_limit(history_on ? scroll_lines : 0);
    while (screen.history_size() < screen.scrollback_limit())
        screen.feed(bytes);
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += chunk_bytes)
            screen.feed(std::string_view(bytes).substr(at, chunk_bytes));
        benchmark::DoNotOptimize(screen.cursor_row());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stream_lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    if (history_on) {
        state.counters["bytes_per_line"] = static_cast<double>(screen.history_bytes()) /
                                           static_cast<double>(screen.history_size());
    }
}
BENCHMARK_CAPTURE(BM_ScrollbackFeed, history_on, true);
BENCHMARK_CAPTURE(BM_ScrollbackFeed, history_off, false);

// libvterm's lines, copied into a ring of scroll_lines lines allocated beforehand.
struct LibvtermHistory {
    std::vector<VTermScreenCell> cells =
        std::vector<VTermScreenCell>(scroll_lines * scroll_columns);
    std::vector<int> widths = std::vector<int>(scroll_lines);
    std::size_t next = 0;
    std::size_t pushed = 0;
};

void BM_LibvtermScrollbackFeed(benchmark::State& state) {
    const std::string& bytes = coloured_lines();
    VTerm* vt = vterm_new(scroll_rows, scroll_columns);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(
        vt, [](const char*, std::size_t, void*) {}, nullptr);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    LibvtermHistory history;
    VTermScreenCallbacks callbacks{};
    callbacks.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
        auto& kept = *static_cast<LibvtermHistory*>(user);
        const auto n = std::min(static_cast<std::size_t>(cols), scroll_columns);
        std::copy_n(cells, n,
                    kept.cells.begin() + static_cast<std::ptrdiff_t>(kept.next * scroll_columns));
        kept.widths[kept.next] = static_cast<int>(n);
        kept.next = (kept.next + 1) % scroll_lines;
        ++kept.pushed;
        return 1;
    };
    vterm_screen_set_callbacks(screen, &callbacks, &history);
    vterm_screen_reset(screen, 1);
    while (history.pushed < scroll_lines)
        vterm_input_write(vt, bytes.data(), bytes.size());
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += chunk_bytes)
            vterm_input_write(vt, bytes.data() + at, std::min(chunk_bytes, bytes.size() - at));
        benchmark::DoNotOptimize(history.next);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stream_lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    vterm_free(vt);
}
BENCHMARK(BM_LibvtermScrollbackFeed);

}  // namespace

BENCHMARK_MAIN();
