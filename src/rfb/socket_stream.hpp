// A TCP connection as an RFB stream: blocking, with an optional read time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
    ~SocketStream() override;
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    IoResult<void> read_exact(std::span<std::uint8_t> bytes) override;
    IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;
    void set_read_timeout(std::optional<std::chrono::milliseconds> limit) override;
    int fd() const override { return fd_; }

  private:
    explicit SocketStream(int fd) : fd_(fd) {}
    int fd_;
};

// The kind and text of an operating-system error number.
IoError os_error(int error);

}  // namespace remote::rfb
