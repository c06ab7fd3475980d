/*
 * Implements the in-memory stream, and builds the integer readers and the skip on read_exact
 * alone, so that they work over any Stream.
 */
#include "rfb/stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace remote::rfb {

IoResult<void> MemoryStream::read_exact(std::span<std::uint8_t> bytes) {
    if (input_.size() - at_ < bytes.size()) {
        // A short read uses up the rest, so later reads also find the end; `bytes` is left
        // untouched.
        at_ = input_.size();
        return std::unexpected(IoError::end_of_stream());
    }
    if (!bytes.empty()) std::memcpy(bytes.data(), input_.data() + at_, bytes.size());
    at_ += bytes.size();
    return {};
}

std::optional<std::span<const std::uint8_t>> MemoryStream::borrow(std::size_t count) {
    // Leaves at_ alone, so read_exact can still take what is there.
    if (input_.size() - at_ < count) return std::nullopt;
    const auto bytes = input_.subspan(at_, count);
    at_ += count;
    return bytes;
}

IoResult<void> MemoryStream::write_all(std::span<const std::uint8_t> bytes) {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    return {};
}

IoResult<std::uint8_t> read_u8(Stream& stream) {
    std::array<std::uint8_t, 1> bytes{};
    if (auto read = stream.read_exact(bytes); !read) return std::unexpected(read.error());
    return bytes[0];
}

IoResult<std::uint16_t> read_u16(Stream& stream) {
    std::array<std::uint8_t, 2> bytes{};
    if (auto read = stream.read_exact(bytes); !read) return std::unexpected(read.error());
    // Bytes 0x01 0x02 give 0x0102, 258.
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

IoResult<std::uint32_t> read_u32(Stream& stream) {
    std::array<std::uint8_t, 4> bytes{};
    if (auto read = stream.read_exact(bytes); !read) return std::unexpected(read.error());
    // Widened before the shift: a byte promotes to int, and 0x80 or more shifted by 24 would not
    // fit one.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

IoResult<void> discard(Stream& stream, std::uint64_t count) {
    std::array<std::uint8_t, 4096> sink{};
    while (count > 0) {
        // Compared in 64 bits, so a large count is not cut short first. 10,000 bytes go as 4,096,
        // 4,096 and 1,808.
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, sink.size()));
        if (auto read = stream.read_exact(std::span(sink.data(), piece)); !read) return read;
        count -= piece;
    }
    return {};
}

}  // namespace remote::rfb
