// Glass to glass: the shared display changes colour at a moment taken from the machine's
// monotonic clock, and the time is taken again when the viewer's decoded picture first shows
// the new colour. One program does both, so one clock serves both ends; the two ends' network
// paths are whatever namespaces it and the server run in (bench/device_latency.sh makes them).
//
//   device_latency device TARGET_ID DISPLAY SERVE_PID [CHANGES]
//       Remote's device session (REMOTE_RENDEZVOUS and REMOTE_ICE_SERVERS from the
//       environment) to `remote-share serve`, whose process is SERVE_PID.
//   device_latency vnc HOST PORT DISPLAY [CHANGES]
//       Remote's VNC client to a VNC server sharing the same display.
//
// Prints "first picture D ms", "latency p50 A ms p99 B ms (N changes)"; for a device also the
// bitrate of an animated desktop and the sharing process's CPU while its screen does not
// change.
//
//   device_latency device-link … [SECONDS] / device_latency vnc-link … [SECONDS]
//       The same two ends on a busy desktop for SECONDS (bench/device_link.sh shapes the link
//       between them): pictures shown a second, the latency of a change made every half
//       second, and for a device the bitrate. "fps F p50 A ms p99 B ms max M ms [kbit/s K]".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/remote_app.hpp"
#include "rfb/session.hpp"
#include "toolkit/relay/network_relay.hpp"
#include "toolkit/relay/relay_host.hpp"

// Last: Xlib's macros (Status, None, …) would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t colours[] = {0xc03020, 0x20a040, 0x2040c0, 0xd0d020, 0x20c0c0};
// Away from the middle, where the shared pointer is drawn.
constexpr int probe_x = 150, probe_y = 150;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The shared display, painted from here.
class Painter {
  public:
    explicit Painter(const char* display) : x_(XOpenDisplay(display)) {}
    ~Painter() {
        if (x_) XCloseDisplay(x_);
    }
    bool ok() const { return x_ != nullptr; }
    // The whole screen in one colour, on the server when this returns.
    void fill(std::uint32_t colour) {
        const Window root = DefaultRootWindow(x_);
        XSetWindowBackground(x_, root, colour);
        XClearWindow(x_, root);
        XSync(x_, False);
    }
    // One frame of a busy desktop: a 640×360 "video" of 16-pixel tiles whose colours change
    // with `step`, and a 300-pixel square moving across the screen beside it.
    void animate(int step, int width) {
        const Window root = DefaultRootWindow(x_);
        GC gc = XCreateGC(x_, root, 0, nullptr);
        XSetForeground(x_, gc, colours[0]);
        XFillRectangle(x_, root, gc, 0, 400, static_cast<unsigned>(std::max(width, 1)), 320);
        for (int ty = 0; ty < 360 / 16; ++ty) {
            for (int tx = 0; tx < 640 / 16; ++tx) {
                const std::uint32_t seed = static_cast<std::uint32_t>(
                    (tx * 7919 + ty * 104729 + step * 1299709) * 2654435761u);
                XSetForeground(x_, gc, seed >> 8);
                XFillRectangle(x_, root, gc, 1200 + tx * 16, 20 + ty * 16, 16, 16);
            }
        }
        XSetForeground(x_, gc, colours[(step / 30) % std::size(colours)]);
        XFillRectangle(x_, root, gc, (step * 12) % std::max(1, width - 300), 410, 300, 300);
        XFreeGC(x_, gc);
        XSync(x_, False);
    }

    // A 200×200 square around the probe in `colour`, the rest of the screen left as it is.
    void patch(std::uint32_t colour) {
        const Window root = DefaultRootWindow(x_);
        GC gc = XCreateGC(x_, root, 0, nullptr);
        XSetForeground(x_, gc, colour);
        XFillRectangle(x_, root, gc, probe_x - 100, probe_y - 100, 200, 200);
        XFreeGC(x_, gc);
        XSync(x_, False);
    }

  private:
    Display* x_;
};

