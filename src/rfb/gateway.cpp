#include "rfb/gateway.hpp"

#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace remote::rfb {
namespace {

// libssh's "no time-out".
constexpr int wait_forever = -1;
// The most one channel read or write asks the library for (it counts in an int).
constexpr std::uint32_t io_piece = 64 * 1024;

class ChannelStream final : public ServerStream {
  public:
    ChannelStream(std::shared_ptr<SshGateway> gateway, SshChannel channel)
        : gateway_(std::move(gateway)), channel_(std::move(channel)) {}

    IoResult<void> read_exact(std::span<std::uint8_t> bytes) override {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const auto want =
                static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - at, io_piece));
            const int got =
                ssh_channel_read_timeout(channel_.get(), bytes.data() + at, want, 0, timeout_);
            if (got > 0) {
                at += static_cast<std::size_t>(got);
                received_ += static_cast<std::uint64_t>(got);
                continue;
            }
            if (got == SSH_ERROR) return std::unexpected(lost());
            // Nothing arrived: the far end finished, the connection went, or the time ran out.
            if (ssh_channel_is_eof(channel_.get()) || ssh_channel_is_closed(channel_.get()))
                return std::unexpected(IoError::end_of_stream());
            if (!ssh_is_connected(gateway_->session())) return std::unexpected(lost());
            if (timeout_ != wait_forever)
                return std::unexpected(IoError{IoError::Kind::WouldBlock, "no data yet"});
        }
        return {};
    }

    IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
        std::size_t at = 0;
        while (at < bytes.size()) {
            // Blocking: waits for the channel's window; a dropped session's shut-down socket
            // ends the wait with an error.
            const auto piece =
                static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - at, io_piece));
            const int sent = ssh_channel_write(channel_.get(), bytes.data() + at, piece);
            if (sent < 0) return std::unexpected(lost());
            if (sent == 0 && !ssh_is_connected(gateway_->session())) return std::unexpected(lost());
            at += static_cast<std::size_t>(sent);
        }
        return {};
    }

    void set_read_timeout(std::optional<std::chrono::milliseconds> limit) override {
        timeout_ = limit ? static_cast<int>(std::clamp<std::int64_t>(
                               limit->count(), 0, std::numeric_limits<int>::max()))
                         : wait_forever;
    }

    int fd() const override { return gateway_->fd(); }
    std::uint64_t received() const override { return received_; }

  private:
    IoError lost() const {
        return {IoError::Kind::Other,
                "The SSH gateway connection failed: " + ssh_error_text(gateway_->session())};
    }

    std::shared_ptr<SshGateway> gateway_;  // outlives the channel
    SshChannel channel_;
    int timeout_ = wait_forever;
    std::uint64_t received_ = 0;
};

}  // namespace

Result<std::shared_ptr<SshGateway>> SshGateway::open(SshLogin login, SshSetup& setup) {
    auto connection = open_ssh_connection(std::move(login), setup);
    if (!connection) return failure(connection.error());
    // Small input messages go out at once, as on a direct connection.
    const int on = 1;
    (void)::setsockopt(connection->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return std::shared_ptr<SshGateway>(new SshGateway(std::move(*connection)));
}

SshGateway::~SshGateway() {
    connection_.disconnect();
}

IoResult<std::unique_ptr<ServerStream>> connect_through(const std::shared_ptr<SshGateway>& gateway,
                                                        const SshSetup& setup,
                                                        const std::string& host,
                                                        std::uint16_t port) {
    // Opened without blocking, so that a dropped session is seen; used blocking, with the
    // stream's own time-outs.
    ssh_set_blocking(gateway->session(), 0);
    auto channel = open_forward_channel(gateway->session(), setup, host, port);
    if (!channel) return std::unexpected(IoError{IoError::Kind::Other, channel.error()});
    ssh_set_blocking(gateway->session(), 1);
    return std::make_unique<ChannelStream>(gateway, std::move(*channel));
}

}  // namespace remote::rfb
