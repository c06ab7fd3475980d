#include "app/remote_app.hpp"

#include <algorithm>
#include <string>

#include "library/connection_document.hpp"

namespace remote {

namespace {

constexpr float rail_width = 64;

}  // namespace

bool RemoteApp::navigation_open() const {
    switch (navigation) {
        case NavigationSetting::Open:
            return true;
        case NavigationSetting::Closed:
            return false;
        case NavigationSetting::Automatic:
            return !narrow;
    }
    return !narrow;
}

void RemoteApp::layout(ui::Rect content_rect) {
    if (content_rect != content) needs_repaint = true;
    content = content_rect;
    narrow = content.width < narrow_below;
    if (layout_override) {
        navigation = *layout_override;
        flap.jump_to(navigation_open() ? 1 : 0);
        layout_override.reset();
        last_seen_narrow = narrow;
        needs_repaint = true;
    } else if (!last_seen_narrow) {
        last_seen_narrow = narrow;
        flap.jump_to(navigation_open() ? 1 : 0);
    } else if (*last_seen_narrow != narrow) {
        last_seen_narrow = narrow;
        navigation = NavigationSetting::Automatic;
        needs_repaint = true;
    }
}

RemoteApp::RemoteApp()
    : inputs{ui::TextInput::with_placeholder("Search machines…  ( / )"),
             ui::TextInput::with_placeholder("My machine"),
             ui::TextInput::with_placeholder("hostname or IP"),
             ui::TextInput::with_placeholder("Port"),
             ui::TextInput::with_placeholder("username"),
             ui::TextInput::with_placeholder("group (optional)")} {
    refresh_form_widgets();
}

const ConnectionProfile* RemoteApp::find_connection(const Uuid& id) const {
    const auto found = std::ranges::find(connections, id, &ConnectionProfile::id);
    return found == connections.end() ? nullptr : &*found;
}

ConnectionProfile* RemoteApp::find_connection(const Uuid& id) {
    const auto found = std::ranges::find(connections, id, &ConnectionProfile::id);
    return found == connections.end() ? nullptr : &*found;
}

void RemoteApp::renew_selection() {
    remote::renew_selection(connections, selected, search);
}

void RemoteApp::refresh_form_widgets() {
    inputs[static_cast<std::size_t>(Field::Host)].set_placeholder(
        fields.kind == ConnectionKind::Mavo ? "certified Mavo endpoint id" : "hostname or IP");
    const std::array<const std::string*, field_count> texts = {
        &search, &fields.name, &fields.host, &fields.port, &fields.user, &fields.group};
    for (std::size_t i = 0; i < field_count; ++i)
        inputs[i].set_text(*texts[i]);  // the caret goes to the end
}

void RemoteApp::document_changed(ui::doc::Document& document) {
    needs_repaint = true;
    const SyncOutcome outcome = synchronize_connections(document, {.connections = connections,
                                                                   .selected = selected,
                                                                   .search = search,
                                                                   .session_target = session_target,
                                                                   .adopted = document_adopted});
    if (outcome.disconnect) disconnect();
}

LiveSession RemoteApp::open_device(const ConnectionProfile& profile) {
    auto session = open_device_session(profile.host, device_session_counter, platform_requests,
                                       [] { ui::wake_event_loop(); });
    if (!session) return live::StartFailed{std::move(session.error())};
    return live::Device{std::move(*session)};
}

DeviceSession* RemoteApp::device_session() {
    auto* device = std::get_if<live::Device>(&live);
    return device ? &device->session : nullptr;
}

void RemoteApp::forward_device_input(const DeviceInputEvent& event) {
    if (const DeviceSession* device = device_session())
        remote::forward_device_input(*device, event, platform_requests);
}

std::vector<relay::RelayRequest> RemoteApp::take_platform_requests() {
    return std::exchange(platform_requests, {});
}

void RemoteApp::handle_platform_event(relay::WorkspaceStreamEvent event) {
    if (handle_stream_event(device_session(), std::move(event))) needs_repaint = true;
}

std::optional<double> RemoteApp::next_deadline(double now) const {
    // Session workers do not wake the loop: while one runs (or an agent waits on one), look at
    // it every frame.
    if (std::holds_alternative<live::Ssh>(live) || std::holds_alternative<live::Vnc>(live) ||
        pending_operation)
        return now + 1.0 / 60;
    return std::nullopt;
}

bool RemoteApp::redraw_needed() const {
    if (needs_repaint) return true;
    if (const auto* ssh = std::get_if<live::Ssh>(&live); ssh && ssh->session->output.size() > 0)
        return true;
    // A picture the decoder finished since the last paint.
    const auto* device = std::get_if<live::Device>(&live);
    return device && device_picture_waiting(device->session);
}

bool RemoteApp::semantic_action(const ui::widget::WidgetEvent& event) {
    return route_widget_event(event);
}

bool RemoteApp::animation_pending() const {
    return !animations_off && !flap.settled(navigation_open() ? 1 : 0);
}

void RemoteApp::set_animations_off(bool off) {
    animations_off = off;
    if (off) flap.jump_to(navigation_open() ? 1 : 0);
}

void RemoteApp::paint_summary(ui::Frame& frame, float left) const {
    const auto& palette = ui::tokens::colors::colors();
    ui::Scene& scene = frame.scene;
    const std::size_t count = connections.size();
    const std::string summary =
        count == 1 ? "1 saved connection" : std::to_string(count) + " saved connections";
    frame.text.draw_text_weighted(scene, "Remote", palette.text, {left + 32, content.y + 28}, 3,
                                  24);
    frame.text.draw_text(scene, summary, palette.text_muted, {left + 32, content.y + 64}, 14);
    if (sample_library) {
        frame.text.draw_text(scene, "Sample library", palette.text_muted,
                             {left + 32, content.y + 86}, 12);
    }
}

void RemoteApp::paint(ui::Frame& frame) {
    namespace colors = ui::tokens::colors;
    const auto& palette = colors::colors();
    ui::Scene& scene = frame.scene;
    ui::chrome::shell::panel_ground(scene, content);

    if (flap.slide(navigation_open() ? 1 : 0, animations_off)) needs_repaint = true;
    if (DeviceSession* device = device_session()) {
        if (auto picture = take_device_picture(*device)) remote_image = std::move(*picture);
    }
    if (SshSession* ssh = ssh_session(); ssh && pump_ssh_output(*ssh)) needs_repaint = true;
    const float reveal = flap.reveal();
    const float left = narrow ? content.x + rail_width : content.x + rail_width * reveal;

    // The page: for now, the remote picture of a session, else how many connections are saved.
    if (std::holds_alternative<route::Session>(route) && remote_image) {
        const ui::Rect page{left + 16, content.y + 16, content.right() - left - 32,
                            content.height - 32};
        const float fit = std::min(page.width / static_cast<float>(remote_image->width()),
                                   page.height / static_cast<float>(remote_image->height()));
        if (fit > 0) {
            const float width = static_cast<float>(remote_image->width()) * fit;
            const float height = static_cast<float>(remote_image->height()) * fit;
            scene.image(remote_image, {page.x + (page.width - width) / 2,
                                       page.y + (page.height - height) / 2, width, height});
        }
    } else {
        paint_summary(frame, left);
    }

    if (reveal > 0.001f) {
        if (narrow) scene.fill_rect(content, palette.scrim.with_alpha(0.26f * reveal));
        const ui::Rect rail{content.x - (1 - reveal) * rail_width, content.y, rail_width,
                            content.height};
        scene.fill_rect(rail, palette.panel);
        ui::chrome::chrome_hairline(scene, {rail.right() - 1, rail.y, 1, rail.height});
        const ui::Rect list_item{rail.x + 12, rail.y + 12, 40, 40};
        ui::surface::card(scene, list_item, 10, colors::Colors::lift(palette.panel, 0.1f));
        frame.text.draw_text_weighted(scene, "≡", palette.text, {list_item.x + 12, list_item.y + 7},
                                      3, 20);
        const ui::Rect add_item{rail.x + 12, rail.y + 60, 40, 40};
        frame.text.draw_text_weighted(scene, "+", palette.text, {add_item.x + 13, add_item.y + 7},
                                      3, 20);
    }
}

ui::a11y::AccessNode RemoteApp::accessibility() const {
    ui::a11y::AccessNode root{.role = ui::a11y::Role::Window, .label = "Remote", .bounds = content};
    return root;
}

}  // namespace remote
