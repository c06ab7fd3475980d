/*
 * Keeps a document as append-only logs, one per device, and merges them into one in-memory
 * Document. Opening prepares the directories, takes an exclusive lock, finds the device's actor
 * id, then replays this device's log and the others through read_log and parse_log. Later, refresh
 * picks up what other logs gained from a remembered offset, and flush appends this device's new
 * changes to its own log. The lock has to come before the actor id and the logs, because the own
 * log is cut, renamed and extended on the assumption of a single writer.
 */
#include "toolkit/doc/store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <tuple>

namespace mavo_ui::persist {

namespace {

namespace fs = std::filesystem;

// A record is the change's length, its hash (which doubles as the record's checksum) and the
// change's bytes.
constexpr std::size_t hash_bytes = std::tuple_size_v<doc::Hash>;
// With the 8-byte magic in front, a first change of 100 bytes starts at 12 + hash_bytes and the
// next record at 112 + hash_bytes.
constexpr std::size_t record_header_bytes = 4 + hash_bytes;

std::string os_error(std::string_view what, const fs::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
    // One write may take only part of the data: if 60 of 100 bytes go through, the span shrinks to
    // the last 40 and the loop goes on.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("could not write", path));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// Syncing a file need not cover its directory entry, so a newly created or renamed file could lose
// its name in a crash unless the directory is synced too.
Result<void> sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("could not open", dir));
    const int status = ::fsync(fd);
    ::close(fd);
    if (status != 0) return std::unexpected(os_error("could not sync", dir));
    return {};
}

// A directory that exists and is private to the user (the last component only).
Result<void> private_directory(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return std::unexpected("could not create " + dir.string() + ": " + error.message());
    // An existing directory passes create_directories with its old mode, so the mode is set on
    // each opening.
    if (::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(os_error("could not restrict", dir));
    return {};
}

// The whole file (empty when it cannot be read), in large reads.
std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::vector<std::uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat info {};
    // Only a hint to save reallocations; the loop decides where the file ends, even if it has
    // grown since.
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return bytes;
}

// This device's actor id, made once and kept in the state directory.
Result<doc::ActorId> device_actor(const fs::path& state) {
    const fs::path file = state / "actor";
    const std::vector<std::uint8_t> text = read_file(file);
    if (!text.empty()) {
        auto actor = doc::ActorId::from_hex(std::string_view(
            reinterpret_cast<const char*>(text.data()), std::min<std::size_t>(text.size(), 32)));
        // from_hex sees at most 32 characters, so the full size is checked as well: 32 digits
        // pass, as do 33 bytes ending in a newline, but 40 bytes fail even when the first 32 are
        // good.
        if (actor && (text.size() == 32 || (text.size() == 33 && text[32] == '\n'))) return *actor;
        // A damaged id is an error and is not replaced, because the id names this device's log and
        // a new one would start a separate log.
        return std::unexpected("the device id in " + file.string() + " is damaged");
    }
    const doc::ActorId actor = doc::ActorId::random();
    // Written aside, synced and then renamed, so that a crash does not leave half an id under the
    // final name. One fixed temporary name is enough because Store::open calls this with the lock
    // held, and O_TRUNC clears a leftover from an earlier attempt.
    const fs::path temporary = state / "actor.tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error("could not create", temporary));
    const std::string hex = actor.to_hex() + "\n";
    auto written = write_all(
        fd, std::span(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()), temporary);
    const bool synced = written && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) return std::unexpected(written.error());
    if (!synced || ::rename(temporary.c_str(), file.c_str()) != 0) {
        return std::unexpected(os_error("could not save", file));
    }
    if (auto synced_dir = sync_directory(state); !synced_dir)
        return std::unexpected(synced_dir.error());
    return actor;
}

}  // namespace

// Walks the records from offset and stops at the first one that does not hold up, keeping the
// changes before it. What follows is not searched for more records, since a record's start is
// known only from the lengths before it.
LogRead parse_log(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    LogRead read;
    if (offset == 0) {
        if (bytes.size() < log_magic.size()) {
            // On this return and the next, good_end stays 0, below the size of the magic; read_log
            // uses that to tell a bad header from a torn tail.
            read.damaged_bytes = bytes.size();
            if (!bytes.empty()) read.problem = "too short to be a log";
            return read;
        }
        if (std::memcmp(bytes.data(), log_magic.data(), log_magic.size()) != 0) {
            read.damaged_bytes = bytes.size();
            read.problem = "not a log";
            return read;
        }
        offset = log_magic.size();
    }
    // The clamp keeps the subtractions below from wrapping when offset lies past the end.
    std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes.size()));
    while (bytes.size() - at >= record_header_bytes) {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data() + at, 4);  // little-endian on every host we build for
        // The length is not yet covered by any check, so it is bounded before use. The loop
        // condition has made sure of a whole header, so the subtraction cannot wrap.
        if (length > doc::max_change_bytes || bytes.size() - at - record_header_bytes < length)
            break;
        const auto payload = bytes.subspan(at + record_header_bytes, length);
        const doc::Hash hash = doc::hash_of(payload);
        if (std::memcmp(hash.data(), bytes.data() + at + 4, hash_bytes) != 0) {
            read.problem = "a record fails its checksum";
            break;
        }
        // A matching hash shows only that the bytes are the ones written; they must still decode
        // as a change.
        auto change = doc::Change::decode(payload);
        if (!change) {
            read.problem = change.error();
            break;
        }
        read.changes.push_back({std::move(*change), {payload.begin(), payload.end()}, hash});
        at += record_header_bytes + length;
    }
    // Since at moves only past complete records, this is a record boundary: read_log cuts the own
    // log here and resumes other logs here.
    read.good_end = at;
    read.damaged_bytes = bytes.size() - at;
    if (read.damaged_bytes > 0 && read.problem.empty()) read.problem = "a record is cut short";
    return read;
}

