#include "ssh/connection.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/tcp_connect.hpp"
#include "base/unicode.hpp"
#include "ssh/library_log.hpp"

namespace remote {

namespace {

// Whether `fd` is open on the same file as `other`.
bool same_file(int fd, int other) {
    struct stat a {};
    struct stat b {};
    return ::fstat(fd, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

SshConnection::SshConnection(SshConnection&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      library_fd_(std::exchange(other.library_fd_, -1)) {}

SshConnection::~SshConnection() {
    if (session_) ssh_free(session_);
    // The connection's own descriptor keeps the socket alive, so the library's number names
    // that socket still only if the library left it open; if the library closed it, the number
    // may belong to something else by now, which must not be closed under its owner.
    if (library_fd_ >= 0 && fd_ >= 0 && same_file(library_fd_, fd_)) ::close(library_fd_);
    if (fd_ >= 0) ::close(fd_);
}

void SshConnection::disconnect() {
    if (!session_) return;
    ssh_disconnect(session_);
    if (fd_ < 0 || ::shutdown(fd_, SHUT_WR) != 0) return;
    constexpr auto linger = std::chrono::milliseconds(250);
    constexpr std::size_t most = 1 << 20;
    const auto until = std::chrono::steady_clock::now() + linger;
    char sink[16384];
    for (std::size_t drained = 0; drained < most;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd watch{fd_, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t got = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return;  // the server has closed its side too, or the connection is gone
        drained += static_cast<std::size_t>(got);
    }
}

Result<void> SshConnection::adopt(int fd) {
    fd_ = fd;
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return failure(std::string("connect: ") + std::strerror(errno));
    const socket_t library = duplicate;
    if (ssh_options_set(session_, SSH_OPTIONS_FD, &library) != SSH_OK) {
        ::close(duplicate);
        return failure("connect: " + ssh_error_text(session_));
    }
    library_fd_ = duplicate;
    return {};
}

void SshChannelDeleter::operator()(ssh_channel_struct* channel) const {
    ssh_channel_free(channel);
}

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The client's configuration, in preference order.
constexpr const char* key_exchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* host_key_types =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256,ssh-rsa";
constexpr const char* ciphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* macs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr const char* compression = "none,zlib,zlib@openssh.com";
constexpr std::uint64_t rekey_bytes = 1ull << 30;
// The library takes the time limit in seconds (a value in milliseconds would overflow its own
// millisecond check and re-key on every packet).
constexpr std::uint32_t rekey_seconds = 3600;

// Set-up steps waiting on the server look for a dropped session this often.
constexpr auto setup_wait = std::chrono::milliseconds(20);
constexpr std::string_view setup_too_long = "the server did not answer in time";

Result<void> configure(ssh_session session, const SshLogin& params) {
    const auto set = [&](ssh_options_e option, const void* value,
                         const char* what) -> Result<void> {
        if (ssh_options_set(session, option, value) != SSH_OK)
            return failure(std::string("SSH option ") + what + ": " + ssh_error_text(session));
        return {};
    };
    const bool no = false;
    const unsigned int port = params.port;
    const long timeout = ssh_setup_timeout.count();
    // Settings in the user's SSH configuration files (a HostName, a ProxyCommand, ciphers) must
    // not change what this session connects to or how: they are not read.
    for (auto step :
         {set(SSH_OPTIONS_PROCESS_CONFIG, &no, "configuration files"),
          set(SSH_OPTIONS_HOST, params.host.c_str(), "host"), set(SSH_OPTIONS_PORT, &port, "port"),
          set(SSH_OPTIONS_USER, params.user.c_str(), "user"),
          set(SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "known hosts"),
          set(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "known hosts"),
          set(SSH_OPTIONS_TIMEOUT, &timeout, "timeout"),
          set(SSH_OPTIONS_KEY_EXCHANGE, key_exchange, "key exchange"),
          set(SSH_OPTIONS_CIPHERS_C_S, ciphers, "ciphers"),
          set(SSH_OPTIONS_CIPHERS_S_C, ciphers, "ciphers"), set(SSH_OPTIONS_HMAC_C_S, macs, "MACs"),
          set(SSH_OPTIONS_HMAC_S_C, macs, "MACs"),
          set(SSH_OPTIONS_REKEY_DATA, &rekey_bytes, "re-key data"),
          set(SSH_OPTIONS_REKEY_TIME, &rekey_seconds, "re-key time")}) {
        if (!step) return step;
    }
    // Host-key types and compression the library was built without are left out.
    if (ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, host_key_types) != SSH_OK) {
        if (auto step = set(SSH_OPTIONS_HOSTKEYS,
                            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
                            "ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256",
                            "host-key types");
            !step) {
            return step;
        }
    }
    for (ssh_options_e option : {SSH_OPTIONS_COMPRESSION_C_S, SSH_OPTIONS_COMPRESSION_S_C}) {
        if (ssh_options_set(session, option, compression) != SSH_OK) {
            if (auto step = set(option, "none", "compression"); !step) return step;
        }
    }
    return {};
}

// A connection being set up: who signs in, and what is shared with whoever asked for it.
struct Connecting {
    SshLogin& login;
    SshSetup& setup;

    bool dropped() const { return setup.dropped && setup.dropped(); }
};

// A person gets this many tries at a secret they type before the session gives up (the server
// may allow fewer).
constexpr int asked_tries = 3;
// A server that keeps sending keyboard-interactive prompts is stopped after this many rounds.
constexpr int max_interactive_rounds = 8;
// The most of a server's prompt, and of its instruction, that is shown; and the most prompts one
// round may put to the person.
constexpr std::size_t prompt_characters = 200;
constexpr int max_round_prompts = 16;

// Puts a question to the person and waits; the time they take does not count against set-up.
std::optional<SecretAnswer> ask(Connecting& connecting, SecretQuestion question) {
    auto answer =
        connecting.setup.secrets->ask(std::move(question), [&] { return connecting.dropped(); });
    connecting.setup.deadline = Clock::now() + ssh_setup_timeout;
    return answer;
}

// Where a secret of this kind ("password", "passphrase <path>") is filed.
SecretPlace place_of(const Connecting& connecting, std::string_view what) {
    SecretPlace place = connecting.login.sign_in.place;
    place.secret = what;
    return place;
}

// Files an answer that worked in the keyring, when the person asked for that (and is still
// there: a session let go keeps nothing).
void keep_answer(const Connecting& connecting, const std::optional<SecretAnswer>& answer,
                 std::string_view what) {
    const SignInHelp& help = connecting.login.sign_in;
    if (answer && answer->remember && help.keeper && !connecting.dropped())
        (void)help.keeper->keep(place_of(connecting, what), answer->secret);
}

std::optional<Secret> recall(const Connecting& connecting, std::string_view what) {
    const SignInHelp& help = connecting.login.sign_in;
    return help.keeper ? help.keeper->recall(place_of(connecting, what)) : std::nullopt;
}

constexpr std::string_view password_secret = "password";

std::string account_text(const SshLogin& params) {
    return params.user + "@" + params.host;
}

constexpr std::string_view another_method =
    "The SSH server wants another way of signing in as well (a key, say), which a password "
    "profile does not have";

std::string tries_used(std::string_view what) {
    return "Authentication failed: " + std::string(what) + " was refused " +
           std::to_string(asked_tries) + " times";
}

// The server's words that go with its keyboard-interactive prompts: its name for the exchange
// and its instruction, cleaned and bounded.
std::string interactive_words(ssh_session session) {
    std::string words;
    for (const char* part :
         {ssh_userauth_kbdint_getname(session), ssh_userauth_kbdint_getinstruction(session)}) {
        const std::string text = part ? peer_text(part, prompt_characters) : std::string();
        if (text.find_first_not_of(' ') == std::string::npos) continue;
        if (!words.empty()) words += " · ";
        words += text;
    }
    return words;
}

// One keyboard-interactive prompt as the server sent it.
struct Prompt {
    std::string_view text;
    bool echo = false;
    bool first = false;  // the first of its round, which the round's words go with
    bool alone = false;  // the only one of its round
    const std::string& words;
};

enum class Attempt : std::uint8_t { Accepted, Refused, Partial };

// One keyboard-interactive exchange: rounds of prompts, each answered by `answer` (a failure
// ends the exchange), until the server decides. The rounds and the prompts in each are bounded.
Result<Attempt> interactive_exchange(const Connecting& connecting, ssh_session session,
                                     const std::function<Result<Secret>(const Prompt&)>& answer) {
    for (int round = 0; round < max_interactive_rounds; ++round) {
        const auto result = drive_ssh(connecting.setup, session, [&] {
            return ssh_userauth_kbdint(session, nullptr, nullptr);
        });
        if (!result) return failure(result.error());
        if (*result == SSH_AUTH_SUCCESS) return Attempt::Accepted;
        if (*result == SSH_AUTH_PARTIAL) return Attempt::Partial;
        if (*result == SSH_AUTH_DENIED) return Attempt::Refused;
        if (*result != SSH_AUTH_INFO) return failure(ssh_error_text(session));
        const int prompts = ssh_userauth_kbdint_getnprompts(session);
        if (prompts > max_round_prompts) {
            return failure("The SSH server asks " + std::to_string(prompts) +
                           " questions at once; at most " + std::to_string(max_round_prompts) +
                           " are answered");
        }
        const std::string words = interactive_words(session);
        for (int i = 0; i < prompts; ++i) {
            char echo = 0;
            const char* text =
                ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
            auto given = answer({text ? text : "", echo != 0, i == 0, prompts == 1, words});
            if (!given) return failure(given.error());
            if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), given->c_str()) <
                0)
                return failure(ssh_error_text(session));
        }
    }
    return failure("Authentication failed: the SSH server kept asking");
}

// Keyboard-interactive sign-in with the password from the environment: each prompt the server
// hides the answer to gets the password; a prompt it would show (a code, a question) cannot be
// answered from there.
Result<void> keyboard_interactive(const Connecting& connecting, ssh_session session,
                                  const Secret& password) {
    const auto attempt = interactive_exchange(connecting, session, [&](const Prompt& prompt) {
        if (prompt.echo) {
            return Result<Secret>(failure("The SSH server asks for more than a password: \"" +
                                          peer_text(prompt.text) + "\""));
        }
        return Result<Secret>(password);
    });
    if (!attempt) return failure(attempt.error());
    if (*attempt != Attempt::Accepted) return failure("Authentication failed");
    return {};
}

// One keyboard-interactive exchange, every prompt shown to the person as the server wrote it.
// The first lone hidden prompt is the password (unless the password method already took it): a
// remembered one answers it first, and the person's answer to it may be remembered; later
// prompts (codes) never are. `refused` marks the first question as asked again.
Result<Attempt> interactive_attempt(Connecting& connecting, ssh_session session,
                                    std::optional<Secret>& remembered, bool refused,
                                    bool password_taken = false) {
    std::optional<SecretAnswer> to_keep;
    bool password_seen = password_taken;
    const auto attempt = interactive_exchange(connecting, session, [&](const Prompt& prompt) {
        const bool password = !password_seen && prompt.alone && !prompt.echo;
        if (password) password_seen = true;
        if (password && remembered) return Result<Secret>(*std::exchange(remembered, std::nullopt));
        std::string label = peer_text(prompt.text, prompt_characters);
        if (label.find_first_not_of(' ') == std::string::npos) label = "Response";
        auto answer =
            ask(connecting,
                {.kind = password ? SecretQuestion::Kind::Password : SecretQuestion::Kind::Server,
                 .prompt = std::move(label),
                 .instruction = prompt.first ? prompt.words : std::string(),
                 .echo = prompt.echo,
                 .retry = std::exchange(refused, false),
                 .rememberable = password && connecting.login.sign_in.keeper});
        if (!answer) return Result<Secret>(failure(std::string(ssh_let_go)));
        Secret given = answer->secret;
        if (password) to_keep = std::move(answer);
        return Result<Secret>(std::move(given));
    });
    if (!attempt) return failure(attempt.error());
    if (*attempt == Attempt::Partial) return failure(std::string(another_method));
    if (*attempt == Attempt::Accepted) keep_answer(connecting, to_keep, password_secret);
    return *attempt;
}

// Password sign-in when the environment gave no password: a remembered one first, then the
// person's, up to three tries. The server's password method comes first; once it refuses, its
// keyboard-interactive prompts (which PAM and one-time codes use) take over when it offers them.
Result<void> password_sign_in(Connecting& connecting, ssh_session session, int methods) {
    const bool by_password = (methods & SSH_AUTH_METHOD_PASSWORD) != 0;
    const bool interactive = (methods & SSH_AUTH_METHOD_INTERACTIVE) != 0;
    if (!by_password && !interactive) return failure("The SSH server does not accept passwords");
    std::optional<Secret> remembered = recall(connecting, password_secret);
    bool refused = false;
    bool password_refused = false;
    int tries = 0;
    for (;;) {
        if (by_password && (!password_refused || !interactive)) {
            std::optional<SecretAnswer> answer;
            Secret given;
            if (remembered) {
                given = std::move(*remembered);
                remembered.reset();
            } else {
                if (tries == asked_tries) return failure(tries_used("the password"));
                ++tries;
                answer =
                    ask(connecting, {.kind = SecretQuestion::Kind::Password,
                                     .prompt = "Password for " + account_text(connecting.login),
                                     .retry = refused,
                                     .rememberable = connecting.login.sign_in.keeper != nullptr});
                if (!answer) return failure(std::string(ssh_let_go));
                given = answer->secret;
            }
            const auto result = drive_ssh(connecting.setup, session, [&] {
                return ssh_userauth_password(session, nullptr, given.c_str());
            });
            if (!result) return failure(result.error());
            if (*result == SSH_AUTH_SUCCESS) {
                keep_answer(connecting, answer, password_secret);
                return {};
            }
            if (*result == SSH_AUTH_ERROR) return failure(ssh_error_text(session));
            if (*result == SSH_AUTH_PARTIAL) {
                // The password was right and the server wants more: its prompts (a one-time
                // code), each refusal asked again, three tries. The password is kept only once
                // all of it was accepted.
                if (!(ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_INTERACTIVE))
                    return failure(std::string(another_method));
                for (int code_tries = 0; code_tries < asked_tries; ++code_tries) {
                    std::optional<Secret> none;
                    auto attempt =
                        interactive_attempt(connecting, session, none, code_tries > 0, true);
                    if (!attempt) return failure(attempt.error());
                    if (*attempt == Attempt::Accepted) {
                        keep_answer(connecting, answer, password_secret);
                        return {};
                    }
                }
                return failure(tries_used("the answer"));
            }
            refused = password_refused = true;
            continue;
        }
        if (!remembered) {
            if (tries == asked_tries) return failure(tries_used("the answer"));
            ++tries;
        }
        auto attempt = interactive_attempt(connecting, session, remembered, refused);
        if (!attempt) return failure(attempt.error());
        if (*attempt == Attempt::Accepted) return {};
        refused = true;
        remembered.reset();
    }
}

// An encrypted key file the environment gave no passphrase for, with a remembered passphrase,
// else the person's (up to three tries).
Result<SshKey> unlock_key(Connecting& connecting, const fs::path& path) {
    const std::string what = "passphrase " + path.string();
    if (auto remembered = recall(connecting, what)) {
        if (auto unlocked = load_client_key(path, remembered); unlocked) return unlocked;
    }
    for (int tries = 0; tries < asked_tries; ++tries) {
        auto answer = ask(connecting, {.kind = SecretQuestion::Kind::Passphrase,
                                       .prompt = "Passphrase for " + path.string(),
                                       .retry = tries > 0,
                                       .rememberable = connecting.login.sign_in.keeper != nullptr});
        if (!answer) return failure(std::string(ssh_let_go));
        if (auto unlocked = load_client_key(path, answer->secret); unlocked) {
            keep_answer(connecting, answer, what);
            return unlocked;
        }
    }
    return failure("the passphrase was refused " + std::to_string(asked_tries) + " times");
}

// Whether the server would take the key whose public half sits beside `path` (`path.pub`):
// true when it would, or when there is no such file to ask with. Spares the person a
// passphrase for a key the server does not know.
Result<bool> server_takes(const Connecting& connecting, ssh_session session, const fs::path& path) {
    ssh_key public_key = nullptr;
    const fs::path public_path = fs::path(path.string() + ".pub");
    if (ssh_pki_import_pubkey_file(public_path.c_str(), &public_key) != SSH_OK || !public_key)
        return true;
    const auto result = drive_ssh(connecting.setup, session, [&] {
        return ssh_userauth_try_publickey(session, nullptr, public_key);
    });
    ssh_key_free(public_key);
    if (!result) return failure(result.error());
    if (*result == SSH_AUTH_ERROR) return failure(ssh_error_text(session));
    return *result == SSH_AUTH_SUCCESS;
}

// One public-key attempt with the key in `path`: Accepted when the server took it, Partial when
// it took it and wants more.
Result<Attempt> try_key_file(Connecting& connecting, ssh_session session, const fs::path& path,
                             const std::optional<Secret>& passphrase) {
    bool encrypted = false;
    auto key = load_client_key(path, passphrase, &encrypted);
    if (!key && encrypted && !passphrase) {
        auto wanted = server_takes(connecting, session, path);
        if (!wanted) return failure(wanted.error());
        if (!*wanted) return Attempt::Refused;
        key = unlock_key(connecting, path);
        if (!key && key.error() == ssh_let_go) return failure(key.error());
    }
    if (!key) return failure("load key " + path.string() + ": " + key.error());
    const auto result = drive_ssh(connecting.setup, session, [&] {
        return ssh_userauth_publickey(session, nullptr, key->get());
    });
    if (!result) return failure(result.error());
    if (*result == SSH_AUTH_SUCCESS) return Attempt::Accepted;
    if (*result == SSH_AUTH_PARTIAL) return Attempt::Partial;
    if (*result == SSH_AUTH_DENIED) return Attempt::Refused;
    return failure(ssh_error_text(session));
}

// The server took a key and wants a password as well ("AuthenticationMethods publickey,password"):
// a remembered one, else the person's, asked on the page as for a password profile.
Result<void> after_key(Connecting& connecting, ssh_session session) {
    const int methods = ssh_userauth_list(session, nullptr);
    if (!(methods & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE))) {
        return failure(
            "The SSH server took the key and wants another way of signing in as well, which "
            "Remote does not offer");
    }
    return password_sign_in(connecting, session, methods);
}

Result<void> authenticate(Connecting& connecting, ssh_session session) {
    const SshLogin& params = connecting.login;
    if (const auto* password = std::get_if<SshPassword>(&params.credentials)) {
        // The methods the server lists: password first, then keyboard-interactive (PAM asks
        // that way).
        const auto none = drive_ssh(connecting.setup, session,
                                    [&] { return ssh_userauth_none(session, nullptr); });
        if (!none) return failure(none.error());
        if (*none == SSH_AUTH_SUCCESS) return {};
        if (*none == SSH_AUTH_ERROR) return failure(ssh_error_text(session));
        const int methods = ssh_userauth_list(session, nullptr);
        if (!password->password) return password_sign_in(connecting, session, methods);
        const Secret& given = *password->password;
        if (methods & SSH_AUTH_METHOD_PASSWORD) {
            const auto result = drive_ssh(connecting.setup, session, [&] {
                return ssh_userauth_password(session, nullptr, given.c_str());
            });
            if (!result) return failure(result.error());
            if (*result == SSH_AUTH_SUCCESS) return {};
            if (*result == SSH_AUTH_ERROR) return failure(ssh_error_text(session));
        }
        if (methods & SSH_AUTH_METHOD_INTERACTIVE)
            return keyboard_interactive(connecting, session, given);
        if (!(methods & SSH_AUTH_METHOD_PASSWORD))
            return failure("The SSH server does not accept passwords");
        return failure("Authentication failed");
    }
    if (const auto* file = std::get_if<SshKeyFile>(&params.credentials)) {
        auto accepted = try_key_file(connecting, session, file->path, file->passphrase);
        if (!accepted) return failure(accepted.error());
        if (*accepted == Attempt::Partial) return after_key(connecting, session);
        if (*accepted == Attempt::Refused) return failure("Authentication failed");
        return {};
    }
    // The agent's keys, then each file; a file that cannot be read is passed over, and said why
    // only when nothing else worked.
    const auto& search = std::get<SshKeySearch>(params.credentials);
    std::string unread;
    if (!search.agent.empty() &&
        ssh_options_set(session, SSH_OPTIONS_IDENTITY_AGENT, search.agent.c_str()) == SSH_OK) {
        const auto result = drive_ssh(connecting.setup, session,
                                      [&] { return ssh_userauth_agent(session, nullptr); });
        if (!result) return failure(result.error());
        if (*result == SSH_AUTH_SUCCESS) return {};
        if (*result == SSH_AUTH_PARTIAL) return after_key(connecting, session);
    }
    for (const fs::path& path : search.files) {
        if (connecting.dropped()) return failure(std::string(ssh_let_go));
        auto accepted = try_key_file(connecting, session, path, search.passphrase);
        if (!accepted) {
            if (accepted.error() == ssh_let_go) return failure(accepted.error());
            if (unread.empty()) unread = accepted.error();
            continue;
        }
        if (*accepted == Attempt::Partial) return after_key(connecting, session);
        if (*accepted == Attempt::Accepted) return {};
    }
    if (!unread.empty()) return failure("Authentication failed (" + unread + ")");
    return failure("Authentication failed");
}

}  // namespace

