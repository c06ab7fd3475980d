// A TCP connection as an RFB stream: blocking, with an optional read time-out, read through a
// buffer so that the many small reads of a tiled encoding cost no system call each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rfb/server_stream.hpp"

namespace remote::rfb {

class SocketStream final : public ServerStream {
  public:
    // Resolves and tries each address in order; TCP_NODELAY on. A refused connection is
    // "Connection refused", a timed-out one "Connection timed out". Gives up within a few
    // milliseconds of `dropped` saying so, during the lookup as during the connect.
    static IoResult<std::unique_ptr<SocketStream>> connect(const std::string& host,
                                                           std::uint16_t port,
                                                           const std::function<bool()>& dropped);
    // Takes an already connected socket (owned from then on).
    static std::unique_ptr<SocketStream> adopt(int fd);
    ~SocketStream() override;
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    IoResult<void> read_exact(std::span<std::uint8_t> bytes) override;
    IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;
    // Up to the buffer's size, from the buffer (filled as far as needed).
    std::optional<std::span<const std::uint8_t>> borrow(std::size_t count) override;
    std::uint64_t received() const override { return received_; }
    void set_read_timeout(std::optional<std::chrono::milliseconds> limit) override;
    int fd() const override { return fd_; }

  private:
    explicit SocketStream(int fd);
    // One receive into the buffer's free end.
    IoResult<void> fill();

    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
    std::uint64_t received_ = 0;
};

// The kind and text of an operating-system error number.
IoError os_error(int error);

}  // namespace remote::rfb
