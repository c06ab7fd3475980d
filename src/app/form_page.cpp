// The form page: one column with the protocol choice, the kind's notes, the text inputs, the
// authentication choice, the problems (or the hint) and the actions.
#include <algorithm>

#include "app/remote_app.hpp"
#include "app/view.hpp"
#include "base/unicode.hpp"

namespace remote {

namespace {

namespace colors = ui::tokens::colors;
using ui::a11y::AccessNode;
using ui::a11y::Role;

constexpr ConnectionKind kinds[] = {ConnectionKind::Ssh, ConnectionKind::Vnc, ConnectionKind::Rdp,
                                    ConnectionKind::Mavo};
constexpr std::string_view mavo_identity_text =
    "Authenticated by Mavo device identity over the P2P fabric — no password needed.";
constexpr std::string_view hint_text = "Enter a name and target to save this connection.";

constexpr float label_height = 18;
constexpr float label_gap = 6;
constexpr float input_height = 40;
constexpr float section_gap = 16;

}  // namespace

std::vector<std::string> RemoteApp::shown_problems() const {
    const RemoteApp& app = *this;
    std::vector<std::string> shown;
    for (std::string& problem : validate_fields(app.fields)) {
        bool show = app.submitted;
        if (!show) {
            const std::string_view text = problem;
            if (text.starts_with(name_required)) {
                show = app.touched_name;
            } else if (text.starts_with(host_required) ||
                       text.starts_with(
                           "Mavo device node must be an exact certified endpoint id")) {
                show = app.touched_host;
            } else if (text.starts_with("Port")) {
                show = app.touched_port;
            }
        }
        if (show) shown.push_back(std::move(problem));
    }
    // Not something typed: a gateway that is gone (or no longer SSH) is said at once.
    if (const auto problem = gateway_error(app.fields.kind, app.fields.gateway, app.connections))
        shown.emplace_back(*problem);
    return shown;
}

void RemoteApp::paint_form(ui::Frame& frame, ui::Rect page) {
    const auto& palette = colors::colors();
    ui::Scene& scene = frame.scene;
    const float left = page.x + 24;
    const float width = std::max(0.0f, std::min(page.width - 48, 640.0f));
    const bool mavo = fields.kind == ConnectionKind::Mavo;
    const bool editing = std::holds_alternative<route::EditForm>(route);
    float y = page.y + 24;

    const auto label = [&](std::string_view text, float x) {
        frame.text.draw_text_weighted(scene, text, palette.text_muted, {x, y}, 2, 12.5f);
    };
    const auto input = [&](Field field, ui::Rect rect) {
        ui::TextInput& widget = inputs[static_cast<std::size_t>(field)];
        widget.apply_layout_external(rect);
        widget.draw(scene, frame.text, focused == field);
        add_region(rect, message::FocusField{static_cast<std::size_t>(field)});
    };

    // 1. Heading.
    frame.text.draw_text_weighted(scene, editing ? "Edit connection" : "New connection",
                                  palette.text, {left, y}, 3, 22);
    y += 44;

    // 2. Protocol.
    label("Protocol", left);
    y += label_height + label_gap;
    {
        const std::string_view labels[] = {"SSH", "VNC", "RDP", "Mavo device"};
        const std::size_t chosen = static_cast<std::size_t>(std::ranges::find(kinds, fields.kind) -
                                                            std::ranges::begin(kinds));
        const auto segments =
            ui::ToggleGroup::paint(scene, frame.text, {left, y, width, 36}, labels, chosen);
        for (std::size_t i = 0; i < segments.size(); ++i)
            add_region(segments[i], message::SelectKind{kinds[i]});
        y += 36 + section_gap + 4;
    }

    // 3. The legacy RDP note.
    if (fields.kind == ConnectionKind::Rdp) {
        const auto lines = view::wrap_text(
            frame.text,
            "RDP has no client backend here. Select SSH, VNC, or Mavo to migrate this profile.",
            12.5f, width - 32);
        const float height = 16 + 20 + 18 * static_cast<float>(lines.size()) + 12;
        const ui::Rect card{left, y, width, height};
        ui::surface::card(scene, card, 10, palette.warning.with_alpha(0.10f));
        ui::surface::edge_outline(scene, card, 10, palette.warning.with_alpha(0.45f));
        frame.text.draw_text_weighted(scene, "Legacy RDP profile", palette.text,
                                      {card.x + 16, card.y + 14}, 3, 13);
        float line_y = card.y + 36;
        for (const std::string& line : lines) {
            frame.text.draw_text(scene, line, palette.text_muted, {card.x + 16, line_y}, 12.5f);
            line_y += 18;
        }
        y += height + section_gap;
    }

    // 4. Discovered devices.
    if (mavo) {
        label("Discovered Mavo devices", left);
        y += label_height + label_gap;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const DiscoveredDevice& device = devices[i];
            const ui::Rect card{left, y, width, 52};
            const bool chosen = fields.host == device.endpoint_id;
            const bool hovered = card.contains(pointer) && !confirmation;
            ui::surface::card(scene, card, 8,
                              hovered ? colors::Colors::lift(palette.card, 0.03f) : palette.card);
            if (chosen) {
                ui::surface::edge_on(scene, card, 8);
            } else {
                ui::surface::edge_outline(scene, card, 8,
                                          hovered ? palette.border_strong : palette.border);
            }
            scene.fill_rounded({card.x + 14, card.y + 21, 10, 10}, 5,
                               device.online ? palette.success : palette.text_faint);
            const std::string_view status = device.online ? "Online" : "Offline";
            const float status_width = frame.text.measure(status, 12);
            frame.text.draw_text(scene, status,
                                 device.online ? palette.success : palette.text_faint,
                                 {card.right() - 14 - status_width, card.y + 17}, 12);
            const float room = std::max(0.0f, card.width - 36 - status_width - 28);
            frame.text.draw_text_weighted(scene, view::elide(frame.text, device.name, 14, 2, room),
                                          palette.text, {card.x + 34, card.y + 8}, 2, 14);
            frame.text.draw_text(scene, view::elide(frame.text, device.endpoint_id, 12, 0, room),
                                 palette.text_faint, {card.x + 34, card.y + 28}, 12);
            add_region(card, message::PickDevice{i});
            y += 52 + 8;
        }
        if (devices.empty()) {
            frame.text.draw_text(scene, "No devices discovered yet.", palette.text_faint, {left, y},
                                 12.5f);
            y += 20;
        }
        y += section_gap - 8;
    }

