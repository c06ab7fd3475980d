// Pinned SSH host keys, per device, in a private file `known-hosts.json`. An unknown key is
// refused until it is explicitly trusted; a key that differs from the pinned one blocks the
// connection until the pin is explicitly forgotten; trusting never overwrites a pin. The file is
// read afresh by every operation and replaced in one step when written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/concurrency.hpp"
#include "base/host_key_identity.hpp"
#include "base/result.hpp"

namespace remote {

struct KnownHostEntry {
    std::string host;  // exactly as the profile holds it
    std::uint16_t port = 0;
    HostKeyIdentity identity;
    bool operator==(const KnownHostEntry&) const = default;
};

struct KnownHosts {
    std::vector<KnownHostEntry> entries;  // new ones at the end
    bool operator==(const KnownHosts&) const = default;
};

// Where a server key was seen: the host text and the port the connection went to. Trusting and
// forgetting act on this target, never on whatever the profile says by then.
struct HostKeyTarget {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostKeyTarget&) const = default;
};

// Why a server key was refused.
struct UnknownKey {
    HostKeyIdentity observed;
    HostKeyTarget target;
    bool operator==(const UnknownKey&) const = default;
};
struct ChangedKey {
    HostKeyIdentity expected;
    HostKeyIdentity received;
    HostKeyTarget target;
    bool operator==(const ChangedKey&) const = default;
};
struct StoreUnavailable {
    std::string message;
    bool operator==(const StoreUnavailable&) const = default;
};
using HostKeyProblem = std::variant<UnknownKey, ChangedKey, StoreUnavailable>;

struct Trusted {
    bool operator==(const Trusted&) const = default;
};
using HostKeyVerdict = std::variant<Trusted, UnknownKey, ChangedKey>;

// The problem recorded for one session: written by its worker, read by the application.
using HostKeyProblemSlot = Cell<std::optional<HostKeyProblem>>;

// The file format: pretty JSON, two-space indentation, no trailing newline.
std::string serialize_known_hosts(const KnownHosts& known);
// Any JSON layout; unknown fields ignored; a missing or repeated field, a port outside 0–65535
// or trailing content refused with the reader's text.
Result<KnownHosts> parse_known_hosts(std::string_view json);

// A directory or file of the store must be the user's own and closed to everyone else.
Result<void> check_private_dir(const std::filesystem::path& path);
Result<void> check_private_file(const std::filesystem::path& path);
// REMOTE_SSH_KNOWN_HOSTS, or `<state home>/mavo/remote/known-hosts.json` (its directory made
// private when this creates it).
Result<std::filesystem::path> resolve_known_hosts_path();

// A missing file is an empty store.
Result<KnownHosts> load_known_hosts(const std::filesystem::path& path);
Result<void> save_known_hosts(const std::filesystem::path& path, const KnownHosts& known);

HostKeyVerdict check_host_key(const KnownHosts& known, std::string_view host, std::uint16_t port,
                              const HostKeyIdentity& observed);
Result<void> trust_host_key(const std::filesystem::path& path, std::string_view host,
                            std::uint16_t port, const HostKeyIdentity& observed);
// Whether a pin was removed.
Result<bool> forget_host_key(const std::filesystem::path& path, std::string_view host,
                             std::uint16_t port);

std::string describe_host_key_problem(const HostKeyProblem& problem, std::string_view host,
                                      std::uint16_t port);

// "SHA256:" and the unpadded Base64 of the SHA-256 digest of a public-key blob.
std::string host_key_fingerprint(std::span<const std::uint8_t> blob);
// The same from the digest itself.
std::string sha256_fingerprint(std::span<const std::uint8_t> digest);

// What the server-key check needs to judge a key.
struct HostKeyCheck {
    std::string host;
    std::uint16_t port = 0;
    std::filesystem::path known_hosts;
    std::shared_ptr<HostKeyProblemSlot> slot;
};

// Reads the store afresh; true accepts the key. A refusal records its problem in the slot.
bool verify_server_key(const HostKeyCheck& check, const HostKeyIdentity& observed);

}  // namespace remote
