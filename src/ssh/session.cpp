#include "ssh/session.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <thread>

#include "base/tcp_connect.hpp"
#include "base/unicode.hpp"
#include "base/worker_thread.hpp"
#include "ssh/library_log.hpp"

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;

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
constexpr auto inactivity_limit = std::chrono::seconds(3600);
// Set-up (connect, key exchange, authentication) gives up after this long, about where the
// kernel gives up on an unanswered TCP connect.
constexpr auto setup_timeout = std::chrono::seconds(127);

struct SessionDeleter {
    void operator()(ssh_session session) const { ssh_free(session); }
};
using SessionHandle = std::unique_ptr<ssh_session_struct, SessionDeleter>;

struct ChannelDeleter {
    void operator()(ssh_channel channel) const { ssh_channel_free(channel); }
};
using ChannelHandle = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

struct EventDeleter {
    void operator()(ssh_event event) const { ssh_event_free(event); }
};
using EventHandle = std::unique_ptr<ssh_event_struct, EventDeleter>;

struct Worker {
    SshSessionParams params;
    std::shared_ptr<Cell<SessionStatus>> status;
    std::shared_ptr<HostKeyProblemSlot> problem;
    std::shared_ptr<SecretExchange> secrets;
    QueueSender<std::vector<std::uint8_t>> output;
    QueueReceiver<SshInput> input;
    // Set-up (connecting, the key exchange, authentication, the shell) gives up at this time.
    Clock::time_point setup_deadline = Clock::now() + setup_timeout;

    // The application let the session go (it dropped the session and so the input queue).
    bool dropped() const { return input.senders_gone(); }
};

// Set-up steps waiting on the server, and input waiting for room in the channel, look for a
// dropped session this often.
constexpr auto setup_wait = std::chrono::milliseconds(20);
constexpr auto pending_wait = std::chrono::milliseconds(50);
namespace fs = std::filesystem;

constexpr std::string_view let_go = "the session was let go";
constexpr std::string_view setup_too_long = "the server did not answer in time";

// The library's text for what went wrong, as it may be shown: a disconnect names the server as
// the one speaking, and whatever the server put in it is bounded and cleaned.
std::string library_error(ssh_session session) {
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

Result<void> configure(ssh_session session, const SshSessionParams& params) {
    const auto set = [&](ssh_options_e option, const void* value,
                         const char* what) -> Result<void> {
        if (ssh_options_set(session, option, value) != SSH_OK)
            return failure(std::string("SSH option ") + what + ": " + library_error(session));
        return {};
    };
    const bool no = false;
    const unsigned int port = params.port;
    const long timeout = setup_timeout.count();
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

// What the channel callbacks tell the loop.
struct Relay {
    QueueSender<std::vector<std::uint8_t>>* output;
    bool ended = false;  // end-of-file, close, or nobody reading
    Clock::time_point last_activity = Clock::now();
};

int on_data(ssh_session, ssh_channel, void* data, uint32_t length, int, void* user) {
    auto* relay = static_cast<Relay*>(user);
    relay->last_activity = Clock::now();
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Waits for room: a reader that falls behind slows the channel instead of growing memory.
    if (!relay->output->send(std::vector<std::uint8_t>(bytes, bytes + length))) relay->ended = true;
    return static_cast<int>(length);
}

void on_eof(ssh_session, ssh_channel, void* user) {
    static_cast<Relay*>(user)->ended = true;
}
void on_close(ssh_session, ssh_channel, void* user) {
    static_cast<Relay*>(user)->ended = true;
}
// The loop looks at the input queue itself.
int on_input(socket_t, int, void*) {
    return 0;
}

// Answers a message's acknowledgement, if it asked for one.
#pragma GCC diagnostic push
// GCC 12 sees the error text of a moved std::expected<void, std::string> as maybe
// uninitialized when it inlines the move into the optional inside the channel.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void acknowledge(std::optional<OneshotSender<Result<void>>>& acknowledgement,
                 const std::string* error) {
    if (!acknowledgement) return;
    if (error) {
        acknowledgement->send(failure(*error));
    } else {
        acknowledgement->send(Result<void>{});
    }
}
#pragma GCC diagnostic pop

// A set-up step's library call, repeated while the library is waiting on the server (the
// session is non-blocking) with short waits for the connection in between, so that a session
// the application let go is noticed within one wait. Set-up as a whole gives up at the
// worker's deadline.
template <class Call>
std::expected<int, std::string> drive(const Worker& worker, ssh_session session, Call call) {
    for (;;) {
        const int status = call();
        if (status != SSH_AGAIN && status != SSH_AUTH_AGAIN) return status;
        if (worker.dropped()) return std::unexpected(std::string(let_go));
        if (Clock::now() >= worker.setup_deadline)
            return std::unexpected(std::string(setup_too_long));
        const socket_t fd = ssh_get_fd(session);
        if (fd == SSH_INVALID_SOCKET) return SSH_ERROR;  // the connection is gone
        pollfd watch{fd, POLLIN, 0};
        if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) watch.events |= POLLOUT;
        (void)::poll(&watch, 1, static_cast<int>(setup_wait.count()));
    }
}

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
std::optional<SecretAnswer> ask(Worker& worker, SecretQuestion question) {
    auto answer = worker.secrets->ask(std::move(question), [&] { return worker.dropped(); });
    worker.setup_deadline = Clock::now() + setup_timeout;
    return answer;
}