// The library's text for what went wrong, as it may be shown: a disconnect names the server as
// the one speaking, and whatever the server put in it is bounded and cleaned.
std::string ssh_error_text(ssh_session session) {
    const char* text = ssh_get_error(session);
    const std::string_view error = text && *text ? text : "unknown SSH error";
    constexpr std::string_view disconnect = "Received SSH_MSG_DISCONNECT: ";
    if (error.starts_with(disconnect)) {
        // "<reason code>:<the server's description>"
        std::string_view said = error.substr(disconnect.size());
        said.remove_prefix(std::min(said.size(), said.find(':') + 1));
        return "The SSH server disconnected and said: \"" + peer_text(said) + "\"";
    }
    return peer_text(error);
}

std::expected<int, std::string> drive_ssh(const SshSetup& setup, ssh_session session,
                                          const std::function<int()>& call) {
    for (;;) {
        const int status = call();
        if (status != SSH_AGAIN && status != SSH_AUTH_AGAIN) return status;
        if (setup.dropped && setup.dropped()) return std::unexpected(std::string(ssh_let_go));
        if (Clock::now() >= setup.deadline) return std::unexpected(std::string(setup_too_long));
        const socket_t fd = ssh_get_fd(session);
        if (fd == SSH_INVALID_SOCKET) return SSH_ERROR;  // the connection is gone
        pollfd watch{fd, POLLIN, 0};
        if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) watch.events |= POLLOUT;
        (void)::poll(&watch, 1, static_cast<int>(setup_wait.count()));
    }
}

