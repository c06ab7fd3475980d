// Start-up: the descriptor handed to the toolkit's launcher, the builder that makes the one
// RemoteApp, and the switches read at start.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "app/remote_app.hpp"

namespace remote {

// The named start states for visual review, in their fixed order.
inline constexpr std::array<std::string_view, 13> review_state_names = {
    "narrow",
    "narrow-open",
    "form",
    "form-mavo",
    "session-ssh",
    "session-vnc",
    "session-rdp",
    "session-mavo",
    "session-connecting",
    "session-failed",
    "confirm-connect",
    "confirm-delete",
    "confirm-ssh-trust",
};

// MAVO_REMOTE_SAMPLE set to exactly "1".
bool sample_mode_requested();

// Builds the application for a launch: the sample library when asked for, then the layout part
// of the review state ("narrow" closes the navigation, "narrow-open" opens it). `device_key`:
// this device's key is read (made on first use) for its id; a snapshot reads none.
std::unique_ptr<RemoteApp> build_remote_app(std::string_view review_state, bool device_key = false);

ui::AppDescriptor remote_descriptor();

}  // namespace remote
