// The form page: one column with the protocol choice, the kind's notes, the text inputs, the
// authentication choice, the problems (or the hint) and the actions.
#include <algorithm>

#include "app/remote_app.hpp"
#include "app/view.hpp"
#include "base/unicode.hpp"
#include "library/visible_connections.hpp"

namespace remote {

namespace {

namespace colors = ui::tokens::colors;
using ui::a11y::AccessNode;
using ui::a11y::Role;

// The order is shared with the labels arrays in paint_form and form_nodes, which are matched by
// index: entry 2 is Rdp here and "RDP" there. Change all three together.
constexpr ConnectionKind kinds[] = {ConnectionKind::Ssh, ConnectionKind::Vnc, ConnectionKind::Rdp,
                                    ConnectionKind::Mavo};
constexpr std::string_view mavo_identity_text =
    "Authenticated by Mavo device identity over the P2P fabric — no password needed.";
// Stands in the place of the problems while shown_problems() returns none.
constexpr std::string_view hint_text = "Enter a name and target to save this connection.";

// A labelled input row takes 18 + 6 + 40 + 16 = 80 units, the gap to the next section included.
constexpr float label_height = 18;
constexpr float label_gap = 6;
constexpr float input_height = 40;
constexpr float section_gap = 16;

}  // namespace

// Validation runs over the whole form on each call, and the filter here decides what is told.
// Until the form is submitted a problem shows once its field has been touched, so a new form does
// not open full of errors. paint_form and form_nodes both use this list, which keeps screen and
// accessibility tree in agreement.
std::vector<std::string> RemoteApp::shown_problems() const {
    const RemoteApp& app = *this;
    std::vector<std::string> shown;
    for (std::string& problem : validate_fields(app.fields)) {
        bool show = app.submitted;
        if (!show) {
            const std::string_view text = problem;
            // Problems are matched to fields by how their text begins. If a message is reworded in
            // validate_fields but not here, it stays hidden until the form is submitted, as does
            // any problem that matches none of these beginnings.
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
        // The loop variable is a non-const reference so that a shown string can be moved out
        // instead of copied.
        if (show) shown.push_back(std::move(problem));
    }
    // Not something typed: a gateway that is gone (or no longer SSH) is said at once.
    if (const auto problem = gateway_error(app.fields.kind, app.fields.gateway, app.connections))
        shown.emplace_back(*problem);
    return shown;
}

// Drawing and click regions are made in one pass, with y as the running top edge of the next
// section. Each section must add its own height and gap to y, or the next one is painted over it.
// form_nodes looks up its bounds by the same messages that are registered here, so a message
// changed in one place has to change in the other.
void RemoteApp::paint_form(ui::Frame& frame, ui::Rect page) {
    const auto& palette = colors::colors();
    ui::Scene& scene = frame.scene;
    const float left = page.x + 24;
    // There is a margin of 24 on each side and the column stops growing at 640. A page 800 wide
    // gives 640, one of 400 gives 352, and one of 40 gives 0 instead of a negative width.
    const float width = std::max(0.0f, std::min(page.width - 48, 640.0f));
    const bool mavo = fields.kind == ConnectionKind::Mavo;
    // Cleared on each paint and set again in the VNC section, so no old rectangle is left behind
    // when the form changes to another kind.
    gateway_list_rect.reset();
    const bool editing = std::holds_alternative<route::EditForm>(route);
    float y = page.y + 24;

    // Draws at the current y, which it captures by reference, and does not move it. That lets two
    // labels share a line; the caller steps down afterwards.
    const auto label = [&](std::string_view text, float x) {
        frame.text.draw_text_weighted(scene, text, palette.text_muted, {x, y}, 2, 12.5f);
    };
    // The Field value doubles as the index into inputs and as the index in the focus message. The
    // widget gets its rectangle before it draws, and here too the caller moves y.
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
        // If the kind were not in the list, this would be 4, one past the last segment.
        const std::size_t chosen = static_cast<std::size_t>(std::ranges::find(kinds, fields.kind) -
                                                            std::ranges::begin(kinds));
        const auto segments =
            ui::ToggleGroup::paint(scene, frame.text, {left, y, width, 36}, labels, chosen);
        // The segments come back in label order, so segment i selects kinds[i].
        for (std::size_t i = 0; i < segments.size(); ++i)
            add_region(segments[i], message::SelectKind{kinds[i]});
        y += 36 + section_gap + 4;
    }

    // 3. The legacy RDP note.
    if (fields.kind == ConnectionKind::Rdp) {
        // Wrapped to the width less 32, which leaves 16 of padding on each side of the card.
        const auto lines = view::wrap_text(
            frame.text,
            "RDP has no client backend here. Select SSH, VNC, or Mavo to migrate this profile.",
            12.5f, width - 32);
        // The body starts 36 below the top of the card, with 18 to a line and 12 left at the
        // bottom. Two lines give 16 + 20 + 36 + 12 = 84.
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
        // The messages carry the position in devices, not the device's id, so a region is right
        // only for the list it was painted from. follow_device_presence asks for a repaint when it
        // replaces that list, and allow_device checks the index again.
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const DiscoveredDevice& device = devices[i];
            const ui::Rect card{left, y, width, 52};
            // The choice is read from the host field itself, so typing or pasting an endpoint id
            // marks its card just as a click does.
            const bool chosen = fields.host == device.endpoint_id;
            // While a confirmation is open the cards and their buttons do not react to the
            // pointer.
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
            // The row is laid out from the right: first the status, then the Allow part, and the
            // name and id get what remains. The widths therefore have to be known before the text
            // on the left is cut.
            const float status_width = frame.text.measure(status, 12);
            frame.text.draw_text(scene, status,
                                 device.online ? palette.success : palette.text_faint,
                                 {card.right() - 14 - status_width, card.y + 17}, 12);
            // Whether it may control this one is decided here, on this device, and only here.
            float allow_width = 0;
            std::optional<ui::Rect> allow;
            if (!sample_library) {
                const float status_left = card.right() - 14 - status_width;
                if (device.allowed) {
                    constexpr std::string_view allowed = "Allowed";
                    allow_width = frame.text.measure(allowed, 12) + 12;
                    frame.text.draw_text(scene, allowed, palette.text_muted,
                                         {status_left - allow_width, card.y + 17}, 12);
                } else {
                    constexpr std::string_view allow_label = "Allow";
                    // allow_width includes the gap of 12 before the status, and the button is
                    // drawn without it. A button 60 wide gives 72: it starts 72 left of the status
                    // and ends 12 short of it.
                    allow_width = ui::Button::preferred_width(frame.text, allow_label) + 12;
                    allow = ui::Rect{status_left - allow_width, card.y + 12, allow_width - 12, 28};
                    ui::Button::paint(scene, frame.text, *allow, allow_label,
                                      ui::ButtonStyle::Secondary,
                                      allow->contains(pointer) && !confirmation);
                }
            }
            // With a card of 640, a status of 40 and an allow_width of 72, the room is 640 - 36 -
            // 40 - 72 - 28 = 464. The text starts at 34 and ends by 498, which is 16 before the
            // button at 514. On a narrow card the room stops at 0.
            const float room = std::max(0.0f, card.width - 36 - status_width - allow_width - 28);
            frame.text.draw_text_weighted(scene, view::elide(frame.text, device.name, 14, 2, room),
                                          palette.text, {card.x + 34, card.y + 8}, 2, 14);
            frame.text.draw_text(scene, view::elide(frame.text, device.endpoint_id, 12, 0, room),
                                 palette.text_faint, {card.x + 34, card.y + 28}, 12);
            add_region(card, message::PickDevice{i});
            // The button lies inside the card, so the two regions overlap. The card's is added
            // first and the button's after it; keep that order.
            if (allow) add_region(*allow, message::AllowDevice{i});
            y += 52 + 8;
        }
        if (devices.empty()) {
            frame.text.draw_text(scene, "No devices discovered yet.", palette.text_faint, {left, y},
                                 12.5f);
            y += 20;
        }
        // The last card has already left 8 below itself, so 8 more make up the usual gap of 16.
        y += section_gap - 8;

        // This device's own id, for the other device's list of allowed devices.
        if (!own_device_id.empty()) {
            constexpr std::string_view copy_label = "Copy id";
            const float copy_width = ui::Button::preferred_width(frame.text, copy_label);
            // The button is set against the right edge and the id gets what is left between it and
            // the caption. With a width of 640, a button of 80 and a caption of 70, that is 640 -
            // 80 - 12 - 70 = 478.
            const ui::Rect copy{left + width - copy_width, y, copy_width, 28};
            constexpr std::string_view caption = "This device: ";
            // Centres the line of text on the button's height of 28.
            const float text_y = y + (28 - frame.text.line_height(12)) / 2;
            frame.text.draw_text(scene, caption, palette.text_muted, {left, text_y}, 12);
            const float caption_width = frame.text.measure(caption, 12);
            frame.text.draw_text(scene,
                                 view::elide(frame.text, own_device_id, 12, 0,
                                             std::max(0.0f, copy.x - 12 - left - caption_width)),
                                 palette.text, {left + caption_width, text_y}, 12);
            ui::Button::paint(scene, frame.text, copy, copy_label, ui::ButtonStyle::Secondary,
                              copy.contains(pointer) && !confirmation);
            add_region(copy, message::CopyDeviceId{});
            y += 28 + section_gap;
        }
    }