    // 5. Name.
    label("Name", left);
    y += label_height + label_gap;
    input(Field::Name, {left, y, width, input_height});
    y += input_height + section_gap;

    // 6. Host (and port).
    constexpr float port_width = 130, port_gap = 12;
    label(mavo ? "Device node" : "Host", left);
    if (!mavo) label("Port", left + width - port_width);
    y += label_height + label_gap;
    if (mavo) {
        input(Field::Host, {left, y, width, input_height});
    } else {
        input(Field::Host, {left, y, std::max(0.0f, width - port_width - port_gap), input_height});
        input(Field::Port, {left + width - port_width, y, port_width, input_height});
    }
    y += input_height + section_gap;

    // 7. User and group.
    if (!mavo) {
        if (fields.kind == ConnectionKind::Vnc) {
            label("Group", left);
            y += label_height + label_gap;
            input(Field::Group, {left, y, width, input_height});
        } else {
            const float half = std::max(0.0f, width / 2 - 6);
            label("User", left);
            label("Group", left + half + 12);
            y += label_height + label_gap;
            input(Field::User, {left, y, half, input_height});
            input(Field::Group, {left + half + 12, y, half, input_height});
        }
        y += input_height + section_gap;
    }

    // 7a. VNC: the saved SSH connection the server is reached through, if any.
    if (fields.kind == ConnectionKind::Vnc) {
        label("Through SSH", left);
        y += label_height + label_gap;
        // Rows of segments up to 150 px wide, as many to a row as fit (two at least), so that
        // names stay readable however many SSH connections there are.
        const auto choices = gateway_choices();
        const std::size_t per_row = std::min(
            choices.size(), std::max<std::size_t>(2, static_cast<std::size_t>(width / 150)));
        const float segment = std::min(150.0f, width / static_cast<float>(per_row));
        for (std::size_t first = 0; first < choices.size(); first += per_row) {
            const std::size_t count = std::min(per_row, choices.size() - first);
            const float group_width = segment * static_cast<float>(count);
            // Each name fits its segment (13 px, semibold when chosen).
            const float room = (group_width - 6) / static_cast<float>(count) - 16;
            std::vector<std::string> names;
            std::size_t chosen = count;
            for (std::size_t i = 0; i < count; ++i) {
                names.push_back(view::elide(frame.text, choices[first + i].second, 13, 2, room));
                if (choices[first + i].first == fields.gateway) chosen = i;
            }
            const std::vector<std::string_view> labels(names.begin(), names.end());
            const auto segments = ui::ToggleGroup::paint(
                scene, frame.text, {left, y, group_width, 36}, labels, chosen);
            for (std::size_t i = 0; i < segments.size(); ++i)
                add_region(segments[i], message::SelectGateway{choices[first + i].first});
            y += 36 + (first + per_row < choices.size() ? 8 : section_gap);
        }
    }

