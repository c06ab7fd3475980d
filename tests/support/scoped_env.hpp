// Sets or removes environment variables for one test and puts the old values back afterwards.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace remote::testing {

// Every change first saves the variable's current state to a list, which the destructor undoes;
// the environment belongs to the whole process, so other threads see the changes too.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        // Newest first, so the oldest value wins: with A=1, setting 2 then 3 saves 1 and 2, and
        // puts back 2, then 1.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

    ScopedEnv& set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
        return *this;
    }
    ScopedEnv& unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
        return *this;
    }

  private:
    void remember(const std::string& name) {
        const char* value = ::getenv(name.c_str());
        // Copied, since a later setenv may invalidate getenv's pointer; nullopt means absent,
        // which differs from set but empty.
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace remote::testing
