// remote-share serve: shares this X11 display with one authorized viewer at a time, until told
// to stop. Requests come through the rendezvous, signed and sealed; the picture and the input go
// over WebRTC. What happens is said on standard output, one line each.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace remote::share {

struct ServeOptions {
    std::string display;                       // DISPLAY
    std::string rendezvous;                    // REMOTE_RENDEZVOUS
    std::string ice_servers;                   // REMOTE_ICE_SERVERS
    std::string turn_secret;                   // REMOTE_TURN_SECRET
    std::filesystem::path key_path;            // this device's key
    std::filesystem::path authorized_path;     // the authorized devices
    std::vector<std::string> local_addresses;  // ICE's only addresses; empty: all but loopback
    std::chrono::milliseconds silence{5'000};  // a viewer heard from for longer is gone
};

// Runs until `stop` is set; the exit status: 0 once stopped, 1 when it could not start (a line
// on standard error says why).
int serve(const ServeOptions& options, const std::atomic<bool>& stop);

}  // namespace remote::share
