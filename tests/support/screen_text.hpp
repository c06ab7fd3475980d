// A terminal screen as text, one line per row, for tests that look for what a shell printed.
#pragma once

#include <string>

#include "vt/terminal_screen.hpp"

namespace remote::testing {

inline std::string screen_text(const TerminalScreen& screen) {
    std::string out;
    for (std::size_t r = 0; r < screen.height(); ++r) {
        for (const TermCell& cell : screen.row(r))
            out += cell.character < 0x80 ? static_cast<char>(cell.character) : '?';
        out += '\n';
    }
    return out;
}

}  // namespace remote::testing