    // 8. Authentication.
    label("Authentication", left);
    y += label_height + label_gap;
    if (mavo) {
        const auto lines = view::wrap_text(frame.text, mavo_identity_text, 12.5f, width - 32);
        const float height = 24 + 18 * static_cast<float>(lines.size());
        const ui::Rect card{left, y, width, height};
        ui::surface::card(scene, card, 8, palette.accent.with_alpha(0.08f));
        ui::surface::edge_outline(scene, card, 8, palette.accent.with_alpha(0.35f));
        float line_y = card.y + 12;
        for (const std::string& line : lines) {
            frame.text.draw_text(scene, line, palette.text, {card.x + 16, line_y}, 12.5f);
            line_y += 18;
        }
        y += height + section_gap;
    } else {
        const auto allowed = allowed_auth_methods(fields.kind);
        std::vector<std::string_view> labels;
        for (AuthMethod method : allowed)
            labels.push_back(auth_label(method));
        const std::size_t chosen =
            static_cast<std::size_t>(std::ranges::find(allowed, fields.auth) - allowed.begin());
        const float group_width = std::min(width, 150.0f * static_cast<float>(labels.size()));
        const auto segments =
            ui::ToggleGroup::paint(scene, frame.text, {left, y, group_width, 36}, labels, chosen);
        for (std::size_t i = 0; i < segments.size(); ++i)
            add_region(segments[i], message::SelectAuth{allowed[i]});
        y += 36 + section_gap;
    }

    // 9. Problems, or the hint.
    const auto problems = shown_problems();
    if (problems.empty()) {
        for (const std::string& line : view::wrap_text(frame.text, hint_text, 12.5f, width)) {
            frame.text.draw_text(scene, line, palette.text_faint, {left, y}, 12.5f);
            y += 18;
        }
    } else {
        std::string joined;
        for (const std::string& problem : problems)
            joined += (joined.empty() ? "" : " · ") + problem;
        for (const std::string& line : view::wrap_text(frame.text, joined, 12.5f, width)) {
            frame.text.draw_text(scene, line, palette.danger_text, {left, y}, 12.5f);
            y += 18;
        }
    }
    y += section_gap;

