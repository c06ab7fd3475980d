// remote-vt: runs bytes a terminal program wrote (a `script` recording, say) through Remote's
// terminal emulator and prints the screen they leave, to see what the window would show.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/ui/renderer.hpp"
#include "vt/screen_dump.hpp"
#include "vt/terminal_screen.hpp"
#include "vt/terminal_view.hpp"

namespace {

constexpr std::string_view usage =
    R"(usage: remote-vt replay FILE [--size COLSxROWS] [--attrs] [--png OUT.png]

Feeds FILE's bytes to the terminal emulator on a screen of COLSxROWS cells (default 80x24) and
prints the screen it ends with:
  one line per row: the row's text, trailing blanks trimmed, each wide character once and
  combining marks after their base;
  then "cursor ROW COL" (0-based).

--attrs then prints each row's style runs, one line per row:
  ROW: COL+LENGTH [fg=C] [bg=C] [bold] [dim] [italic] [underline] [blink] [inverse]
       [invisible] [strike] ...
  where C is 0-15 for the named colours, p0-p255 for the 256-colour palette and #rrggbb for
  24-bit colour; a run without fg= or bg= has the default colour. For example:
  3: 0+4 fg=1 bold 4+76

--png also paints the screen as the session page does and writes the picture to OUT.png.

Replies the emulator would send to the program (cursor reports and the like) are dropped.
)";

// Columns come before rows, matching the COLSxROWS order. parse_size fills the struct by position
// and both fields have the same type, so swapping them would still compile but would transpose the
// screen.
struct Size {
    std::size_t columns = 80;
    std::size_t rows = 24;
};

// "COLSxROWS", each side 1 to the screen's limit.
std::optional<Size> parse_size(std::string_view text) {
    // Splits at the first 'x'. In "80x24x2" the row part becomes "24x2", which the digit check
    // rejects.
    const std::size_t x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const auto number = [](std::string_view digits,
                           std::size_t limit) -> std::optional<std::size_t> {
        // Five digits keep value at 99999 or below, so the multiplication cannot overflow before
        // the limit is checked. The cap counts leading zeros too: "00080" gives 80, but "000080"
        // is refused.
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        std::size_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::size_t>(c - '0');
        }
        if (value < 1 || value > limit) return std::nullopt;
        return value;
    };
    const auto columns = number(text.substr(0, x), remote::TerminalScreen::max_columns);
    // With nothing after the 'x', as in "80x", x + 1 equals the text's length. substr allows that
    // and returns an empty view, which number refuses.
    const auto rows = number(text.substr(x + 1), remote::TerminalScreen::max_rows);
    if (!columns || !rows) return std::nullopt;
    return Size{*columns, *rows};
}

// Returns the exit status so that main can report and leave in one statement; 2 is also the status
// for a usage error.
int fail(const std::string& message) {
    std::cerr << "remote-vt: " << message << "\n";
    return 2;
}

}  // namespace

// Options are all checked before FILE is opened, so a bad one ends the run with nothing on
// standard output. After that the bytes go through one screen, which the text dump, the style dump
// and the picture all read.
int main(int argc, char** argv) {
    if (argc >= 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << usage;
        return 0;
    }
    if (argc < 3 || std::string_view(argv[1]) != "replay") {
        std::cerr << usage;
        return 2;
    }
    const char* path = argv[2];
    Size size;
    bool attrs = false;
    const char* png = nullptr;
    for (int i = 3; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--attrs") {
            attrs = true;
        } else if (option == "--png" && i + 1 < argc) {
            // Stepping i past the value keeps the loop from reading it as an option. If an option
            // is repeated, the last value wins.
            png = argv[++i];
        } else if (option == "--size" && i + 1 < argc) {
            const auto parsed = parse_size(argv[++i]);
            if (!parsed) {
                return fail("--size takes COLSxROWS, each from 1 to " +
                            std::to_string(remote::TerminalScreen::max_columns) + " columns and " +
                            std::to_string(remote::TerminalScreen::max_rows) + " rows");
            }
            size = *parsed;
        } else {
            return fail("unknown option " + std::string(option) + " (see --help)");
        }
    }
    // Binary mode keeps the bytes as recorded; a text-mode stream may translate line endings on
    // some platforms.
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail(std::string("cannot read ") + path);
    // The extra parentheses around the first iterator stop this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    if (file.bad()) return fail(std::string("cannot read ") + path);

    remote::TerminalScreen screen(size.columns, size.rows);
    screen.feed(bytes);
    // The text is printed before the picture is attempted, so a failed PNG write still leaves the
    // dump on standard output, with exit status 2.
    std::cout << remote::screen_dump(screen);
    if (attrs) std::cout << remote::style_dump(screen);
    if (png) {
        namespace m = remote::terminal_metrics;
        // The cell grid plus an inset on both sides: 80x24 is 80 advances wide and 24 line heights
        // tall, each plus two insets.
        const mavo_ui::Size picture{
            2 * m::inset + m::cell_advance * static_cast<float>(size.columns),
            2 * m::inset + m::line_height * static_cast<float>(size.rows)};
        // The renderer is built on this shaper and write_png takes the same one, so it is declared
        // first and outlives both uses.
        mavo_ui::TextShaper shaper;
        const mavo_ui::TextRenderer monospace(shaper, mavo_ui::FontFamily::Mono);
        mavo_ui::Scene scene(picture);
        remote::paint_terminal(scene, monospace, {0, 0, picture.width, picture.height}, &screen);
        if (!mavo_ui::write_png(scene, shaper, 1, png))
            return fail(std::string("cannot write ") + png);
    }
    return 0;
}
