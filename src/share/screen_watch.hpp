// Whether anything on a shared X11 screen changed: drawing anywhere (XDamage), the pointer's
// shape (XFixes) or its place. Lets serve leave a still screen unencoded.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

struct _XDisplay;

namespace remote::share {

class ScreenWatch {
  public:
    // Watching `display` (empty: DISPLAY) on a connection of its own, or why not.
    static std::expected<std::unique_ptr<ScreenWatch>, std::string> open(
        const std::string& display);
    ~ScreenWatch();
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;

    // True when something changed lately: since the last call, or within `linger` before it.
    // A picture taken just before a change lands is followed by one more that shows it. Call
    // from one thread at a time.
    bool changed();

    static constexpr std::chrono::milliseconds linger{250};

  private:
    ScreenWatch() = default;
    _XDisplay* display_ = nullptr;
    unsigned long damage_ = 0;
    int damage_event_ = 0;
    int fixes_event_ = 0;
    int pointer_x_ = -1, pointer_y_ = -1;
    std::chrono::steady_clock::time_point last_change_{};
};

}  // namespace remote::share