    // 10. Actions.
    const ui::Rect save{left, y, 104, 36};
    const ui::Rect cancel{save.right() + 12, y, 104, 36};
    ui::Button::paint(scene, frame.text, save, "Save", ui::ButtonStyle::Primary,
                      save.contains(pointer));
    ui::Button::paint(scene, frame.text, cancel, "Cancel", ui::ButtonStyle::Secondary,
                      cancel.contains(pointer));
    add_region(save, message::SaveForm{});
    add_region(cancel, message::CancelForm{});
    if (const auto* edit = std::get_if<route::EditForm>(&route)) {
        const ui::Rect remove{left + width - 104, y, 104, 36};
        if (remove.x >= cancel.right() + 12) {
            ui::Button::paint(scene, frame.text, remove, "Delete", ui::ButtonStyle::Danger,
                              remove.contains(pointer));
            add_region(remove, message::RequestDelete{edit->id});
        } else {
            const ui::Rect below{left, y + 48, 104, 36};
            ui::Button::paint(scene, frame.text, below, "Delete", ui::ButtonStyle::Danger,
                              below.contains(pointer));
            add_region(below, message::RequestDelete{edit->id});
            y += 48;
        }
        // What the keyring keeps for this connection, on this device only.
        if (offers_forget_secret()) {
            const ui::Rect forget{left, y + 48, 196, 36};
            ui::Button::paint(scene, frame.text, forget, "Forget saved password",
                              ui::ButtonStyle::Secondary, forget.contains(pointer));
            add_region(forget, message::ForgetSavedSecret{edit->id});
        }
    }
}

std::vector<std::pair<std::optional<Uuid>, std::string>> RemoteApp::gateway_choices() const {
    std::vector<std::pair<std::optional<Uuid>, std::string>> choices = {{std::nullopt, "none"}};
    for (const ConnectionProfile& profile : connections) {
        if (profile.kind != ConnectionKind::Ssh) continue;
        choices.emplace_back(profile.id, trim(profile.name).empty() ? profile.host : profile.name);
    }
    return choices;
}

bool RemoteApp::offers_forget_secret() const {
    return keyring && std::holds_alternative<route::EditForm>(route) &&
           fields.kind != ConnectionKind::Mavo;
}

