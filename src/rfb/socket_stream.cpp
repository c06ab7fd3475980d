/*
 * Buffers a blocking TCP socket so that small reads are served from memory and large ones go
 * straight to the caller. read_exact and borrow share one pair of cursors over the buffer, so
 * calls to the two can be mixed and the bytes still come out in order. Both refill from the socket
 * when too little is left, while writes bypass the buffer. System errors become an IoError whose
 * kind callers can branch on.
 */
#include "rfb/socket_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
    // Nagle's algorithm would hold back small messages, such as a key event, until earlier data is
    // acknowledged. A failure here costs only latency, so the result is dropped.
    const int on = 1;
    (void)::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return std::unique_ptr<SocketStream>(new SocketStream(*fd));
}

namespace {
// Also the most that borrow can hand out, and the size from which read_exact skips the buffer.
constexpr std::size_t buffer_size = 64 * 1024;
}

SocketStream::SocketStream(int fd) : fd_(fd), buffer_(buffer_size) {}

std::unique_ptr<SocketStream> SocketStream::adopt(int fd) {
    return std::unique_ptr<SocketStream>(new SocketStream(fd));
}

SocketStream::~SocketStream() {
    ::close(fd_);
}

// Needs end_ below the buffer's size: recv with no room returns 0, which would pass for the end of
// the stream. read_exact empties the buffer first, and borrow calls only while end_ < count.
IoResult<void> SocketStream::fill() {
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
            received_ += static_cast<std::uint64_t>(got);
            return {};
        }
        if (got == 0) return std::unexpected(IoError::end_of_stream());
        // An expired read time-out may come as either name; folding them lets os_error list one,
        // as equal case labels do not compile.
        if (errno != EINTR) return std::unexpected(os_error(errno == EWOULDBLOCK ? EAGAIN : errno));
    }
}

// With 30 bytes buffered and 100 wanted, it copies 30, refills, then copies 70 and leaves the rest
// unread. After a failure the bytes already taken stay consumed.
IoResult<void> SocketStream::read_exact(std::span<std::uint8_t> bytes) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t piece = std::min(bytes.size() - at, end_ - begin_);
        if (piece > 0) std::memcpy(bytes.data() + at, buffer_.data() + begin_, piece);
        at += piece;
        begin_ += piece;
        if (at == bytes.size()) return {};
        // Reached only once the buffer is used up, so no unread byte is lost and fill gets the
        // whole capacity.
        begin_ = end_ = 0;
        // What does not fit the buffer goes straight to its place.
        if (bytes.size() - at >= buffer_.size()) {
            const ssize_t got = ::recv(fd_, bytes.data() + at, bytes.size() - at, 0);
            if (got > 0) {
                at += static_cast<std::size_t>(got);
                received_ += static_cast<std::uint64_t>(got);
                if (at == bytes.size()) return {};
            } else if (got == 0) {
                return std::unexpected(IoError::end_of_stream());
            } else if (errno != EINTR) {
                return std::unexpected(os_error(errno == EWOULDBLOCK ? EAGAIN : errno));
            }
            continue;
        }
        if (auto filled = fill(); !filled) return filled;
    }
}

// The span points into the buffer and holds only until the next read_exact or borrow. When a fill
// fails, what has arrived stays buffered.
std::optional<std::span<const std::uint8_t>> SocketStream::borrow(std::size_t count) {
    if (count > buffer_.size()) return std::nullopt;
    if (end_ - begin_ < count) {
        // Moves what is left to the front, then fills until there is enough.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        // With begin_ 60,000 and end_ 60,100, only 5,436 bytes are free behind the data; moving
        // the 100 to the front makes room for any allowed count.
        end_ -= begin_;
        begin_ = 0;
        while (end_ < count)
            if (!fill()) return std::nullopt;
    }
    const std::span<const std::uint8_t> bytes(buffer_.data() + begin_, count);
    begin_ += count;
    return bytes;
}

IoResult<void> SocketStream::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Without MSG_NOSIGNAL, sending to a closed connection raises SIGPIPE, which ends the
        // process by default.
        const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent > 0) {
            at += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno != EINTR) {
            return std::unexpected(os_error(errno));
        }
    }
    return {};
}

// A zero timeval means waiting without limit, which is what no limit gives, and a limit of 0 ms
// too. 1,500 ms becomes 1 s and 500,000 µs.
void SocketStream::set_read_timeout(std::optional<std::chrono::milliseconds> limit) {
    timeval value{};
    if (limit) {
        value.tv_sec = static_cast<time_t>(limit->count() / 1000);
        value.tv_usec = static_cast<suseconds_t>((limit->count() % 1000) * 1000);
    }
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

}  // namespace remote::rfb
