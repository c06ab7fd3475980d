#include "toolkit/relay/simulated_target.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "toolkit/callstream/video_encoder.hpp"

namespace mavo_relay {

namespace {

std::atomic<std::size_t> running_devices{0};

constexpr std::size_t received_kept = 4096;
constexpr std::uint32_t button_left = 272;
constexpr std::uint32_t button_right = 273;
constexpr std::uint32_t button_middle = 274;

std::string describe_input(const InputEvent& event) {
    char line[128];
    if (const auto* move = std::get_if<input::PointerMoved>(&event)) {
        std::snprintf(line, sizeof line, "pointer at %.1f, %.1f", move->x, move->y);
    } else if (const auto* button = std::get_if<input::PointerButton>(&event)) {
        std::snprintf(line, sizeof line, "button %u %s", button->code,
                      button->pressed ? "pressed" : "released");
    } else if (const auto* key = std::get_if<input::Key>(&event)) {
        std::snprintf(line, sizeof line, "key %u %s", key->code,
                      key->pressed ? "pressed" : "released");
    } else {
        std::snprintf(line, sizeof line, "primary press coming");
    }
    return line;
}

}  // namespace

std::size_t running_simulated_devices() {
    return running_devices.load();
}

// What the device shows of the input it was sent; shared between the host's thread and the
// device's own.
struct SimulatedTargets::Device {
    StreamId stream = 0;
    std::string endpoint;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::optional<std::pair<double, double>> pointer;
    std::uint32_t buttons = 0;  // bit 0 left, 1 right, 2 middle
    std::optional<input::Key> last_key;
    std::atomic<bool> done{false};
};

namespace {

struct Shown {
    std::optional<std::pair<double, double>> pointer;
    std::uint32_t buttons = 0;
    std::optional<input::Key> last_key;
};

void draw_text(cairo_t* cr, PangoLayout* layout, const char* font, const std::string& text,
               double x, double y) {
    PangoFontDescription* description = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, description);
    pango_font_description_free(description);
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
}

// One picture of the device's screen.
void draw_screen(cairo_t* cr, PangoLayout* layout, const SimulatedTargetOptions& options,
                 const std::string& endpoint, StreamId stream, std::uint64_t frame,
                 const Shown& shown) {
    const double width = options.width;
    const double height = options.height;
    cairo_set_source_rgb(cr, 0.11, 0.14, 0.19);
    cairo_paint(cr);

    // A band sweeping across, so that every picture differs from the last.
    const double band = width / 8;
    const double x =
        std::fmod(static_cast<double>(frame) * width / (2.0 * options.frame_rate), width + band) -
        band;
    cairo_set_source_rgb(cr, 0.16, 0.36, 0.55);
    cairo_rectangle(cr, x, height * 0.72, band, height * 0.12);
    cairo_fill(cr);

    const double scale = height / 720.0;
    cairo_set_source_rgb(cr, 0.93, 0.95, 0.97);
    draw_text(cr, layout, ("DejaVu Sans Bold " + std::to_string(28 * scale)).c_str(),
              "Simulated Mavo device", 40 * scale, 32 * scale);
    cairo_set_source_rgb(cr, 0.70, 0.76, 0.84);
    const std::string mono = "DejaVu Sans Mono " + std::to_string(18 * scale);
    draw_text(cr, layout, mono.c_str(), endpoint.substr(0, 32), 40 * scale, 92 * scale);
    draw_text(cr, layout, mono.c_str(), endpoint.substr(32), 40 * scale, 120 * scale);
    const double seconds = static_cast<double>(frame) / options.frame_rate;
    char line[160];
    std::snprintf(line, sizeof line, "stream %llu · %.1f s · %u×%u at %u pictures a second",
                  static_cast<unsigned long long>(stream), seconds, options.width, options.height,
                  options.frame_rate);
    draw_text(cr, layout, mono.c_str(), line, 40 * scale, 168 * scale);
    if (shown.last_key) {
        std::snprintf(line, sizeof line, "last key: code %u %s", shown.last_key->code,
                      shown.last_key->pressed ? "pressed" : "released");
    } else {
        std::snprintf(line, sizeof line, "last key: none yet");
    }
    draw_text(cr, layout, mono.c_str(), line, 40 * scale, 216 * scale);
    std::snprintf(line, sizeof line, "buttons: %s%s%s%s", shown.buttons & 1 ? "left " : "",
                  shown.buttons & 2 ? "right " : "", shown.buttons & 4 ? "middle " : "",
                  shown.buttons ? "" : "none down");
    draw_text(cr, layout, mono.c_str(), line, 40 * scale, 244 * scale);

    if (shown.pointer) {
        // A yellow ring with a cross, filled while a button is down.
        const auto [px, py] = *shown.pointer;
        cairo_set_source_rgb(cr, 1.0, 0.84, 0.0);
        cairo_set_line_width(cr, 3);
        cairo_arc(cr, px, py, 12, 0, 2 * G_PI);
        if (shown.buttons) {
            cairo_fill(cr);
        } else {
            cairo_stroke(cr);
        }
        cairo_move_to(cr, px - 20, py);
        cairo_line_to(cr, px + 20, py);
        cairo_move_to(cr, px, py - 20);
        cairo_line_to(cr, px, py + 20);
        cairo_stroke(cr);
    }
}

}  // namespace

