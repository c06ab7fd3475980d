// Input from a viewer, injected into an X11 display through XTest. Remembers what it holds
// down, so that everything can be let go when the stream ends, however it ends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>

#include "platform/relay.hpp"

struct _XDisplay;

namespace remote::share {

class XInput {
  public:
    // The display named `display` (empty: DISPLAY), or why it cannot be used.
    static std::expected<std::unique_ptr<XInput>, std::string> open(const std::string& display);
    ~XInput();
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;

    // Injects one event; false when it names no key or button of this display.
    bool inject(const platform::relay::InputEvent& event);
    // Lets go of every key and button this stream pressed.
    void release_all();

    // The screen's size, in pixels, as last read.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Reads the screen's size again (it changes when someone sets another resolution); true
    // when it changed.
    bool read_size();

  private:
    explicit XInput(_XDisplay* display) : display_(display) { read_size(); }
    _XDisplay* display_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::set<unsigned> keys_;     // X keycodes held down
    std::set<unsigned> buttons_;  // X buttons held down
};

}  // namespace remote::share
