// The list page: the header with the summary and the add button, the search field, one card per
// saved connection in list order, the empty states, scrolling and the arrow keys.
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/remote_app.hpp"
#include "app/view.hpp"
#include "base/unicode.hpp"
#include "library/visible_connections.hpp"

namespace remote {

namespace {

namespace colors = ui::tokens::colors;
using ui::a11y::AccessNode;
using ui::a11y::Role;

// Sizes are in layout units. The row heights grow with the text scale in row_height; the header
// sizes below are fixed.
constexpr float margin = 24;
constexpr float row_gap = 8;
constexpr float wide_row = 72;
constexpr float compact_row = 116;
// Multiplied by the text scale before use, so larger text switches to the compact row on wider
// pages too.
constexpr float compact_below = 620;
constexpr float short_header_below = 520;
// From the page's top: the title, the summary line under it, then the search field.
constexpr float title_top = 24;
// The title's 28 and a gap of 4 give 56. The two sums below follow from it: the search field
// starts at 90 and the rows at 142. Changing one height moves all that lies under it.
constexpr float summary_top = title_top + 28 + 4;
constexpr float search_top = summary_top + 18 + 16;
constexpr float search_height = 36;
constexpr float rows_top = search_top + search_height + 16;
// Kept free under the rows, above the foot when there is one.
constexpr float bottom_margin = 16;
constexpr float footer_height = 44;

// The foot's height: it shows this device's id, or why it has none; a snapshot shows neither.
float footer_for(const RemoteApp& app) {
    // Zero also means that paint_list draws no foot. The scroll range and the row area both
    // subtract this value, so they stay in step when the foot comes or goes.
    return app.own_device_id.empty() && app.own_device_problem.empty() ? 0 : footer_height;
}

// The switch has no default, so a compiler that checks enum switches can point out a presence
// added later. The return after it covers a value outside the enumerators.
ui::Color presence_color(Presence presence) {
    const auto& palette = colors::colors();
    switch (presence) {
        case Presence::Online:
            return palette.success;
        case Presence::Offline:
            return palette.danger_text;
        case Presence::Unknown:
            return palette.text_faint;
    }
    return palette.text_faint;
}

// Only the two states a person has to act on get a colour of their own. A state added later falls
// to the muted one without notice.
ui::Color readiness_color(TransportReadiness readiness) {
    const auto& palette = colors::colors();
    switch (readiness) {
        case TransportReadiness::CapabilityRequired:
            return palette.warning;
        case TransportReadiness::InvalidProfile:
            return palette.danger_text;
        default:
            return palette.text_muted;
    }
}

// A capsule with `label` centred, in a tinted version of `color`.
float paint_pill(ui::Frame& frame, ui::Point at, std::string_view label, float size,
                 ui::Color color, float height) {
    // The 18 is 9 on each side of the label. paint_list repeats this sum for kind_width and
    // pill_width to reserve room before the pill is drawn, so the three must change together.
    const float width = frame.text.measure_weighted(label, size, 2) + 18;
    const ui::Rect rect{at.x, at.y, width, height};
    ui::surface::pill(frame.scene, rect, color.with_alpha(0.16f));
    frame.text.draw_text_weighted(
        frame.scene, label, color,
        {rect.x + 9, rect.y + (height - frame.text.line_height(size)) / 2}, 2, size);
    return width;
}

}  // namespace

// Gives the texts of one row, worked out once and kept in row_cache under the profile's id. The
// cache is filled from this const method, so painting, searching and the accessibility tree share
// one copy. The reference points into the cache: do not keep it across a clear or a later call for
// the same id.
const RowTexts& RemoteApp::row_texts(const ConnectionProfile& profile) const {
    const bool live_now = live_sessions_enabled();
    auto found = row_cache.find(profile.id);
    // A gateway's readiness is the library's: looked at afresh, only for profiles that have one.
    const auto gateway = gateway_error(profile.kind, profile.gateway, connections);
    // The stored copy of the whole profile is compared, so an edit, a presence change or a new
    // group is noticed without anyone having to clear the entry. The live-session switch and the
    // gateway's problem are tested apart because they can change while the profile stays the same.
    if (found != row_cache.end() && found->second.live_sessions == live_now &&
        found->second.profile == profile && found->second.gateway_problem == gateway)
        return found->second;
    RowTexts texts;
    texts.profile = profile;
    texts.live_sessions = live_now;
    texts.gateway_problem = gateway;
    texts.readiness = profile_readiness(profile, connections);
    texts.target = view::target_text(profile);
    texts.readiness_text = view::readiness_text(profile, connections);
    // Lower-cased here so that a search does not convert each profile again at each key press.
    texts.lowered_name = to_lower(profile.name);
    texts.lowered_host = to_lower(profile.host);
    texts.lowered_user = to_lower(profile.user);
    texts.lowered_group = to_lower(profile.group);
    texts.access_label = profile.name + ", " + std::string(long_label(profile.kind)) + ", " +
                         std::string(view::presence_text(profile.presence)) + ", " +
                         texts.readiness_text;
    // A stale entry may already sit under this id. insert_or_assign replaces it, where a plain
    // insert would keep the old texts.
    return row_cache.insert_or_assign(profile.id, std::move(texts)).first->second;
}

// The rows that pass the search, as pointers to profiles. They are meant for use at once: what has
// to last between frames, such as the selection, is kept as an id.
std::vector<const ConnectionProfile*> RemoteApp::visible_rows() const {
    return visible_connections(connections, search, [this](const ConnectionProfile& profile) {
        const RowTexts& texts = row_texts(profile);
        return SearchKeys{texts.lowered_name, texts.lowered_host, texts.lowered_user,
                          texts.lowered_group};
    });
}

// Text scales below 1 shrink the width limit but not the row. At scale 1.5 the limit is 930, so a
// page 800 wide gets compact rows of 174; at 0.8 the limit is 496 and a wide row stays 72.
// paint_list repeats the width test to choose its layout, so both must agree.
float RemoteApp::row_height(float width) const {
    const float scale = std::max(1.0f, text_scale);
    return width < compact_below * text_scale ? compact_row * scale : wide_row * scale;
}

// Moves the list by delta, keeps it within its ends and tells whether it moved. The row count is
// the one the last paint_list stored, so no search is run for a scroll step.
bool RemoteApp::scroll_list(float delta) {
    const ui::Rect page = page_rect();
    const float visible =
        std::max(0.0f, page.bottom() - bottom_margin - footer_for(*this) - (page.y + rows_top));
    const float rows = static_cast<float>(list_rows_shown);
    // The last row has no gap after it. Ten wide rows at scale 1 take 10 * 80 - 8 = 792; with 500
    // visible the furthest offset is 292. With no rows the sum is negative and becomes 0.
    list_scroll_max = std::max(0.0f, rows * (row_height(page.width) + row_gap) - row_gap - visible);
    const float next = std::clamp(list_scroll + delta, 0.0f, list_scroll_max);
    if (std::fabs(next - list_scroll) < std::numeric_limits<float>::epsilon()) return false;
    list_scroll = next;
    return true;
}

void RemoteApp::move_selection(bool down) {
    const auto rows = visible_rows();
    // Leaves a selection that the search hides as it is, and keeps rows.size() - 1 below from
    // wrapping round.
    if (rows.empty()) return;
    std::size_t index = 0;
    bool found = false;
    if (selected) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i]->id == *selected) {
                index = i;
                found = true;
            }
        }
    }
    if (down) {
        // Stops at the end instead of starting over: with three rows, index 2 gives min(3, 2) = 2.
        index = std::min(index + 1, rows.size() - 1);
    } else if (found && index > 0) {
        // The index is unsigned, so the test above for more than 0 is what keeps Up on the first
        // row from wrapping to a huge value.
        --index;
    }
    selected = rows[index]->id;
    // Only a request: the next paint_list knows the row height and the area, and does the
    // scrolling.
    scroll_into_view = selected;
    needs_repaint = true;
}