SimulatedTargets::SimulatedTargets(std::shared_ptr<StreamEvents> events,
                                   SimulatedTargetOptions options)
    : events_(std::move(events)), options_(options) {}

SimulatedTargets::~SimulatedTargets() {
    for (auto& [stream, device] : devices_) {
        std::lock_guard lock(device->mutex);
        device->stop = true;
        device->wake.notify_all();
    }
    for (auto& [device, thread] : threads_) {
        std::lock_guard lock(device->mutex);
        device->stop = true;
        device->wake.notify_all();
    }
    for (auto& [device, thread] : threads_)
        if (thread.joinable()) thread.join();
}

void SimulatedTargets::reap() {
    std::erase_if(threads_, [](auto& entry) {
        if (!entry.first->done.load()) return false;
        if (entry.second.joinable()) entry.second.join();
        return true;
    });
}

void SimulatedTargets::open(const OpenWorkspaceStream& request) {
    reap();
    if (devices_.contains(request.stream)) {
        std::fprintf(stderr, "mavo_relay: stream %llu is already open\n",
                     static_cast<unsigned long long>(request.stream));
        return;
    }
    auto device = std::make_shared<Device>();
    device->stream = request.stream;
    device->endpoint = request.target.to_string();
    try {
        std::thread thread([device, events = events_, options = options_] {
            run_device(device, events, options);
        });
        threads_.emplace_back(device, std::move(thread));
        devices_.emplace(request.stream, device);
    } catch (const std::system_error& error) {
        events_->deliver({request.stream,
                          stream_event::Ended{EndReason::Other,
                                              std::string("simulated device: ") + error.what()}});
    }
}

void SimulatedTargets::input(const WorkspaceInput& request) {
    auto found = devices_.find(request.stream);
    if (found == devices_.end()) return;
    auto& log = received_[request.stream];
    log.push_back(request.event);
    if (log.size() > received_kept) log.pop_front();
    if (options_.log_input && !std::holds_alternative<input::PointerMoved>(request.event)) {
        std::fprintf(stderr, "mavo_relay: simulated device, stream %llu: %s\n",
                     static_cast<unsigned long long>(request.stream),
                     describe_input(request.event).c_str());
    }
    Device& device = *found->second;
    std::lock_guard lock(device.mutex);
    if (const auto* move = std::get_if<input::PointerMoved>(&request.event)) {
        device.pointer = std::pair{move->x, move->y};
    } else if (const auto* button = std::get_if<input::PointerButton>(&request.event)) {
        const std::uint32_t bit = button->code == button_left     ? 1
                                  : button->code == button_right  ? 2
                                  : button->code == button_middle ? 4
                                                                  : 0;
        device.buttons = button->pressed ? device.buttons | bit : device.buttons & ~bit;
    } else if (const auto* key = std::get_if<input::Key>(&request.event)) {
        device.last_key = *key;
    }
}

