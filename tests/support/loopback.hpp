// Loopback sockets for tests that run servers of their own on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace remote::testing {

// A socket bound to 127.0.0.1 on a port the system chose; its port through `port`.
inline int bind_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A port nothing listens on right now.
inline std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(bind_loopback(port));
    return port;
}

// Whether something accepts connections on 127.0.0.1:`port`.
inline bool accepting(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A port on 127.0.0.1 where a connect hangs: the listener's queue is full and takes no one
// more, so new connections wait for an answer that never comes. Closing `listener` (and the
// `queued` sockets) ends it.
struct HungPort {
    int listener = -1;
    std::vector<int> queued;
    std::uint16_t port = 0;

    HungPort() {
        listener = bind_loopback(port);
        ::listen(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Fill the queue until a connect no longer completes at once.
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            queued.push_back(fd);
            pollfd watch{fd, POLLOUT, 0};
            if (::poll(&watch, 1, 100) == 0) break;  // this one hangs: the queue is full
        }
    }
    ~HungPort() {
        for (int fd : queued)
            ::close(fd);
        ::close(listener);
    }
};

}  // namespace remote::testing
