// The update function and the widget router: every change to the application goes through here.
#include <algorithm>
#include <charconv>
#include <limits>

#include "actions/data_action.hpp"
#include "app/remote_app.hpp"
#include "base/unicode.hpp"
#include "library/visible_connections.hpp"
#include "platform/endpoint_id.hpp"

namespace remote {
namespace {

using ui::widget::ActionKind;

bool activates(ActionKind kind) {
    return kind == ActionKind::Activate;
}
bool activates_or_toggles(ActionKind kind) {
    return kind == ActionKind::Activate || kind == ActionKind::Toggle;
}

// Keeps ASCII digits and drops the rest, so "22a" becomes "22" and text without digits becomes
// empty.
std::string digits_only(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') out += c;
    }
    return out;
}

// The whole text must be one number that fits: "12" gives 12, while "12x", "-1", an empty text and
// an overflowing number give nullopt.
std::optional<std::size_t> parse_index(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

// Carries out one message. A return inside the visitor leaves the visitor alone, and the repaint
// is asked for beforehand, so a message that turns out to have nothing to do still repaints.
void RemoteApp::update(const RemoteMessage& message) {
    needs_repaint = true;
    std::visit(
        [&](const auto& item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, message::NewConnection>) {
                focus_field(std::nullopt);  // before the flags reset: leaving a field marks it
                fields = ConnectionFields{};
                submitted = touched_name = touched_host = touched_port = false;
                // A name before :: is looked up among namespaces and types, so route::NewForm is
                // found in the namespace although route is also the member being assigned. The
                // same holds for message:: beside the parameter.
                route = route::NewForm{};
                refresh_form_widgets();
                focus_field(Field::Name);
            } else if constexpr (std::is_same_v<T, message::Select>) {
                selected = item.id;
            } else if constexpr (std::is_same_v<T, message::EditConnection>) {
                const ConnectionProfile* profile = find_connection(item.id);
                if (!profile) return;
                focus_field(std::nullopt);
                // The form edits a copy. The saved profile stays as it is until save_form, so
                // leaving the form discards the changes.
                fields = fields_from_profile(*profile);
                submitted = touched_name = touched_host = touched_port = false;
                route = route::EditForm{item.id};
                refresh_form_widgets();
                focus_field(Field::Name);
            } else if constexpr (std::is_same_v<T, message::ToggleFavorite>) {
                ConnectionProfile* profile = find_connection(item.id);
                if (!profile) return;
                profile->favorite = !profile->favorite;
                // The flag is flipped in memory first, so the action carries the new value and not
                // a request to flip.
                dispatch(action::SetFavorite{item.id, profile->favorite});
            } else if constexpr (std::is_same_v<T, message::Connect>) {
                start_session(item.id);
            } else if constexpr (std::is_same_v<T, message::RequestConnect>) {
                request_connect(item.id);
            } else if constexpr (std::is_same_v<T, message::Reconnect>) {
                reconnect(item.id);
            } else if constexpr (std::is_same_v<T, message::OpenSession>) {
                // Without a live session the route stays where it is.
                if (const auto target = live_session_target()) {
                    focus_field(std::nullopt);
                    route = route::Session{*target};
                }
            } else if constexpr (std::is_same_v<T, message::RequestDelete>) {
                request_delete(item.id);
            } else if constexpr (std::is_same_v<T, message::RequestTrustHostKey>) {
                request_trust(item.id);
            } else if constexpr (std::is_same_v<T, message::RequestForgetHostKey>) {
                request_forget(item.id);
            } else if constexpr (std::is_same_v<T, message::Confirm>) {
                confirm();
            } else if constexpr (std::is_same_v<T, message::Cancel>) {
                cancel_confirmation();
            } else if constexpr (std::is_same_v<T, message::FocusField>) {
                // The message carries a plain number, so it is checked before the cast: 5 is
                // Group, and 6 is ignored.
                if (item.field < field_count) focus_field(static_cast<Field>(item.field));
            } else if constexpr (std::is_same_v<T, message::SelectKind>) {
                select_kind(item.kind);
            } else if constexpr (std::is_same_v<T, message::SelectAuth>) {
                fields.auth = item.auth;
            } else if constexpr (std::is_same_v<T, message::SelectGateway>) {
                // A gateway is kept for VNC alone; for another kind the choice is not stored.
                if (fields.kind == ConnectionKind::Vnc) fields.gateway = item.gateway;
                reveal_gateway = true;
            } else if constexpr (std::is_same_v<T, message::SaveForm>) {
                save_form();
            } else if constexpr (std::is_same_v<T, message::ToggleScale>) {
                scale_to_fit = !scale_to_fit;
            } else if constexpr (std::is_same_v<T, message::ToggleFullscreen>) {
                fullscreen = !fullscreen;
            } else if constexpr (std::is_same_v<T, message::Disconnect>) {
                disconnect();
            } else if constexpr (std::is_same_v<T, message::PickDevice>) {
                // The index refers to the devices as they are now. One past the end leaves the
                // form untouched.
                if (item.index >= devices.size()) return;
                const DiscoveredDevice& device = devices[item.index];
                fields.name = device.name;
                fields.host = device.endpoint_id;
                // These are set directly rather than through select_kind, so the port is cleared
                // and the device's own way of signing in chosen here as well.
                fields.kind = ConnectionKind::Mavo;
                fields.auth = AuthMethod::DeviceIdentity;
                fields.port.clear();
                refresh_form_widgets();
                focus_field(Field::Name);
            } else if constexpr (std::is_same_v<T, message::AllowDevice>) {
                allow_device(item.index);
            } else if constexpr (std::is_same_v<T, message::ToggleNavigation>) {
                // Flips what navigation_open() reports, not the stored setting, so the press
                // changes what is on the screen.
                navigation =
                    navigation_open() ? NavigationSetting::Closed : NavigationSetting::Open;
            } else if constexpr (std::is_same_v<T, message::SubmitSecret>) {
                submit_secret();
            } else if constexpr (std::is_same_v<T, message::ToggleRemember>) {
                remember_secret = !remember_secret;
            } else if constexpr (std::is_same_v<T, message::ForgetSavedSecret>) {
                if (!keyring) return;
                const auto forgotten = keyring->forget(item.id.to_string());
                // A failure is shown in the same place as the success, with the keyring's own
                // message.
                notice = forgotten ? "Saved password forgotten." : forgotten.error();
            } else if constexpr (std::is_same_v<T, message::CopyDeviceId>) {
                if (own_device_id.empty()) return;
                ui::clipboard().set(own_device_id);
                notice = "This device's id was copied.";
            } else {
                // ShowList, CancelForm.
                route = route::List{};
                // The route is already List, so is_form is false and leaving the field marks
                // nothing as touched. In the other order it would be marked.
                focus_field(std::nullopt);
            }
        },
        message);
}

// Every change of focus inside a form should come through here, because this is where a field
// becomes touched. Focusing the same field again marks nothing, and neither does leaving a field
// outside a form.
void RemoteApp::focus_field(std::optional<Field> field) {
    if (focused && focused != field && is_form(route)) {
        if (*focused == Field::Name) touched_name = true;
        if (*focused == Field::Host) touched_host = true;
        if (*focused == Field::Port) touched_port = true;
    }
    focused = field;
}

void RemoteApp::select_kind(ConnectionKind kind) {
    // The old kind is kept because the port check below has to compare against what that kind
    // suggested.
    const ConnectionKind previous = std::exchange(fields.kind, kind);
    if (kind != ConnectionKind::Vnc) fields.gateway.reset();  // only VNC goes through one
    reveal_gateway = true;
    if (kind == ConnectionKind::Mavo) {
        fields.port.clear();
        fields.auth = AuthMethod::DeviceIdentity;
    } else {
        // The port follows the kind while it is still the one the old kind suggested (or none):
        // a VNC profile never starts at 22. A port the person chose stays.
        const std::string_view port = trim(fields.port);
        // If default_port(previous) is 22, then "22", " 22 ", "0" and an empty port are all
        // replaced, while "2222" stays. A device kind suggests no port, so after one just an empty
        // or zero port is filled in.
        const bool suggested =
            port.empty() || port == "0" ||
            (previous != ConnectionKind::Mavo && port == std::to_string(default_port(previous)));
        // port is a view into fields.port, so it must not be read after this assignment.
        if (suggested) fields.port = std::to_string(default_port(kind));
    }
    const auto allowed = allowed_auth_methods(kind);
    // The chosen method survives when the new kind also allows it. Otherwise the first allowed one
    // is taken, so the list must not be empty.
    if (std::ranges::find(allowed, fields.auth) == allowed.end()) fields.auth = allowed.front();
    // Typing must never land in a field the new kind hides.
    if (focused && *focused != Field::Search &&
        std::ranges::find(form_fields(kind), *focused) == form_fields(kind).end())
        focus_field(std::nullopt);
    refresh_form_widgets();
}

void RemoteApp::save_form() {
    // Nothing is stored or dispatched until both the fields and the gateway pass. On failure the
    // route and the typed text stay, and the focus goes to the first field found at fault.
    if (!validate_fields(fields).empty() ||
        gateway_error(fields.kind, fields.gateway, connections)) {
        submitted = true;
        const std::string_view host = trim(fields.host);
        const bool mavo = fields.kind == ConnectionKind::Mavo;
        // Checked in Tab order, so with both name and host empty the focus goes to the name. A
        // problem with the gateway alone moves the focus nowhere.
        if (trim(fields.name).empty()) {
            focus_field(Field::Name);
        } else if (host.empty() || (mavo && !platform::is_endpoint_id(host))) {
            focus_field(Field::Host);
        } else if (!mavo && trim(fields.port).empty()) {
            // A device profile has no port field to focus.
            focus_field(Field::Port);
        }
        return;
    }
    const auto* editing = std::get_if<route::EditForm>(&route);
    // An edited profile keeps its id, which is how the existing entry is found below; a new form
    // gets a fresh one.
    const Uuid id = editing ? editing->id : Uuid::new_v4();
    ConnectionProfile profile = profile_from_fields(fields, id);
    // The form has no inputs for these four values, so they are carried over before the entry is
    // overwritten; otherwise saving an edit would reset them. If the edited entry is no longer in
    // the list, it is added again under the same id.
    if (ConnectionProfile* existing = find_connection(id)) {
        profile.favorite = existing->favorite;
        profile.presence = existing->presence;
        profile.last_used = existing->last_used;
        profile.last_used_at = existing->last_used_at;
        *existing = profile;
    } else {
        connections.push_back(profile);
    }
    // Sent after the list in memory has changed, with the full set of form values, for new and
    // edited profiles alike.
    dispatch(action::UpsertConnection{profile.id, profile.name, profile.host, profile.port,
                                      profile.user, profile.kind, profile.auth, profile.group,
                                      profile.gateway});
    selected = id;
    route = route::List{};
    // Comes after the route change, so that leaving the field does not mark it in a form that is
    // already closed.
    focus_field(std::nullopt);
}

void RemoteApp::dispatch(const RemoteAction& action) {
    dispatch_remote_action(action_host(), app_id, action);
}

// Puts the session page into a given status without starting a worker. An unknown id changes
// nothing.
void RemoteApp::show_simulated_session(const Uuid& id, SessionStatus status) {
    if (!find_connection(id)) return;
    session_target = id;
    route = route::Session{id};
    focused.reset();
    // The number stops at its maximum instead of wrapping to 0, where it could equal the identity
    // of an earlier session. Pending operations store it to tell which session they belong to.
    if (session_identity != std::numeric_limits<std::uint64_t>::max()) ++session_identity;
    fullscreen = false;
    // The picture, pointer and clipboard of the session before must not show up in this one, so
    // all of it is cleared before live is replaced.
    remote_image.reset();
    remote_cursor.reset();
    remote_cursor_pixels.reset();
    clipboard_seen.reset();
    clipboard_synced.clear();
    vnc_generation.reset();
    image_rect.reset();
    // Assigning destroys the alternative held until now, and with it the handle of a running
    // worker.
    live = live::Simulated{std::move(status)};
    needs_repaint = true;
}

// Returns a reference to the stored text, so callers can write through it. The return after the
// switch is reached just for a value outside the enum.
std::string& RemoteApp::field_text(Field field) {
    switch (field) {
        case Field::Search:
            return search;
        case Field::Name:
            return fields.name;
        case Field::Host:
            return fields.host;
        case Field::Port:
            return fields.port;
        case Field::User:
            return fields.user;
        case Field::Group:
            return fields.group;
    }
    return search;
}

void RemoteApp::set_field_text(Field field, std::string text) {
    const auto n = static_cast<std::size_t>(field);
    // Filtering comes before the comparison with the widget, so typing a letter into the port does
    // not count as a change: "22a" is "22" again.
    if (field == Field::Port) text = digits_only(text);
    // The widget keeps its caret unless its text has to change; the field takes the text as the
    // widget holds it (one line of valid UTF-8, at most its length), so the two never differ.
    if (inputs[n].text() != text) inputs[n].set_text(std::move(text));
    field_text(field) = inputs[n].text();
    needs_repaint = true;
    if (field == Field::Search) {
        // A selection the search hides gives way to the first row it shows.
        const auto visible = visible_connections(connections, search);
        if (!selected || std::ranges::none_of(visible, [&](const ConnectionProfile* row) {
                return row->id == *selected;
            })) {
            // With a selected row that still matches, the selection stays. When the search matches
            // nothing, it is cleared, so no hidden row remains selected.
            selected = visible.empty() ? std::nullopt : std::optional<Uuid>(visible.front()->id);
        }
        list_scroll = 0;
    }
}

// Finds the widget's meaning from its id, checks that the action suits it and that it applies now,
// and usually passes a message to update. True means the event was handled. Prefixed ids come
// first, then single ids with conditions of their own, then a table for the plain ones.
bool RemoteApp::route_widget_event(const ui::widget::WidgetEvent& event) {
    const std::string_view id = event.id;
    const ActionKind kind = event.kind;
    // An open question takes over: its two buttons work and everything else is refused, so the
    // target cannot be changed from here while the question stands.
    if (confirmation) {
        if (id == "remote.confirmation.confirm" && activates(kind)) {
            update(message::Confirm{});
            return true;
        }
        if (id == "remote.confirmation.cancel" && activates(kind)) {
            update(message::Cancel{});
            return true;
        }
        return false;
    }

    if (id.starts_with("remote.field:")) {
        const auto field = field_from_name(id.substr(std::string_view("remote.field:").size()));
        if (!field) return false;
        const auto n = static_cast<std::size_t>(*field);
        if (kind == ActionKind::SetText) {
            // The text is stored before the focus moves, so SetText works on a field that was not
            // focused.
            set_field_text(*field, event.text);
            update(message::FocusField{n});
            return true;
        }
        if (kind == ActionKind::Activate || kind == ActionKind::Focus) {
            update(message::FocusField{n});
            return true;
        }
        return false;
    }
    if (id.starts_with("remote.kind:")) {
        if (!activates_or_toggles(kind)) return false;
        // 12 is the length of "remote.kind:", and also of "remote.auth:" below.
        update(message::SelectKind{kind_from_short_label(id.substr(12))});
        return true;
    }
    if (id.starts_with("remote.auth:")) {
        if (!activates_or_toggles(kind)) return false;
        const AuthMethod auth = auth_from_slug(id.substr(12));
        const auto allowed = allowed_auth_methods(fields.kind);
        // update stores the method as it is given, so a method the current kind does not allow has
        // to be refused here.
        if (std::ranges::find(allowed, auth) == allowed.end()) return false;
        update(message::SelectAuth{auth});
        return true;
    }
    if (id.starts_with("remote.gateway:")) {
        if (!activates_or_toggles(kind) || !is_form(route) || fields.kind != ConnectionKind::Vnc)
            return false;
        const std::string_view choice = id.substr(std::string_view("remote.gateway:").size());
        if (choice == "none") {
            update(message::SelectGateway{std::nullopt});
            return true;
        }
        const auto gateway = Uuid::parse(choice);
        // The id must belong to a saved connection that can serve as a gateway, not merely be a
        // well-formed one.
        if (!gateway || !find_gateway(connections, *gateway)) return false;
        update(message::SelectGateway{*gateway});
        return true;
    }
    // Has to come before the general device branch, which would also match this id and then fail
    // to read "3:allow" as a number.
    if (id.starts_with("remote.device:") && id.ends_with(":allow")) {
        // 14 is the length of "remote.device:" and 6 that of ":allow". For
        // "remote.device:3:allow", 21 characters long, one character is left: "3".
        const auto index = parse_index(id.substr(14, id.size() - 14 - 6));
        if (!index || !activates(kind) || !is_form(route) || *index >= devices.size() ||
            devices[*index].allowed || sample_library)
            return false;
        update(message::AllowDevice{*index});
        return true;
    }
    if (id.starts_with("remote.device:")) {
        const auto index = parse_index(id.substr(14));
        if (!index || !activates(kind)) return false;
        // update checks the index against the list of devices.
        update(message::PickDevice{*index});
        return true;
    }
    if (id.starts_with("remote.connection:")) {
        const std::string_view rest = id.substr(18);
        // The id has the form of a connection's Uuid, a colon and a verb. Splitting at the last
        // colon gives the verb; a rest without a colon is refused.
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos) return false;
        const auto target = Uuid::parse(rest.substr(0, colon));
        if (!target) return false;
        const std::string_view verb = rest.substr(colon + 1);
        // Navigate moves the selection along the rows the search shows and scrolls to the new one.
        // It does not pass through update, so it asks for the repaint itself.
        if (verb == "select" && kind == ActionKind::Navigate) {
            const auto visible = visible_connections(connections, search);
            if (std::ranges::none_of(visible, [&](const ConnectionProfile* profile) {
                    return profile->id == *target;
                })) {
                return false;
            }
            selected = *target;
            scroll_into_view = *target;
            needs_repaint = true;
            return true;
        }
        // Opens the page of a session that is already live. For another connection, or with no
        // live session, the comparison is false and "open" ends as an unknown verb below.
        if (verb == "open" && activates(kind) && live_session_target() == *target) {
            update(message::OpenSession{});
            return true;
        }
        if (verb == "favorite" && activates_or_toggles(kind)) {
            update(message::ToggleFavorite{*target});
            return true;
        }
        // Must follow the favorite branch, which also accepts Toggle; the verbs below take
        // activation alone.
        if (!activates(kind)) return false;
        if (verb == "select") {
            update(message::Select{*target});
        } else if (verb == "edit") {
            update(message::EditConnection{*target});
        } else if (verb == "connect") {
            // Goes through request_connect, not straight to start_session as message::Connect
            // does.
            update(message::RequestConnect{*target});
        } else if (verb == "delete") {
            update(message::RequestDelete{*target});
        } else {
            return false;
        }
        return true;
    }

