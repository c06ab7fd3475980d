/*
 * Runs an application from its descriptor to the end of the process, in one of three ways: a
 * snapshot written as a PNG, a headless loop paced by signals, or an SDL window. All three work on
 * one Host, which holds the application, the last painted scene and the optional store, relay and
 * agents' endpoint. A loop's round services the relay, the agents and the document, and paints
 * when a frame is due. Callbacks from outside do no work of their own: they wake the loop, which
 * then looks at what arrived.
 */
#include "toolkit/ui/launcher.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo.h>
#include <gio/gio.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "toolkit/doc/folder_watch.hpp"
#include "toolkit/relay/network_relay.hpp"
#include "toolkit/relay/relay_host.hpp"
#include "toolkit/relay/webrtc_peer.hpp"
#include "toolkit/ui/automation.hpp"
#include "toolkit/ui/renderer.hpp"
#include "toolkit/ui/sdl_input.hpp"
#include "toolkit/ui/style.hpp"
#include "toolkit/ui/widgets/clipboard.hpp"

namespace mavo_ui {

namespace {

// A snapshot stops after this many frames even if the application still animates.
constexpr int snapshot_frame_limit = 240;
// In seconds, about 16.7 ms: the pace of both loops, and the step of the snapshot's own clock.
constexpr double frame_interval = 1.0 / 60;
// Also bounds what x11_scale believes: 96 × 8 = 768 dpi.
constexpr float max_scale = 8;

// 0 until run_window registers the type with SDL; wake_event_loop pushes nothing before that.
std::atomic<std::uint32_t> wake_event_type{0};
std::atomic<bool> headless_wakes{false};  // the headless loop waits for SIGUSR1, not SDL events

// The number must use up the whole text and lie between 0.5 and 8: "1.5" gives 1.5, while "2x", "
// 2" and "9" give nothing.
std::optional<float> parse_scale(std::string_view text) {
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Written as a negated range so that NaN, which from_chars can read from "nan", is refused
    // too.
    if (!(value >= 0.5f && value <= max_scale)) return std::nullopt;
    return value;
}

// Reads one key of the desktop's interface settings with `read`, or gives `fallback` where the
// schema or the key is not installed.
template <class T, class Read>
T desktop_interface_setting(const char* key, T fallback, Read read) {
    // GSettings ends the process when asked for a schema or key that is not installed, so both are
    // looked up before a settings object is made. The source belongs to GLib; the schema is a
    // reference of our own, released below.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return fallback;
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return fallback;
    T value = fallback;
    if (g_settings_schema_has_key(schema, key)) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        value = read(settings, key);
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return value;
}

// The desktop's reduced-motion setting.
bool desktop_wants_no_animations() {
    // The desktop stores the opposite sense, so the fallback of true leaves animations on.
    return !desktop_interface_setting("enable-animations", true,
                                      [](GSettings* settings, const char* key) {
                                          return g_settings_get_boolean(settings, key) != FALSE;
                                      });
}

// The desktop's text-size preference, within sensible bounds.
float desktop_text_scale() {
    const double factor = desktop_interface_setting(
        "text-scaling-factor", 1.0,
        [](GSettings* settings, const char* key) { return g_settings_get_double(settings, key); });
    // A factor out of bounds is dropped, not clamped: 2.5 stays 2.5, but 4 gives 1, and so does
    // NaN, which fails both comparisons.
    return factor >= 0.5 && factor <= 3 ? static_cast<float>(factor) : 1.0f;
}

// X11 reports no scale factor to SDL; the desktop's Xft.dpi resource says it (96 = 1×).
std::optional<float> x11_scale(SDL_Window* window) {
    SDL_SysWMinfo info;
    // SDL fills the struct only when it finds the caller's version in it.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
    // Xlib owns this string and read it when the display was opened, so a dpi changed later does
    // not show here.
    const char* resources = XResourceManagerString(info.info.x11.display);
    if (!resources) return std::nullopt;
    const std::string_view all(resources);
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(start, end - start);
        // Moved on before the line is examined, so that `continue` goes to the next line.
        start = end + 1;
        if (!line.starts_with("Xft.dpi:")) continue;
        line.remove_prefix(8);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        float dpi = 0;
        const auto [ptr, error] = std::from_chars(line.data(), line.data() + line.size(), dpi);
        // "Xft.dpi:" followed by a tab and 144 gives 144 / 96 = 1.5. A value outside 48 to 768 is
        // passed over and the search goes on.
        if (error == std::errc() && dpi >= 48 && dpi <= 96 * max_scale) return dpi / 96;
    }
    return std::nullopt;
}

// Sets the window's title. On X11 the title is also written as desktops read it, whatever the
// process's locale: _NET_WM_NAME in UTF-8, and WM_NAME in Latin-1 ("?" for what it cannot
// hold); SDL converts through the locale, which under "C" garbles or drops anything beyond ASCII.
void set_window_title(SDL_Window* window, const std::string& title) {
    // Comes first, so that the properties written below replace what SDL set.
    SDL_SetWindowTitle(window, title.c_str());
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    Display* display = info.info.x11.display;
    const Window id = info.info.x11.window;
    const auto set = [&](const char* property, Atom type, const std::string& value) {
        XChangeProperty(display, id, XInternAtom(display, property, False), type, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size()));
    };
    set("_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False), title);
    std::string latin1;
    for (const char* at = title.c_str(); *at; at = g_utf8_next_char(at)) {
        const gunichar c = g_utf8_get_char_validated(at, -1);
        // GLib answers -1 for an invalid and -2 for an incomplete sequence; the rest of the title
        // is then left out of WM_NAME. The check must come before the step to the next character,
        // because g_utf8_next_char trusts the lead byte.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) break;
        const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
        // "é" (U+00E9) becomes the byte 0xE9; "€" (U+20AC) and control characters become "?".
        latin1 += c < 0x100 && !control ? static_cast<char>(c) : '?';
    }
    set("WM_NAME", XA_STRING, latin1);
    // Xlib queues requests; without the flush the title could wait until something else is sent to
    // the server.
    XFlush(display);
}

// Counts from the first call, not from the start of the process. The steady clock never runs
// backwards, so the time since the last frame cannot turn negative.
double seconds_since_start() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// SDL returns strings that the caller must free with SDL_free, so each getter copies the text
// first; null becomes an empty string.
class SdlClipboard final : public Clipboard {
  public:
    std::string get() override {
        char* text = SDL_GetClipboardText();
        std::string out = text ? text : "";
        SDL_free(text);
        return out;
    }
    void set(const std::string& text) override { SDL_SetClipboardText(text.c_str()); }
    std::string get_primary() override {
        char* text = SDL_GetPrimarySelectionText();
        std::string out = text ? text : "";
        SDL_free(text);
        return out;
    }
    void set_primary(const std::string& text) override {
        SDL_SetPrimarySelectionText(text.c_str());
    }
};

// The application and what painting it needs.
struct Host {
    std::unique_ptr<App> app;
    // Must stay above the two renderers: members are initialised in the order they are declared,
    // and both take the shaper.
    TextShaper shaper;
    TextRenderer text{shaper, FontFamily::Sans};
    TextRenderer monospace{shaper, FontFamily::Mono};
    Scene scene;
    // The newest frame that differed from the one before it. The window, the snapshot and the
    // agents' pictures are all drawn from this one.
    Scene last_scene;
    Size size;
    float scale = 1;
    float text_scale = 1;
    std::unique_ptr<persist::Store> store;        // the persisted document, if any
    std::unique_ptr<persist::FolderWatch> watch;  // other devices' logs arriving
    // Raised by the folder watch's callback and lowered by sync_document; atomic so that the two
    // may run on different threads.
    std::atomic<bool> folder_changed{false};
    // Stays set after the first failure, so that a full disk does not print the same message every
    // round.
    bool save_failed_reported = false;
    std::unique_ptr<mavo_relay::RelayHost> relay;    // none for snapshots
    std::unique_ptr<automation::Endpoint> endpoint;  // none for snapshots, or when refused
    std::string app_id;