bool near(std::uint32_t rgba_red_first, std::uint32_t rgb) {
    const int got[3] = {static_cast<int>(rgba_red_first & 0xFF),
                        static_cast<int>((rgba_red_first >> 8) & 0xFF),
                        static_cast<int>((rgba_red_first >> 16) & 0xFF)};
    const int want[3] = {static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                         static_cast<int>(rgb & 0xFF)};
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 24) return false;
    return true;
}

// The viewer's side, pumped by the measuring loop: the newest picture's colour at the probe
// (red in the low byte), if a picture arrived since the last call.
using Pump = std::function<std::optional<std::uint32_t>()>;

struct Latencies {
    std::vector<double> ms;
    double percentile(double p) const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t at =
            std::min(sorted.size() - 1, static_cast<std::size_t>(p * (sorted.size() - 1) + 0.5));
        return sorted[at];
    }
};

// Waits until the picture shows `colour`; the time it took, or nothing after `limit`.
std::optional<double> until_shown(const Pump& pump, std::uint32_t colour, Clock::time_point from,
                                  Clock::duration limit) {
    while (Clock::now() - from < limit) {
        if (auto seen = pump(); seen && near(*seen, colour)) return ms(Clock::now() - from);
        std::this_thread::sleep_for(500us);
    }
    return std::nullopt;
}

// The first picture from `connected_at`, then `changes` colour changes timed one by one.
int measure(Painter& painter, const Pump& pump, Clock::time_point connected_at, int changes,
            Latencies& out) {
    const auto first = until_shown(pump, colours[0], connected_at, 20s);
    if (!first) {
        std::fprintf(stderr, "device_latency: no first picture in 20 s\n");
        return 1;
    }
    std::printf("first picture %.0f ms\n", *first);
    std::this_thread::sleep_for(1s);  // the encoder and the link settle
    while (pump()) {}
    int lost = 0;
    for (int i = 1; i <= changes; ++i) {
        const std::uint32_t colour = colours[i % std::size(colours)];
        painter.fill(colour);
        const auto changed_at = Clock::now();
        if (auto took = until_shown(pump, colour, changed_at, 3s)) {
            out.ms.push_back(*took);
        } else {
            ++lost;
        }
        // A pause between changes, so that each is timed on its own.
        const auto pause_until = Clock::now() + 150ms;
        while (Clock::now() < pause_until) {
            pump();
            std::this_thread::sleep_for(1ms);
        }
    }
    if (out.ms.empty()) {
        std::fprintf(stderr, "device_latency: no change was shown\n");
        return 1;
    }
    std::printf("latency p50 %.1f ms p99 %.1f ms (%zu changes, %d never shown)\n",
                out.percentile(0.5), out.percentile(0.99), out.ms.size(), lost);
    return 0;
}