    if (id == "remote.session.secret") {
        follow_secret_question();
        if (!secret_question()) return false;
        if (kind == ActionKind::SetText) {
            // The text waits in secret_input; nothing is submitted before SubmitSecret.
            secret_input.set_text(event.text);
            needs_repaint = true;
            return true;
        }
        return kind == ActionKind::Focus || kind == ActionKind::Activate;
    }
    if (id == "remote.session.reconnect") {
        if (!activates(kind) || !offers_reconnect()) return false;
        // offers_reconnect() must hold only while session_target is set, because it is
        // dereferenced here. The message takes a copy of the id, so it stays the same if the
        // target changes during the update.
        update(message::Reconnect{*session_target});
        return true;
    }
    if (id == "remote.session.secret-submit") {
        if (!secret_question() || !activates(kind)) return false;
        update(message::SubmitSecret{});
        return true;
    }
    if (id == "remote.session.remember") {
        // Without a keyring there is nowhere to remember the answer, so the choice is refused.
        if (!secret_question() || !keyring || !activates_or_toggles(kind)) return false;
        update(message::ToggleRemember{});
        return true;
    }
    if (id == "remote.form.forget-secret") {
        if (!offers_forget_secret() || !activates(kind)) return false;
        // std::get throws when the route is not an edit form, so offers_forget_secret() must be
        // true on that page alone.
        update(message::ForgetSavedSecret{std::get<route::EditForm>(route).id});
        return true;
    }
    if (id == "remote.session.trust-key" || id == "remote.session.forget-key") {
        // The connection comes from the page being shown, so these two buttons do nothing on other
        // routes.
        const auto* session = std::get_if<route::Session>(&route);
        if (!session || !activates(kind)) return false;
        if (id == "remote.session.trust-key") {
            update(message::RequestTrustHostKey{session->id});
        } else {
            update(message::RequestForgetHostKey{session->id});
        }
        return true;
    }

