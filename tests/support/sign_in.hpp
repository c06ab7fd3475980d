// Answering a session's sign-in questions as the page would, and a keeper of remembered secrets
// that lives in memory.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "base/secret_prompt.hpp"

namespace remote::testing {

// The first question numbered above `after`, waiting up to `limit` for it.
inline std::optional<std::pair<std::uint64_t, SecretQuestion>> next_question(
    const SecretExchange& exchange, std::uint64_t after = 0,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto question = exchange.question(); question && question->first > after)
            return question;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

class MemoryKeeper final : public SecretKeeper {
  public:
    std::optional<Secret> recall(const SecretPlace& place) override {
        ++recalls;
        const auto found = kept.find({place.profile, place.account, place.secret});
        if (found == kept.end()) return std::nullopt;
        return Secret(found->second);
    }
    Result<void> keep(const SecretPlace& place, const Secret& secret) override {
        kept[{place.profile, place.account, place.secret}] = std::string(secret.view());
        return {};
    }
    Result<void> forget(std::string_view profile) override {
        std::erase_if(kept, [&](const auto& entry) { return std::get<0>(entry.first) == profile; });
        return {};
    }

    // (profile, account, what) → the secret
    std::map<std::tuple<std::string, std::string, std::string>, std::string> kept;
    int recalls = 0;
};

}  // namespace remote::testing