    // Answers the agents' calls that arrived; true when there was one.
    bool serve_agents() {
        if (!endpoint || !app) return false;
        // Made anew for each call, with a null document when there is no store. The picture is
        // passed as a function, so encoding happens when that is called, from the last painted
        // scene.
        automation::Context context{*app, store ? &store->document() : nullptr, app_id,
                                    [this] { return encode_png(last_scene, shaper, scale); }};
        return automation::serve(*endpoint, context);
    }

    // Hands the application's relay requests over and its stream events back.
    void service_platform() {
        if (!relay || !app) return;
        // Requests are taken before events are handed over, so what the application asks for in
        // answer to an event goes out with the next call.
        if (auto requests = app->take_platform_requests(); !requests.empty())
            relay->submit(std::move(requests));
        for (mavo_relay::WorkspaceStreamEvent& event : relay->take_events())
            app->handle_platform_event(std::move(event));
    }

    // Saves what the application changed, and merges what other devices' logs brought.
    void sync_document() {
        // Applied before the flush, so that the flush covers what these actions changed.
        settle_actions();
        if (!store) return;
        if (auto saved = store->flush(); !saved && !save_failed_reported) {
            std::fprintf(stderr, "mavo_ui: changes could not be saved: %s\n",
                         saved.error().c_str());
            save_failed_reported = true;
        }
        // The flag is cleared before the folder is read, so a log arriving during the refresh
        // raises it again and is merged in the next round.
        if (folder_changed.exchange(false) && store->refresh()) {
            app->document_changed(store->document());
            // The application may dispatch actions in answer to the new document; their changes
            // are saved by the next call's flush.
            settle_actions();
        }
    }