ui::a11y::AccessNode RemoteApp::form_nodes() const {
    const bool mavo = fields.kind == ConnectionKind::Mavo;
    std::vector<AccessNode> nodes;
    nodes.push_back({.role = Role::Text,
                     .label = std::holds_alternative<route::EditForm>(route) ? "Edit connection"
                                                                             : "New connection",
                     .id = "remote.form.heading"});
    {
        std::vector<AccessNode> options;
        const std::string_view labels[] = {"SSH", "VNC", "RDP", "Mavo device"};
        for (std::size_t i = 0; i < std::size(kinds); ++i) {
            options.push_back({.role = Role::Toggle,
                               .label = std::string(labels[i]),
                               .id = "remote.kind:" + std::string(short_label(kinds[i])),
                               .bounds = region_of(message::SelectKind{kinds[i]}),
                               .states = {.selected = fields.kind == kinds[i],
                                          .toggled = fields.kind == kinds[i]}});
        }
        nodes.push_back(
            AccessNode{.role = Role::Group, .label = "Protocol", .id = "remote.form.protocol"}
                .with_children(std::move(options)));
    }
    if (fields.kind == ConnectionKind::Rdp) {
        nodes.push_back({.role = Role::Text,
                         .label = "Legacy RDP profile. RDP has no client backend in this build; "
                                  "select SSH, VNC, or Mavo to migrate this profile.",
                         .id = "remote.form.legacy-rdp"});
    }
    if (mavo) {
        std::vector<AccessNode> cards;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            cards.push_back({.role = Role::Button,
                             .label = devices[i].name,
                             .description = devices[i].online ? "Online" : "Offline",
                             .value = devices[i].endpoint_id,
                             .id = "remote.device:" + std::to_string(i),
                             .bounds = region_of(message::PickDevice{i}),
                             .states = {.selected = fields.host == devices[i].endpoint_id}});
        }
        nodes.push_back(AccessNode{
            .role = Role::Group, .label = "Discovered Mavo devices", .id = "remote.form.devices"}
                            .with_children(std::move(cards)));
        nodes.push_back(
            {.role = Role::Text,
             .label = "Authentication: Mavo device identity. No password is stored or requested.",
             .id = "remote.form.mavo-authentication"});
    }
    const auto field_node = [&](Field field, std::string label, const std::string& value) {
        return AccessNode{.role = Role::TextField,
                          .label = std::move(label),
                          .value = value,
                          .id = "remote.field:" + std::string(field_name(field)),
                          .bounds = region_of(message::FocusField{static_cast<std::size_t>(field)}),
                          .states = {.focused = focused == field}};
    };
    nodes.push_back(field_node(Field::Name, "Connection name", fields.name));
    nodes.push_back(
        field_node(Field::Host, mavo ? "Device node" : "Host name or IP address", fields.host));
    if (!mavo) {
        nodes.push_back(field_node(Field::Port, "Port", fields.port));
        if (fields.kind != ConnectionKind::Vnc)
            nodes.push_back(field_node(Field::User, "User name", fields.user));
        nodes.push_back(field_node(Field::Group, "Group", fields.group));
        std::vector<AccessNode> methods;
        for (AuthMethod method : allowed_auth_methods(fields.kind)) {
            methods.push_back(
                {.role = Role::Toggle,
                 .label = std::string(auth_label(method)),
                 .id = "remote.auth:" + std::string(auth_slug(method)),
                 .bounds = region_of(message::SelectAuth{method}),
                 .states = {.selected = fields.auth == method, .toggled = fields.auth == method}});
        }
        if (fields.kind == ConnectionKind::Vnc) {
            std::vector<AccessNode> choices;
            for (const auto& [gateway, name] : gateway_choices()) {
                choices.push_back(
                    {.role = Role::Toggle,
                     .label = name,
                     .id = "remote.gateway:" + (gateway ? gateway->to_string() : "none"),
                     .bounds = region_of(message::SelectGateway{gateway}),
                     .states = {.selected = fields.gateway == gateway,
                                .toggled = fields.gateway == gateway}});
            }
            nodes.push_back(
                AccessNode{.role = Role::Group, .label = "Through SSH", .id = "remote.form.gateway"}
                    .with_children(std::move(choices)));
        }
        nodes.push_back(AccessNode{
            .role = Role::Group, .label = "Authentication", .id = "remote.form.authentication"}
                            .with_children(std::move(methods)));
    }
    if (const auto problems = shown_problems(); !problems.empty()) {
        std::string joined;
        for (const std::string& problem : problems)
            joined += (joined.empty() ? "" : ". ") + problem;
        nodes.push_back({.role = Role::Status, .label = joined, .id = "remote.form.problems"});
    }
    std::vector<AccessNode> actions;
    actions.push_back({.role = Role::Button,
                       .label = "Cancel",
                       .id = "remote.form.cancel",
                       .bounds = region_of(message::CancelForm{})});
    actions.push_back({.role = Role::Button,
                       .label = "Save connection",
                       .id = "remote.form.save",
                       .bounds = region_of(message::SaveForm{})});
    if (const auto* edit = std::get_if<route::EditForm>(&route)) {
        actions.push_back({.role = Role::Button,
                           .label = "Delete connection",
                           .id = "remote.connection:" + edit->id.to_string() + ":delete",
                           .bounds = region_of(message::RequestDelete{edit->id})});
        if (offers_forget_secret()) {
            actions.push_back({.role = Role::Button,
                               .label = "Forget saved password",
                               .id = "remote.form.forget-secret",
                               .bounds = region_of(message::ForgetSavedSecret{edit->id})});
        }
    }
    nodes.push_back(
        AccessNode{.role = Role::Group, .label = "Form actions", .id = "remote.form.actions"}
            .with_children(std::move(actions)));
    return AccessNode{.role = Role::Group, .label = "Connection form"}.with_children(
        std::move(nodes));
}

}  // namespace remote