void SimulatedTargets::close(const CloseWorkspaceStream& request) {
    auto found = devices_.find(request.stream);
    if (found == devices_.end()) return;
    {
        std::lock_guard lock(found->second->mutex);
        found->second->stop = true;
        found->second->wake.notify_all();
    }
    received_.erase(request.stream);
    devices_.erase(found);
    reap();
}

std::vector<InputEvent> SimulatedTargets::inputs_received(StreamId stream) const {
    auto found = received_.find(stream);
    if (found == received_.end()) return {};
    return {found->second.begin(), found->second.end()};
}

void SimulatedTargets::run_device(const std::shared_ptr<Device>& device,
                                  const std::shared_ptr<StreamEvents>& events,
                                  const SimulatedTargetOptions& options) {
    running_devices.fetch_add(1);
    pthread_setname_np(pthread_self(), "mavo-sim-device");
    const StreamId stream = device->stream;
    const auto finish = [&](stream_event::Ended ended) {
        events->deliver({stream, std::move(ended)});
        device->done = true;
        running_devices.fetch_sub(1);
    };
    const auto stopped_within = [&](auto deadline) {
        std::unique_lock lock(device->mutex);
        return device->wake.wait_until(lock, deadline, [&] { return device->stop; });
    };

    events->deliver({stream, stream_event::NotSharedYet{}});
    if (stopped_within(std::chrono::steady_clock::now() + options.share_delay))
        return finish({EndReason::Closed, {}});

    auto encoder = mavo_callstream::VideoEncoder::create({.width = options.width,
                                                          .height = options.height,
                                                          .frame_rate = options.frame_rate,
                                                          .key_interval = options.frame_rate});
    if (!encoder) {
        std::fprintf(stderr, "mavo_relay: simulated device: %s\n", encoder.error().c_str());
        return finish({EndReason::Other, "Simulated device could not encode: " + encoder.error()});
    }
    events->deliver({stream, stream_event::SurfaceShared{options.width, options.height}});

    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_RGB24, static_cast<int>(options.width), static_cast<int>(options.height));
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / options.frame_rate);
    auto next = std::chrono::steady_clock::now();
    std::optional<std::string> failure;
    for (std::uint64_t frame = 0;; ++frame) {
        if (stopped_within(next)) break;
        next += period;
        if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + period;
        // A picture left out is never encoded, so the stream stays whole.
        if (events->frames_waiting(stream) >= options.max_frames_waiting) continue;
        Shown shown;
        {
            std::lock_guard lock(device->mutex);
            shown = {device->pointer, device->buttons, device->last_key};
        }
        draw_screen(cr, layout, options, device->endpoint, stream, frame, shown);
        cairo_surface_flush(surface);
        const std::span<const std::uint8_t> pixels(
            cairo_image_surface_get_data(surface),
            static_cast<std::size_t>(cairo_image_surface_get_stride(surface)) * options.height);
        auto access_unit = (*encoder)->encode(pixels);
        if (!access_unit) {
            failure = access_unit.error();
            break;
        }
        if (!access_unit->empty())
            events->deliver({stream, stream_event::Frame{std::move(*access_unit)}});
    }
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    encoder->reset();
    if (failure) {
        std::fprintf(stderr, "mavo_relay: simulated device: %s\n", failure->c_str());
        return finish({EndReason::Other, "Simulated device stopped: " + *failure});
    }
    finish({EndReason::Closed, {}});
}

}  // namespace mavo_relay