Result<SshConnection> open_ssh_connection(SshLogin login, SshSetup& setup) {
    Connecting connecting{login, setup};
    const SshLogin& params = connecting.login;
    listen_to_library_log();
    SshConnection session(ssh_new());
    if (!session) return failure("runtime: could not create an SSH session");
    if (auto configured = configure(session.get(), params); !configured)
        return failure(configured.error());

    // The name is looked up and the connection made here, where a drop is seen at once; the
    // library runs on the connected socket.
    auto fd = connect_tcp(params.host, params.port, [&] { return connecting.dropped(); });
    if (!fd) {
        if (fd.error().kind == TcpFailure::Kind::NoAddress)
            return failure("connect: could not resolve to any address");
        return failure("connect: " + fd.error().message);
    }
    if (auto adopted = session.adopt(*fd); !adopted) return failure(adopted.error());
    ssh_set_blocking(session.get(), 0);
    const auto connected =
        drive_ssh(connecting.setup, session.get(), [&] { return ssh_connect(session.get()); });
    if (!connected) return failure("connect: " + connected.error());
    if (*connected != SSH_OK) {
        if (const auto problem = connecting.setup.problem->get())
            return failure(describe_host_key_problem(*problem, params.host, params.port));
        return failure("connect: " + ssh_error_text(session.get()));
    }
    // The server's key is judged before anything of the credentials leaves the process.
    ssh_key server_key = nullptr;
    if (ssh_get_server_publickey(session.get(), &server_key) != SSH_OK || !server_key) {
        const std::string error = ssh_error_text(session.get());
        session.disconnect();
        return failure("connect: " + error);
    }
    const auto identity = host_key_identity(server_key);
    ssh_key_free(server_key);
    if (!identity) {
        session.disconnect();
        return failure("connect: the server's host key could not be fingerprinted");
    }
    const HostKeyIdentity& observed = *identity;
    const HostKeyCheck check{params.host, params.port, params.known_hosts,
                             connecting.setup.problem};
    if (!verify_server_key(check, observed)) {
        session.disconnect();
        return failure(
            describe_host_key_problem(*connecting.setup.problem->get(), params.host, params.port));
    }

    // No credential leaves for a session the application has let go.
    if (connecting.dropped()) {
        session.disconnect();
        return failure(std::string(ssh_let_go));
    }
    auto authenticated = authenticate(connecting, session.get());
    connecting.login.credentials = SshPassword{};  // the secrets are wiped: not needed again
    connecting.login.sign_in.keeper.reset();
    if (!authenticated) {
        session.disconnect();
        return failure(authenticated.error());
    }
    return session;
}

Result<SshChannel> open_forward_channel(ssh_session session, const SshSetup& setup,
                                        const std::string& host, std::uint16_t port) {
    SshChannel channel(ssh_channel_new(session));
    if (!channel) return failure(ssh_error_text(session));
    // The originator's address and port tell the server where the connection comes from; the
    // connection is the client's own, so nothing of this machine's addresses is given.
    const auto opened = drive_ssh(setup, session, [&] {
        return ssh_channel_open_forward(channel.get(), host.c_str(), port, "127.0.0.1", 0);
    });
    if (!opened) return failure(opened.error());
    if (*opened != SSH_OK) {
        return failure("The SSH server could not connect to " + peer_text(host) + ":" +
                       std::to_string(port) + ": " + ssh_error_text(session));
    }
    return channel;
}

std::optional<HostKeyIdentity> host_key_identity(ssh_key_struct* key) {
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    unsigned char* digest = nullptr;
    std::size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &digest, &length) != SSH_OK)
        return std::nullopt;
    std::string fingerprint = sha256_fingerprint(std::span<const std::uint8_t>(digest, length));
    ssh_clean_pubkey_hash(&digest);
    return HostKeyIdentity{type ? type : "unknown", std::move(fingerprint)};
}

}  // namespace remote
