/*
 * Turns a host and port into a connected socket without letting the caller block for long. The
 * name lookup runs on a detached thread, because a blocking resolver call cannot be interrupted,
 * and the caller waits on a condition variable in short steps. The addresses found are then tried
 * one after another on non-blocking sockets, with poll taking the place of the condition variable.
 * Both waits ask `dropped` on each round, and both end in a TcpFailure when it says true. The
 * address list belongs to the shared Lookup, so connect_tcp holds on to that while it walks the
 * list.
 */
#include "base/tcp_connect.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace remote {
namespace {

constexpr std::string_view no_address = "could not resolve to any addresses";

// Sorts an errno value into the kinds a caller can tell apart and keeps the system's text for it.
// Pass the value in at once, since a later call may overwrite errno.
TcpFailure os_failure(int error) {
    std::string text = std::generic_category().message(error);
    switch (error) {
        case ECONNREFUSED:
            return {TcpFailure::Kind::Refused, std::move(text)};
        case ETIMEDOUT:
            return {TcpFailure::Kind::TimedOut, std::move(text)};
        default:
            return {TcpFailure::Kind::Other, std::move(text)};
    }
}

// One lookup, shared by the worker waiting for it and the thread doing it, so that whichever
// finishes last frees it.
struct Lookup {
    // Guards the result fields below. They are written together, so a reader that sees `done`
    // under this mutex also sees the matching status, error and list.
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    int status = 0;
    int error = 0;  // errno, for EAI_SYSTEM
    addrinfo* found = nullptr;

    ~Lookup() {
        if (found) ::freeaddrinfo(found);
    }
};

// The addresses of `host`, or why there are none.
std::expected<addrinfo*, TcpFailure> look_up(const std::string& host, std::uint16_t port,
                                             const std::function<bool()>& dropped,
                                             const Resolver& resolve,
                                             std::shared_ptr<Lookup>& lookup) {
    // The caller's pointer is set before the thread starts, so the list outlives this function for
    // as long as the caller keeps it.
    lookup = std::make_shared<Lookup>();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    try {
        // Everything is captured by value: when the session is dropped, this function returns
        // while the thread is still inside `resolve`, and references to the arguments would
        // dangle.
        std::thread([lookup, host, service = std::to_string(port), hints, resolve] {
            addrinfo* found = nullptr;
            const int status = resolve(host, service, hints, &found);
            // errno belongs to the thread that made the call, so it is read here, before locking
            // can change it, and carried across in the Lookup.
            const int error = errno;
            std::lock_guard lock(lookup->mutex);
            lookup->status = status;
            lookup->error = error;
            lookup->found = found;  // freed with the lookup, by whoever holds it last
            lookup->done = true;
            lookup->done_signal.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(TcpFailure{TcpFailure::Kind::Other, error.what()});
    }
    std::unique_lock lock(lookup->mutex);
    // `done` is tested first, so a finished lookup wins over a drop that comes at the same moment,
    // and a spurious wake-up just goes round again.
    while (!lookup->done) {
        if (dropped())
            return std::unexpected(TcpFailure{TcpFailure::Kind::Dropped, "the session was let go"});
        // Waiting releases the mutex, which the resolving thread needs to store its result. The
        // time limit is there because nothing signals a drop.
        lookup->done_signal.wait_for(lock, tcp_drop_check);
    }
    // EAI_SYSTEM only says that errno holds the real cause, so the saved value is reported instead
    // of the resolver's text.
    if (lookup->status == EAI_SYSTEM) return std::unexpected(os_failure(lookup->error));
    if (lookup->status == EAI_NONAME || lookup->status == EAI_NODATA || lookup->status == 0) {
        if (!lookup->found)
            return std::unexpected(
                TcpFailure{TcpFailure::Kind::NoAddress, std::string(no_address)});
        // A borrowed pointer: it stays valid only while `lookup` is held, and the caller must not
        // free it.
        return lookup->found;
    }
    return std::unexpected(TcpFailure{TcpFailure::Kind::Other, ::gai_strerror(lookup->status)});
}

// Connects `fd` (non-blocking) to `address`, waiting in short steps.
std::expected<void, TcpFailure> connect_one(int fd, const addrinfo& address,
                                            const std::function<bool()>& dropped) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return {};
    // EINPROGRESS is the normal answer of a non-blocking connect that has started. Any other error
    // is final for this address.
    if (errno != EINPROGRESS) return std::unexpected(os_failure(errno));
    for (;;) {
        if (dropped())
            return std::unexpected(TcpFailure{TcpFailure::Kind::Dropped, "the session was let go"});
        pollfd watch{fd, POLLOUT, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(tcp_drop_check.count()));
        if (ready < 0 && errno != EINTR) return std::unexpected(os_failure(errno));
        // Zero means the step ran out, and a negative value here can only be EINTR. Either way
        // `dropped` is asked again before the next poll.
        if (ready <= 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        // Poll reports the socket as ready when the attempt has ended, whether it worked or not.
        // SO_ERROR holds the outcome, with 0 for success.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) return std::unexpected(os_failure(error));
        return {};
    }
}

}  // namespace

Resolver system_resolver() {
    return [](const std::string& host, const std::string& service, const addrinfo& hints,
              addrinfo** found) {
        return ::getaddrinfo(host.c_str(), service.c_str(), &hints, found);
    };
}

std::expected<int, TcpFailure> connect_tcp(const std::string& host, std::uint16_t port,
                                           const std::function<bool()>& dropped,
                                           const Resolver& resolve) {
    std::shared_ptr<Lookup> lookup;
    auto found = look_up(host, port, dropped, resolve, lookup);
    if (!found) return std::unexpected(found.error());
    // Holds the failure of the latest address tried, which is the one reported. If the first
    // refuses and the second times out, the caller gets TimedOut.
    TcpFailure last{TcpFailure::Kind::NoAddress, std::string(no_address)};
    for (const addrinfo* address = *found; address; address = address->ai_next) {
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                     address->ai_protocol);
        if (fd < 0) {
            last = os_failure(errno);
            continue;
        }
        auto connected = connect_one(fd, *address, dropped);
        if (connected) {
            // Non-blocking mode was needed only for the stepped connect, so the flag is cleared
            // before the descriptor passes to the caller, who then owns it.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            return fd;
        }
        ::close(fd);
        last = connected.error();
        // A drop concerns the whole attempt, so the remaining addresses are not tried. Other
        // failures move on to the next one.
        if (last.kind == TcpFailure::Kind::Dropped) break;
    }
    return std::unexpected(last);
}

}  // namespace remote
