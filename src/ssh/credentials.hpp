// SSH secrets come first from the environment of the running application, read afresh at every
// session start, never from saved profiles: a password, or a private-key file and its passphrase;
// without a named key file, the SSH agent's keys and the usual key files are tried in turn. What
// the environment does not give, the session asks the person for (or finds in the keyring).
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "library/connection_profile.hpp"

struct ssh_key_struct;

namespace remote {

struct SshPassword {
    std::optional<Secret> password;  // none: asked for; may be empty
    bool operator==(const SshPassword&) const = default;
};
struct SshKeyFile {
    std::filesystem::path path;
    std::optional<Secret> passphrase;
    bool operator==(const SshKeyFile&) const = default;
};

// A key file is a regular file of at most this size; anything else (a device, a FIFO, a huge
// file) is refused before it is read.
inline constexpr std::size_t max_key_file_bytes = 1 << 20;
inline constexpr std::string_view key_file_not_regular = "the key file is not a regular file";
inline constexpr std::string_view key_file_too_large = "the key file is larger than 1 MiB";
// No key named: the agent's keys first (when SSH_AUTH_SOCK names one), then each key file that
// exists, in order, until the server accepts one.
struct SshKeySearch {
    std::string agent;  // the agent's socket; empty for none
    std::vector<std::filesystem::path> files;
    std::optional<Secret> passphrase;  // for whichever file is encrypted
    bool operator==(const SshKeySearch&) const = default;
};
using SshCredentials = std::variant<SshPassword, SshKeyFile, SshKeySearch>;

// `$HOME/.ssh/id_ed25519`, `id_ecdsa` and `id_rsa`; relative to the working directory when HOME
// is unset.
std::array<std::filesystem::path, 3> default_key_candidates();

// REMOTE_SSH_PASSWORD for password profiles (without it, the password is asked for). For public-key
// profiles REMOTE_SSH_KEY names the one key file to use; without it, the agent and the candidates
// that exist are searched (SshKeySearch). REMOTE_SSH_KEY_PASSPHRASE goes with either. A key path
// that exists but is not a regular file of at most 1 MiB fails here, before any connection ("load
// key {path}: …").
Result<SshCredentials> ssh_credentials(AuthMethod method,
                                       std::span<const std::filesystem::path> candidates);

struct SshKeyDeleter {
    void operator()(ssh_key_struct* key) const;
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyDeleter>;

// Reads the key file whole as UTF-8 (a regular file of at most 1 MiB) and decodes it (OpenSSH
// format, or the PEM forms the SSH library reads), with the passphrase when there is one. Fails
// with the decoder's text; `encrypted`, when given, says whether the key wanted a passphrase it
// was not given. The file's text is wiped once decoded.
Result<SshKey> load_client_key(const std::filesystem::path& path,
                               const std::optional<Secret>& passphrase, bool* encrypted = nullptr);

}  // namespace remote