// Where a secret of this kind ("password", "passphrase <path>") is filed.
SecretPlace place_of(const Worker& worker, std::string_view what) {
    SecretPlace place = worker.params.sign_in.place;
    place.secret = what;
    return place;
}

// Files an answer that worked in the keyring, when the person asked for that (and is still
// there: a session let go keeps nothing).
void keep_answer(const Worker& worker, const std::optional<SecretAnswer>& answer,
                 std::string_view what) {
    const SignInHelp& help = worker.params.sign_in;
    if (answer && answer->remember && help.keeper && !worker.dropped())
        (void)help.keeper->keep(place_of(worker, what), answer->secret);
}

std::optional<Secret> recall(const Worker& worker, std::string_view what) {
    const SignInHelp& help = worker.params.sign_in;
    return help.keeper ? help.keeper->recall(place_of(worker, what)) : std::nullopt;
}

constexpr std::string_view password_secret = "password";

std::string account_text(const SshSessionParams& params) {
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
Result<Attempt> interactive_exchange(const Worker& worker, ssh_session session,
                                     const std::function<Result<Secret>(const Prompt&)>& answer) {
    for (int round = 0; round < max_interactive_rounds; ++round) {
        const auto result =
            drive(worker, session, [&] { return ssh_userauth_kbdint(session, nullptr, nullptr); });
        if (!result) return failure(result.error());
        if (*result == SSH_AUTH_SUCCESS) return Attempt::Accepted;
        if (*result == SSH_AUTH_PARTIAL) return Attempt::Partial;
        if (*result == SSH_AUTH_DENIED) return Attempt::Refused;
        if (*result != SSH_AUTH_INFO) return failure(library_error(session));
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
                return failure(library_error(session));
        }
    }
    return failure("Authentication failed: the SSH server kept asking");
}

