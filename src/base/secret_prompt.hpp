// Sign-in questions a session's worker puts to the person through the session page, one at a
// time, and the answers that come back; and the place on this device where a person may keep an
// answer for next time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace remote {

struct SecretQuestion {
    enum class Kind : std::uint8_t {
        Password,    // the account's password (in the server's words, when it asks for it)
        Passphrase,  // a private key's passphrase
        Server,      // any other prompt of the server's own (a one-time code, a question)
    };
    Kind kind = Kind::Password;
    std::string prompt;       // the field's label
    std::string instruction;  // the server's words that go with its prompt; may be empty
    bool echo = false;        // the answer may be shown as it is typed
    bool retry = false;       // the answer before this one was refused
    bool rememberable = false;
    bool operator==(const SecretQuestion&) const = default;
};

// What the page says above a question asked again: "Wrong password", "Wrong passphrase", or
// for the server's other prompts "Not accepted".
std::string_view refused_text(SecretQuestion::Kind kind);

struct SecretAnswer {
    Secret secret;
    bool remember = false;
};

class SecretExchange {
  public:
    // `asked` is called (on the worker's thread) once each question is up, for the page to show it.
    explicit SecretExchange(std::function<void()> asked = {}) : asked_(std::move(asked)) {}

    // The worker's side: shows the question and waits for its answer. Nothing when `stop` says
    // so first (it is asked every 20 ms); the question is gone either way.
    std::optional<SecretAnswer> ask(SecretQuestion question, const std::function<bool()>& stop);

    // The page's side: the question being asked now, with its number (each question gets the
    // next one, so a question asked again after a refusal is told from the one before).
    std::optional<std::pair<std::uint64_t, SecretQuestion>> question() const;
    // Answers question `number`; false when it is no longer the one asked.
    bool answer(std::uint64_t number, SecretAnswer answer);

  private:
    std::function<void()> asked_;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<SecretQuestion> question_;
    std::uint64_t number_ = 0;
    std::optional<SecretAnswer> answer_;
};

// Where a remembered secret is filed: the saved connection's id, the account it signs in to
// (`user@host:port`) and what it is ("password", or "passphrase" and the key's path), so that a
// passphrase is never offered as a password.
struct SecretPlace {
    std::string profile;
    std::string account;
    std::string secret;
    bool operator==(const SecretPlace&) const = default;
};

// The device's store of remembered sign-in secrets. Its calls may wait on another process: they
// are made on worker threads, or for a moment on the interface's when a person asks.
class SecretKeeper {
  public:
    virtual ~SecretKeeper() = default;
    virtual std::optional<Secret> recall(const SecretPlace& place) = 0;
    virtual Result<void> keep(const SecretPlace& place, const Secret& secret) = 0;
    // Forgets every secret kept for the saved connection.
    virtual Result<void> forget(std::string_view profile) = 0;
};

// How a session signs in beyond what the environment gives it: the keeper (none when the device
// has no store) and the place its secrets are filed under.
struct SignInHelp {
    std::shared_ptr<SecretKeeper> keeper;
    SecretPlace place;
};

}  // namespace remote
