// Where a line of a terminal's text is, for tests that wait for what a program printed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

namespace remote::testing {

// The row of `text` (lines joined by "\n") that is exactly `line`, if there is one.
inline std::optional<std::size_t> row_of_line(std::string_view text, std::string_view line) {
    std::size_t row = 0;
    for (std::size_t at = 0; at <= text.size(); ++row) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.substr(at, end - at) == line) return row;
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace remote::testing
