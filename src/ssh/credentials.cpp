#include "ssh/credentials.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/unicode.hpp"
#include "platform/files.hpp"
#include "ssh/library_log.hpp"

namespace remote {
namespace {

namespace fs = std::filesystem;

// An environment variable as text: unset and not valid UTF-8 are alike.
std::optional<std::string> text_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<Secret> secret_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return Secret(value);
}

// What a key file must be: a regular file (links followed) of at most max_key_file_bytes.
Result<void> check_key_file(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return failure(std::string(key_file_not_regular));
    if (static_cast<std::uint64_t>(info.st_size) > max_key_file_bytes)
        return failure(std::string(key_file_too_large));
    return {};
}

// The key file's text, read into a buffer sized once and wiped by the secret that takes it.
// Opened without blocking, so a FIFO never holds the session up.
Result<Secret> read_key_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failure(platform::files::os_error_text(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return failure(platform::files::os_error_text(errno));
    if (auto checked = check_key_file(info); !checked) return failure(checked.error());
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t read = ::read(fd, text.data() + got, text.size() - got);
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) {
            const int error = errno;
            wipe(text.data(), text.size());
            return failure(platform::files::os_error_text(error));
        }
        if (read == 0) break;
        got += static_cast<std::size_t>(read);
    }
    if (got > static_cast<std::size_t>(info.st_size)) {  // it grew while being read
        wipe(text.data(), text.size());
        return failure(std::string(key_file_too_large));
    }
    text.resize(got);
    return Secret::adopt(text);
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

std::array<fs::path, 3> default_key_candidates() {
    const char* home = std::getenv("HOME");
    const fs::path base = home ? fs::path(home) : fs::path();
    return {base / ".ssh" / "id_ed25519", base / ".ssh" / "id_ecdsa", base / ".ssh" / "id_rsa"};
}

Result<SshCredentials> ssh_credentials(AuthMethod method, std::span<const fs::path> candidates) {
    if (method == AuthMethod::PublicKey) {
        // A device, a FIFO or a huge file fails now, before any connection. A named file that
        // does not exist (yet) is the worker's to report, after the server's key was judged.
        const auto usable = [](const fs::path& path) -> Result<bool> {
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0) return false;
            if (auto checked = check_key_file(info); !checked)
                return failure("load key " + path.string() + ": " + checked.error());
            return true;
        };
        if (auto path = text_variable("REMOTE_SSH_KEY")) {
            SshKeyFile key{*path, std::nullopt};
            if (auto checked = usable(key.path); !checked) return failure(checked.error());
            key.passphrase = secret_variable("REMOTE_SSH_KEY_PASSPHRASE");
            return key;
        }
        SshKeySearch search;
        if (auto socket = text_variable("SSH_AUTH_SOCK")) search.agent = std::move(*socket);
        for (const fs::path& candidate : candidates) {
            auto found = usable(candidate);
            if (!found) return failure(found.error());
            if (*found) search.files.push_back(candidate);
        }
        if (search.agent.empty() && search.files.empty()) {
            return failure(
                "no SSH key: set REMOTE_SSH_KEY, add a key to the SSH agent, or add "
                "~/.ssh/id_ed25519");
        }
        search.passphrase = secret_variable("REMOTE_SSH_KEY_PASSPHRASE");
        return search;
    }
    return SshPassword{secret_variable("REMOTE_SSH_PASSWORD")};
}

Result<SshKey> load_client_key(const fs::path& path, const std::optional<Secret>& passphrase,
                               bool* encrypted) {
    if (encrypted) *encrypted = false;
    auto read = read_key_file(path);
    if (!read) return failure(read.error());
    const Secret& text = *read;
    if (!is_valid_utf8(text.view())) return failure("the key file is not valid UTF-8 text");

    // The library says why a key did not decode only through its log.
    listen_to_library_log();
    clear_library_warning();
    bool asked = false;
    ssh_key key = nullptr;
    const int status = ssh_pki_import_privkey_base64(
        text.c_str(), passphrase ? passphrase->c_str() : nullptr, no_passphrase, &asked, &key);
    if (status != SSH_OK || !key) {
        if (key) ssh_key_free(key);
        if (encrypted) *encrypted = asked;
        if (!last_library_warning().empty()) return failure(last_library_warning());
        if (asked) return failure("the key is encrypted: set REMOTE_SSH_KEY_PASSPHRASE");
        return failure("the key could not be decoded");
    }
    return SshKey(key);
}

}  // namespace remote