Result<StorePaths> default_paths(std::string_view app_id) {
    const auto base = [](const char* variable, const char* fallback) -> std::optional<fs::path> {
        // A variable counts only when it holds an absolute path; otherwise HOME decides. With
        // HOME=/home/u and neither variable set, the app_id notes gives /home/u/.local/share/notes
        // and /home/u/.local/state/notes.
        if (const char* value = std::getenv(variable); value && *value == '/')
            return fs::path(value);
        const char* home = std::getenv("HOME");
        if (!home || *home != '/') return std::nullopt;
        return fs::path(home) / fallback;
    };
    const auto data = base("XDG_DATA_HOME", ".local/share");
    const auto state = base("XDG_STATE_HOME", ".local/state");
    if (!data || !state)
        return std::unexpected(std::string("no home directory to keep the document in"));
    return StorePaths{*data / std::string(app_id), *state / std::string(app_id)};
}

Result<std::unique_ptr<Store>> Store::open(const StorePaths& paths) {
    // A positive result means the library was already initialised, so only a negative one is a
    // failure.
    if (sodium_init() < 0)
        return std::unexpected(std::string("the checksum library failed to start"));
    for (const fs::path& dir : {paths.folder, paths.state}) {
        if (auto made = private_directory(dir); !made) return std::unexpected(made.error());
    }
    const fs::path lock_path = paths.state / "lock";
    // The lock belongs to this open descriptor, not to the file's existence: a lock file left on
    // disk does not make the store busy, and the descriptor stays open as long as the store lives.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return std::unexpected(os_error("could not open", lock_path));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(lock_fd);
        if (busy) return std::unexpected(std::string(store_in_use));
        return std::unexpected(os_error("could not lock", lock_path));
    }
    auto actor = device_actor(paths.state);
    if (!actor) {
        ::close(lock_fd);
        return std::unexpected(actor.error());
    }
    // From here the store owns lock_fd, so the error returns below release the lock through its
    // destructor.
    std::unique_ptr<Store> store(new Store(paths, *actor, lock_fd));

    // This device's own log first, then everyone else's.
    store->read_log(store->own_log(), true);
    store->refresh();

    // Opened only after read_log, which may rename the file at this path; a descriptor opened
    // earlier would follow the file set aside, and new records would go there.
    const fs::path own = store->own_log();
    store->log_fd_ = ::open(own.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (store->log_fd_ < 0) return std::unexpected(os_error("could not open", own));
    // A new log, or one cut short before its first bytes were synced: start it properly, or
    // later records would follow a missing header and be unreadable.
    struct stat info {};
    if (::fstat(store->log_fd_, &info) != 0)
        return std::unexpected(os_error("could not inspect", own));
    if (static_cast<std::size_t>(info.st_size) < log_magic.size()) {
        if (::ftruncate(store->log_fd_, 0) != 0)
            return std::unexpected(os_error("could not reset", own));
        const auto magic =
            std::span(reinterpret_cast<const std::uint8_t*>(log_magic.data()), log_magic.size());
        if (auto written = write_all(store->log_fd_, magic, own); !written)
            return std::unexpected(written.error());
        if (::fsync(store->log_fd_) != 0) return std::unexpected(os_error("could not sync", own));
        if (auto synced = sync_directory(paths.folder); !synced)
            return std::unexpected(synced.error());
    }
    // Everything already in the document that is this device's is in its log.
    const auto& actor_bytes = store->document_.actor().bytes;
    for (std::size_t i = 0; i < store->document_.change_count(); ++i) {
        // An encoded change begins with the 16 bytes of its actor id, which is how this device's
        // changes are told from the others.
        const auto encoded = store->document_.encoded_change(i);
        if (encoded.size() >= 16 && std::memcmp(encoded.data(), actor_bytes.data(), 16) == 0) {
            ++store->saved_own_changes_;
        }
    }
    // The next flush starts from here, so history just loaded is not appended to the log again.
    store->scanned_ = store->document_.change_count();
    return store;
}

