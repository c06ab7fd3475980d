/*
 * Keeps a JSON list of pinned server keys and judges a presented key against the pin for the same
 * host and port. Loading and saving both go through the ownership and mode checks; trusting and
 * forgetting load the whole list, change it in memory and save it back. verify_server_key ties
 * this together for a session: it loads, compares, and leaves the reason for a refusal in the
 * shared slot. No list is cached between calls, so each call works from the file as it then
 * stands.
 */
#include "ssh/known_hosts.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/json.hpp"
#include "platform/files.hpp"

namespace remote {
namespace {

namespace fs = std::filesystem;

std::string os_text(int error) {
    return platform::files::os_error_text(error);
}

// A member of an object, refused when missing.
Result<const json::Value*> member(const json::Value& object, const char* name) {
    // The pointer handed back points into the object, so it is good only while the parsed document
    // lives and is not changed.
    const auto found = object.find(name);
    if (found == object.end()) return failure(std::string("missing field `") + name + "`");
    return &*found;
}

Result<std::string> text_member(const json::Value& object, const char* name) {
    auto value = member(object, name);
    if (!value) return failure(value.error());
    return json::read_string(**value);
}

// Fields are read in a fixed order, host, port, identity, algorithm, fingerprint, and the first
// one that is missing or of the wrong type decides the error text. Other fields are not looked at,
// so they are lost at the next save.
Result<KnownHostEntry> read_entry(const json::Value& value) {
    if (!value.is_object()) return failure(json::invalid_type(value, "struct KnownHostEntry"));
    KnownHostEntry entry;
    auto host = text_member(value, "host");
    if (!host) return failure(host.error());
    entry.host = std::move(*host);
    auto port = member(value, "port");
    if (!port) return failure(port.error());
    auto number = json::read_u16(**port);
    if (!number) return failure(number.error());
    entry.port = *number;
    auto identity = member(value, "identity");
    if (!identity) return failure(identity.error());
    if (!(*identity)->is_object())
        return failure(json::invalid_type(**identity, "struct HostKeyIdentity"));
    auto algorithm = text_member(**identity, "algorithm");
    if (!algorithm) return failure(algorithm.error());
    auto fingerprint = text_member(**identity, "fingerprint");
    if (!fingerprint) return failure(fingerprint.error());
    entry.identity = {std::move(*algorithm), std::move(*fingerprint)};
    return entry;
}

std::string base64_unpadded(std::span<const std::uint8_t> bytes) {
    // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a closing
    // NUL, hence the extra byte. A 32-byte digest needs 4 * 11 + 1 = 45; the returned length is 44
    // without the NUL, and dropping one '=' leaves 43.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

const char* const group_or_other = " must not be accessible to group or other users";
const char* const not_yours = " must belong to the current user";

}  // namespace

std::string serialize_known_hosts(const KnownHosts& known) {
    json::Value entries = json::Value::array();
    for (const KnownHostEntry& entry : known.entries) {
        json::Value item = json::Value::object();
        item["host"] = entry.host;
        item["port"] = entry.port;
        item["identity"] = json::Value::object();
        item["identity"]["algorithm"] = entry.identity.algorithm;
        item["identity"]["fingerprint"] = entry.identity.fingerprint;
        entries.push_back(std::move(item));
    }
    json::Value root = json::Value::object();
    root["entries"] = std::move(entries);
    // With the replace handler, bytes that are not valid UTF-8 are written as U+FFFD; the default
    // handler would throw out of the save instead.
    return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All or nothing: one bad entry fails the whole list. Skipping it would make its pinned host look
// unknown, and the next save would drop the pin for good.
Result<KnownHosts> parse_known_hosts(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return failure(value.error());
    if (!value->is_object()) return failure(json::invalid_type(*value, "struct KnownHosts"));
    auto entries = member(*value, "entries");
    if (!entries) return failure(entries.error());
    if (!(*entries)->is_array()) return failure(json::invalid_type(**entries, "a sequence"));
    KnownHosts known;
    for (const json::Value& item : **entries) {
        auto entry = read_entry(item);
        if (!entry) return failure(entry.error());
        known.entries.push_back(std::move(*entry));
    }
    return known;
}

Result<void> check_private_dir(const fs::path& path) {
    struct stat info {};
    // lstat looks at the path itself, so a symbolic link fails the directory test below even when
    // it points to a directory.
    if (::lstat(path.c_str(), &info) != 0) return failure(os_text(errno));
    if (!S_ISDIR(info.st_mode))
        return failure("SSH host-key store parent must be a real directory");
    if (info.st_uid != ::geteuid())
        return failure(std::string("SSH host-key store parent") + not_yours);
    // 0077 covers every group and other permission bit: 0700 leaves 0 and passes, while 0750
    // leaves 050 and is refused.
    if ((info.st_mode & 0077) != 0)
        return failure(std::string("SSH host-key store parent") + group_or_other);
    return {};
}

Result<void> check_private_file(const fs::path& path) {
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent, and a file directly under the root has a parent
    // without a name; neither has a directory of its own that could be private.
    if (parent.empty() || parent.filename().empty())
        return failure("SSH host-key store has no private parent directory");
    // The directory comes first, because whoever can write to it could swap the file whatever the
    // file's own mode is.
    if (auto dir = check_private_dir(parent); !dir) return dir;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};  // made by the first save
        return failure(os_text(errno));
    }
    if (!S_ISREG(info.st_mode)) return failure("SSH host-key store must be a regular file");
    if (info.st_uid != ::geteuid()) return failure(std::string("SSH host-key store") + not_yours);
    if ((info.st_mode & 0077) != 0)
        return failure(std::string("SSH host-key store") + group_or_other);
    return {};
}

Result<fs::path> resolve_known_hosts_path() {
    // A path given here is only checked, nothing is created for it: its parent must already exist
    // and be private, though the file itself may be absent. A variable set to the empty string
    // still counts as set and fails for want of a parent.
    if (const char* override_path = std::getenv("REMOTE_SSH_KNOWN_HOSTS")) {
        fs::path path(override_path);
        if (auto checked = check_private_file(path); !checked) return failure(checked.error());
        return path;
    }
    const auto state = platform::files::state_home();
    if (!state) return failure("no private state directory is available for SSH host trust");
    const fs::path dir = *state / "mavo" / "remote";
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        // Only a missing directory is created. Any other error, such as a parent that may not be
        // searched, is reported as it is.
        if (errno != ENOENT) return failure(os_text(errno));
        std::error_code error;
        // Just the parents are made here; the last directory is left to mkdir below, which can
        // give it its mode at creation.
        fs::create_directories(dir.parent_path(), error);
        if (error) return failure(os_text(error.value()));
        // Private from the moment it exists, not only after the mode is set; setting it undoes a
        // umask. What is made private is what was opened without following a link, so a link
        // put in the directory's place meanwhile is refused, not followed.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure(os_text(errno));
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // With O_DIRECTORY and O_NOFOLLOW together, a link can be reported under either error
            // number.
            if (errno == ELOOP || errno == ENOTDIR)
                return failure("SSH host-key store parent must be a real directory");
            return failure(os_text(errno));
        }
        struct stat opened {};
        // EEXIST was let through above, so the directory may be someone else's work; its owner is
        // checked on the open descriptor before the mode is touched.
        const bool ours = ::fstat(fd, &opened) == 0 && opened.st_uid == ::geteuid();
        const int changed = ours ? ::fchmod(fd, 0700) : 0;
        // Kept before close, which may overwrite errno.
        const int change_error = errno;
        ::close(fd);
        if (!ours) return failure(std::string("SSH host-key store parent") + not_yours);
        if (changed != 0) return failure(os_text(change_error));
    }
    // Covers a directory that was already there as well as a new one. An existing one with a
    // looser mode is refused, not tightened.
    if (auto checked = check_private_dir(dir); !checked) return failure(checked.error());
    const fs::path file = dir / "known-hosts.json";
    if (auto checked = check_private_file(file); !checked) return failure(checked.error());
    return file;
}

