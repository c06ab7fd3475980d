/*
 * Tells whether an X11 screen changed by combining queued server events with a direct pointer
 * query. Opening subscribes to both kinds of event on the root window; each later poll drains the
 * queue, compares the pointer's place with the last one seen and stamps the time of a change. The
 * answer then compares that stamp with `linger`.
 */
#include "share/screen_watch.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace remote::share {

std::expected<std::unique_ptr<ScreenWatch>, std::string> ScreenWatch::open(
    const std::string& display) {
    // Owned from the start, so each early return below closes the display through the destructor.
    std::unique_ptr<ScreenWatch> watch(new ScreenWatch);
    watch->display_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!watch->display_)
        return std::unexpected("the X11 display " + display + " cannot be opened");
    Display* x = watch->display_;
    int damage_error = 0, fixes_error = 0;
    if (!XDamageQueryExtension(x, &watch->damage_event_, &damage_error))
        return std::unexpected(std::string("the X11 display does not report changes (no DAMAGE)"));
    if (!XFixesQueryExtension(x, &watch->fixes_event_, &fixes_error))
        return std::unexpected(
            std::string("the X11 display does not report its pointer (no XFIXES)"));
    const Window root = DefaultRootWindow(x);
    // One event when the changed area stops being empty; it is emptied again on each report.
    watch->damage_ = XDamageCreate(x, root, XDamageReportNonEmpty);
    XFixesSelectCursorInput(x, root, XFixesDisplayCursorNotifyMask);
    XFlush(x);
    watch->last_change_ = std::chrono::steady_clock::now();
    return watch;
}

ScreenWatch::~ScreenWatch() {
    if (!display_) return;
    if (damage_) XDamageDestroy(display_, damage_);
    XCloseDisplay(display_);
}

bool ScreenWatch::changed() {
    const auto now = std::chrono::steady_clock::now();
    bool seen = false;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == damage_event_ + XDamageNotify) {
            seen = true;
            // Empties the damage area; with non-empty reporting, no further event would come while
            // it still held something.
            XDamageSubtract(display_, damage_, 0, 0);
        } else if (event.type == fixes_event_ + XFixesCursorNotify) {
            seen = true;
        }
    }
    Window root = 0, child = 0;
    int x = 0, y = 0, window_x = 0, window_y = 0;
    unsigned mask = 0;
    // Moves are found by asking, since no motion events were selected. The query fails while the
    // pointer is on another X screen, and the last place is then kept.
    if (XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &window_x,
                      &window_y, &mask) &&
        (x != pointer_x_ || y != pointer_y_)) {
        pointer_x_ = x;
        pointer_y_ = y;
        seen = true;
    }
    if (seen) last_change_ = now;
    // With a linger of 250 ms, a change stamped at 1000 ms still answers true at 1250 ms.
    return now - last_change_ <= linger;
}

}  // namespace remote::share
