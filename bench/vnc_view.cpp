// Remote's VNC client without a window: connects, lets the session choose its encodings from the
// link as it always does, and shows nothing for SECONDS, then prints how many frames it got.
//
//   vnc_view HOST PORT SECONDS
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "rfb/session.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vnc_view HOST PORT SECONDS\n");
        return 2;
    }
    auto session = remote::start_vnc_session(
        argv[1], static_cast<std::uint16_t>(std::stoi(argv[2])), std::nullopt);
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().c_str());
        return 1;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[3]));
    std::optional<std::uint64_t> taken;
    std::uint64_t frames = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (remote::rfb::take_new_snapshot(*(*session)->frames, taken)) ++frames;
        const auto status = remote::vnc_status(**session);
        if (status.kind == remote::SessionStatus::Kind::Failed) {
            std::fprintf(stderr, "%s\n", status.message.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("frames %llu\n", static_cast<unsigned long long>(frames));
    return 0;
}