// A busy desktop for `how_long`: the animation 30 steps a second, and every half second the
// square around the probe in a new colour, timed until the viewer shows it (or a later one).
// Prints "fps F p50 A ms p99 B ms max M ms" and, when `bytes` counts what arrived, "kbit/s K";
// "max" is the oldest the picture got.
int busy(Painter& painter, const Pump& pump, const std::uint64_t* bytes, int width,
         Clock::duration how_long) {
    // The first picture, and a moment for the link to settle.
    painter.patch(colours[0]);
    if (!until_shown(pump, colours[0], Clock::now(), 20s)) {
        std::fprintf(stderr, "device_latency: no first picture in 20 s\n");
        return 1;
    }
    const auto settle_until = Clock::now() + 3s;
    for (int step = 0; Clock::now() < settle_until; ++step) {
        painter.animate(step, width);
        pump();
        std::this_thread::sleep_for(33ms);
    }
    Latencies latencies;
    int pictures = 0;
    const std::uint64_t bytes_before = bytes ? *bytes : 0;
    const auto from = Clock::now();
    // Changes made and not yet seen. A picture that shows a change shows every earlier one as
    // superseded: each is timed until then, so a picture left standing for long counts as old.
    std::deque<std::pair<std::uint32_t, Clock::time_point>> waiting;
    auto next_step = from, next_change = from;
    for (int step = 0, change = 1; Clock::now() - from < how_long;) {
        const auto now = Clock::now();
        if (now >= next_change) {
            const std::uint32_t colour = colours[change++ % std::size(colours)];
            painter.patch(colour);
            waiting.emplace_back(colour, Clock::now());
            next_change += 500ms;
        }
        if (now >= next_step) {
            painter.animate(step++, width);
            next_step += 33333us;
        }
        if (auto seen = pump()) {
            ++pictures;
            const auto shown = std::find_if(waiting.rbegin(), waiting.rend(),
                                            [&](const auto& w) { return near(*seen, w.first); });
            if (shown != waiting.rend()) {
                const auto seen_at = Clock::now();
                const auto last = shown.base();  // one past the change shown
                for (auto it = waiting.begin(); it != last; ++it)
                    latencies.ms.push_back(ms(seen_at - it->second));
                waiting.erase(waiting.begin(), last);
            }
        }
        std::this_thread::sleep_for(500us);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    if (latencies.ms.empty()) {
        std::fprintf(stderr, "device_latency: no change was shown\n");
        return 1;
    }
    // Changes never shown by the end count as old as they got.
    for (const auto& [colour, at] : waiting)
        latencies.ms.push_back(ms(Clock::now() - at));
    std::printf("fps %.1f p50 %.1f ms p99 %.1f ms max %.1f ms", pictures / seconds,
                latencies.percentile(0.5), latencies.percentile(0.99), latencies.percentile(1.0));
    if (bytes) std::printf(" kbit/s %.0f", (*bytes - bytes_before) * 8 / seconds / 1000);
    std::printf("\n");
    return 0;
}

long cpu_ticks(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

int device(int argc, char** argv, bool link) {
    if (argc < 5) return 2;
    const std::string target = argv[2], serve_pid = argv[4];
    const int changes = argc > 5 ? std::atoi(argv[5]) : 100;
    Painter painter(argv[3]);
    if (!painter.ok()) return std::fprintf(stderr, "no display %s\n", argv[3]), 1;
    painter.fill(colours[0]);

    mavo_relay::NetworkRelayOptions options;
    if (const char* rendezvous = std::getenv("REMOTE_RENDEZVOUS")) options.rendezvous = rendezvous;
    if (const char* ice = std::getenv("REMOTE_ICE_SERVERS")) options.ice_servers = ice;
    if (const char* secret = std::getenv("REMOTE_TURN_SECRET")) options.turn_secret = secret;
    remote::RemoteApp app;
    mavo_relay::RelayHost host(
        [] {}, mavo_relay::relay_backend(mavo_relay::RelayMode::Network, false, options));
    remote::ConnectionProfile profile;
    profile.kind = remote::ConnectionKind::Mavo;
    profile.host = target;
    std::uint64_t frame_bytes = 0;
    int width = 0;
    const auto pump = [&]() -> std::optional<std::uint32_t> {
        if (auto requests = app.take_platform_requests(); !requests.empty())
            host.submit(std::move(requests));
        for (auto& event : host.take_events()) {
            if (const auto* frame = std::get_if<mavo_relay::stream_event::Frame>(&event.kind))
                frame_bytes += frame->bytes.size();
            app.handle_platform_event(std::move(event));
        }
        auto* session = app.device_session();
        if (!session) return std::nullopt;
        auto picture = remote::take_device_picture(*session);
        if (!picture || !*picture) return std::nullopt;
        const auto& image = **picture;
        width = image.width();
        if (image.width() <= probe_x || image.height() <= probe_y) return std::nullopt;
        const auto pixels = image.pixels();
        const std::size_t at = (static_cast<std::size_t>(probe_y) * image.width() + probe_x) * 4;
        return pixels[at] | (pixels[at + 1] << 8) | (pixels[at + 2] << 16);
    };
    const auto connected_at = Clock::now();
    app.live = app.open_device(profile);
    if (link) {
        width = 1920;
        const int failed = busy(painter, pump, &frame_bytes, width, std::chrono::seconds(changes));
        app.disconnect();
        for (int i = 0; i < 50; ++i) {
            pump();
            std::this_thread::sleep_for(10ms);
        }
        return failed;
    }
    Latencies latencies;
    if (const int failed = measure(painter, pump, connected_at, changes, latencies)) return failed;

    // An animated desktop, 60 steps a second, for ten seconds.
    const std::uint64_t bytes_before = frame_bytes;
    const auto animated_from = Clock::now();
    for (int step = 0; Clock::now() - animated_from < 10s; ++step) {
        painter.animate(step, width);
        const auto next = animated_from + step * 16667us;
        while (Clock::now() < next) {
            pump();
            std::this_thread::sleep_for(1ms);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - animated_from).count();
    std::printf("bitrate %.2f Mbit/s (an animated desktop)\n",
                (frame_bytes - bytes_before) * 8 / seconds / 1e6);

    // An unchanging screen, shared.
    painter.fill(colours[1]);
    const auto settle_until = Clock::now() + 2s;
    while (Clock::now() < settle_until) {
        pump();
        std::this_thread::sleep_for(2ms);
    }
    const long ticks_before = cpu_ticks(serve_pid);
    const auto still_from = Clock::now();
    while (Clock::now() - still_from < 10s) {
        pump();
        std::this_thread::sleep_for(2ms);
    }
    const long ticks = cpu_ticks(serve_pid) - ticks_before;
    const double still_seconds = std::chrono::duration<double>(Clock::now() - still_from).count();
    std::printf("serve cpu %.1f %% of a core (sharing an unchanging screen)\n",
                100.0 * ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)) / still_seconds);
    const auto status = remote::session_status(app.live);
    app.disconnect();
    for (int i = 0; i < 50; ++i) {
        pump();
        std::this_thread::sleep_for(10ms);
    }
    return status && status->kind == remote::SessionStatus::Kind::Connected ? 0 : 1;
}

int vnc(int argc, char** argv, bool link) {
    if (argc < 5) return 2;
    const int changes = argc > 5 ? std::atoi(argv[5]) : 100;
    Painter painter(argv[4]);
    if (!painter.ok()) return std::fprintf(stderr, "no display %s\n", argv[4]), 1;
    painter.fill(colours[0]);
    const auto connected_at = Clock::now();
    auto session = remote::start_vnc_session(
        argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), std::nullopt);
    if (!session) return std::fprintf(stderr, "%s\n", session.error().c_str()), 1;
    std::optional<std::uint64_t> taken;
    const auto pump = [&]() -> std::optional<std::uint32_t> {
        auto snapshot = remote::rfb::take_new_snapshot(*(*session)->frames, taken);
        if (!snapshot || !snapshot->pixels || snapshot->width <= probe_x ||
            snapshot->height <= probe_y)
            return std::nullopt;
        const std::size_t at = (static_cast<std::size_t>(probe_y) * snapshot->width + probe_x) * 4;
        const auto& pixels = *snapshot->pixels;
        if (pixels.size() < at + 4) return std::nullopt;
        return pixels[at] | (pixels[at + 1] << 8) | (pixels[at + 2] << 16);
    };
    if (link) return busy(painter, pump, nullptr, 1920, std::chrono::seconds(changes));
    Latencies latencies;
    return measure(painter, pump, connected_at, changes, latencies);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    int result = 2;
    if (mode == "device" || mode == "device-link") result = device(argc, argv, mode != "device");
    if (mode == "vnc" || mode == "vnc-link") result = vnc(argc, argv, mode != "vnc");
    if (result == 2)
        std::fprintf(stderr,
                     "usage: device_latency device TARGET_ID DISPLAY SERVE_PID [CHANGES]\n"
                     "       device_latency vnc HOST PORT DISPLAY [CHANGES]\n"
                     "       device_latency device-link TARGET_ID DISPLAY SERVE_PID [SECONDS]\n"
                     "       device_latency vnc-link HOST PORT DISPLAY [SECONDS]\n");
    return result;
}