    // Runs what the application dispatched since the last call.
    void settle_actions() {
        if (app) apply_dispatched_actions(*app, store ? &store->document() : nullptr);
    }

    // Paints a frame into `scene`; true when it differs from the last one.
    bool paint(double now) {
        scene = Scene(size);
        Frame frame{scene, text, monospace, now, scale, text_scale};
        app->reset_redraw();  // before painting: a paint may ask for the next frame
        app->paint(frame);
        // An equal scene leaves last_scene alone, and the false result lets the window skip
        // drawing it. Otherwise the two are swapped, not copied; the old scene left in `scene` is
        // replaced at the next paint.
        if (scene == last_scene) return false;
        std::swap(last_scene, scene);
        return true;
    }
};

// A descriptor with `build` gets the launch context, others go through `construct`. The result may
// be null, which run_or_exit reports; actions are registered only on an application that exists.
std::unique_ptr<App> build_app(AppDescriptor& descriptor, const LaunchSwitches& switches) {
    LaunchContext context{switches.review_state, switches.snapshot.has_value()};
    std::unique_ptr<App> app =
        descriptor.build ? descriptor.build(context) : descriptor.construct();
    if (descriptor.register_actions && app) descriptor.register_actions(*app);
    return app;
}

// Paints until the application asks for no further frame, at most 240 × 1/60 = 4 seconds on its
// own clock, and writes the last scene. No loop services run here, so actions dispatched while
// painting are not applied.
[[noreturn]] void run_snapshot(Host& host, const LaunchSwitches& switches) {
    host.app->layout({0, 0, host.size.width, host.size.height});
    double now = 0;  // a clock of its own: the same frames every run
    for (int frame = 0; frame < snapshot_frame_limit; ++frame, now += frame_interval) {
        host.paint(now);
        if (!host.app->redraw_needed() && !host.app->animation_pending()) break;
    }
    if (!write_png(host.last_scene, host.shaper, host.scale, switches.snapshot->c_str())) {
        std::fprintf(stderr, "%s: could not write the snapshot %s\n", "mavo_ui",
                     switches.snapshot->c_str());
        std::exit(1);
    }
    if (switches.access_tree) {
        std::ofstream out(*switches.access_tree, std::ios::binary | std::ios::trunc);
        out << a11y::to_json(host.app->accessibility()) << '\n';
        // Closed by hand because buffered output may fail only when it is written out; the test
        // below then sees that as well.
        out.close();
        if (out.fail()) {
            std::fprintf(stderr, "mavo_ui: could not write the accessibility tree %s\n",
                         switches.access_tree->c_str());
            std::exit(1);
        }
    }
    // std::exit does not destroy locals, and Host is a local of run_or_exit, so the application is
    // destroyed by hand.
    host.app.reset();
    std::exit(0);
}

// Opens the application's document, hands it over and starts watching for other devices' logs.
void open_document(Host& host, const AppDescriptor& descriptor) {
    auto store = descriptor.open_document(descriptor.app_id);
    if (!store) {
        if (store.error() == persist::store_in_use) {
            std::fprintf(stderr, "%s is already running (%s)\n", descriptor.title.c_str(),
                         store.error().c_str());
        } else {
            std::fprintf(stderr, "%s: could not open its saved data: %s\n",
                         descriptor.title.c_str(), store.error().c_str());
        }
        host.app.reset();
        std::exit(1);
    }
    host.store = std::move(*store);
    for (const std::string& warning : host.store->warnings()) {
        std::fprintf(stderr, "%s: %s\n", descriptor.title.c_str(), warning.c_str());
    }
    // Raises the flag before waking the loop, so that the woken round finds it; the merge itself
    // is left to sync_document. Capturing the host by reference works because the loops end the
    // process and never return from run_or_exit.
    auto watch = persist::FolderWatch::start(host.store->paths().folder, [&host] {
        host.folder_changed = true;
        wake_event_loop();
    });
    // A missing watch is not fatal: the document still opens and saves, only without live merging.
    if (watch) {
        host.watch = std::move(*watch);
    } else {
        std::fprintf(stderr, "%s: %s; other devices' changes appear after a restart\n",
                     descriptor.title.c_str(), watch.error().c_str());
    }
    // Both callers open the document before the first layout, so the application starts from its
    // saved state.
    host.app->document_changed(host.store->document());
}

// Lets agents reach the application; without it the application runs all the same.
void start_automation(Host& host, const AppDescriptor& descriptor) {
    host.app_id = descriptor.app_id;
    auto runtime = automation::runtime_directory();
    if (!runtime) {
        std::fprintf(stderr, "%s: no automation endpoint: %s\n", descriptor.title.c_str(),
                     runtime.error().c_str());
        return;
    }
    // The callback only wakes the loop; the calls are answered in serve_agents, between input and
    // painting.
    auto endpoint = automation::Endpoint::start(
        automation::socket_path(*runtime, descriptor.app_id), [] { wake_event_loop(); });
    if (!endpoint) {
        std::fprintf(stderr, "%s: no automation endpoint: %s\n", descriptor.title.c_str(),
                     endpoint.error().c_str());
        return;
    }
    host.endpoint = std::move(*endpoint);
}

// The relay the MAVO_RELAY switch asks for.
std::unique_ptr<mavo_relay::RelayHost> make_relay_host(bool simulated_devices) {
    const char* value = std::getenv("MAVO_RELAY");
    // Used twice: passed along with the switch's value, and taken as the mode after a value that
    // is not known.
    const auto unset =
        simulated_devices ? mavo_relay::RelayMode::Simulated : mavo_relay::RelayMode::Network;
    auto mode = mavo_relay::parse_relay_mode(value, unset);
    if (!mode) {
        std::fprintf(stderr, "mavo_ui: MAVO_RELAY=%s is not known; using %s\n", value,
                     simulated_devices ? "simulated devices" : "the network");
        mode = unset;
    }
    const char* log_input = std::getenv("MAVO_RELAY_LOG_INPUT");
    mavo_relay::NetworkRelayOptions network;
    // Each option keeps its own default unless its variable exists. Unlike the MAVO_UI switches, a
    // variable set to an empty string counts as set here.
    if (const char* rendezvous = std::getenv("REMOTE_RENDEZVOUS")) network.rendezvous = rendezvous;
    if (const char* ice = std::getenv("REMOTE_ICE_SERVERS")) network.ice_servers = ice;
    if (const char* secret = std::getenv("REMOTE_TURN_SECRET")) network.turn_secret = secret;
    if (const char* addresses = std::getenv("REMOTE_ICE_ADDRESSES"))
        network.local_addresses = mavo_relay::split_addresses(addresses);
    return std::make_unique<mavo_relay::RelayHost>(
        [] { wake_event_loop(); },
        mavo_relay::relay_backend(*mode, log_input && std::string_view(log_input) == "1", network));
}

// Each round services the relay, agents and document, paints if a frame is due, then sleeps in
// sigtimedwait until a signal or the next due time. It ends on SIGINT, SIGTERM or the
// application's own request to quit.
[[noreturn]] void run_headless(Host& host) {
    host.app->layout({0, 0, host.size.width, host.size.height});
    // SIGINT and SIGTERM end the loop; SIGUSR1 wakes it (workers, agents, other devices' logs).
    // All three were blocked before any thread started (run_or_exit), so they wait here.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // Lies before any time the clock gives, so the first frame is not held back by the frame
    // interval.
    double last_frame = -1;
    for (;;) {
        host.service_platform();
        host.serve_agents();
        host.sync_document();
        // No window, but the frames still run while something is pending, so that what the
        // application does while painting (reading session output) goes on.
        const double now = seconds_since_start();
        // A deadline up to 1 ms ahead counts as come, which spares a round when the wait ends a
        // little early.
        const std::optional<double> due = host.app->next_deadline(now);
        const bool wanted = host.app->redraw_needed() || host.app->animation_pending() ||
                            (due && *due <= now + 0.001);
        if (wanted && now - last_frame >= frame_interval - 0.001) {
            host.paint(now);
            last_frame = now;
        }
        // The longest sleep, so that a request to quit and unsaved changes are looked at about
        // five times a second even without a signal.
        double wait = 0.2;
        // A deadline in the past still waits for the next frame's turn. With the last frame at
        // 10.000, now at 10.004 and a deadline of 9.9, the wait is 10.0167 - 10.004, about 0.013
        // s.
        if (const auto deadline = host.app->next_deadline(now))
            wait = std::min(wait, std::max(*deadline, last_frame + frame_interval) - now);
        if (host.app->redraw_needed() || host.app->animation_pending())
            wait = std::min(wait, last_frame + frame_interval - now);
        // Keeps the interval positive: sigtimedwait refuses a negative one, and zero would make
        // the loop spin.
        wait = std::max(wait, 0.001);
        // Split into whole seconds and nanoseconds: a wait of 0.2 gives 0 s and about 200,000,000
        // ns.
        const timespec interval{static_cast<time_t>(wait),
                                static_cast<long>((wait - std::floor(wait)) * 1e9)};
        // Returns -1 on a timeout, which simply starts the next round. Several SIGUSR1 sent before
        // this call merge into one; that is enough, as a round looks at the relay, the agents and
        // the document alike.
        const int signal = sigtimedwait(&signals, nullptr, &interval);
        if (signal == SIGINT || signal == SIGTERM || host.app->quit_requested()) break;
    }
    // A last pass, so that requests and changes made since the round began are still handed over
    // and saved.
    host.service_platform();
    host.sync_document();
    // Spelled out because std::exit skips Host's destructor. The endpoint goes first, since its
    // calls need the application.
    host.endpoint.reset();
    host.app.reset();
    host.relay.reset();
    std::exit(0);
}

// The desktop's pointer shapes, made once each, and the one shown.
class SystemCursors {
  public:
    SystemCursors() = default;
    SystemCursors(const SystemCursors&) = delete;
    SystemCursors& operator=(const SystemCursors&) = delete;
    ~SystemCursors() {
        for (SDL_Cursor* cursor : made_)
            if (cursor) SDL_FreeCursor(cursor);
    }
    void show(PointerShape shape) {
        // The window loop calls this every round, so an unchanged shape must cost nothing.
        if (shape == shown_) return;
        SDL_ShowCursor(shape == PointerShape::Hidden ? SDL_DISABLE : SDL_ENABLE);
        shown_ = shape;
        // Must return before the shape becomes an index: made_ has three slots, for the shapes
        // that have a cursor.
        if (shape == PointerShape::Hidden) return;
        const auto index = static_cast<std::size_t>(shape);
        // Made on first use. If SDL cannot make one, the slot stays null, the previous cursor
        // stays, and a later switch to this shape tries again.
        if (!made_[index]) {
            made_[index] =
                SDL_CreateSystemCursor(shape == PointerShape::Hand   ? SDL_SYSTEM_CURSOR_HAND
                                       : shape == PointerShape::Text ? SDL_SYSTEM_CURSOR_IBEAM
                                                                     : SDL_SYSTEM_CURSOR_ARROW);
        }
        if (made_[index]) SDL_SetCursor(made_[index]);
    }

