// The result of a fallible step: the value, or the message shown to the user (or returned to an
// agent) when the step cannot be done.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace remote {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> failure(std::string_view message) {
    return std::unexpected(std::string(message));
}

}  // namespace remote
