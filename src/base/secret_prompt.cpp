/*
 * Passes one question at a time from a waiting worker to the page and its answer back, under one
 * mutex. ask posts the question and polls; question copies it out with its number, and answer must
 * return that number to be accepted.
 */
#include "base/secret_prompt.hpp"

#include <chrono>

namespace remote {

std::string_view refused_text(SecretQuestion::Kind kind) {
    switch (kind) {
        case SecretQuestion::Kind::Password:
            return "Wrong password";
        case SecretQuestion::Kind::Passphrase:
            return "Wrong passphrase";
        case SecretQuestion::Kind::Server:
            break;
    }
    return "Not accepted";
}

std::optional<SecretAnswer> SecretExchange::ask(SecretQuestion question,
                                                const std::function<bool()>& stop) {
    {
        std::lock_guard lock(mutex_);
        question_ = std::move(question);
        ++number_;
        answer_.reset();
    }
    if (asked_) asked_();
    // Locked only after asked_ has run, so that callback may call question() itself. stop,
    // however, runs with the mutex held and must not.
    std::unique_lock lock(mutex_);
    while (!answer_) {
        if (stop && stop()) break;
        answered_.wait_for(lock, std::chrono::milliseconds(20));
    }
    question_.reset();
    return std::exchange(answer_, std::nullopt);
}

std::optional<std::pair<std::uint64_t, SecretQuestion>> SecretExchange::question() const {
    std::lock_guard lock(mutex_);
    if (!question_) return std::nullopt;
    return std::pair(number_, *question_);
}

bool SecretExchange::answer(std::uint64_t number, SecretAnswer answer) {
    {
        std::lock_guard lock(mutex_);
        // The first answer wins; late ones find no question or a newer number.
        if (!question_ || number != number_ || answer_) return false;
        answer_ = std::move(answer);
    }
    answered_.notify_all();
    return true;
}

}  // namespace remote
