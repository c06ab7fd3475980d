// Profile ids: 128-bit UUIDs, new ones random (version 4). The canonical text form is the
// lower-case hyphenated one; the parser also takes the other usual spellings.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace remote {

class Uuid {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;  // the nil UUID
    constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A random version-4 UUID from the operating system's random source.
    static Uuid new_v4();

    // Accepts 32 hexadecimal digits, either case, as "simple" (no hyphens), hyphenated
    // 8-4-4-4-12, braced "{hyphenated}" or "urn:uuid:hyphenated" (prefix in any case). Anything
    // else fails with the reason.
    static Result<Uuid> parse(std::string_view text);

    // Canonical text: 36 characters, lower-case, hyphenated.
    std::string to_string() const;

    const Bytes& bytes() const { return bytes_; }
    bool is_nil() const { return *this == Uuid{}; }
    // The version number held in the UUID (4 for the random ones made here).
    int version() const { return bytes_[6] >> 4; }

    bool operator==(const Uuid&) const = default;
    std::strong_ordering operator<=>(const Uuid& other) const {
        return std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) <=> 0;
    }

  private:
    Bytes bytes_{};
};

}  // namespace remote

template <>
struct std::hash<remote::Uuid> {
    std::size_t operator()(const remote::Uuid& id) const noexcept {
        // Random ids: the first eight bytes are as good a hash as any.
        std::size_t value = 0;
        for (std::size_t i = 0; i < sizeof value; ++i)
            value = (value << 8) | id.bytes()[i];
        return value;
    }
};