  private:
    std::array<SDL_Cursor*, 3> made_{};
    // Matches the pointer SDL starts with, so a first request for the arrow does nothing.
    PointerShape shown_ = PointerShape::Arrow;
};

// Where cairo draws for one window frame: straight into the window surface when its pixels are
// 32-bit xRGB, else into an image converted afterwards.
void present(SDL_Window* window, Host& host, Renderer& renderer, bool raster) {
    // Fetched anew for each frame, because SDL invalidates the surface when the window changes
    // size. It belongs to the window and is not freed here.
    SDL_Surface* target = SDL_GetWindowSurface(window);
    if (!target) return;
    // Without `raster` the pixels of the last drawing are still right, and the surface is only
    // sent to the window again.
    if (raster) {
        const std::uint32_t format = target->format->format;
        // Both formats keep red, green and blue in the low 24 bits of a native 32-bit word, just
        // as CAIRO_FORMAT_RGB24 does.
        const bool direct = format == SDL_PIXELFORMAT_RGB888 || format == SDL_PIXELFORMAT_ARGB8888;
        if (SDL_MUSTLOCK(target)) SDL_LockSurface(target);
        cairo_surface_t* surface =
            direct ? cairo_image_surface_create_for_data(
                         static_cast<unsigned char*>(target->pixels), CAIRO_FORMAT_RGB24, target->w,
                         target->h, target->pitch)
                   : cairo_image_surface_create(CAIRO_FORMAT_RGB24, target->w, target->h);
        cairo_t* cr = cairo_create(surface);
        const Color ground = tokens::colors::colors().ground;
        // SOURCE replaces whatever the previous frame left in the surface; OVER then lets the
        // scene blend onto the plain ground.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgb(cr, ground.r, ground.g, ground.b);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        renderer.render(host.last_scene, cr, host.scale);
        cairo_destroy(cr);
        // Cairo may hold drawing back; the flush makes sure the pixels are complete before SDL
        // reads them.
        cairo_surface_flush(surface);
        if (!direct) {
            SDL_ConvertPixels(
                target->w, target->h, SDL_PIXELFORMAT_RGB888, cairo_image_surface_get_data(surface),
                cairo_image_surface_get_stride(surface), format, target->pixels, target->pitch);
        }
        // Released before the unlock, since in the direct case it points into the locked pixels.
        cairo_surface_destroy(surface);
        if (SDL_MUSTLOCK(target)) SDL_UnlockSurface(target);
    }
    SDL_UpdateWindowSurface(window);
}

[[noreturn]] void run_window(Host& host, const AppDescriptor& descriptor,
                             const LaunchSwitches& switches) {
    // Hints come before SDL_Init and the window, which read them. By default SDL asks the
    // compositor to step aside and holds off the screensaver, as suits a game; these two undo
    // that.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    SDL_SetHint("SDL_VIDEO_X11_WMCLASS", descriptor.app_id.c_str());
    SDL_SetHint("SDL_VIDEO_WAYLAND_WMCLASS", descriptor.app_id.c_str());
    // Ends the process, so the code after each call can count on a display.
    const auto no_display = [&](const char* why) {
        std::fprintf(stderr,
                     "%s: no display found (%s); to render without one, run with "
                     "MAVO_UI_SNAPSHOT=/tmp/%s.png\n",
                     descriptor.title.c_str(), why, descriptor.app_id.c_str());
        host.app.reset();
        std::exit(1);
    };
    // SDL falls back to an invisible offscreen "display"; a desktop application wants a real one.
    const bool driver_chosen = std::getenv("SDL_VIDEODRIVER") != nullptr;
    const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr;
    const bool x11 = std::getenv("DISPLAY") != nullptr;
    if (!driver_chosen && !wayland && !x11)
        no_display("neither DISPLAY nor WAYLAND_DISPLAY is set");
    // With DISPLAY set, X11 is used even in a Wayland session; with only WAYLAND_DISPLAY, SDL
    // picks the driver itself. A driver named in SDL_VIDEODRIVER overrides both.
    if (!driver_chosen && x11) {
        // X11 (or XWayland): cairo writes straight into the window's own pixels; an OpenGL
        // framebuffer would run on a software rasteriser where there is no GPU.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    }
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) no_display(SDL_GetError());
    // Replaces the value set in run_or_exit. The desktop's preferences are asked for only here, so
    // snapshots and headless runs do not depend on them.
    host.app->set_animations_off(switches.animations_off || desktop_wants_no_animations());
    host.text_scale = desktop_text_scale();
    // Wakes sent before this line are dropped, but the loop's first round does not wait and
    // services everything anyway.
    wake_event_type = SDL_RegisterEvents(1);

    const Size logical = switches.size.value_or(descriptor.default_size);
    // Created hidden, so that its scale, size and minimum are settled before it appears.
    SDL_Window* window =
        SDL_CreateWindow(descriptor.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                         static_cast<int>(logical.width), static_cast<int>(logical.height),
                         SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!window) {
        std::fprintf(stderr,
                     "%s: no window could be opened (%s); to render without one, run with "
                     "MAVO_UI_SNAPSHOT=/tmp/%s.png\n",
                     descriptor.title.c_str(), SDL_GetError(), descriptor.app_id.c_str());
        host.app.reset();
        SDL_Quit();
        std::exit(1);
    }

    // Physical pixels per window coordinate (above 1 where the system scales for us), and the
    // scale the application is drawn at.
    const auto point_scale = [&] {
        int points = 0, pixels = 0;
        SDL_GetWindowSize(window, &points, nullptr);
        SDL_GetWindowSizeInPixels(window, &pixels, nullptr);
        return points > 0 && pixels > 0 ? static_cast<float>(pixels) / static_cast<float>(points)
                                        : 1.0f;
    };
    const auto desktop_scale = [&] {
        // 2400 pixels across 1200 window coordinates give 2. Where the two are equal, an Xft.dpi
        // of 144 gives 1.5, and without one the scale is 1.
        return point_scale() > 1 ? point_scale() : x11_scale(window).value_or(1);
    };
    host.scale = switches.scale.value_or(desktop_scale());
    // Window coordinates per logical pixel. At scale 1.5 on plain X11 this is 1.5 / 1, so a width
    // of 800 becomes 1200; where the system itself scales by 2, it is 2 / 2 = 1 and the window
    // keeps its size.
    const float window_scale = host.scale / point_scale();
    if (window_scale != 1) {
        SDL_SetWindowSize(window, static_cast<int>(std::lround(logical.width * window_scale)),
                          static_cast<int>(std::lround(logical.height * window_scale)));
    }
    SDL_SetWindowMinimumSize(window, static_cast<int>(360 * window_scale),
                             static_cast<int>(320 * window_scale));

    // With a display found, the saved data: a second instance stops here, before showing a window.
    if (descriptor.open_document) open_document(host, descriptor);
    // After the document, so that an instance stopped because the store is in use does not start
    // an endpoint for the same app_id.
    start_automation(host, descriptor);

    SdlClipboard system_clipboard;
    // Widgets reach the clipboard through this pointer to a local, which is why it is set back to
    // null when the loop has ended.
    set_clipboard(&system_clipboard);
    Renderer renderer(host.shaper);

    sdl::PointerMapping mapping;
    // Recomputes the logical size and the pointer's factor, then lays the application out. At
    // scale 1.5 on plain X11, 1800 pixels make 1200 logical ones, and the factor is 1 / 1.5, about
    // 0.67 logical pixels per window coordinate. Must run again whenever the window or host.scale
    // changes.
    const auto update_size = [&] {
        int pixels_w = 0, pixels_h = 0;
        SDL_GetWindowSizeInPixels(window, &pixels_w, &pixels_h);
        host.size = {static_cast<float>(pixels_w) / host.scale,
                     static_cast<float>(pixels_h) / host.scale};
        mapping.factor = point_scale() / host.scale;
        host.app->layout({0, 0, host.size.width, host.size.height});
    };
    update_size();
    SDL_ShowWindow(window);
    SDL_StartTextInput();

    // Checked once up front, because present returns silently when there is no surface and the
    // window would just stay blank.
    if (!SDL_GetWindowSurface(window)) {
        std::fprintf(stderr, "%s: the window has no drawable surface (%s)\n",
                     descriptor.title.c_str(), SDL_GetError());
        host.app.reset();
        SDL_Quit();
        std::exit(1);
    }

    SystemCursors cursors;
    std::string title_shown = descriptor.title;
    // Asks for a frame at once: it skips the frame interval and draws even an unchanged scene.
    // True at the start because the new surface has nothing on it yet.
    bool force = true;
    double last_frame = -1;
    std::vector<SDL_Event> batch;
    for (;;) {
        // Sleep until an event, the next animation frame or the application's next deadline.
        double now = seconds_since_start();
        const bool wanted = force || host.app->redraw_needed() || host.app->animation_pending();
        std::optional<double> wake_at = host.app->next_deadline(now);
        // A deadline that has come gets a frame, and then waits its turn like any frame.
        if (wake_at) wake_at = std::max(*wake_at, last_frame + frame_interval);
        if (wanted)
            wake_at = std::min(wake_at.value_or(last_frame + frame_interval),
                               last_frame + frame_interval);
        SDL_Event event;
        bool got = false;
        if (!wake_at) {
            // With no deadline and no frame wanted the loop sleeps without limit; a wake from
            // outside ends this because it arrives as an SDL event.
            got = SDL_WaitEvent(&event) != 0;
        } else if (const double wait = *wake_at - now; wait > 0.001) {
            // Rounded up to whole milliseconds: 12.3 becomes 13. Rounding down would wake the loop
            // before its time and send it round again for nothing.
            got = SDL_WaitEventTimeout(&event, static_cast<int>(std::ceil(wait * 1000))) != 0;
        } else {
            got = SDL_PollEvent(&event) != 0;
        }
        batch.clear();
        if (got) {
            batch.push_back(event);
            // Takes everything that is queued, so that a burst of pointer moves costs one round
            // and at most one frame.
            while (SDL_PollEvent(&event))
                batch.push_back(event);
        }

        bool resized = false, exposed = false, quit = false, rescale = false;
        for (const SDL_Event& item : batch) {
            if (item.type == SDL_QUIT) quit = true;
            if (item.type == SDL_CLIPBOARDUPDATE) {
                // Another program (or this one) copied: the application looks on its next frame.
                clipboard().note_change();
                force = true;
            }
            if (item.type == SDL_WINDOWEVENT) {
                const auto what = item.window.event;
                if (what == SDL_WINDOWEVENT_SIZE_CHANGED || what == SDL_WINDOWEVENT_RESIZED)
                    resized = true;
                if (what == SDL_WINDOWEVENT_EXPOSED) exposed = true;
                if (what == SDL_WINDOWEVENT_DISPLAY_CHANGED || what == SDL_WINDOWEVENT_SHOWN)
                    rescale = true;
            }
        }
        if (quit) break;
        // Read again, since the wait may have lasted long and input and deadlines need the present
        // time.
        now = seconds_since_start();
        for (const InputEvent& input : sdl::translate(batch, mapping)) {
            if (switches.trace_input) {
                // Asked before the application sees the event, because the event itself may move
                // the focus.
                const bool hidden = std::holds_alternative<KeyEvent>(input) &&
                                    a11y::focus_is_hidden(host.app->accessibility());
                std::fprintf(stderr, "input %s\n", describe(input, hidden).c_str());
            }
            host.app->input(input, now);
        }
        // After the input, so that what it set off is sent and saved in the same round.
        host.service_platform();
        host.serve_agents();
        host.sync_document();
        // A scale given by the switch stays fixed. Otherwise a changed scale alters the logical
        // size even if the window kept its pixels, so it is treated as a resize.
        if (rescale && !switches.scale && desktop_scale() != host.scale) {
            host.scale = desktop_scale();
            resized = true;
        }
        if (resized) {
            update_size();
            force = true;
        }

        cursors.show(host.app->cursor());
        if (host.app->quit_requested()) break;
        std::string title = host.app->window_title();
        if (title.empty()) title = descriptor.title;
        if (title != title_shown) {
            set_window_title(window, title);
            title_shown = std::move(title);
        }

        // At most one frame per frame interval, however many events ask for one. A deadline that
        // has come is something changing without input: it gets its frame.
        const std::optional<double> deadline = host.app->next_deadline(now);
        const bool paint = force || host.app->redraw_needed() || host.app->animation_pending() ||
                           (deadline && *deadline <= now + 0.001);
        if (paint && (force || now - last_frame >= frame_interval - 0.001)) {
            const bool changed = host.paint(now);
            // Moves on even when the scene came out the same, so an animation that changes nothing
            // is still held to the frame interval.
            last_frame = now;
            // Pixels are drawn again only for a changed or forced frame; a merely exposed window
            // gets the pixels it already had.
            if (changed || force || exposed) present(window, host, renderer, changed || force);
            force = false;
        } else if (exposed) {
            present(window, host, renderer, false);
        }
    }

    host.service_platform();
    host.sync_document();
    set_clipboard(nullptr);
    // The endpoint goes before the application its calls need, and SDL stays up until the
    // application is gone.
    host.endpoint.reset();
    host.app.reset();
    host.relay.reset();
    SDL_DestroyWindow(window);
    SDL_Quit();
    std::exit(0);
}

}  // namespace

