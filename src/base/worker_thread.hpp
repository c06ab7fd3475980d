// Session workers: detached, named threads, counted while they run so that tests (and a quitting
// application) can wait until none is left inside a library.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.hpp"

namespace remote {

// A thread's name as Linux keeps it: at most 15 bytes, or setting it fails without a word.
// Checked where the name is written, when the program is compiled.
class ThreadName {
  public:
    template <std::size_t N>
    consteval ThreadName(const char (&name)[N])  // NOLINT(google-explicit-constructor)
        : name_(name) {
        static_assert(N - 1 <= 15, "Linux keeps at most 15 bytes of a thread's name");
    }
    const char* c_str() const { return name_; }

  private:
    const char* name_;
};

// Runs `work()` on a new detached thread named `name`. `running` counts it until everything
// `work` holds is gone. Fails with the system's text when no thread starts.
template <class Work>
Result<void> spawn_worker(ThreadName name, std::atomic<std::size_t>& running, Work work) {
    running.fetch_add(1);
    try {
        std::thread([name, &running, work = std::move(work)]() mutable {
            pthread_setname_np(pthread_self(), name.c_str());
            struct Count {
                std::atomic<std::size_t>& running;
                ~Count() { running.fetch_sub(1); }
            } count{running};
            Work job = std::move(work);  // gone before the count drops
            job();
        }).detach();
    } catch (const std::system_error& error) {
        running.fetch_sub(1);
        return failure(error.what());
    }
    return {};
}

}  // namespace remote