    // 5. Name.
    label("Name", left);
    y += label_height + label_gap;
    input(Field::Name, {left, y, width, input_height});
    y += input_height + section_gap;

    // 6. Host (and port).
    constexpr float port_width = 130, port_gap = 12;
    // Both labels are drawn before y moves, so Host and Port stand on one line above their inputs.
    label(mavo ? "Device node" : "Host", left);
    if (!mavo) label("Port", left + width - port_width);
    y += label_height + label_gap;
    if (mavo) {
        input(Field::Host, {left, y, width, input_height});
    } else {
        // At a width of 640 the host gets 640 - 130 - 12 = 498 and the port starts at 510.
        input(Field::Host, {left, y, std::max(0.0f, width - port_width - port_gap), input_height});
        input(Field::Port, {left + width - port_width, y, port_width, input_height});
    }
    y += input_height + section_gap;

    // 7. User and group.
    if (!mavo) {
        // VNC gets no user input here, and form_nodes leaves out the same field.
        if (fields.kind == ConnectionKind::Vnc) {
            label("Group", left);
            y += label_height + label_gap;
            input(Field::Group, {left, y, width, input_height});
        } else {
            // Half the width less half of the gap of 12: at 640 each input is 314 wide, and the
            // second runs from 326 to 640.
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
        // A list to pick from, one connection to a row with where it leads, a few rows in view
        // and the rest a wheel turn away: names stay readable however many there are.
        const auto choices = gateway_choices();
        // There is at least one choice, because gateway_choices() begins with "none", so the box
        // has a row even without a saved SSH connection.
        const std::size_t shown = std::min(choices.size(), gateway_rows_shown);
        const ui::Rect box{left, y, width, ui::ChoiceList::height_for(shown)};
        // The size of the list stands for no match. It stays that way when the chosen gateway was
        // deleted or is no longer SSH: then no row is marked and nothing is scrolled into view.
        std::size_t chosen = choices.size();
        for (std::size_t i = 0; i < choices.size(); ++i)
            if (choices[i].first == fields.gateway) chosen = i;
        // The highest first row that still fills the box: with 10 choices and 4 in view it is 6.
        // shown is at most choices.size(), so the subtraction cannot wrap.
        const std::size_t last_first = choices.size() - shown;
        // Scrolls just far enough to bring the choice into view. With 4 rows shown from row 0 and
        // row 5 chosen, the first becomes 5 + 1 - 4 = 2, so rows 2 to 5 are in view.
        if (reveal_gateway && chosen < choices.size()) {
            if (chosen < gateway_first) gateway_first = chosen;
            if (chosen >= gateway_first + shown) gateway_first = chosen + 1 - shown;
        }
        // The request is good for one paint. If it stayed set, each repaint would pull the list
        // back to the choice and undo the user's scrolling.
        reveal_gateway = false;
        // The list may have become shorter since it was last scrolled, and an old offset would
        // then point past its end.
        gateway_first = std::min(gateway_first, last_first);
        // Each name gets what its detail leaves of the row; a long detail gives way first.
        const float inner =
            width - 2 * ui::ChoiceList::padding - 2 - (choices.size() > shown ? 8.0f : 0.0f);
        std::vector<std::string> names, details;
        for (const auto& [gateway, name] : choices) {
            std::string detail;
            if (const ConnectionProfile* profile = gateway ? find_connection(*gateway) : nullptr) {
                detail = (trim(profile->user).empty() ? "" : profile->user + "@") + profile->host;
                if (profile->port != 22) detail += ":" + std::to_string(profile->port);
            }
            // The detail may take what the name leaves, but at least 40 and at most 60 percent of
            // the row. With an inner width of 600, a name of 100 leaves 476, which is capped at
            // 360; a name of 500 leaves 76, which is raised to 240.
            const float name_width = frame.text.measure_weighted(name, 13, 2);
            const float detail_room =
                detail.empty() ? 0 : std::max(inner * 0.4f, inner - name_width - 24);
            detail = view::elide(frame.text, detail, ui::ChoiceList::detail_size, 0,
                                 std::min(detail_room, inner * 0.6f));
            // Measured after the cut, so a short detail gives its unused room back to the name.
            // With 600 inside and a detail of 100, the name may take 600 - 124 = 476.
            const float detail_width =
                detail.empty() ? 0 : frame.text.measure(detail, ui::ChoiceList::detail_size) + 24;
            names.push_back(view::elide(frame.text, name, 13, 2, inner - detail_width));
            details.push_back(std::move(detail));
        }
        // Made once names and details have stopped growing, so that even a view into their strings
        // would hold while the list is painted.
        std::vector<ui::ChoiceRow> rows;
        for (std::size_t i = 0; i < choices.size(); ++i)
            rows.push_back({names[i], details[i]});
        std::size_t hovered = choices.size();
        for (std::size_t i = 0; i < shown; ++i) {
            const ui::Rect row{box.x,
                               box.y + 1 + ui::ChoiceList::row_height * static_cast<float>(i),
                               box.width, ui::ChoiceList::row_height};
            // Turned from a row in the box into an index in the whole list, the form in which
            // chosen is passed too.
            if (row.contains(pointer)) hovered = gateway_first + i;
        }
        const auto placed =
            ui::ChoiceList::paint(scene, frame.text, box, rows, gateway_first, chosen, hovered);
        // The rectangles cover the rows in view, so the offset has to be added back. With the list
        // scrolled to 2, the second rectangle selects choices[3].
        for (std::size_t i = 0; i < placed.size(); ++i)
            add_region(placed[i], message::SelectGateway{choices[gateway_first + i].first});
        gateway_list_rect = box;
        y += box.height + section_gap;
    }

    // 8. Authentication.
    label("Authentication", left);
    y += label_height + label_gap;
    if (mavo) {
        const auto lines = view::wrap_text(frame.text, mavo_identity_text, 12.5f, width - 32);
        // One line gives 24 + 18 = 42, with 12 above the text and 12 below.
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
        // This is the number of allowed methods when the current one is not among them, which is
        // one past the last segment.
        const std::size_t chosen =
            static_cast<std::size_t>(std::ranges::find(allowed, fields.auth) - allowed.begin());
        // Each method gets 150 while the column has room, so two methods take 300 and do not
        // stretch over the whole width.
        const float group_width = std::min(width, 150.0f * static_cast<float>(labels.size()));
        const auto segments =
            ui::ToggleGroup::paint(scene, frame.text, {left, y, group_width, 36}, labels, chosen);
        for (std::size_t i = 0; i < segments.size(); ++i)
            add_region(segments[i], message::SelectAuth{allowed[i]});
        y += 36 + section_gap;
    }

    // 9. Problems, or the hint.
    const auto problems = shown_problems();
    // The two branches share one place. Each moves y by the lines it drew, so the buttons below
    // shift with the length of the text.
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
    // A new connection has no id yet, so Delete and the saved password belong to the edit route
    // alone.
    if (const auto* edit = std::get_if<route::EditForm>(&route)) {
        const ui::Rect remove{left + width - 104, y, 104, 36};
        // Delete sits at the right edge when it keeps 12 clear of Cancel. Save, Cancel and the
        // gaps take 104 + 12 + 104 + 12 = 232, so a width of 336 or more is needed; below that it
        // moves to a row of its own.
        if (remove.x >= cancel.right() + 12) {
            ui::Button::paint(scene, frame.text, remove, "Delete", ui::ButtonStyle::Danger,
                              remove.contains(pointer));
            add_region(remove, message::RequestDelete{edit->id});
        } else {
            const ui::Rect below{left, y + 48, 104, 36};
            ui::Button::paint(scene, frame.text, below, "Delete", ui::ButtonStyle::Danger,
                              below.contains(pointer));
            add_region(below, message::RequestDelete{edit->id});
            // Moves the base line down as well, so that the button below lands under Delete and
            // not on top of it.
            y += 48;
        }
        // What the keyring keeps for this connection, on this device only.
        if (offers_forget_secret()) {
            // One row under the actions: 48 below Save when Delete is beside it, and 96 below when
            // Delete took a row of its own.
            const ui::Rect forget{left, y + 48, 196, 36};
            ui::Button::paint(scene, frame.text, forget, "Forget saved password",
                              ui::ButtonStyle::Secondary, forget.contains(pointer));
            add_region(forget, message::ForgetSavedSecret{edit->id});
        }
    }
}

// Moves the list by rows, stops at both ends and tells whether anything moved. With 10 choices, 4
// in view and row 5 first, a step of 3 is held at 6 and returns true; the same step again returns
// false.
bool RemoteApp::scroll_gateways(int rows) {
    const std::size_t count = gateway_choices().size();
    const std::size_t last_first = count - std::min(count, gateway_rows_shown);
    // Counts from the offset that can really be shown. An old, too large value would otherwise
    // swallow the first steps upwards.
    const std::size_t before = std::min(gateway_first, last_first);
    // Worked out as a signed number, because rows may be negative and an unsigned sum would wrap
    // instead of falling below 0.
    const auto moved = static_cast<std::ptrdiff_t>(before) + rows;
    gateway_first = static_cast<std::size_t>(
        std::clamp<std::ptrdiff_t>(moved, 0, static_cast<std::ptrdiff_t>(last_first)));
    return gateway_first != before;
}

// Moves the choice itself, not just the view. A gateway that is not in the list counts as position
// 0, "none", so a step of 1 from there takes the first connection.
void RemoteApp::step_gateway(int step) {
    const auto choices = gateway_choices();
    std::size_t at = 0;
    for (std::size_t i = 0; i < choices.size(); ++i)
        if (choices[i].first == fields.gateway) at = i;
    // The ends hold and do not wrap round: at index 2 of 3 choices, a step of 1 stays at 2. The
    // upper bound cannot drop below 0, since the list has at least "none", and std::clamp needs
    // its bounds in that order.
    const auto next = static_cast<std::size_t>(
        std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(at) + step, 0,
                                   static_cast<std::ptrdiff_t>(choices.size()) - 1));
    // One message serves both the update and the keyboard target, so the ring cannot name another
    // row than the one chosen. It is built from a local list, which the update does not touch.
    const message::SelectGateway choose{choices[next].first};
    update(choose);
    // The ring follows the choice; the row's place is known once the list is painted again.
    keyboard_target = KeyboardTarget{choose, {}};
}