Store::~Store() {
    if (log_fd_ >= 0) ::close(log_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

std::filesystem::path Store::own_log() const {
    return paths_.folder / (document_.actor().to_hex() + std::string(log_suffix));
}

void Store::read_log(const std::filesystem::path& path, bool own) {
    const std::string name = path.filename().string();
    const std::vector<std::uint8_t> bytes = read_file(path);
    // The own log is read in full at opening; other logs resume after the records already merged.
    // A name not met before gets offset 0 from the map.
    std::uint64_t offset = own ? 0 : offsets_[name];
    if (bytes.size() < offset) offset = 0;  // replaced by a shorter file: read it again
    LogRead read = parse_log(bytes, offset);
    // The position of the last report is remembered, so a refresh that stops at the same place
    // does not repeat its warning.
    if (read.damaged_bytes > 0 && !read.problem.empty() && warned_[name] != read.good_end) {
        warnings_.push_back(name + ": " + read.problem + "; " + std::to_string(read.damaged_bytes) +
                            " bytes after it were left out");
        warned_[name] = read.good_end;
    }
    if (own && !bytes.empty() && read.good_end < log_magic.size()) {
        // Not even a log's first bytes: keep it aside and start this device's log afresh.
        std::error_code error;
        // The new name no longer ends in the log suffix, so refresh passes over it.
        fs::rename(path, fs::path(path).concat(".damaged"), error);
        if (error)
            warnings_.push_back("could not set aside " + path.string() + ": " + error.message());
    } else if (own && read.damaged_bytes > 0) {
        // Drop the torn tail so new records follow the last good one.
        if (::truncate(path.c_str(), static_cast<off_t>(read.good_end)) != 0) {
            warnings_.push_back(os_error("could not cut the damaged tail of", path));
        }
    }
    // An incomplete last record is not skipped. If 300 bytes are there and the last whole record
    // ends at 250, the next refresh starts at 250 and can take the record once the rest has
    // arrived.
    if (!own) offsets_[name] = read.good_end;
    document_.apply_changes(std::move(read.changes));
}

bool Store::refresh() {
    const std::size_t before = document_.change_count();
    std::error_code error;
    const std::string own_name = own_log().filename().string();
    // When the folder cannot be opened, this overload gives an empty range, so no log is read.
    for (const auto& entry : fs::directory_iterator(paths_.folder, error)) {
        const std::string name = entry.path().filename().string();
        // The own log is left out because this process writes it from the document itself. The
        // suffix test also passes over files a sync engine keeps under other endings.
        if (name == own_name || !name.ends_with(log_suffix) || !entry.is_regular_file(error))
            continue;
        read_log(entry.path(), false);
    }
    return document_.change_count() != before;
}

Result<void> Store::flush() {
    document_.commit();
    const auto& actor_bytes = document_.actor().bytes;
    std::vector<std::uint8_t> records;
    std::size_t added = 0;
    // Advanced in a local copy: after a failed write scanned_ is unchanged, and the next flush
    // collects the same changes again.
    std::size_t scanned = scanned_;
    for (; scanned < document_.change_count(); ++scanned) {
        const auto encoded = document_.encoded_change(scanned);
        if (encoded.size() < 16 || std::memcmp(encoded.data(), actor_bytes.data(), 16) != 0)
            continue;
        const auto length = static_cast<std::uint32_t>(encoded.size());
        const doc::Hash& sum = document_.change_hash(scanned);
        const auto* length_bytes = reinterpret_cast<const std::uint8_t*>(&length);
        // The layout parse_log expects: the length in the host's byte order, the hash, then the
        // change.
        records.insert(records.end(), length_bytes, length_bytes + 4);
        records.insert(records.end(), sum.begin(), sum.end());
        records.insert(records.end(), encoded.begin(), encoded.end());
        ++added;
    }
    if (added > 0) {
        struct stat before {};
        if (::fstat(log_fd_, &before) != 0)
            return std::unexpected(os_error("could not inspect", own_log()));
        // All new records share one write sequence and one fsync, however many changes were
        // collected.
        auto written = write_all(log_fd_, records, own_log());
        if (written && ::fsync(log_fd_) != 0)
            written = std::unexpected(os_error("could not sync", own_log()));
        if (!written) {
            // Take back what part of the records did reach the file, so the next attempt starts
            // on a record boundary; the changes stay unsaved and are tried again.
            if (::ftruncate(log_fd_, before.st_size) != 0) {
                // The open step will cut the torn tail instead.
            }
            return written;
        }
    }
    // This also moves past other devices' changes, so later calls do not look at them again.
    scanned_ = scanned;
    saved_own_changes_ += added;
    return {};
}

Result<std::unique_ptr<Store>> open(std::string_view app_id) {
    auto paths = default_paths(app_id);
    if (!paths) return std::unexpected(paths.error());
    return Store::open(*paths);
}

}  // namespace mavo_ui::persist