Result<KnownHosts> load_known_hosts(const fs::path& path) {
    if (auto checked = check_private_file(path); !checked) return failure(checked.error());
    // Opened without following a link and checked again once open: the checks above looked at
    // the path, this looks at what was opened.
    auto text = platform::files::read_file(path, true);
    if (!text) {
        // The path check accepts an absent file, so this is the normal way through before the
        // first key is trusted.
        if (text.error() == ENOENT) return KnownHosts{};
        if (text.error() == ELOOP || text.error() == EINVAL)
            return failure("SSH host-key store must be a regular file");
        return failure(os_text(text.error()));
    }
    return parse_known_hosts(*text);
}

Result<void> save_known_hosts(const fs::path& path, const KnownHosts& known) {
    if (auto checked = check_private_file(path); !checked) return checked;
    const std::string text = serialize_known_hosts(known);
    // The mode 0600 has no group or other bits, which is what check_private_file asks for at the
    // next load.
    auto written = platform::files::replace_file(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
    if (!written) return failure(written.error());
    // Success is reported only if the file now in place passes the same check that the next load
    // will make.
    return check_private_file(path);
}

// The first entry with this exact host text and port decides, and later duplicates are not
// consulted. The same host on another port is a separate target: a pin for port 22 says nothing
// about port 2222, which comes back as UnknownKey.
HostKeyVerdict check_host_key(const KnownHosts& known, std::string_view host, std::uint16_t port,
                              const HostKeyIdentity& observed) {
    for (const KnownHostEntry& entry : known.entries) {
        if (entry.host != host || entry.port != port) continue;
        if (entry.identity == observed) return Trusted{};
        return ChangedKey{entry.identity, observed, {std::string(host), port}};
    }
    return UnknownKey{observed, {std::string(host), port}};
}

Result<void> trust_host_key(const fs::path& path, std::string_view host, std::uint16_t port,
                            const HostKeyIdentity& observed) {
    auto known = load_known_hosts(path);
    if (!known) return failure(known.error());
    for (const KnownHostEntry& entry : known->entries) {
        if (entry.host != host || entry.port != port) continue;
        // Trusting the same key again succeeds without writing the file.
        if (entry.identity == observed) return {};
        return failure("a different trusted host key already exists; forget it before retrusting");
    }
    known->entries.push_back({std::string(host), port, observed});
    return save_known_hosts(path, *known);
}

Result<bool> forget_host_key(const fs::path& path, std::string_view host, std::uint16_t port) {
    auto known = load_known_hosts(path);
    if (!known) return failure(known.error());
    // Removes every entry for the target, duplicates included, so no older pin is left to take
    // effect afterwards.
    const auto removed = std::erase_if(known->entries, [&](const KnownHostEntry& entry) {
        return entry.host == host && entry.port == port;
    });
    // With nothing to remove the file is left unwritten, and false tells the caller so apart from
    // an error.
    if (removed == 0) return false;
    if (auto saved = save_known_hosts(path, *known); !saved) return failure(saved.error());
    return true;
}

// The host and port shown are the arguments, not the target stored in the problem;
// StoreUnavailable carries no target and its text names none.
std::string describe_host_key_problem(const HostKeyProblem& problem, std::string_view host,
                                      std::uint16_t port) {
    const std::string target = std::string(host) + ":" + std::to_string(port);
    return std::visit(
        [&](const auto& item) -> std::string {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, UnknownKey>) {
                return "SSH host key for " + target +
                       " needs explicit trust: " + item.observed.algorithm + " " +
                       item.observed.fingerprint;
            } else if constexpr (std::is_same_v<T, ChangedKey>) {
                return "SSH host key changed for " + target + ". Expected " +
                       item.expected.algorithm + " " + item.expected.fingerprint + "; received " +
                       item.received.algorithm + " " + item.received.fingerprint +
                       ". Connection blocked.";
            } else {
                return "SSH host-key store is unavailable: " + item.message;
            }
        },
        problem);
}

