// Hosts an application: reads the toolkit's switches, builds the application and runs it in a
// window, headless, or for one snapshot. Never returns.
//
// Switches (the toolkit's own, read once at launch):
// - MAVO_UI_REVIEW_STATE=<name>: starts in a named review state.
// - MAVO_UI_SNAPSHOT=<file.png>: renders offscreen until nothing is pending, writes a PNG, exits.
// - MAVO_UI_ACCESS_TREE=<file>: with a snapshot, also writes the accessibility tree as JSON.
// - MAVO_UI_SIZE=<W>x<H>: logical size of the window or snapshot.
// - MAVO_UI_SCALE=<factor>: physical pixels per logical pixel (else the desktop's setting).
// - MAVO_UI_HEADLESS=1: runs without a window until terminated.
// - MAVO_UI_ANIMATIONS=0: turns animations off.
// - MAVO_UI_TRACE_INPUT=1: prints each input event on standard error.
// - MAVO_RELAY=offline: no relay; every workspace stream ends with "relay disconnected". Unset,
//   any endpoint id reaches a simulated device on this machine.
// - MAVO_RELAY_LOG_INPUT=1: a simulated device prints each input event it receives (off by
//   default: keys typed into a device session may be a password).
//
// In a window and headless, agents reach the application through the automation endpoint
// (automation.hpp) in the user's runtime directory.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "toolkit/ui/app.hpp"

namespace mavo_ui {

struct LaunchSwitches {
    std::optional<std::string> review_state;
    std::optional<std::string> snapshot;
    std::optional<std::string> access_tree;
    std::optional<Size> size;
    std::optional<float> scale;
    bool headless = false;
    bool animations_off = false;
    bool trace_input = false;
};

// Reads the switches through `lookup` (getenv in the launcher, a table in tests). Malformed
// values are ignored.
LaunchSwitches read_switches(const std::function<const char*(const char*)>& lookup);

// "1280x800" → 1280 × 800; nothing for anything else (sides 1–16384).
std::optional<Size> parse_size(std::string_view text);

// Wakes the event loop from any thread (after a worker produced something to show).
void wake_event_loop();

namespace launch {

[[noreturn]] void run_or_exit(AppDescriptor descriptor);

}  // namespace launch

}  // namespace mavo_ui