// Keyboard-interactive sign-in with the password from the environment: each prompt the server
// hides the answer to gets the password; a prompt it would show (a code, a question) cannot be
// answered from there.
Result<void> keyboard_interactive(const Worker& worker, ssh_session session,
                                  const Secret& password) {
    const auto attempt = interactive_exchange(worker, session, [&](const Prompt& prompt) {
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
Result<Attempt> interactive_attempt(Worker& worker, ssh_session session,
                                    std::optional<Secret>& remembered, bool refused,
                                    bool password_taken = false) {
    std::optional<SecretAnswer> to_keep;
    bool password_seen = password_taken;
    const auto attempt = interactive_exchange(worker, session, [&](const Prompt& prompt) {
        const bool password = !password_seen && prompt.alone && !prompt.echo;
        if (password) password_seen = true;
        if (password && remembered) return Result<Secret>(*std::exchange(remembered, std::nullopt));
        std::string label = peer_text(prompt.text, prompt_characters);
        if (label.find_first_not_of(' ') == std::string::npos) label = "Response";
        auto answer = ask(worker, {.kind = password ? SecretQuestion::Kind::Password
                                                    : SecretQuestion::Kind::Server,
                                   .prompt = std::move(label),
                                   .instruction = prompt.first ? prompt.words : std::string(),
                                   .echo = prompt.echo,
                                   .retry = std::exchange(refused, false),
                                   .rememberable = password && worker.params.sign_in.keeper});
        if (!answer) return Result<Secret>(failure(std::string(let_go)));
        Secret given = answer->secret;
        if (password) to_keep = std::move(answer);
        return Result<Secret>(std::move(given));
    });
    if (!attempt) return failure(attempt.error());
    if (*attempt == Attempt::Partial) return failure(std::string(another_method));
    if (*attempt == Attempt::Accepted) keep_answer(worker, to_keep, password_secret);
    return *attempt;
}

// Password sign-in when the environment gave no password: a remembered one first, then the
// person's, up to three tries. The server's password method comes first; once it refuses, its
// keyboard-interactive prompts (which PAM and one-time codes use) take over when it offers them.
Result<void> password_sign_in(Worker& worker, ssh_session session, int methods) {
    const bool by_password = (methods & SSH_AUTH_METHOD_PASSWORD) != 0;
    const bool interactive = (methods & SSH_AUTH_METHOD_INTERACTIVE) != 0;
    if (!by_password && !interactive) return failure("The SSH server does not accept passwords");
    std::optional<Secret> remembered = recall(worker, password_secret);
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
                answer = ask(worker, {.kind = SecretQuestion::Kind::Password,
                                      .prompt = "Password for " + account_text(worker.params),
                                      .retry = refused,
                                      .rememberable = worker.params.sign_in.keeper != nullptr});
                if (!answer) return failure(std::string(let_go));
                given = answer->secret;
            }
            const auto result = drive(worker, session, [&] {
                return ssh_userauth_password(session, nullptr, given.c_str());
            });
            if (!result) return failure(result.error());
            if (*result == SSH_AUTH_SUCCESS) {
                keep_answer(worker, answer, password_secret);
                return {};
            }
            if (*result == SSH_AUTH_ERROR) return failure(library_error(session));
            if (*result == SSH_AUTH_PARTIAL) {
                // The password was right and the server wants more: its prompts (a one-time
                // code), each refusal asked again, three tries. The password is kept only once
                // all of it was accepted.
                if (!(ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_INTERACTIVE))
                    return failure(std::string(another_method));
                for (int code_tries = 0; code_tries < asked_tries; ++code_tries) {
                    std::optional<Secret> none;
                    auto attempt = interactive_attempt(worker, session, none, code_tries > 0, true);
                    if (!attempt) return failure(attempt.error());
                    if (*attempt == Attempt::Accepted) {
                        keep_answer(worker, answer, password_secret);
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
        auto attempt = interactive_attempt(worker, session, remembered, refused);
        if (!attempt) return failure(attempt.error());
        if (*attempt == Attempt::Accepted) return {};
        refused = true;
        remembered.reset();
    }
}

// An encrypted key file the environment gave no passphrase for, with a remembered passphrase,
// else the person's (up to three tries).
Result<SshKey> unlock_key(Worker& worker, const fs::path& path) {
    const std::string what = "passphrase " + path.string();
    if (auto remembered = recall(worker, what)) {
        if (auto unlocked = load_client_key(path, remembered); unlocked) return unlocked;
    }
    for (int tries = 0; tries < asked_tries; ++tries) {
        auto answer = ask(worker, {.kind = SecretQuestion::Kind::Passphrase,
                                   .prompt = "Passphrase for " + path.string(),
                                   .retry = tries > 0,
                                   .rememberable = worker.params.sign_in.keeper != nullptr});
        if (!answer) return failure(std::string(let_go));
        if (auto unlocked = load_client_key(path, answer->secret); unlocked) {
            keep_answer(worker, answer, what);
            return unlocked;
        }
    }
    return failure("the passphrase was refused " + std::to_string(asked_tries) + " times");
}

// Whether the server would take the key whose public half sits beside `path` (`path.pub`):
// true when it would, or when there is no such file to ask with. Spares the person a
// passphrase for a key the server does not know.
Result<bool> server_takes(const Worker& worker, ssh_session session, const fs::path& path) {
    ssh_key public_key = nullptr;
    const fs::path public_path = fs::path(path.string() + ".pub");
    if (ssh_pki_import_pubkey_file(public_path.c_str(), &public_key) != SSH_OK || !public_key)
        return true;
    const auto result = drive(
        worker, session, [&] { return ssh_userauth_try_publickey(session, nullptr, public_key); });
    ssh_key_free(public_key);
    if (!result) return failure(result.error());
    if (*result == SSH_AUTH_ERROR) return failure(library_error(session));
    return *result == SSH_AUTH_SUCCESS;
}

// One public-key attempt with the key in `path`: true when the server took it.
Result<bool> try_key_file(Worker& worker, ssh_session session, const fs::path& path,
                          const std::optional<Secret>& passphrase) {
    bool encrypted = false;
    auto key = load_client_key(path, passphrase, &encrypted);
    if (!key && encrypted && !passphrase) {
        auto wanted = server_takes(worker, session, path);
        if (!wanted) return failure(wanted.error());
        if (!*wanted) return false;
        key = unlock_key(worker, path);
        if (!key && key.error() == let_go) return failure(key.error());
    }
    if (!key) return failure("load key " + path.string() + ": " + key.error());
    const auto result = drive(worker, session,
                              [&] { return ssh_userauth_publickey(session, nullptr, key->get()); });
    if (!result) return failure(result.error());
    if (*result == SSH_AUTH_SUCCESS) return true;
    if (*result == SSH_AUTH_DENIED || *result == SSH_AUTH_PARTIAL) return false;
    return failure(library_error(session));
}

Result<void> authenticate(Worker& worker, ssh_session session) {
    const SshSessionParams& params = worker.params;
    if (const auto* password = std::get_if<SshPassword>(&params.credentials)) {
        // The methods the server lists: password first, then keyboard-interactive (PAM asks
        // that way).
        const auto none =
            drive(worker, session, [&] { return ssh_userauth_none(session, nullptr); });
        if (!none) return failure(none.error());
        if (*none == SSH_AUTH_SUCCESS) return {};
        if (*none == SSH_AUTH_ERROR) return failure(library_error(session));
        const int methods = ssh_userauth_list(session, nullptr);
        if (!password->password) return password_sign_in(worker, session, methods);
        const Secret& given = *password->password;
        if (methods & SSH_AUTH_METHOD_PASSWORD) {
            const auto result = drive(worker, session, [&] {
                return ssh_userauth_password(session, nullptr, given.c_str());
            });
            if (!result) return failure(result.error());
            if (*result == SSH_AUTH_SUCCESS) return {};
            if (*result == SSH_AUTH_ERROR) return failure(library_error(session));
        }
        if (methods & SSH_AUTH_METHOD_INTERACTIVE)
            return keyboard_interactive(worker, session, given);
        if (!(methods & SSH_AUTH_METHOD_PASSWORD))
            return failure("The SSH server does not accept passwords");
        return failure("Authentication failed");
    }
    if (const auto* file = std::get_if<SshKeyFile>(&params.credentials)) {
        auto accepted = try_key_file(worker, session, file->path, file->passphrase);
        if (!accepted) return failure(accepted.error());
        if (!*accepted) return failure("Authentication failed");
        return {};
    }
    // The agent's keys, then each file; a file that cannot be read is passed over, and said why
    // only when nothing else worked.
    const auto& search = std::get<SshKeySearch>(params.credentials);
    std::string unread;
    if (!search.agent.empty() &&
        ssh_options_set(session, SSH_OPTIONS_IDENTITY_AGENT, search.agent.c_str()) == SSH_OK) {
        const auto result =
            drive(worker, session, [&] { return ssh_userauth_agent(session, nullptr); });
        if (!result) return failure(result.error());
        if (*result == SSH_AUTH_SUCCESS) return {};
    }
    for (const fs::path& path : search.files) {
        if (worker.dropped()) return failure(std::string(let_go));
        auto accepted = try_key_file(worker, session, path, search.passphrase);
        if (!accepted) {
            if (accepted.error() == let_go) return failure(accepted.error());
            if (unread.empty()) unread = accepted.error();
            continue;
        }
        if (*accepted) return {};
    }
    if (!unread.empty()) return failure("Authentication failed (" + unread + ")");
    return failure("Authentication failed");
}

// Relays bytes both ways until either side ends the session.
Result<void> relay(Worker& worker, ssh_session session, ssh_channel channel, Relay& state) {
    auto input_fd = worker.input.wait_fd();
    if (!input_fd) return failure(input_fd.error());
    EventHandle event(ssh_event_new());
    if (!event || ssh_event_add_session(event.get(), session) != SSH_OK)
        return failure("could not watch the SSH connection");
    bool watching_input =
        ssh_event_add_fd(event.get(), *input_fd, POLLIN, on_input, nullptr) == SSH_OK;

    std::optional<SshInput> pending;  // being written; the channel may take it in parts
    std::size_t written = 0;
    Clock::time_point progress = Clock::now();  // when the server last took input
    Result<void> outcome;
    while (!state.ended) {
        if (!pending) {
            auto item = worker.input.try_recv();
            if (item) {
                pending = std::move(*item);
                written = 0;
                progress = Clock::now();
            } else if (item.error() == RecvError::closed) {
                (void)ssh_channel_send_eof(channel);  // the application let the session go
                break;
            }
        } else if (worker.dropped()) {
            break;  // let go while the server was not taking input
        }
        if (pending && pending->resize) {
            // The library sends the request without asking for a reply: it never waits here.
            (void)ssh_channel_change_pty_size(channel, pending->resize->columns,
                                              pending->resize->rows);
            pending.reset();
            continue;
        }
        if (pending) {
            const auto& bytes = pending->bytes;
            const int sent = ssh_channel_write(channel, bytes.data() + written,
                                               static_cast<std::uint32_t>(bytes.size() - written));
            if (sent == SSH_ERROR) {
                const std::string error = library_error(session);
                acknowledge(pending->acknowledgement, &error);
                outcome = failure(error);
                break;
            }
            if (sent > 0) progress = Clock::now();
            written += static_cast<std::size_t>(sent);
            if (written == bytes.size()) {
                acknowledge(pending->acknowledgement, nullptr);
                pending.reset();
                state.last_activity = Clock::now();
                continue;  // the next message, if any, before waiting
            }
            if (Clock::now() - progress >= worker.params.input_stall_limit) {
                const std::string error =
                    "The SSH server stopped accepting input: nothing was taken for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       worker.params.input_stall_limit)
                                       .count()) +
                    " seconds.";
                acknowledge(pending->acknowledgement, &error);
                outcome = failure(error);
                break;
            }
        }
        if (ssh_channel_is_closed(channel) || ssh_channel_is_eof(channel) ||
            !ssh_is_connected(session))
            break;
        // Wait for the server, for room in the channel, or (when nothing is half written) for
        // more input. While input waits for room, look again in short steps: for the room, and
        // for the application letting the session go.
        const bool want_input = !pending;
        if (want_input != watching_input) {
            if (want_input) {
                watching_input =
                    ssh_event_add_fd(event.get(), *input_fd, POLLIN, on_input, nullptr) == SSH_OK;
            } else {
                ssh_event_remove_fd(event.get(), *input_fd);
                watching_input = false;
            }
        }
        const auto idle = Clock::now() - state.last_activity;
        if (idle >= inactivity_limit) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(inactivity_limit - idle);
        const std::int64_t longest = pending ? pending_wait.count() : 60'000;
        const int timeout = static_cast<int>(std::min<std::int64_t>(left.count() + 1, longest));
        if (ssh_event_dopoll(event.get(), timeout) == SSH_ERROR) break;  // connection lost
        if (ssh_channel_is_closed(channel) || ssh_channel_is_eof(channel) ||
            !ssh_is_connected(session))
            break;
    }
    if (watching_input) ssh_event_remove_fd(event.get(), *input_fd);
    ssh_event_remove_session(event.get(), session);
    if (pending) {
        const std::string unwritten = "the SSH session ended before the input was written";
        acknowledge(pending->acknowledgement, &unwritten);
    }
    return outcome;
}

// Opens the session channel with its pseudo-terminal and shell.
Result<ChannelHandle> open_shell(Worker& worker, ssh_session session, Relay& state,
                                 ssh_channel_callbacks_struct& callbacks) {
    ChannelHandle channel(ssh_channel_new(session));
    if (!channel) return failure(library_error(session));
    // The library reports the channel's limits only in its detailed log.
    listen_to_library_log(true);
    const auto opened =
        drive(worker, session, [&] { return ssh_channel_open_session(channel.get()); });
    listen_to_library_log();
    if (!opened) return failure(opened.error());
    if (*opened != SSH_OK) return failure(library_error(session));
    if (const auto packet = last_channel_max_packet(); packet && *packet < min_channel_packet) {
        return failure("The SSH server allows channel packets of only " + std::to_string(*packet) +
                       " bytes, too small to carry input.");
    }
    // Output can arrive with the replies to the requests below: the callbacks are in place
    // first, and stay until the channel goes.
    callbacks.userdata = &state;
    callbacks.channel_data_function = on_data;
    callbacks.channel_eof_function = on_eof;
    callbacks.channel_close_function = on_close;
    ssh_callbacks_init(&callbacks);
    if (ssh_set_channel_callbacks(channel.get(), &callbacks) != SSH_OK)
        return failure(library_error(session));
    for (const auto& request : std::initializer_list<std::function<int()>>{
             [&] {
                 return ssh_channel_request_pty_size(channel.get(), "xterm-256color",
                                                     worker.params.columns, worker.params.rows);
             },
             [&] { return ssh_channel_request_shell(channel.get()); }}) {
        const auto done = drive(worker, session, request);
        if (!done || *done != SSH_OK) {
            ssh_remove_channel_callbacks(channel.get(), &callbacks);
            return failure(done ? library_error(session) : done.error());
        }
    }
    return channel;
}

Result<void> run_session(Worker& worker) {
    const SshSessionParams& params = worker.params;  // its credentials go after authentication
    listen_to_library_log();
    SessionHandle session(ssh_new());
    if (!session) return failure("runtime: could not create an SSH session");
    if (auto configured = configure(session.get(), params); !configured) return configured;

    // The name is looked up and the connection made here, where a drop is seen at once; the
    // library takes over the connected socket (and closes it with the session).
    auto fd = connect_tcp(params.host, params.port, [&] { return worker.dropped(); });
    if (!fd) {
        if (fd.error().kind == TcpFailure::Kind::NoAddress)
            return failure("connect: could not resolve to any address");
        return failure("connect: " + fd.error().message);
    }
    const socket_t socket = *fd;
    if (ssh_options_set(session.get(), SSH_OPTIONS_FD, &socket) != SSH_OK) {
        ::close(socket);
        return failure("connect: " + library_error(session.get()));
    }
    ssh_set_blocking(session.get(), 0);
    const auto connected = drive(worker, session.get(), [&] { return ssh_connect(session.get()); });
    if (!connected) return failure("connect: " + connected.error());
    if (*connected != SSH_OK) {
        if (const auto problem = worker.problem->get())
            return failure(describe_host_key_problem(*problem, params.host, params.port));
        return failure("connect: " + library_error(session.get()));
    }
    // The server's key is judged before anything of the credentials leaves the process.
    ssh_key server_key = nullptr;
    if (ssh_get_server_publickey(session.get(), &server_key) != SSH_OK || !server_key) {
        const std::string error = library_error(session.get());
        ssh_disconnect(session.get());
        return failure("connect: " + error);
    }
    const auto identity = host_key_identity(server_key);
    ssh_key_free(server_key);
    if (!identity) {
        ssh_disconnect(session.get());
        return failure("connect: the server's host key could not be fingerprinted");
    }
    const HostKeyIdentity& observed = *identity;
    const HostKeyCheck check{params.host, params.port, params.known_hosts, worker.problem};
    if (!verify_server_key(check, observed)) {
        ssh_disconnect(session.get());
        return failure(describe_host_key_problem(*worker.problem->get(), params.host, params.port));
    }

    // No credential leaves for a session the application has let go.
    if (worker.dropped()) {
        ssh_disconnect(session.get());
        return failure(std::string(let_go));
    }
    auto authenticated = authenticate(worker, session.get());
    worker.params.credentials = SshPassword{};  // the secrets are wiped: not needed again
    worker.params.sign_in.keeper.reset();
    if (!authenticated) {
        ssh_disconnect(session.get());
        return authenticated;
    }
    Relay state{&worker.output};
    ssh_channel_callbacks_struct callbacks{};
    auto channel = open_shell(worker, session.get(), state, callbacks);
    if (!channel) {
        ssh_disconnect(session.get());
        return failure(channel.error());
    }
    // Removes the callbacks before the channel or `state` go, on every way out.
    struct Installed {
        ssh_channel channel = nullptr;
        ssh_channel_callbacks callbacks = nullptr;
        void release() {
            if (channel) ssh_remove_channel_callbacks(channel, callbacks);
            channel = nullptr;
        }
        ~Installed() { release(); }
    } installed{channel->get(), &callbacks};
    worker.status->set(SessionStatus::connected());

    Result<void> outcome = relay(worker, session.get(), channel->get(), state);
    installed.release();
    // Ends with a disconnect "by application" (reason 11). The library writes a packet at once
    // only after it has seen the socket writable since its last write, and closes the socket
    // right after the disconnect: one poll round first lets the message out.
    ssh_set_blocking(session.get(), 1);
    channel->reset();
    (void)ssh_blocking_flush(session.get(), 1000);
    if (EventHandle last(ssh_event_new());
        last && ssh_event_add_session(last.get(), session.get()) == SSH_OK) {
        (void)ssh_event_dopoll(last.get(), 0);
        ssh_event_remove_session(last.get(), session.get());
    }
    ssh_disconnect(session.get());
    if (!outcome) return outcome;
    worker.status->update([](SessionStatus& status) {
        if (status.kind == SessionStatus::Kind::Connected) status = SessionStatus::closed();
    });
    return {};
}

std::atomic<std::size_t> workers_running{0};

void run_worker(Worker worker) {
    // The crypto library keeps state for each thread that used it: released here, before the
    // worker counts as ended, not whenever the thread's exit gets to it.
    struct CryptoThreadState {
        ~CryptoThreadState() { OPENSSL_thread_stop(); }
    } crypto_thread_state;
    if (auto result = run_session(worker); !result) {
        if (worker.dropped()) return;  // nobody is told about a session that was let go
        worker.status->update([&](SessionStatus& status) {
            if (status.kind != SessionStatus::Kind::Failed)
                status = SessionStatus::failed(result.error());
        });
    }
}

Result<void> check_input(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return failure("SSH input cannot be empty");
    if (bytes.size() > ssh_input_limit) {
        return failure("SSH input exceeds the " + std::to_string(ssh_input_limit / 1024) +
                       " KiB per-operation limit");
    }
    return {};
}

std::string paste_too_large() {
    return "The paste is too large: at most " + std::to_string(ssh_paste_limit / (1024 * 1024)) +
           " MiB can wait to be sent.";
}

Result<void> queue_input(SshSession& session, SshInput input) {
    auto sent = session.input.try_send(std::move(input));
    if (sent) return {};
    if (sent.error().reason == TrySendError::full)
        return failure("SSH input is busy; wait for the remote session to catch up");
    return failure("SSH session input channel is closed");
}

}  // namespace

SshSession::SshSession(std::uint16_t columns, std::uint16_t rows)
    : screen(columns, rows),
      status(std::make_shared<Cell<SessionStatus>>(SessionStatus::connecting())),
      problem(std::make_shared<HostKeyProblemSlot>()),
      secrets(std::make_shared<SecretExchange>()) {
    // The session owns the screen, so the screen never calls into a session that is gone.
    screen.set_reply_handler([this](std::string_view reply) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.data());
        return !reply.empty() && reply.size() <= ssh_input_limit &&
               queue_input(*this, {{bytes, bytes + reply.size()}, std::nullopt}).has_value();
    });
}

