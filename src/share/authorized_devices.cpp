/*
 * Reads, edits and writes back a hand-editable list while keeping the lines that are not devices.
 * parse turns each line into an entry of lines_, either its raw text or an index into devices_,
 * and text walks those entries to rebuild the file in its old order. find, allow and deny work on
 * devices_, so whatever changes that vector must keep the indices in step. load checks the opened
 * file before parse sees any of it, and save replaces the file with the result of text.
 */
#include "share/authorized_devices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unicode.hpp"
#include "platform/files.hpp"

namespace remote {

namespace {

namespace fs = std::filesystem;
using platform::files::os_error_text;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

// A newline inside a name would start a new line in the saved list, and that line could read as
// another device. The loop takes unsigned char because bytes of non-ASCII UTF-8 may be negative as
// plain char and would then count as control characters.
std::expected<std::string, std::string> device_name(std::string_view name) {
    if (!is_valid_utf8(name)) return std::unexpected(std::string("the name is not valid UTF-8"));
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return std::unexpected(std::string("the name must be one line of text"));
    return std::string(trim(name));
}

std::optional<fs::path> AuthorizedDevices::default_path() {
    const auto state = platform::files::state_home();
    if (!state) return std::nullopt;
    return *state / "org.remote.app" / "authorized-devices";
}

AuthorizedDevices AuthorizedDevices::parse(std::string_view text) {
    AuthorizedDevices list;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // "a\nb" and "a\nb\n" both give two lines, as a final newline starts no further one.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        // The raw text loses the carriage return too, so a saved list has plain newlines
        // throughout.
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view content = trim(line);
        if (content.empty() || content.starts_with('#')) {
            list.lines_.push_back({std::string(line), std::nullopt});
            continue;
        }
        std::size_t split = 0;
        while (split < content.size() && !is_blank(content[split]))
            ++split;
        // The name part still starts with its separator, which device_name trims. Without a name,
        // split equals the size and substr gives an empty view.
        const auto id = platform::EndpointId::parse(content.substr(0, split));
        auto name = device_name(content.substr(split));
        std::string problem;
        if (!id) {
            problem = id.error();
        } else if (!name) {
            problem = name.error();
        } else if (list.find(*id)) {
            // The first entry for an id wins; the repeated line is kept as text only.
            problem = "the device is listed already";
        }
        if (!problem.empty()) {
            list.problems_.push_back("line " + std::to_string(number) + ": " + problem);
            // Kept as raw text, so saving does not delete a line the person may want to correct.
            list.lines_.push_back({std::string(line), std::nullopt});
            continue;
        }
        // The index is taken before the push, when the size is the place the new device will get.
        list.lines_.push_back({{}, list.devices_.size()});
        list.devices_.push_back({*id, std::move(*name)});
    }
    return list;
}

std::expected<AuthorizedDevices, std::string> AuthorizedDevices::load(const fs::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps a FIFO
    // from blocking the open until a writer comes. The checks below use the descriptor, so they
    // apply to the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return AuthorizedDevices{};
        return std::unexpected("The list of allowed devices " + path.string() +
                               " cannot be read: " + os_error_text(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected("The list of allowed devices " + path.string() +
                               " is not a regular file.");
    if (info.st_uid != ::geteuid())
        return std::unexpected("The list of allowed devices " + path.string() +
                               " belongs to another user; no device is allowed.");
    // 022 is the write bit of group and others: mode 0664 is refused, 0644 accepted.
    if ((info.st_mode & 022) != 0)
        return std::unexpected("The list of allowed devices " + path.string() +
                               " can be changed by other users; no device is allowed. Check "
                               "it, then run chmod 600 " +
                               path.string() + ".");
    constexpr std::size_t limit = 1 << 20;
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("The list of allowed devices " + path.string() +
                                   " cannot be read: " + os_error_text(errno));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each piece, so memory use stays within one buffer of the limit; exactly 1
        // MiB still passes.
        if (text.size() > limit)
            return std::unexpected("The list of allowed devices " + path.string() +
                                   " is larger than 1 MiB; no device is allowed.");
    }
    return parse(text);
}

// The pointer leads into devices_, so a later allow or deny may invalidate it.
const AuthorizedDevice* AuthorizedDevices::find(const platform::EndpointId& id) const {
    for (const AuthorizedDevice& device : devices_)
        if (device.id == id) return &device;
    return nullptr;
}

// Stores the name as given: callers pass it through device_name first, since text writes it into a
// single line.
void AuthorizedDevices::allow(const platform::EndpointId& id, std::string_view name) {
    for (AuthorizedDevice& device : devices_) {
        if (device.id == id) {
            device.name = std::string(name);
            return;
        }
    }
    lines_.push_back({{}, devices_.size()});
    devices_.push_back({id, std::string(name)});
}

bool AuthorizedDevices::deny(const platform::EndpointId& id) {
    std::optional<std::size_t> gone;
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i].id == id) gone = i;
    if (!gone) return false;
    devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(*gone));
    // `gone` holds a value here, so lines without a device never compare equal and stay.
    std::erase_if(lines_, [&](const Line& line) { return line.device == gone; });
    // Erasing moved the later devices down by one. With devices 0, 1 and 2 and 1 removed, the line
    // for 2 must now say 1, or text would index past the end.
    for (Line& line : lines_)
        if (line.device && *line.device > *gone) --*line.device;
    return true;
}

// Device lines are rebuilt with one space before the name, whatever spacing was read; other lines
// come out as stored.
std::string AuthorizedDevices::text() const {
    std::string text;
    for (const Line& line : lines_) {
        if (line.device) {
            const AuthorizedDevice& device = devices_[*line.device];
            text += device.id.to_string();
            if (!device.name.empty()) text += " " + device.name;
        } else {
            text += line.text;
        }
        text += '\n';
    }
    return text;
}

std::expected<void, std::string> AuthorizedDevices::save(const fs::path& path) const {
    std::error_code error;
    const fs::path folder = path.parent_path();
    if (!fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        if (error)
            return std::unexpected("The folder " + folder.string() +
                                   " cannot be made: " + error.message());
        // Only a folder made here is narrowed to its owner; one that exists keeps its permissions.
        fs::permissions(folder, fs::perms::owner_all, error);
    }
    const std::string bytes = text();
    const auto written = platform::files::replace_file(
        path, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 0600);
    if (!written)
        return std::unexpected("The list of allowed devices " + path.string() +
                               " cannot be written: " + written.error());
    return {};
}

}  // namespace remote
