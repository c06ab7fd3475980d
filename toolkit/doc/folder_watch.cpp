/*
 * Turns inotify events for one folder into calls of a callback on a background thread.
 * FolderWatch::start hands an inotify descriptor and an eventfd to the object, and run sleeps in
 * poll on the pair. Events on the first lead to one callback per drained burst; the destructor's
 * write to the second ends the loop. Both descriptors are closed only after the join, since the
 * thread uses them until then.
 */
#include "toolkit/doc/folder_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mavo_ui::persist {

doc::Result<std::unique_ptr<FolderWatch>> FolderWatch::start(const std::filesystem::path& folder,
                                                             std::function<void()> on_change) {
    const int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd < 0)
        return std::unexpected(std::string("could not watch for changes: ") + std::strerror(errno));
    // Sync engines write a temporary file and rename it, or append to the file in place.
    if (::inotify_add_watch(inotify_fd, folder.c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_CREATE) < 0) {
        const std::string why = std::strerror(errno);
        ::close(inotify_fd);
        return std::unexpected("could not watch " + folder.string() + ": " + why);
    }
    const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) {
        ::close(inotify_fd);
        return std::unexpected(std::string("could not watch for changes: ") + std::strerror(errno));
    }
    std::unique_ptr<FolderWatch> watch(new FolderWatch(inotify_fd, stop_fd));
    // The raw pointer stays good when the unique_ptr is moved, because the object itself stays
    // where it is.
    watch->thread_ = std::thread([raw = watch.get(), callback = std::move(on_change)]() mutable {
        raw->run(std::move(callback));
    });
    return watch;
}

void FolderWatch::run(std::function<void()> on_change) {
    pthread_setname_np(pthread_self(), "mavo-doc-watch");
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the events, so a stop request wins over pending changes.
        if (fds[1].revents != 0) return;
        bool changed = false;
        // The descriptor is non-blocking, so read fails once the queue is empty and the loop ends.
        while (::read(inotify_fd_, buffer, sizeof buffer) > 0)
            changed = true;  // drain the burst
        if (changed) on_change();
    }
}

FolderWatch::~FolderWatch() {
    const std::uint64_t one = 1;
    if (::write(stop_fd_, &one, sizeof one) != sizeof one) {
        // The thread then ends with the process; nothing better to do here.
    }
    // For this reason on_change must not destroy the watch: the thread would be joining itself.
    if (thread_.joinable()) thread_.join();
    ::close(stop_fd_);
    ::close(inotify_fd_);
}

}  // namespace mavo_ui::persist
