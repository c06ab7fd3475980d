// Resident memory over a long device session: the application's device session against the
// simulated device on this machine, pumped as the launcher pumps them, with every new picture
// taken as the session page takes it. Prints resident memory at regular intervals.
//
// Usage: device_stream_soak [seconds, default 600] [WIDTHxHEIGHT, default 1280x720]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/remote_app.hpp"
#include "library/sample_library.hpp"
#include "toolkit/relay/relay_host.hpp"
#include "toolkit/relay/simulated_target.hpp"

namespace {

// Reads the VmRSS line of /proc/self/status, which Linux gives in kB, so the figure covers this
// whole process: the application side and the simulated device together. Returns -1 when the file
// or the line can't be read.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matching at position 0 accepts the label only at the start of a line. The 6 skips
        // "VmRSS:"; strtol then passes over the blanks and stops before the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
    std::uint32_t width = 1280, height = 720;
    // A part that doesn't parse keeps its default: "1920" alone gives 1920x720.
    if (argc > 2) std::sscanf(argv[2], "%ux%u", &width, &height);

    remote::RemoteApp app;
    // The factory lambda captures width and height by reference, so they are settled before the
    // host is built and, declared earlier, outlive it.
    mavo_relay::RelayHost host([] {},
                               [&](std::shared_ptr<mavo_relay::StreamEvents> events) {
                                   return std::make_unique<mavo_relay::SimulatedTargets>(
                                       std::move(events),
                                       mavo_relay::SimulatedTargetOptions{
                                           .width = width, .height = height, .log_input = false});
                               });
    remote::ConnectionProfile profile;
    profile.kind = remote::ConnectionKind::Mavo;
    profile.host = remote::sample_endpoint_ids()[0];
    app.live = app.open_device(profile);

    const auto start = steady_clock::now();
    auto next_sample = start;
    // -1 in `first` means no sample has counted yet; `low` and `high` mean nothing until it is
    // set.
    long first = -1, low = 0, high = 0;
    std::uint64_t pictures = 0, frames = 0;
    std::printf("%8s %10s %9s %9s\n", "seconds", "rss_kib", "frames", "pictures");
    for (;;) {
        const auto now = steady_clock::now();
        if (now >= next_sample) {
            const long rss = resident_kib();
            const double at = duration<double>(now - start).count();
            std::printf("%8.0f %10ld %9llu %9llu\n", at, rss,
                        static_cast<unsigned long long>(frames),
                        static_cast<unsigned long long>(pictures));
            std::fflush(stdout);
            // The first ten seconds set up GStreamer and the encoder; measure from there.
            if (at >= 10) {
                if (first < 0) first = low = high = rss;
                low = std::min(low, rss);
                high = std::max(high, rss);
            }
            // The end is tested only when a sample is due, so the table closes with a sample at or
            // after the limit: 65 seconds, sampled every 10, stops at about 70.
            if (at >= seconds) break;
            // Counting from the previous due time, not from `now`, keeps late rounds from adding
            // up to drift.
            next_sample += seconds >= 60 ? 10s : 1s;
        }
        if (auto requests = app.take_platform_requests(); !requests.empty())
            host.submit(std::move(requests));
        for (auto& event : host.take_events()) {
            // Counted before the next line moves the event away.
            frames += std::holds_alternative<mavo_relay::stream_event::Frame>(event.kind);
            app.handle_platform_event(std::move(event));
        }
        if (auto* device = app.device_session()) {
            if (auto picture = remote::take_device_picture(*device)) {
                // Each new picture replaces the one before, so this loop gathers no pictures of
                // its own.
                app.remote_image = std::move(*picture);
                ++pictures;
            }
        }
        std::this_thread::sleep_for(4ms);
    }
    // Status and memory are both taken before disconnecting, so they describe the session while it
    // is still held.
    const auto status = remote::session_status(app.live);
    const long end = resident_kib();
    std::printf(
        "status %s; resident after 10 s %ld KiB, lowest %ld, highest %ld, at the end %ld "
        "(growth %+ld KiB)\n",
        status && status->kind == remote::SessionStatus::Kind::Connected ? "connected"
                                                                         : "not connected",
        first, low, high, end, end - first);
    app.disconnect();
    return 0;
}
