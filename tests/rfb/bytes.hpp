// Builds server byte streams for the RFB tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace remote::rfb::testing {

struct Bytes {
    std::vector<std::uint8_t> data;

    Bytes& u8(std::uint32_t value) {
        data.push_back(static_cast<std::uint8_t>(value));
        return *this;
    }
    Bytes& u16(std::uint32_t value) { return u8(value >> 8).u8(value); }
    Bytes& u32(std::uint32_t value) { return u16(value >> 16).u16(value); }
    Bytes& text(std::string_view text) {
        data.insert(data.end(), text.begin(), text.end());
        return *this;
    }
    Bytes& repeat(std::uint8_t value, std::size_t count) {
        data.insert(data.end(), count, value);
        return *this;
    }
    // A rectangle header.
    Bytes& rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                std::int32_t encoding) {
        return u16(x).u16(y).u16(w).u16(h).u32(static_cast<std::uint32_t>(encoding));
    }
    // A pixel in the client format: blue, green, red, unused.
    Bytes& pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return u8(b).u8(g).u8(r).u8(0); }
};

// The stored value of an opaque pixel.
constexpr std::uint32_t rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return r | (std::uint32_t{g} << 8) | (std::uint32_t{b} << 16) | 0xFF000000u;
}

}  // namespace remote::rfb::testing