// "none" comes first and is there even without a saved connection. step_gateway relies on this for
// its bounds, and so does the painted list for having a row. The pairs hold copies of id and name,
// so the result does not depend on later changes to the profiles.
std::vector<std::pair<std::optional<Uuid>, std::string>> RemoteApp::gateway_choices() const {
    std::vector<std::pair<std::optional<Uuid>, std::string>> choices = {{std::nullopt, "none"}};
    // In the order the list shows them: favourites first, then by name.
    for (const ConnectionProfile* profile : visible_connections(connections, "")) {
        if (profile->kind != ConnectionKind::Ssh) continue;
        // A profile whose name is blank is listed by its host, so no row is left without text.
        choices.emplace_back(profile->id,
                             trim(profile->name).empty() ? profile->host : profile->name);
    }
    return choices;
}

// Shared by paint_form and form_nodes, so that the button and its node appear together. It goes by
// the kind now chosen in the form, not the saved one, and does not look up whether a password is
// actually stored.
bool RemoteApp::offers_forget_secret() const {
    return keyring && std::holds_alternative<route::EditForm>(route) &&
           fields.kind != ConnectionKind::Mavo;
}

// The accessibility view of what paint_form draws, built separately from the same state. A section
// added, removed or made conditional there needs the same change here. Bounds are not worked out
// again: region_of is asked for the message that paint_form registered for the control.
ui::a11y::AccessNode RemoteApp::form_nodes() const {
    const bool mavo = fields.kind == ConnectionKind::Mavo;
    std::vector<AccessNode> nodes;
    nodes.push_back({.role = Role::Text,
                     .label = std::holds_alternative<route::EditForm>(route) ? "Edit connection"
                                                                             : "New connection",
                     .id = "remote.form.heading"});
    {
        std::vector<AccessNode> options;
        // Matched to kinds by index, as in paint_form.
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
            // The id goes by position, so after the list changes the same id may stand for another
            // device. The endpoint id in the value tells which one it is.
            const std::string id = "remote.device:" + std::to_string(i);
            cards.push_back({.role = Role::Button,
                             .label = devices[i].name,
                             .description = devices[i].online ? "Online" : "Offline",
                             .value = devices[i].endpoint_id,
                             .id = id,
                             .bounds = region_of(message::PickDevice{i}),
                             .states = {.selected = fields.host == devices[i].endpoint_id}});
            // Sample devices get neither the Allow button nor the mark in paint_form, so they have
            // no node for it either.
            if (sample_library) continue;
            // The mark or the button follows its card as a sibling within the group, not as a
            // child of the card. Its id is the card's with a suffix, such as
            // remote.device:0:allow.
            if (devices[i].allowed) {
                cards.push_back({.role = Role::Text,
                                 .label = "Allowed to control this device",
                                 .id = id + ":allowed"});
            } else {
                cards.push_back({.role = Role::Button,
                                 .label = "Allow this device to control this one",
                                 .id = id + ":allow",
                                 .bounds = region_of(message::AllowDevice{i})});
            }
        }
        nodes.push_back(AccessNode{
            .role = Role::Group, .label = "Discovered Mavo devices", .id = "remote.form.devices"}
                            .with_children(std::move(cards)));
        if (!own_device_id.empty()) {
            // The value holds the full id, while the painted one may be cut to fit.
            nodes.push_back({.role = Role::Text,
                             .label = "This device's id",
                             .value = own_device_id,
                             .id = "remote.form.device-id"});
            nodes.push_back({.role = Role::Button,
                             .label = "Copy this device's id",
                             .id = "remote.form.copy-device-id",
                             .bounds = region_of(message::CopyDeviceId{})});
        }
        nodes.push_back(
            {.role = Role::Text,
             .label = "Authentication: Mavo device identity. No password is stored or requested.",
             .id = "remote.form.mavo-authentication"});
    }
    // Makes the node for one input. The region is looked up by the field's index, which has to be
    // the same cast that paint_form uses when it registers the input.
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
        // The user field is left out for VNC, just as it is not painted.
        if (fields.kind != ConnectionKind::Vnc)
            nodes.push_back(field_node(Field::User, "User name", fields.user));
        nodes.push_back(field_node(Field::Group, "Group", fields.group));
        // Collected here but added after the gateway group, so that the nodes keep the painted
        // order, with Through SSH before Authentication.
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
            // All choices are listed, also those scrolled out of view. paint_form registers
            // regions for the rows in view, so the others have none to look up.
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
    // The same problems as on screen, joined with a full stop so that they read as separate
    // sentences. The hint shown in their absence gets no node.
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
    // The same two conditions as in paint_form: Delete needs the edit route, and the saved
    // password also needs offers_forget_secret().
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
