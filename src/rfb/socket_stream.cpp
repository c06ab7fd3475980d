#include "rfb/socket_stream.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

IoResult<std::unique_ptr<SocketStream>> SocketStream::connect(const std::string& host,
                                                              std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        status != 0) {
        if (status == EAI_SYSTEM) return std::unexpected(os_error(errno));
        if (status != EAI_NONAME && status != EAI_NODATA)
            return std::unexpected(IoError{IoError::Kind::Other, ::gai_strerror(status)});
        return std::unexpected(IoError{IoError::Kind::Other, "could not resolve to any addresses"});
    }
    if (!found)
        return std::unexpected(IoError{IoError::Kind::Other, "could not resolve to any addresses"});
    IoError last{IoError::Kind::Other, "could not resolve to any addresses"};
    int fd = -1;
    for (addrinfo* address = found; address; address = address->ai_next) {
        fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            last = os_error(errno);
            continue;
        }
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) break;
        last = os_error(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) return std::unexpected(last);
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return std::unique_ptr<SocketStream>(new SocketStream(fd));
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
