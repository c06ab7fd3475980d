// One zlib stream of an RFB connection. Zlib, ZRLE and Tight keep their streams for the life of
// the connection, each rectangle's data continuing the last; what a rectangle inflates to is
// bounded by what the rectangle needs, checked as the bytes come out, never after.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "rfb/stream.hpp"

namespace remote::rfb {

inline constexpr std::string_view zlib_corrupt = "the server's compressed data is corrupt";
inline constexpr std::string_view zlib_too_long =
    "the server's compressed data holds more than "
    "its rectangle";
inline constexpr std::string_view zlib_too_short =
    "the server's compressed data holds less than "
    "its rectangle";

// Bytes that keep their room between uses: growing leaves the new bytes unset (inflated output
// overwrites them) and shrinking frees nothing.
class ByteBuffer {
  public:
    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    // Keeps the first bytes, as many as fit.
    void resize(std::size_t size);
    std::span<std::uint8_t> span() { return {data(), size_}; }
    std::span<const std::uint8_t> span() const { return {data(), size_}; }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class Inflater {
  public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Reads `compressed` bytes from the stream and inflates them into exactly `out`: fewer
    // bytes, or more, fail.
    IoResult<void> inflate_exact(Stream& stream, std::uint32_t compressed,
                                 std::span<std::uint8_t> out);
    // Reads `compressed` bytes and inflates them into `out`, growing it up to `limit` bytes
    // (more fails); `out` holds what they inflated to.
    IoResult<void> inflate_bounded(Stream& stream, std::uint32_t compressed, std::size_t limit,
                                   ByteBuffer& out);
    // Reads `compressed` bytes and keeps the first `limit` bytes they inflate to in `out`; what
    // follows is read past without being inflated, and so is data that is not zlib, which gives
    // false. Only the stream's own errors fail.
    IoResult<bool> inflate_prefix(Stream& stream, std::uint32_t compressed, std::size_t limit,
                                  ByteBuffer& out);
    // Starts the stream over, as Tight's reset bits ask.
    void reset();

  private:
    // Where inflated bytes go: a fixed span, or a vector grown up to `limit`. A prefix stops
    // taking input once it is full, once the stream ends, or at data that is not zlib
    // (`corrupt`), instead of failing.
    struct Output {
        std::uint8_t* data = nullptr;
        std::size_t capacity = 0;
        std::size_t produced = 0;
        ByteBuffer* growable = nullptr;
        std::size_t limit = 0;
        bool prefix = false;
        bool stopped = false;
        bool corrupt = false;
    };
    // Feeds input to zlib; fails when the output would pass its capacity (or limit).
    IoResult<void> feed(std::span<const std::uint8_t> input, Output& out);
    IoResult<void> read_and_feed(Stream& stream, std::uint32_t compressed, Output& out);
    // Inflates into `out.growable`, grown as it fills up to `out.limit`.
    IoResult<void> inflate_growing(Stream& stream, std::uint32_t compressed, Output& out);

    struct State;
    std::unique_ptr<State> state_;
    std::vector<std::uint8_t> input_;  // compressed bytes read from a socket, reused
};

}  // namespace remote::rfb
