// Frame costs at 1280 × 800. The toolkit alone: building and rasterising a representative frame,
// and showing a 1920 × 1080 remote picture scaled into 1280 × 720 (conversion and drawing apart).
// Remote's own pages, painted by RemoteApp as the window paints them: the connection list with
// 1,000 saved connections (the scene build, the raster of a built scene, and both together: a
// full repaint), and the session page showing a new 1920 × 1080 picture every frame.
// The terminal: a full 80 × 24 screen whose every cell has a colour and a background of its
// own, painted (the scene build) and painted and rasterised (a full repaint).
// References in the same run: filling a frame's bytes (for the frame costs) and copying a
// 1920 × 1080 picture's bytes (for the picture costs).
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/launch.hpp"
#include "app/remote_app.hpp"
#include "app/state.hpp"
#include "base/session_status.hpp"
#include "base/uuid.hpp"
#include "library/connection_profile.hpp"
#include "platform/endpoint_id.hpp"
#include "ssh/session.hpp"
#include "toolkit/ui/app.hpp"
#include "toolkit/ui/image.hpp"
#include "toolkit/ui/renderer.hpp"
#include "toolkit/ui/style.hpp"
#include "toolkit/ui/text.hpp"
#include "vt/terminal_view.hpp"

namespace {

using namespace mavo_ui;

constexpr int frame_width = 1280, frame_height = 800;

// About what the connection list paints: 30 cards and badges, 60 text runs.
void build_frame(Scene& scene, const TextRenderer& text) {
    const auto& colors = tokens::colors::colors();
    chrome::shell::panel_ground(scene, {0, 0, frame_width, frame_height});
    scene.fill_rect({0, 0, 64, frame_height}, colors.panel);
    for (int row = 0; row < 15; ++row) {
        const float y = 80 + static_cast<float>(row) * 46;
        surface::card(scene, {96, y, 1150, 40}, 10, colors.card);
        surface::pill(scene, {1100, y + 10, 80, 20}, colors.accent.with_alpha(0.2f));
        const std::string name = "Machine " + std::to_string(row) + " in the lab";
        text.draw_text_weighted(scene, name, colors.text, {112, y + 4}, 2, 14);
        text.draw_text(scene, "admin@host-" + std::to_string(row) + ".example.com:22",
                       colors.text_muted, {112, y + 22}, 12);
        text.draw_text(scene, "SSH", colors.text, {1110, y + 12}, 11);
        text.draw_text(scene, "just now", colors.text_muted, {980, y + 12}, 12);
    }
}

std::vector<std::uint8_t> picture_pixels() {
    std::vector<std::uint8_t> pixels(1920u * 1080u * 4u);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = static_cast<std::uint8_t>(i >> 4);
        pixels[i + 1] = static_cast<std::uint8_t>(i >> 10);
        pixels[i + 2] = static_cast<std::uint8_t>(i >> 16);
        pixels[i + 3] = 255;
    }
    return pixels;
}

struct Target {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, frame_width, frame_height);
    cairo_t* cr = cairo_create(surface);
    ~Target() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
};

