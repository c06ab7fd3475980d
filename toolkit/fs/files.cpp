/*
 * Reads whole files, finds the user's state directory and replaces files through a temporary copy.
 * Failures come back as values: read_file gives the bare error number, while replace_file gives
 * its text. In replace_file the order write, sync, rename is what keeps a half-written file from
 * appearing under the final name.
 */
#include "toolkit/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace mavo_ui::files {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> os_failure(int error) {
    return std::unexpected(os_error_text(error));
}

}  // namespace

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::expected<std::string, int> read_file(const fs::path& path, bool regular_only) {
    // O_NOFOLLOW covers only the last path component. O_NONBLOCK lets the open of a pipe without a
    // writer return at once, so that the type check can refuse it.
    const int flags = O_RDONLY | O_CLOEXEC | (regular_only ? O_NOFOLLOW | O_NONBLOCK : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::unexpected(errno);
    if (regular_only) {
        struct stat info {};
        // Asked of the descriptor, not the path, so the file checked is the file read.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return std::unexpected(EINVAL);
        }
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

std::optional<fs::path> state_home() {
    if (const char* value = std::getenv("XDG_STATE_HOME"); value && *value == '/')
        return fs::path(value);
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return std::nullopt;
    return fs::path(home) / ".local" / "state";
}

std::expected<void, std::string> replace_file(const fs::path& path,
                                              std::span<const std::uint8_t> bytes, mode_t mode) {
    // A bare name such as notes.txt has no parent path and belongs to the current directory.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // A fresh name beside the file, so the rename stays within one file system.
    std::random_device random;
    fs::path temporary;
    int fd = -1;
    // O_EXCL refuses a name already taken, and only that failure leads to another try, at most 16
    // in all.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary =
            dir / ("." + path.filename().string() + "." + std::to_string(random()) + ".tmp");
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return os_failure(errno);
    }
    if (fd < 0) return os_failure(EEXIST);
    // The error number is passed by value, so close and unlink cannot overwrite it.
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return os_failure(error);
    };
    // The umask may have taken bits away; the caller's mode is the mode.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        at += static_cast<std::size_t>(written);
    }
    // Must come before the rename, or a crash could leave the new name on content that never
    // reached the disk.
    if (::fsync(fd) != 0) return fail(errno);
    // The descriptor is not to be closed a second time after a failed close, so fail is not used
    // from here on.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return os_failure(error);
    }
    // If path is a symbolic link, the link itself is replaced and its target is left alone.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return os_failure(error);
    }
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}  // namespace mavo_ui::files