Result<std::unique_ptr<SshSession>> start_ssh_session(SshSessionParams params) {
    auto session = std::make_unique<SshSession>(params.columns, params.rows);
    auto [output_sender, output_receiver] =
        bounded_queue<std::vector<std::uint8_t>>(ssh_output_capacity);
    auto [input_sender, input_receiver] = bounded_queue<SshInput>(ssh_input_capacity);
    session->output = std::move(output_receiver);
    session->input = std::move(input_sender);
    Worker worker{std::move(params), session->status,          session->problem,
                  session->secrets,  std::move(output_sender), std::move(input_receiver)};
    auto spawned =
        spawn_worker("remote-ssh", workers_running,
                     [worker = std::move(worker)]() mutable { run_worker(std::move(worker)); });
    if (!spawned) return failure(spawned.error());
    return session;
}

Result<void> resize_ssh_terminal(SshSession& session, TerminalSize size) {
    if (size.columns == 0 || size.rows == 0) return failure("a terminal has at least one cell");
    if (auto queued = queue_input(session, {{}, std::nullopt, size}); !queued) return queued;
    session.screen.resize(size.columns, size.rows);
    return {};
}

Result<void> paste_ssh_text(SshSession& session, std::string_view text) {
    // Refused before any copy is made: the text only shrinks below, apart from the markers.
    if (text.size() > ssh_paste_limit) return failure(paste_too_large());
    std::string bytes;
    const bool bracketed = session.screen.modes().bracketed_paste;
    if (bracketed) bytes += "\x1b[200~";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\x1b' &&
            (text.substr(i).starts_with("\x1b[200~") || text.substr(i).starts_with("\x1b[201~"))) {
            i += 5;
            continue;
        }
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        bytes += c == '\n' ? '\r' : c;
    }
    if (bracketed) bytes += "\x1b[201~";
    return queue_ssh_behind_paste(session, bytes);
}

