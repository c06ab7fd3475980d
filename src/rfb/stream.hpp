// The byte streams the RFB client reads from and writes to: a TCP socket in a session, a memory
// buffer in tests, fuzzing and benchmarks. Errors keep their kind, because the session reports an
// end of stream differently before and after it is connected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace remote::rfb {

struct IoError {
    enum class Kind : std::uint8_t {
        EndOfStream,
        TimedOut,
        WouldBlock,
        Refused,
        InvalidData,
        Other,
        Denied,  // the server refused the password
    };
    Kind kind = Kind::Other;
    std::string message;

    static IoError end_of_stream() { return {Kind::EndOfStream, "failed to fill whole buffer"}; }
    static IoError invalid(std::string text) { return {Kind::InvalidData, std::move(text)}; }

    bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> invalid(std::string text) {
    return std::unexpected(IoError::invalid(std::move(text)));
}

class Stream {
  public:
    virtual ~Stream() = default;
    // Fills `bytes` completely, or fails (an early end is EndOfStream).
    virtual IoResult<void> read_exact(std::span<std::uint8_t> bytes) = 0;
    virtual IoResult<void> write_all(std::span<const std::uint8_t> bytes) = 0;
    // The next `count` bytes without copying them, when the stream holds them in memory (they
    // are consumed); nothing otherwise, and then nothing is consumed.
    virtual std::optional<std::span<const std::uint8_t>> borrow(std::size_t) {
        return std::nullopt;
    }
    // How many bytes came from the peer so far: what the link's speed is measured by.
    virtual std::uint64_t received() const { return 0; }
};

// Reads from a fixed buffer; records what is written.
class MemoryStream final : public Stream {
  public:
    explicit MemoryStream(std::span<const std::uint8_t> input) : input_(input) {}

    IoResult<void> read_exact(std::span<std::uint8_t> bytes) override;
    IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;
    std::optional<std::span<const std::uint8_t>> borrow(std::size_t count) override;

    const std::vector<std::uint8_t>& written() const { return written_; }
    std::size_t remaining() const { return input_.size() - at_; }
    void rewind() { at_ = 0; }

  private:
    std::span<const std::uint8_t> input_;
    std::size_t at_ = 0;
    std::vector<std::uint8_t> written_;
};

// Big-endian readers over a stream.
IoResult<std::uint8_t> read_u8(Stream& stream);
IoResult<std::uint16_t> read_u16(Stream& stream);
IoResult<std::uint32_t> read_u32(Stream& stream);
// Reads and drops `count` bytes in bounded pieces.
IoResult<void> discard(Stream& stream, std::uint64_t count);

}  // namespace remote::rfb