std::string host_key_fingerprint(std::span<const std::uint8_t> blob) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    // SHA256 fills exactly the 32 bytes of the array, and the text form is left to
    // sha256_fingerprint so that both entry points give identical strings to compare.
    SHA256(blob.data(), blob.size(), digest.data());
    return sha256_fingerprint(digest);
}

std::string sha256_fingerprint(std::span<const std::uint8_t> digest) {
    return "SHA256:" + base64_unpadded(digest);
}

// An unreadable store refuses the key just as an unknown or changed one does. The slot must not be
// null, since every refusal writes to it; on acceptance it is left as it was.
bool verify_server_key(const HostKeyCheck& check, const HostKeyIdentity& observed) {
    auto known = load_known_hosts(check.known_hosts);
    if (!known) {
        check.slot->set(StoreUnavailable{known.error()});
        return false;
    }
    const HostKeyVerdict verdict = check_host_key(*known, check.host, check.port, observed);
    if (std::holds_alternative<Trusted>(verdict)) return true;
    // The verdict and problem variants hold different sets of types, so the value is unpacked and
    // wrapped again. Trusted has no counterpart among the problems and has already returned above.
    check.slot->set(std::visit(
        [](const auto& item) -> HostKeyProblem {
            if constexpr (std::is_same_v<std::decay_t<decltype(item)>, Trusted>) {
                return StoreUnavailable{};  // not reached
            } else {
                return item;
            }
        },
        verdict));
    return false;
}

}  // namespace remote