// "900x600" gives 900 by 600. "900x", "900X600", "0x600" and "900x600x2" give nothing: each side
// must be a whole number from 1 to 16384 with no text left over.
std::optional<Size> parse_size(std::string_view text) {
    const std::size_t x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    int width = 0, height = 0;
    const auto side = [](std::string_view digits, int& value) {
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return !digits.empty() && error == std::errc() && end == digits.data() + digits.size() &&
               value >= 1 && value <= 16384;
    };
    if (!side(text.substr(0, x), width) || !side(text.substr(x + 1), height)) return std::nullopt;
    return Size{static_cast<float>(width), static_cast<float>(height)};
}

LaunchSwitches read_switches(const std::function<const char*(const char*)>& lookup) {
    LaunchSwitches switches;
    // An empty variable counts as unset, so a switch can be turned off by clearing it.
    const auto text = [&](const char* name) -> std::optional<std::string> {
        const char* value = lookup(name);
        if (!value || !*value) return std::nullopt;
        return std::string(value);
    };
    switches.review_state = text("MAVO_UI_REVIEW_STATE");
    switches.snapshot = text("MAVO_UI_SNAPSHOT");
    switches.access_tree = text("MAVO_UI_ACCESS_TREE");
    // Text that does not parse leaves the size unset, as if the switch were missing; the scale
    // below works the same way.
    if (auto size = text("MAVO_UI_SIZE")) switches.size = parse_size(*size);
    if (auto scale = text("MAVO_UI_SCALE")) switches.scale = parse_scale(*scale);
    // An unset switch compares unequal to any string, so only the exact text "1" turns this on.
    switches.headless = text("MAVO_UI_HEADLESS") == "1";
    switches.animations_off = text("MAVO_UI_ANIMATIONS") == "0";
    switches.trace_input = text("MAVO_UI_TRACE_INPUT") == "1";
    return switches;
}

