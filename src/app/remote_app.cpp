#include "app/remote_app.hpp"

#include <algorithm>
#include <string>

#include "library/connection_document.hpp"
#include "platform/relay.hpp"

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
    gateway_first = 0;  // a form opened anew shows its list from the top, and its choice
    reveal_gateway = true;
}

void RemoteApp::document_changed(ui::doc::Document& changed) {
    needs_repaint = true;
    open_document = &changed;
    const SyncOutcome outcome = synchronize_connections(changed, {.connections = connections,
                                                                  .selected = selected,
                                                                  .search = search,
                                                                  .session_target = session_target,
                                                                  .adopted = document_adopted});
    if (outcome.disconnect) disconnect();
    // This device's record, so that the person's other devices learn its id and name.
    if (!sample_library && !own_device_id.empty())
        record_own_device(changed, own_device_id, this_device_name());
    device_records = load_device_records(changed);
}

void RemoteApp::record_session_start(ConnectionProfile& profile) {
    const std::int64_t now = wall_clock();
    profile.last_used_at = now;
    profile.last_used = readable_utc(now);
    if (open_document) record_use(*open_document, profile.id, now);
}

void RemoteApp::learn_presence(const Uuid& id, Presence presence) {
    ConnectionProfile* profile = find_connection(id);
    if (!profile) return;
    PresenceWrite& write = presence_writes[id];
    if (profile->presence == presence && (!write.waiting || *write.waiting == presence)) return;
    profile->presence = presence;
    needs_repaint = true;
    const double now = steady_clock();
    if (now - write.written_at < 60) {
        write.waiting = presence;
        return;
    }
    write.waiting.reset();
    write.written_at = now;
    if (open_document) record_presence(*open_document, id, presence);
}

void RemoteApp::write_waiting_presence() {
    const double now = steady_clock();
    for (auto& [id, write] : presence_writes) {
        if (!write.waiting || now - write.written_at < 60) continue;
        write.written_at = now;
        // What the document holds may have moved on (another device); what was learnt last wins.
        if (open_document && find_connection(id))
            record_presence(*open_document, id, *write.waiting);
        write.waiting.reset();
    }
}

std::optional<double> RemoteApp::presence_deadline() const {
    std::optional<double> at;
    for (const auto& [id, write] : presence_writes) {
        if (!write.waiting) continue;
        at = std::min(at.value_or(write.written_at + 60), write.written_at + 60);
    }
    for (const auto& [id, held] : held_presence) {
        if (held.stored) continue;
        at = std::min(at.value_or(held.since + 60), held.since + 60);
    }
    return at;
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
    DeviceSession* device = device_session();
    if (!device) return;
    const bool dropped = device->input_dropped;
    remote::forward_device_input(*device, event, platform_requests);
    if (device->input_dropped != dropped) needs_repaint = true;  // the page says so
}

std::vector<relay::RelayRequest> RemoteApp::take_platform_requests() {
    return std::exchange(platform_requests, {});
}

void RemoteApp::handle_platform_event(relay::WorkspaceStreamEvent event) {
    if (handle_stream_event(device_session(), std::move(event))) needs_repaint = true;
}

std::string RemoteApp::window_title() const {
    const auto target = live_session_target();
    if (!target) return {};
    const ConnectionProfile* profile = find_connection(*target);
    return profile ? profile->name + " — Remote" : std::string();
}

ChangeSignal* RemoteApp::live_changes() const {
    if (const auto* ssh = std::get_if<live::Ssh>(&live)) return ssh->session->changed.get();
    if (const auto* vnc = std::get_if<live::Vnc>(&live)) return vnc->session->changed.get();
    return nullptr;
}

std::optional<double> RemoteApp::next_deadline(double now) const {
    // Workers wake the loop when something changes; only what the page waits for itself runs
    // on the clock: a new terminal size that has to hold before it is sent, the end of a bell's
    // flash, and pasted text waiting for room in the input queue.
    std::optional<double> at;
    const auto by = [&at](double when) { at = std::min(at.value_or(when), when); };
    if (bell_flash_until > now) by(bell_flash_until);
    if (!vnc_key_backlog.empty()) by(now + 1.0 / 60);
    // A presence waiting for its minute, on the frame clock.
    if (const auto due = presence_deadline()) by(now + std::max(0.0, *due - steady_clock()));
    // The size and the paste wait on a connected terminal that the page shows.
    const auto* ssh = std::get_if<live::Ssh>(&live);
    if (!ssh || !std::holds_alternative<route::Session>(route) ||
        ssh_status(*ssh->session).kind != SessionStatus::Kind::Connected)
        return at;
    if (terminal_size_wanted) by(terminal_size_wanted->second + terminal_resize_delay);
    if (ssh->session->paste_at < ssh->session->paste_backlog.size()) by(now + 1.0 / 60);
    return at;
}

bool RemoteApp::redraw_needed() const {
    if (needs_repaint || presence_news->load()) return true;
    if (const ChangeSignal* changes = live_changes(); changes && changes->pending()) return true;
    auto* device = std::get_if<live::Device>(&live);
    return device && device_picture_waiting(device->session);
}

bool RemoteApp::semantic_action(const ui::widget::WidgetEvent& event) {
    return route_widget_event(event);
}

}  // namespace remote