// Draws the page from the top down and registers a clickable region for each control as it goes.
// list_nodes later finds its bounds by looking up those same messages, so a message changed here
// must change there too. The foot comes before the rows, and the scroll state is settled before
// the first row is placed.
void RemoteApp::paint_list(ui::Frame& frame, ui::Rect page) {
    const auto& palette = colors::colors();
    ui::Scene& scene = frame.scene;
    const bool short_header = page.width < short_header_below;
    const float left = page.x + margin;
    const float right = page.right() - margin;

    // Header.
    frame.text.draw_text_weighted(scene, short_header ? "Remote" : "Remote Machines", palette.text,
                                  {left, page.y + title_top}, 3, 22);
    // Counted over all saved connections, not the rows left by the search, so typing does not
    // change the summary.
    std::size_t online = 0, connectable = 0;
    for (const ConnectionProfile& profile : connections) {
        if (profile.presence == Presence::Online) ++online;
        if (row_texts(profile).readiness == TransportReadiness::Ready) ++connectable;
    }
    const std::string summary = view::summary_line(connections.size(), online, connectable);
    const std::string_view add_label = short_header ? "+ New" : "+ New connection";
    // The fixed widths are minimums: a label that measures wider widens the button. Its left edge
    // then sets where the summary is cut off.
    const float add_width =
        std::max(short_header ? 88.0f : 150.0f, frame.text.measure_weighted(add_label, 13, 2) + 28);
    const ui::Rect add{right - add_width, page.y + title_top, add_width, 32};
    frame.text.draw_text(scene,
                         view::elide(frame.text, summary, 13, 0, std::max(0.0f, add.x - 12 - left)),
                         palette.text_muted, {left, page.y + summary_top}, 13);
    ui::Button::paint(scene, frame.text, add, add_label, ui::ButtonStyle::Primary,
                      add.contains(pointer));
    add_region(add, message::NewConnection{});

    // Search.
    ui::TextInput& search_input = inputs[static_cast<std::size_t>(Field::Search)];
    const ui::Rect search_rect{left, page.y + search_top, std::max(0.0f, right - left),
                               search_height};
    // The field needs its place before it draws.
    search_input.apply_layout_external(search_rect);
    search_input.draw(scene, frame.text, focused == Field::Search);
    add_region(search_rect, message::FocusField{0});

    // Rows. Profiles that went away leave their texts behind: drop them now and then (never
    // while rows point into the cache).
    if (row_cache.size() > 2 * connections.size() + 64) row_cache.clear();
    const auto rows = visible_rows();
    // The height must match `visible` in scroll_list; otherwise the last row would stop short of
    // the area's end or be cut off by it.
    const ui::Rect area{
        page.x, page.y + rows_top, page.width,
        std::max(0.0f, page.bottom() - bottom_margin - footer_for(*this) - (page.y + rows_top))};

    // The foot: this device's id, where a person pairing it with another looks for it.
    if (const float foot = footer_for(*this); foot > 0) {
        const float y = page.bottom() - foot;
        scene.fill_rect({left, y, std::max(0.0f, right - left), 1}, palette.border);
        const float text_y = y + (foot - frame.text.line_height(12)) / 2;
        if (!own_device_id.empty()) {
            constexpr std::string_view copy_label = "Copy id";
            // The button is measured first, because the id gets only what is left between its
            // label and the button.
            const float copy_width = ui::Button::preferred_width(frame.text, copy_label);
            const ui::Rect copy{right - copy_width, y + (foot - 28) / 2, copy_width, 28};
            constexpr std::string_view label = "This device: ";
            frame.text.draw_text(scene, label, palette.text_muted, {left, text_y}, 12);
            const float label_width = frame.text.measure(label, 12);
            frame.text.draw_text(scene,
                                 view::elide(frame.text, own_device_id, 12, 0,
                                             std::max(0.0f, copy.x - 12 - left - label_width)),
                                 palette.text, {left + label_width, text_y}, 12);
            ui::Button::paint(scene, frame.text, copy, copy_label, ui::ButtonStyle::Secondary,
                              copy.contains(pointer));
            add_region(copy, message::CopyDeviceId{});
        } else {
            // The foot has a height and there is no id, so the problem text cannot be empty here.
            frame.text.draw_text(
                scene,
                view::elide(frame.text, "This device has no id: " + own_device_problem, 12, 0,
                            std::max(0.0f, right - left)),
                palette.danger_text, {left, text_y}, 12);
        }
    }
    const float height = row_height(page.width);
    const float pitch = height + row_gap;
    const bool compact = page.width < compact_below * text_scale;
    // Must be stored before the call below, which reads it. A delta of 0 moves nothing by itself,
    // but it renews the furthest offset and pulls the list back when a search or a resize has made
    // it shorter.
    list_rows_shown = rows.size();
    scroll_list(0);
    // Scrolls just far enough to show the row whole. With a pitch of 80 and an area of 500, row 9
    // spans 720 to 792, so an offset of 0 becomes 292; a row above the area is put at its top
    // instead.
    if (scroll_into_view) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i]->id != *scroll_into_view) continue;
            const float top = static_cast<float>(i) * pitch;
            if (top < list_scroll) list_scroll = top;
            if (top + height > list_scroll + area.height)
                list_scroll = std::min(list_scroll_max, top + height - area.height);
        }
        // Dropped even when the row was not found, so that a row hidden by the search does not
        // make the list jump once it shows again.
        scroll_into_view.reset();
    }

    if (rows.empty()) {
        const float centre = page.x + page.width / 2;
        const auto centred = [&](std::string_view text, float y, float size, int weight,
                                 ui::Color color) {
            const float width = frame.text.measure_weighted(text, size, weight);
            frame.text.draw_text_weighted(scene, text, color, {centre - width / 2, y}, weight,
                                          size);
        };
        if (connections.empty()) {
            // The block is 106 high down to the button's lower edge, and starts 90 above the
            // middle of the area. On a low page it keeps at least 24 from the top.
            const float top = area.y + std::max(24.0f, area.height / 2 - 90);
            centred("No machines yet", top, 19, 3, palette.text);
            centred("Add one to reach it over SSH, VNC, or the Mavo relay.", top + 32, 13.5f, 0,
                    palette.text_muted);
            const ui::Rect button{centre - 84, top + 70, 168, 36};
            ui::Button::paint(scene, frame.text, button, "+ New connection",
                              ui::ButtonStyle::Primary, button.contains(pointer));
            add_region(button, message::NewConnection{});
        } else {
            centred("No machines match your search.", area.y + 40, 14, 0, palette.text_muted);
        }
        // Leaves before the clip is pushed, so the push and the pop below stay paired.
        return;
    }

    scene.push_clip(area);
    // Rows wholly above the area are skipped: an offset of 200 with a pitch of 80 starts at row 2,
    // whose top lies 40 above the area. The floor at 0 matters because a negative float must not
    // be cast to an unsigned type.
    const std::size_t first =
        static_cast<std::size_t>(std::max(0.0f, std::floor(list_scroll / pitch)));
    for (std::size_t i = first; i < rows.size(); ++i) {
        const float top = area.y + static_cast<float>(i) * pitch - list_scroll;
        // Tops only grow with the index, so no later row can be in view either.
        if (top >= area.bottom()) break;
        const ConnectionProfile& profile = *rows[i];
        const RowTexts& texts = row_texts(profile);
        const ui::Rect card{left, top, std::max(0.0f, right - left), height};
        const bool is_selected = selected == profile.id;
        // A half-scrolled card reaches beyond the area, so the pointer has to be in both. An open
        // confirmation turns the highlight off.
        const bool hovered = card.contains(pointer) && area.contains(pointer) && !confirmation;
        ui::surface::card(scene, card, 12,
                          hovered ? colors::Colors::lift(palette.card, 0.03f) : palette.card);
        if (is_selected) {
            ui::surface::edge_on(scene, card, 12);
        } else if (hovered) {
            ui::surface::edge_outline(scene, card, 12, palette.border_strong);
        } else {
            ui::surface::edge_outline(scene, card, 12, palette.border);
        }
        // Cut to the area so that the hidden part of a card takes no clicks meant for the search
        // field or the foot. The card's region also covers its buttons and goes in before theirs;
        // keep that order.
        add_region(card.intersect(area), message::Select{profile.id});

        // Buttons on the right (wide) or along the bottom (compact).
        const ui::Rect edit =
            compact ? ui::Rect{card.right() - 16 - 72, card.bottom() - 16 - 32, 72, 32}
                    : ui::Rect{card.right() - 16 - 72, card.y + (height - 32) / 2, 72, 32};
        // The connection whose session is live offers its page instead: nothing new starts.
        const bool live_here = live_session_target() == profile.id;
        // The live session's row counts as ready whatever its readiness says, so its page can
        // still be opened.
        const bool ready = texts.readiness == TransportReadiness::Ready || live_here;
        const std::string_view connect_label = live_here ? "Open session" : "Connect";
        ui::Rect connect{};
        float actions_left = edit.x;
        const float action_y = edit.y;
        if (ready) {
            // Sized by its label, since "Open session" needs more room than "Connect", with 96 as
            // the least.
            const float width =
                std::max(96.0f, ui::Button::preferred_width(frame.text, connect_label));
            connect = compact ? ui::Rect{card.x + 40, action_y, width, 32}
                              : ui::Rect{edit.x - 8 - width, action_y, width, 32};
            actions_left = connect.x;
        }

        // Name line: dot, name, favourite marker, kind pill.
        const float text_left = card.x + 40;
        // In a compact card the buttons sit below the text, so the name line may run to the card's
        // padding; in a wide one it ends 16 before the leftmost button.
        const float name_right = compact ? card.right() - 16 : actions_left - 16;
        const float line_one = card.y + (compact ? 16 : 14);
        const float dot_y = line_one + 11;
        scene.fill_rounded({card.x + 17, dot_y - 5, 10, 10}, 5, presence_color(profile.presence));
        const std::string_view kind = short_label(profile.kind);
        const float kind_width = frame.text.measure_weighted(kind, 11, 2) + 18;
        const float marker_room = 30;
        // The name gives way so that the marker and the pill always fit. On a page 900 wide at x
        // 0, with Connect 96 wide, the line runs from 64 to 668, which is 604; a pill of 40 leaves
        // 604 - 30 - 40 - 8 = 526 for the name.
        const std::string name =
            view::elide(frame.text, profile.name, 16, 2,
                        std::max(0.0f, name_right - text_left - marker_room - kind_width - 8));
        frame.text.draw_text_weighted(scene, name, palette.text, {text_left, line_one}, 2, 16);
        const float name_width = frame.text.measure_weighted(name, 16, 2);
        // Placed after the name as drawn, shortened or not, so the marker follows a short name
        // instead of standing in a column.
        const ui::Rect marker{text_left + name_width + 4, line_one - 1, 24, 24};
        const bool marker_hovered = marker.contains(pointer) && area.contains(pointer);
        frame.text.draw_text(scene, profile.favorite ? "★" : "☆",
                             profile.favorite ? palette.warning
                             : marker_hovered ? palette.text
                                              : palette.text_faint,
                             {marker.x + 4, marker.y + 1}, 16);
        paint_pill(frame, {marker.right() + 6, line_one + 1}, kind, 11, palette.text_muted, 20);

        // Target and group.
        const float line_two = card.y + (compact ? 44 : 42);
        const float target_room = std::max(0.0f, name_right - text_left);
        const std::string target = view::elide(frame.text, texts.target, 13, 0, target_room);
        frame.text.draw_text(scene, target, palette.text_muted, {text_left, line_two}, 13);
        // The target has first claim on the line. With 604 in all and a target of 150, the group
        // gets 448; at 24 or less it is left out, as hardly more than the ellipsis would fit.
        if (!profile.group.empty()) {
            const float target_width = frame.text.measure(target, 13);
            const float room = target_room - target_width - 6;
            if (room > 24) {
                frame.text.draw_text(
                    scene, view::elide(frame.text, "· " + profile.group, 12, 0, room),
                    palette.text_faint, {text_left + target_width + 6, line_two + 1}, 12);
            }
        }

        // Connect, or why not.
        if (ready) {
            ui::Button::paint(scene, frame.text, connect, connect_label, ui::ButtonStyle::Primary,
                              connect.contains(pointer) && area.contains(pointer));
        } else if (const auto label = readiness_short_label(texts.readiness)) {
            const float pill_width = frame.text.measure_weighted(*label, 11.5f, 2) + 18;
            const float x = compact ? text_left : edit.x - 8 - pill_width;
            // The pill is 22 high and the button row 32, so 5 centres it beside Edit.
            paint_pill(frame, {x, action_y + 5}, *label, 11.5f, readiness_color(texts.readiness),
                       22);
        }
        ui::Button::paint(scene, frame.text, edit, "Edit", ui::ButtonStyle::Secondary,
                          edit.contains(pointer) && area.contains(pointer));
        add_region(marker.intersect(area), message::ToggleFavorite{profile.id});
        // For the live session's row this opens its page (request_connect asks nothing then).
        if (ready) add_region(connect.intersect(area), message::RequestConnect{profile.id});
        add_region(edit.intersect(area), message::EditConnection{profile.id});
    }
    scene.pop();

    // A thin scroll indicator when the rows do not fit.
    if (list_scroll_max > 0 && area.height > 0) {
        const float total = area.height + list_scroll_max;
        // The thumb's share of the track is the visible share of the rows: 500 shown of 792 gives
        // about 316. The least size of 24 keeps it visible in a long list, and the position uses
        // the track left over, so the thumb still ends exactly at the bottom.
        const float thumb = std::max(24.0f, area.height * area.height / total);
        const float y = area.y + (area.height - thumb) * (list_scroll / list_scroll_max);
        scene.fill_rounded({page.right() - 9, y, 4, thumb}, 2, palette.border_strong);
    }
}