// May be called from any thread: it reads two atomics, then sends a signal or pushes an SDL event,
// which SDL allows from other threads.
void wake_event_loop() {
    if (headless_wakes.load()) {
        ::kill(::getpid(), SIGUSR1);  // blocked everywhere; the loop takes it in sigtimedwait
        return;
    }
    const std::uint32_t type = wake_event_type.load();
    // 0 means not registered yet; -1 is SDL's answer when it has no event numbers left.
    if (type == 0 || type == static_cast<std::uint32_t>(-1)) return;
    SDL_Event event{};
    event.type = type;
    SDL_PushEvent(&event);
}

namespace launch {

void run_or_exit(AppDescriptor descriptor) {
    const LaunchSwitches switches =
        read_switches([](const char* name) { return std::getenv(name); });
    if (switches.headless && !switches.snapshot) {
        // Blocked before the application or any library starts a thread, so that a termination
        // request reaches the waiting loop and not the default action in some other thread.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGUSR1);
        // Threads inherit the mask of the thread that starts them, which is why this comes before
        // build_app. A snapshot run has no loop to take the signals, so it leaves them unblocked.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    }
    Host host;
    host.app = build_app(descriptor, switches);
    if (!host.app) {
        std::fprintf(stderr, "%s: the application could not be built\n", descriptor.title.c_str());
        std::exit(1);
    }
    host.app->set_animations_off(switches.animations_off);
    // A first value; run_window replaces both size and scale once it knows the real window.
    host.size = switches.size.value_or(descriptor.default_size);
    host.scale = switches.scale.value_or(1);

    if (switches.snapshot) run_snapshot(host, switches);  // a picture never touches saved data
    host.relay = make_relay_host(descriptor.simulated_devices);
    if (switches.headless) {
        // Set before the document and the endpoint are opened, so that their callbacks wake the
        // loop by signal.
        headless_wakes = true;
        if (descriptor.open_document) open_document(host, descriptor);
        start_automation(host, descriptor);
        run_headless(host);
    }
    run_window(host, descriptor, switches);
}

}  // namespace launch

}  // namespace mavo_ui
