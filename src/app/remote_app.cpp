#include "app/remote_app.hpp"

#include <algorithm>
#include <string>

#include "library/connection_document.hpp"

namespace remote {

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
    for (std::size_t i = 0; i < field_count; ++i) {
        std::string& text = field_text(static_cast<Field>(i));
        inputs[i].set_text(text);  // the caret goes to the end
        // The field holds what its input shows (one line of valid UTF-8, bounded).
        text = inputs[i].text();
    }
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
    // Session output and pictures arrive while the session connects or is connected, when the
    // frames run anyway (animation_pending).
    return needs_repaint;
}

bool RemoteApp::semantic_action(const ui::widget::WidgetEvent& event) {
    return route_widget_event(event);
}

}  // namespace remote
