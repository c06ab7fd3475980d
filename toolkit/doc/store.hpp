// Where a document lives on disk: a folder of append-only change logs, one per device, each
// written only by its own device. Every record is checksummed and fsync'd before the change counts
// as saved; a damaged tail (power loss, a killed writer) is dropped on load with a warning. A
// folder kept in step by a file-sync engine carries changes between devices without write
// conflicts. The device's actor id and its lock live outside the folder (in the state
// directory), so copying the folder never makes two writers share an actor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/doc/document.hpp"

namespace mavo_ui::persist {

template <class T>
using Result = doc::Result<T>;

inline constexpr std::string_view log_magic = "MAVOLOG1";
inline constexpr std::string_view log_suffix = ".log";
inline constexpr std::string_view store_in_use = "the document store is in use by another process";

// The changes of one log from `offset` on (0: from its start, magic included), and where its
// undamaged part ends.
struct LogRead {
    std::vector<doc::Document::EncodedChange> changes;
    std::uint64_t good_end = 0;
    std::size_t damaged_bytes = 0;
    std::string problem;  // why the damaged part was left out
};
LogRead parse_log(std::span<const std::uint8_t> bytes, std::uint64_t offset = 0);

struct StorePaths {
    std::filesystem::path folder;  // the (possibly synced) folder of logs
    std::filesystem::path state;   // this device's actor id and lock
};

// `$XDG_DATA_HOME/<app_id>` (default `~/.local/share/<app_id>`) and
// `$XDG_STATE_HOME/<app_id>` (default `~/.local/state/<app_id>`).
Result<StorePaths> default_paths(std::string_view app_id);

class Store {
  public:
    // Creates the folders (private to the user), takes the lock, reads or makes this device's
    // actor id and loads every log in the folder. Fails with `store_in_use` when another process
    // holds the lock.
    static Result<std::unique_ptr<Store>> open(const StorePaths& paths);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    doc::Document& document() { return document_; }
    const StorePaths& paths() const { return paths_; }
    std::filesystem::path own_log() const;

    // Commits the open transaction and appends this device's unsaved changes to its log,
    // fsync'd; when it returns, they survive a crash.
    Result<void> flush();
    // Reads what other devices' logs gained and merges it; true when the document changed.
    bool refresh();

    // Problems met while loading (damaged tails, unreadable files), oldest first.
    const std::vector<std::string>& warnings() const { return warnings_; }

  private:
    Store(StorePaths paths, doc::ActorId actor, int lock_fd)
        : paths_(std::move(paths)), document_(actor), lock_fd_(lock_fd) {}
    void read_log(const std::filesystem::path& path, bool own);

    StorePaths paths_;
    doc::Document document_;
    int lock_fd_ = -1;
    int log_fd_ = -1;
    std::size_t saved_own_changes_ = 0;             // of this actor's, in document order
    std::size_t scanned_ = 0;                       // history entries already looked at by flush
    std::map<std::string, std::uint64_t> offsets_;  // other logs: bytes already merged
    std::map<std::string, std::uint64_t> warned_;   // where each log's damage was last reported
    std::vector<std::string> warnings_;
};

// The persistence opener handed to the launcher: the store of `app_id` at its default place.
Result<std::unique_ptr<Store>> open(std::string_view app_id);

}  // namespace mavo_ui::persist