void BM_Reference_FillFrame(benchmark::State& state) {
    std::vector<std::uint8_t> frame(frame_width * frame_height * 4u);
    for (auto _ : state) {
        std::memset(frame.data(), static_cast<int>(state.iterations() & 0xff), frame.size());
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Reference_FillFrame)->Unit(benchmark::kMillisecond);

void BM_SceneBuild(benchmark::State& state) {
    TextShaper shaper;
    TextRenderer text(shaper, FontFamily::Sans);
    for (auto _ : state) {
        Scene scene({frame_width, frame_height});
        build_frame(scene, text);
        benchmark::DoNotOptimize(scene.commands().data());
    }
}
BENCHMARK(BM_SceneBuild)->Unit(benchmark::kMillisecond);

// Steady state: the layouts are cached after the first frame.
void BM_FrameRaster(benchmark::State& state) {
    TextShaper shaper;
    TextRenderer text(shaper, FontFamily::Sans);
    Renderer renderer(shaper);
    Scene scene({frame_width, frame_height});
    build_frame(scene, text);
    Target target;
    for (auto _ : state) {
        renderer.render(scene, target.cr, 1);
        cairo_surface_flush(target.surface);
    }
}
BENCHMARK(BM_FrameRaster)->Unit(benchmark::kMillisecond);

// Every text shaped afresh, as on the first frame of a page.
void BM_FrameRasterColdText(benchmark::State& state) {
    Target target;
    for (auto _ : state) {
        TextShaper shaper;
        TextRenderer text(shaper, FontFamily::Sans);
        Renderer renderer(shaper);
        Scene scene({frame_width, frame_height});
        build_frame(scene, text);
        renderer.render(scene, target.cr, 1);
        cairo_surface_flush(target.surface);
    }
}
BENCHMARK(BM_FrameRasterColdText)->Unit(benchmark::kMillisecond);

void BM_Reference_CopyPicture(benchmark::State& state) {
    const std::vector<std::uint8_t> source = picture_pixels();
    std::vector<std::uint8_t> copy(source.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), source.data(), source.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Reference_CopyPicture)->Unit(benchmark::kMillisecond);

// A new picture every frame: conversion plus the scaled draw.
void BM_PictureUploadAndDraw(benchmark::State& state) {
    TextShaper shaper;
    Renderer renderer(shaper);
    const std::vector<std::uint8_t> pixels = picture_pixels();
    Target target;
    for (auto _ : state) {
        state.PauseTiming();
        Scene scene({frame_width, frame_height});
        scene.image(*RgbaImage::make(1920, 1080, pixels), {0, 40, 1280, 720});
        state.ResumeTiming();
        renderer.render(scene, target.cr, 1);
        cairo_surface_flush(target.surface);
    }
}
BENCHMARK(BM_PictureUploadAndDraw)->Unit(benchmark::kMillisecond);

// The same picture again: the scaled draw alone.
void BM_PictureDraw(benchmark::State& state) {
    TextShaper shaper;
    Renderer renderer(shaper);
    Scene scene({frame_width, frame_height});
    scene.image(*RgbaImage::make(1920, 1080, picture_pixels()), {0, 40, 1280, 720});
    Target target;
    for (auto _ : state) {
        renderer.render(scene, target.cr, 1);
        cairo_surface_flush(target.surface);
    }
}
BENCHMARK(BM_PictureDraw)->Unit(benchmark::kMillisecond);

// ---- Remote's pages ----

constexpr std::size_t library_size = 1000;

// `n` with at least four digits: "0042".
std::string four_digits(std::size_t n) {
    const std::string digits = std::to_string(n);
    return std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

// A device endpoint id of its own for each `n`: the public key made from a seed holding `n`, so
// every Mavo row names a valid device.
std::string endpoint_id(std::size_t n) {
    remote::platform::EndpointId::SecretSeed seed{};
    seed[0] = static_cast<std::uint8_t>(n & 0xff);
    seed[1] = static_cast<std::uint8_t>(n >> 8);
    seed[31] = 0x5a;
    return remote::platform::EndpointId::from_secret_seed(seed).to_string();
}

// Saved connections as a large library holds them: a quarter of each kind; names, hosts, users
// and groups that vary from row to row; every presence; some favourites.
std::vector<remote::ConnectionProfile> large_library() {
    const char* const places[] = {"lab", "office", "rack", "studio", "home", "branch"};
    const char* const groups[] = {"", "Lab", "Production", "", "Design", "Home"};
    const char* const used[] = {"Never", "Just now", "Yesterday", "Last week"};
    std::vector<remote::ConnectionProfile> profiles;
    profiles.reserve(library_size);
    for (std::size_t i = 0; i < library_size; ++i) {
        const std::string number = four_digits(i);
        remote::ConnectionProfile profile;
        profile.id = remote::Uuid::new_v4();
        profile.kind = remote::all_connection_kinds[i % 4];
        profile.name = "Machine " + number + " " + places[i % 6];
        profile.port = remote::default_port(profile.kind);
        switch (profile.kind) {
            case remote::ConnectionKind::Ssh:
                profile.host = "host-" + number + ".example.com";
                profile.user = i % 3 == 0 ? "admin" : "ops";
                if (i % 5 == 0) profile.port = 2222;
                break;
            case remote::ConnectionKind::Vnc:
                profile.host = "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250);
                break;
            case remote::ConnectionKind::Rdp:
                profile.host = "desk-" + number + ".office.example.net";
                profile.user = "alice";
                break;
            case remote::ConnectionKind::Mavo:
                profile.host = endpoint_id(i);
                break;
        }
        profile.auth = remote::allowed_auth_methods(profile.kind).front();
        profile.group = groups[(i / 4) % 6];
        profile.favorite = i % 9 == 0;
        profile.presence = static_cast<remote::Presence>((i / 4) % 3);
        profile.last_used = used[(i / 3) % 4];
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

// The application as the window holds it: the large library loaded, a row selected, laid out at
// the window's size.
std::unique_ptr<remote::RemoteApp> app_with_library() {
    std::unique_ptr<remote::RemoteApp> app = remote::build_remote_app("");
    app->connections = large_library();
    app->renew_selection();
    app->layout({0, 0, frame_width, frame_height});
    return app;
}

// What the window's host keeps from frame to frame: the shaper, the two faces, the renderer and
// its target, the frame clock.
struct Painter {
    TextShaper shaper;
    TextRenderer sans{shaper, FontFamily::Sans};
    TextRenderer mono{shaper, FontFamily::Mono};
    Renderer renderer{shaper};
    Target target;
    double now = 0;

    // One paint of `app` into a new scene, as the host makes each frame.
    Scene build(remote::RemoteApp& app) {
        Scene scene({frame_width, frame_height});
        Frame frame{scene, sans, mono, now, 1.0f, 1.0f};
        app.reset_redraw();
        app.paint(frame);
        now += 1.0 / 60;
        return scene;
    }

    void raster(const Scene& scene) {
        renderer.render(scene, target.cr, 1.0f);
        cairo_surface_flush(target.surface);
    }
};

// The list page with 1,000 saved connections, as each repaint builds it: the row texts come from
// the app's per-profile cache, the list order and the visible rows are worked out afresh.
void BM_ListSceneBuild1000(benchmark::State& state) {
    Painter painter;
    const auto app = app_with_library();
    painter.raster(painter.build(*app));  // the first frame fills the caches
    for (auto _ : state) {
        const Scene scene = painter.build(*app);
        benchmark::DoNotOptimize(scene.commands().data());
    }
}
BENCHMARK(BM_ListSceneBuild1000)->Unit(benchmark::kMillisecond);

// A full repaint of the same page: the scene built, then rasterised.
void BM_ListFullRepaint1000(benchmark::State& state) {
    Painter painter;
    const auto app = app_with_library();
    painter.raster(painter.build(*app));
    for (auto _ : state) {
        painter.raster(painter.build(*app));
    }
}
BENCHMARK(BM_ListFullRepaint1000)->Unit(benchmark::kMillisecond);

// The raster alone, of one built scene of that page.
void BM_ListRaster1000(benchmark::State& state) {
    Painter painter;
    const auto app = app_with_library();
    const Scene scene = painter.build(*app);
    painter.raster(scene);
    for (auto _ : state) {
        painter.raster(scene);
    }
}
BENCHMARK(BM_ListRaster1000)->Unit(benchmark::kMillisecond);

// The first saved connection of `kind`.
remote::Uuid first_of_kind(const remote::RemoteApp& app, remote::ConnectionKind kind) {
    for (const remote::ConnectionProfile& profile : app.connections) {
        if (profile.kind == kind) return profile.id;
    }
    return app.connections.front().id;
}

// The session page of a connected VNC profile showing a 1920 × 1080 picture fitted into the page:
// build and raster. Two pictures take turns, so every frame converts the one it shows, as when
// each frame brings a new picture ("conversions" counts them per frame).
void BM_SessionPicture1080p(benchmark::State& state) {
    Painter painter;
    const auto app = app_with_library();
    const remote::Uuid id = first_of_kind(*app, remote::ConnectionKind::Vnc);
    app->route = remote::route::Session{id};
    app->session_target = id;
    app->live = remote::live::Simulated{remote::SessionStatus::connected()};

    std::vector<std::uint8_t> pixels = picture_pixels();
    const auto first = *RgbaImage::make(1920, 1080, pixels);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = static_cast<std::uint8_t>(255 - pixels[i]);
    }
    const auto second = *RgbaImage::make(1920, 1080, std::move(pixels));

    app->remote_image = first;
    painter.raster(painter.build(*app));
    const std::uint64_t before = painter.renderer.conversions();
    bool show_second = true;
    for (auto _ : state) {
        app->remote_image = show_second ? second : first;
        show_second = !show_second;
        painter.raster(painter.build(*app));
    }
    using benchmark::Counter;
    const double converted = static_cast<double>(painter.renderer.conversions() - before);
    state.counters["conversions"] = Counter(converted, Counter::kAvgIterations);
}
BENCHMARK(BM_SessionPicture1080p)->Unit(benchmark::kMillisecond);

// ---- The terminal ----

// Cells each with its own 256-colour foreground and background and a letter; every fourth row
// bold.
std::string colourful_bytes(int columns, int rows) {
    std::string bytes;
    for (int r = 0; r < rows; ++r) {
        bytes += "\x1b[" + std::to_string(r + 1) + ";1H" + (r % 4 == 0 ? "\x1b[1m" : "\x1b[22m");
        for (int c = 0; c < columns; ++c) {
            const int n = r * columns + c;
            bytes += "\x1b[38;5;" + std::to_string(n % 256) + ";48;5;" +
                     std::to_string((n * 7 + 128) % 256) + "m";
            bytes += static_cast<char>('A' + n % 26);
        }
    }
    return bytes;
}

remote::TerminalScreen colourful_screen() {
    remote::TerminalScreen screen(80, 24);
    screen.feed(colourful_bytes(80, 24));
    return screen;
}

const Rect terminal_area{0, 40, frame_width, frame_height - 40};

// The scene build: a copy of the cells, runs, backgrounds and text commands.
void BM_TerminalPaintColourful(benchmark::State& state) {
    Painter painter;
    const remote::TerminalScreen screen = colourful_screen();
    for (auto _ : state) {
        Scene scene({frame_width, frame_height});
        remote::paint_terminal(scene, painter.mono, terminal_area, &screen);
        benchmark::DoNotOptimize(scene.commands().data());
    }
}
BENCHMARK(BM_TerminalPaintColourful)->Unit(benchmark::kMillisecond);

// A full repaint of that screen: the scene built, then rasterised (glyphs shaped once, as the
// window keeps them from frame to frame).
void BM_TerminalRepaintColourful(benchmark::State& state) {
    Painter painter;
    const remote::TerminalScreen screen = colourful_screen();
    const auto paint = [&] {
        Scene scene({frame_width, frame_height});
        remote::paint_terminal(scene, painter.mono, terminal_area, &screen);
        painter.raster(scene);
    };
    paint();
    for (auto _ : state)
        paint();
}
BENCHMARK(BM_TerminalRepaintColourful)->Unit(benchmark::kMillisecond);

// The whole session page of a connected SSH profile in a 1280 × 800 window: the top bar and a
// window-sized terminal (about 150 × 34 cells) of coloured text, built and rasterised.
void BM_SessionPageTerminal1280x800(benchmark::State& state) {
    Painter painter;
    const auto app = app_with_library();
    const remote::Uuid id = first_of_kind(*app, remote::ConnectionKind::Ssh);
    app->route = remote::route::Session{id};
    app->session_target = id;
    const remote::GridFit fit = app->terminal_fit();
    auto session = std::make_unique<remote::SshSession>(fit.columns, fit.rows);
    session->status->set(remote::SessionStatus::connected());
    session->screen.feed(
        colourful_bytes(static_cast<int>(fit.columns), static_cast<int>(fit.rows)));
    app->live = remote::live::Ssh{std::move(session)};
    painter.raster(painter.build(*app));
    for (auto _ : state)
        painter.raster(painter.build(*app));
    state.counters["cells"] = static_cast<double>(fit.columns * fit.rows);
}
BENCHMARK(BM_SessionPageTerminal1280x800)->Unit(benchmark::kMillisecond);

// The session page's terminal while a program floods it, as a worker delivers output: the queue
// is kept full of 32 KiB chunks, and each frame feeds for its budget, then paints and rasterises
// the terminal. Frames a second is what the window keeps; "fed" counts the bytes a frame takes.
//   clear: `yes $'\e[2J'`; text: lines of coloured words, scrolling.
void BM_TerminalFloodFrame(benchmark::State& state) {
    Painter painter;
    std::string pattern;
    if (state.range(0) == 0) {
        while (pattern.size() < 32 * 1024)
            pattern += "\x1b[2J\n";
    } else {
        for (int i = 0; pattern.size() < 32 * 1024; ++i)
            pattern += "\x1b[3" + std::to_string(i % 8) + "mword " + std::to_string(i) +
                       (i % 9 == 8 ? "\x1b[0m\r\n" : " ");
    }
    remote::SshSession session(80, 24);
    auto [sender, receiver] =
        remote::bounded_queue<std::vector<std::uint8_t>>(remote::ssh_output_capacity);
    session.output = std::move(receiver);
    std::atomic<std::uint64_t> sent{0};
    std::thread producer([sender = std::move(sender), &pattern, &sent]() mutable {
        while (sender.send(std::vector<std::uint8_t>(pattern.begin(), pattern.end())))
            ++sent;
    });
    for (auto _ : state) {
        remote::pump_ssh_output(session);
        Scene scene({frame_width, frame_height});
        remote::paint_terminal(scene, painter.mono, terminal_area, &session.screen);
        painter.raster(scene);
    }
    const std::uint64_t left =
        session.output.size() * pattern.size() + (session.unfed.size() - session.unfed_at);
    const double fed = static_cast<double>(sent.load() * pattern.size() - left);
    session.output = {};  // the producer finds the queue closed and ends
    producer.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["fed"] = benchmark::Counter(fed, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TerminalFloodFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