Result<void> queue_ssh_behind_paste(SshSession& session, std::string_view bytes) {
    if (bytes.empty()) return {};
    const std::size_t waiting = session.paste_backlog.size() - session.paste_at;
    if (waiting + bytes.size() > ssh_paste_limit) return failure(paste_too_large());
    session.paste_backlog.erase(0, session.paste_at);
    session.paste_at = 0;
    session.paste_backlog += bytes;
    pump_ssh_paste(session);
    return {};
}

bool pump_ssh_paste(SshSession& session) {
    while (session.paste_at < session.paste_backlog.size()) {
        const std::size_t piece =
            std::min(ssh_input_limit, session.paste_backlog.size() - session.paste_at);
        const auto* from =
            reinterpret_cast<const std::uint8_t*>(session.paste_backlog.data() + session.paste_at);
        if (!session.input.try_send({{from, from + piece}, std::nullopt})) return true;
        session.paste_at += piece;
    }
    session.paste_backlog.clear();
    session.paste_at = 0;
    return false;
}

Result<void> send_ssh_input(SshSession& session, std::span<const std::uint8_t> bytes) {
    if (auto checked = check_input(bytes); !checked) return checked;
    return queue_input(session, {{bytes.begin(), bytes.end()}, std::nullopt});
}

Result<SshAcknowledgement> send_ssh_text(SshSession& session, std::span<const std::uint8_t> bytes) {
    if (auto checked = check_input(bytes); !checked) return failure(checked.error());
    auto [sender, receiver] = oneshot<Result<void>>();
    if (auto queued = queue_input(session, {{bytes.begin(), bytes.end()}, std::move(sender)});
        !queued) {
        return failure(queued.error());
    }
    return std::move(receiver);
}

bool pump_ssh_output(SshSession& session, std::chrono::nanoseconds budget) {
    const auto deadline = Clock::now() + budget;
    bool fed = false;
    do {
        if (session.unfed_at == session.unfed.size()) {
            auto chunk = session.output.try_recv();
            if (!chunk) break;
            session.unfed = std::move(*chunk);
            session.unfed_at = 0;
        }
        // A chunk may be cut anywhere: the screen's parser carries its state across.
        const std::size_t slice = std::min(ssh_feed_slice, session.unfed.size() - session.unfed_at);
        session.screen.feed(std::span(session.unfed.data() + session.unfed_at, slice));
        session.unfed_at += slice;
        fed = true;
    } while (Clock::now() < deadline);
    return fed;
}

SessionStatus ssh_status(const SshSession& session) {
    return session.status->get();
}

std::size_t running_ssh_workers() {
    return workers_running.load();
}

std::optional<HostKeyProblem> ssh_host_key_problem(const SshSession& session) {
    return session.problem->get();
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
