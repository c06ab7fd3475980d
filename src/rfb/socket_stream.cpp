#include "rfb/socket_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/tcp_connect.hpp"
#include "platform/files.hpp"

namespace remote::rfb {

IoError os_error(int error) {
    switch (error) {
        case ECONNREFUSED:
            return {IoError::Kind::Refused, "Connection refused"};
        case ETIMEDOUT:
            return {IoError::Kind::TimedOut, "Connection timed out"};
        case EAGAIN:  // the read time-out passed
            return {IoError::Kind::WouldBlock, platform::files::os_error_text(error)};
        default:
            return {IoError::Kind::Other, platform::files::os_error_text(error)};
    }
}

IoResult<std::unique_ptr<SocketStream>> SocketStream::connect(
    const std::string& host, std::uint16_t port, const std::function<bool()>& dropped) {
    auto fd = connect_tcp(host, port, dropped);
    if (!fd) {
        const TcpFailure& failure = fd.error();
        switch (failure.kind) {
            case TcpFailure::Kind::Refused:
                return std::unexpected(IoError{IoError::Kind::Refused, "Connection refused"});
            case TcpFailure::Kind::TimedOut:
                return std::unexpected(IoError{IoError::Kind::TimedOut, "Connection timed out"});
            default:
                return std::unexpected(IoError{IoError::Kind::Other, failure.message});
        }
    }
    const int on = 1;
    (void)::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return std::unique_ptr<SocketStream>(new SocketStream(*fd));
}

SocketStream::~SocketStream() {
    ::close(fd_);
}

IoResult<void> SocketStream::read_exact(std::span<std::uint8_t> bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t got = ::recv(fd_, bytes.data() + at, bytes.size() - at, 0);
        if (got > 0) {
            at += static_cast<std::size_t>(got);
        } else if (got == 0) {
            return std::unexpected(IoError::end_of_stream());
        } else if (errno != EINTR) {
            return std::unexpected(os_error(errno == EWOULDBLOCK ? EAGAIN : errno));
        }
    }
    return {};
}

IoResult<void> SocketStream::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent > 0) {
            at += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno != EINTR) {
            return std::unexpected(os_error(errno));
        }
    }
    return {};
}

void SocketStream::set_read_timeout(std::optional<std::chrono::milliseconds> limit) {
    timeval value{};
    if (limit) {
        value.tv_sec = static_cast<time_t>(limit->count() / 1000);
        value.tv_usec = static_cast<suseconds_t>((limit->count() % 1000) * 1000);
    }
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

}  // namespace remote::rfb
