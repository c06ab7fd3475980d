// A network namespace of the test's own: its own loopback, unreachable from the test's network
// except through the ports the test forwards into it. Servers started from `inside` listen there
// (the processes a thread starts join that thread's namespace). Making one needs the right to
// (root, as CI runs); without it `why` says what failed and the test skips.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace remote::testing {

class PrivateNetwork {
  public:
    PrivateNetwork() {
        // A thread of its own moves into the new namespace and keeps a handle to it; the
        // test's threads stay where they are.
        std::thread([this] {
            if (::unshare(CLONE_NEWNET) != 0) {
                why_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
                return;
            }
            if (!loopback_up()) return;
            namespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            if (namespace_ < 0)
                why_ = std::string("cannot keep the namespace: ") + std::strerror(errno);
        }).join();
    }
    ~PrivateNetwork() {
        if (stop_ >= 0) {
            const std::uint64_t one = 1;
            (void)::write(stop_, &one, sizeof one);
        }
        for (std::thread& forwarder : forwarders_)
            forwarder.join();
        for (int fd : {stop_, namespace_})
            if (fd >= 0) ::close(fd);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    explicit operator bool() const { return namespace_ >= 0; }
    const std::string& why() const { return why_; }

    // Runs `work` on a thread inside the namespace, and waits for it; false when the thread
    // could not enter it.
    bool inside(const std::function<void()>& work) {
        bool entered = false;
        std::thread([&] {
            entered = ::setns(namespace_, CLONE_NEWNET) == 0;
            if (entered) work();
        }).join();
        return entered;
    }

    // A port on the test's 127.0.0.1 whose connections are carried, one at a time, to
    // `port` on the namespace's loopback.
    std::uint16_t forward(std::uint16_t port) {
        if (stop_ < 0) stop_ = ::eventfd(0, EFD_CLOEXEC);
        std::uint16_t outside = 0;
        const int listener = bind_loopback(outside);
        ::listen(listener, 4);
        forwarders_.emplace_back([this, listener, port] {
            if (::setns(namespace_, CLONE_NEWNET) == 0) carry(listener, port);
            ::close(listener);
        });
        return outside;
    }

  private:
    bool loopback_up() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        if (!up)
            why_ = std::string("cannot bring up the namespace's loopback: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return up;
    }

    // Waits for one of `fds` (or the stop signal) to be readable; false on stop.
    bool wait(std::initializer_list<int> fds, std::vector<pollfd>& ready) {
        ready.clear();
        ready.push_back({stop_, POLLIN, 0});
        for (int fd : fds)
            ready.push_back({fd, POLLIN, 0});
        while (::poll(ready.data(), ready.size(), -1) < 0 && errno == EINTR) {}
        return !(ready[0].revents & POLLIN);
    }

    void carry(int listener, std::uint16_t port) {
        std::vector<pollfd> ready;
        while (wait({listener}, ready)) {
            const int outside = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (outside < 0) continue;
            // Opened from this thread, so inside the namespace.
            const int in = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(in, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                std::array<char, 16384> buffer{};
                bool open = true;
                while (open && wait({outside, in}, ready)) {
                    for (std::size_t i = 1; i < ready.size() && open; ++i) {
                        if (!(ready[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                        const int from = ready[i].fd;
                        const int to = from == outside ? in : outside;
                        const ssize_t got = ::read(from, buffer.data(), buffer.size());
                        open = got > 0 && ::send(to, buffer.data(), static_cast<std::size_t>(got),
                                                 MSG_NOSIGNAL) == got;
                    }
                }
            }
            ::close(in);
            ::close(outside);
        }
    }

    std::string why_;
    int namespace_ = -1;
    int stop_ = -1;
    std::vector<std::thread> forwarders_;
};

}  // namespace remote::testing