    struct Simple {
        std::string_view id;
        RemoteMessage message;
        // True when the widget accepts Toggle as well as Activate.
        bool toggles;
    };
    // Built once, on the first call that gets this far. Ids are compared whole, so the order of
    // the entries does not matter; a button that needs a condition belongs in a branch above.
    static const Simple simple[] = {
        {"remote.nav.toggle", message::ToggleNavigation{}, false},
        {"remote.nav.list", message::ShowList{}, false},
        {"remote.nav.session", message::OpenSession{}, false},
        {"remote.connection.new", message::NewConnection{}, false},
        {"remote.form.cancel", message::CancelForm{}, false},
        {"remote.form.save", message::SaveForm{}, false},
        {"remote.session.disconnect", message::Disconnect{}, false},
        {"remote.session.scale", message::ToggleScale{}, true},
        {"remote.session.fullscreen", message::ToggleFullscreen{}, false},
        {"remote.list.copy-device-id", message::CopyDeviceId{}, false},
        {"remote.form.copy-device-id", message::CopyDeviceId{}, false},
    };
    for (const Simple& entry : simple) {
        if (entry.id != id) continue;
        if (!(entry.toggles ? activates_or_toggles(kind) : activates(kind))) return false;
        update(entry.message);
        return true;
    }
    // An id nobody knows is left unhandled.
    return false;
}

}  // namespace remote
