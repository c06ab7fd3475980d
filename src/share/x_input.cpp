/*
 * Turns a viewer's input events into XTest requests on a display connection of its own. Each press
 * is recorded under its X number and each release removes it, so the two sets tell what has to be
 * let go at the end. Pointer positions are limited to the screen size last read, which the owner
 * must refresh when the resolution changes.
 */
#include "share/x_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>

namespace remote::share {

namespace input = platform::relay::input;

namespace {

// Linux input codes of pointer buttons → X buttons.
unsigned x_button(std::uint32_t code) {
    // X numbers the wheel's directions 4 to 7, which is why back and forward are 8 and 9. X
    // buttons start at 1, leaving 0 free to mean no such button.
    switch (code) {
        case 272:
            return 1;  // left
        case 273:
            return 3;  // right
        case 274:
            return 2;  // middle
        case 275:
            return 8;  // back
        case 276:
            return 9;  // forward
        default:
            return 0;
    }
}

}  // namespace

std::expected<std::unique_ptr<XInput>, std::string> XInput::open(const std::string& display) {
    Display* x = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!x) return std::unexpected("the X11 display " + display + " cannot be opened");
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(x, &event, &error, &major, &minor)) {
        // No XInput owns the connection yet, so it is closed by hand.
        XCloseDisplay(x);
        return std::unexpected("the X11 display " + display +
                               " does not take injected input (no XTest)");
    }
    // Our own injected events must go through even while another client grabs the server.
    XTestGrabControl(x, True);
    return std::unique_ptr<XInput>(new XInput(x));
}

XInput::~XInput() {
    // Must come before the close, as the releases travel over this connection.
    release_all();
    XCloseDisplay(display_);
}

bool XInput::inject(const platform::relay::InputEvent& event) {
    bool done = std::visit(
        [&](const auto& item) -> bool {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, input::PointerMoved>) {
                // On a screen 1920 wide the last column is 1919, so an x of 1925.4 lands there.
                // The lower limit of 0 keeps the clamp's bounds in order while the size is still
                // 0.
                const double right = std::max(0.0, static_cast<double>(width()) - 1);
                const double bottom = std::max(0.0, static_cast<double>(height()) - 1);
                const int x = static_cast<int>(std::lround(std::clamp(item.x, 0.0, right)));
                const int y = static_cast<int>(std::lround(std::clamp(item.y, 0.0, bottom)));
                XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
                return true;
            } else if constexpr (std::is_same_v<T, input::PointerButton>) {
                const unsigned button = x_button(item.code);
                if (button == 0) return false;
                // Drops a press of a button already held and a release of one that is not.
                if (item.pressed == buttons_.contains(button)) return true;  // no repeat
                XTestFakeButtonEvent(display_, button, item.pressed, CurrentTime);
                if (item.pressed) {
                    buttons_.insert(button);
                } else {
                    buttons_.erase(button);
                }
                return true;
            } else if constexpr (std::is_same_v<T, input::Key>) {
                const unsigned keycode = item.code + 8;  // the evdev rule of X servers
                // Keycodes end at 255: code 247 gives 255 and is sent, while 248 is refused.
                if (item.code == 0 || keycode > 255) return false;
                // Only a stray release is swallowed. Unlike with buttons, a repeated press of a
                // held key is sent on.
                if (!item.pressed && !keys_.contains(keycode)) return true;
                XTestFakeKeyEvent(display_, keycode, item.pressed, CurrentTime);
                if (item.pressed) {
                    keys_.insert(keycode);
                } else {
                    keys_.erase(keycode);
                }
                return true;
            } else {
                return true;  // a primary press is only a hint of what follows
            }
        },
        event);
    // Xlib only buffers the requests above; without the flush they could sit there until something
    // else was sent.
    XFlush(display_);
    return done;
}

// Clears both sets, so a second call, such as the destructor's after a session's end, releases
// nothing twice.
void XInput::release_all() {
    for (unsigned keycode : keys_)
        XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    for (unsigned button : buttons_)
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
    keys_.clear();
    buttons_.clear();
    XFlush(display_);
}

bool XInput::read_size() {
    // Asked of the server each time: the size the display connection was opened with stays
    // what it was when the screen changes.
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display_, DefaultRootWindow(display_), &root, &x, &y, &width, &height,
                      &border, &depth))
        return false;
    // The constructor's call moves the size away from 0 by 0, so later calls report only real
    // changes. A failed query returns earlier and keeps the old size.
    const bool changed = width != width_ || height != height_;
    width_ = width;
    height_ = height;
    return changed;
}

}  // namespace remote::share
