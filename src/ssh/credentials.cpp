#include "ssh/credentials.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/unicode.hpp"
#include "platform/files.hpp"

namespace remote {
namespace {

namespace fs = std::filesystem;

// An environment variable as text: unset and not valid UTF-8 are alike.
std::optional<std::string> text_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The SSH library reports why a key did not decode only through its log, one per thread.
thread_local std::string last_library_message;

void remember_message(int, const char* function, const char* buffer, void*) {
    std::string_view text = buffer ? buffer : "";
    // Messages arrive as "function: text".
    if (function) {
        const std::string prefix = std::string(function) + ": ";
        if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    }
    last_library_message = text;
}

// The decoder asks here when it needs a passphrase it was not given (or, for some formats,
// always): answering "none" keeps it from prompting on a terminal and waiting.
int no_passphrase(const char*, char*, size_t, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

}  // namespace

void SshKeyDeleter::operator()(ssh_key_struct* key) const {
    ssh_key_free(key);
}

std::array<fs::path, 2> default_key_candidates() {
    const char* home = std::getenv("HOME");
    const fs::path base = home ? fs::path(home) : fs::path();
    return {base / ".ssh" / "id_ed25519", base / ".ssh" / "id_ecdsa"};
}

Result<SshCredentials> ssh_credentials(AuthMethod method, std::span<const fs::path> candidates) {
    if (method == AuthMethod::PublicKey) {
        SshKeyFile key;
        if (auto path = text_variable("REMOTE_SSH_KEY")) {
            key.path = *path;
        } else {
            bool found = false;
            for (const fs::path& candidate : candidates) {
                struct stat info {};
                if (::stat(candidate.c_str(), &info) == 0) {
                    key.path = candidate;
                    found = true;
                    break;
                }
            }
            if (!found) return failure("no SSH key: set REMOTE_SSH_KEY or add ~/.ssh/id_ed25519");
        }
        key.passphrase = text_variable("REMOTE_SSH_KEY_PASSPHRASE");
        return key;
    }
    if (auto password = text_variable("REMOTE_SSH_PASSWORD")) return SshPassword{*password};
    return failure("no SSH password: set REMOTE_SSH_PASSWORD");
}

Result<SshKey> load_client_key(const fs::path& path, const std::optional<std::string>& passphrase) {
    auto read = platform::files::read_file(path);
    if (!read) return failure(platform::files::os_error_text(read.error()));
    const std::string& text = *read;
    if (!is_valid_utf8(text)) return failure("the key file is not valid UTF-8 text");

    ssh_set_log_callback(remember_message);
    ssh_set_log_level(SSH_LOG_WARNING);
    last_library_message.clear();
    bool asked = false;
    ssh_key key = nullptr;
    const int status = ssh_pki_import_privkey_base64(
        text.c_str(), passphrase ? passphrase->c_str() : nullptr, no_passphrase, &asked, &key);
    if (status != SSH_OK || !key) {
        if (key) ssh_key_free(key);
        if (!last_library_message.empty()) return failure(last_library_message);
        if (asked) return failure("the key is encrypted: set REMOTE_SSH_KEY_PASSPHRASE");
        return failure("the key could not be decoded");
    }
    return SshKey(key);
}

}  // namespace remote