// Describes the page for assistive tools. It lists each row that passes the search, also those
// scrolled out of view, while the bounds come from the regions the last paint registered. The
// choices between buttons follow paint_list and must change with it.
ui::a11y::AccessNode RemoteApp::list_nodes() const {
    std::vector<AccessNode> nodes;
    nodes.push_back({.role = Role::TextField,
                     .label = "Search saved connections",
                     .description = "Shortcut: slash or Control F",
                     .value = search,
                     .id = "remote.field:search",
                     .bounds = region_of(message::FocusField{0}),
                     .states = {.focused = focused == Field::Search}});
    const auto rows = visible_rows();
    std::vector<AccessNode> items;
    items.reserve(rows.size());
    for (const ConnectionProfile* profile : rows) {
        const RowTexts& texts = row_texts(*profile);
        // Built from the profile's id and not its position, so a node keeps its name when the
        // order or the search changes.
        const std::string prefix = "remote.connection:" + profile->id.to_string();
        std::vector<AccessNode> parts;
        parts.push_back(
            {.role = Role::Toggle,
             .label = profile->favorite ? "Remove from favourites" : "Add to favourites",
             .id = prefix + ":favorite",
             .bounds = region_of(message::ToggleFavorite{profile->id}),
             .states = {.toggled = profile->favorite}});
        parts.push_back({.role = Role::Button,
                         .label = "Edit connection",
                         .id = prefix + ":edit",
                         .bounds = region_of(message::EditConnection{profile->id})});
        // The live session is tested before readiness, as in the painted row, so a row offers
        // either "Open session" or "Connect" and never both.
        if (live_session_target() == profile->id) {
            parts.push_back({.role = Role::Button,
                             .label = "Open session",
                             .id = prefix + ":open",
                             .bounds = region_of(message::RequestConnect{profile->id})});
        } else if (texts.readiness == TransportReadiness::Ready) {
            parts.push_back({.role = Role::Button,
                             .label = "Connect",
                             .id = prefix + ":connect",
                             .bounds = region_of(message::RequestConnect{profile->id})});
        }
        // How long ago is worked out when asked, not kept with the row's other texts.
        items.push_back(AccessNode{.role = Role::ListItem,
                                   .label = texts.access_label + ", last used " +
                                            view::last_used_text(*profile, wall_clock()),
                                   .value = texts.target,
                                   .id = prefix + ":select",
                                   .bounds = region_of(message::Select{profile->id}),
                                   .states = {.selected = selected == profile->id}}
                            .with_children(std::move(parts)));
    }
    nodes.push_back(
        AccessNode{.role = Role::List, .label = "Saved connections", .id = "remote.list"}
            .with_children(std::move(items)));
    nodes.push_back({.role = Role::Text, .label = "Remote Machines", .id = "remote.list.heading"});
    nodes.push_back({.role = Role::Button,
                     .label = "New connection",
                     .id = "remote.connection.new",
                     .bounds = region_of(message::NewConnection{}, false)});
    if (!own_device_id.empty()) {
        // Carries the whole id, where the painted foot may shorten it.
        nodes.push_back({.role = Role::Text,
                         .label = "This device's id",
                         .value = own_device_id,
                         .id = "remote.list.device-id"});
        nodes.push_back({.role = Role::Button,
                         .label = "Copy this device's id",
                         .id = "remote.list.copy-device-id",
                         .bounds = region_of(message::CopyDeviceId{})});
    } else if (!own_device_problem.empty()) {
        // Shares its id with the node above. Only one of the two branches runs, so the id stays
        // unique in the tree.
        nodes.push_back({.role = Role::Status,
                         .label = "This device has no id: " + own_device_problem,
                         .id = "remote.list.device-id"});
    }
    // An empty library and a search without matches get different words, since only the first is
    // helped by adding a connection.
    if (rows.empty()) {
        nodes.push_back({.role = Role::Status,
                         .label = connections.empty()
                                      ? "No machines yet. Add a connection to reach it over SSH, "
                                        "VNC, or the Mavo relay."
                                      : "No machines match your search.",
                         .id = "remote.list.empty"});
    }
    return AccessNode{.role = Role::Group, .label = "Connections"}.with_children(std::move(nodes));
}

}  // namespace remote
