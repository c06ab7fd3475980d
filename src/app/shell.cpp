// The frame around the pages: layout and the navigation rail, click targets and tooltips, the
// order in which a key is offered to whoever may take it, the confirmation dialog, the notice
// banner and the accessibility tree's root.
#include <algorithm>
#include <cmath>

#include "app/remote_app.hpp"
#include "app/view.hpp"
#include "base/unicode.hpp"
#include "device/input.hpp"
#include "library/visible_connections.hpp"
#include "rfb/input.hpp"
#include "vt/terminal_view.hpp"

namespace remote {

namespace {

namespace colors = ui::tokens::colors;
using ui::a11y::AccessNode;
using ui::a11y::Role;

// Used by page_left, paint_navigation and the press test in pointer_input, so the drawn rail, the
// page's left edge and the area that counts as "on the rail" all move together when it changes.
constexpr float rail_width = 64;
// Inset and size place the menu button's square for painting and again for the press test in
// pointer_input: measured from content's corner it spans 12 up to 52 on both axes, the far edge
// excluded. That keeps it inside the 64 px rail column.
constexpr float menu_button_inset = 12;
constexpr float menu_button_size = 40;
// Bounds how far the notice card can grow: four lines give 27 + 16 * 4 + 11 = 102 px.
constexpr std::size_t notice_max_lines = 4;

// What a confirmation says, by kind.
struct DialogTexts {
    std::string title;
    std::string text;
    // Read out instead of text: accessibility() gives it as the dialog's description, while
    // paint_confirmation draws text. A change to what a question says has to be made in both.
    std::string accessible;
    // Labels the confirming button, on screen and in the accessibility tree alike.
    std::string confirm;
};

// Both paint_confirmation and accessibility() build their words here, on each call, so the drawn
// and the announced dialog agree and a profile renamed while the question is open shows its new
// name.
DialogTexts dialog_texts(const PendingConfirmation& confirmation, const RemoteApp& app) {
    // The generic visitor compiles only while every kind of confirmation has an id member, so a
    // new kind needs one as well.
    const Uuid id = std::visit([](const auto& item) { return item.id; }, confirmation);
    // The profile may be gone by the time the question is drawn, so the lookup can give null and a
    // neutral phrase stands in for the name.
    const ConnectionProfile* profile = app.find_connection(id);
    const std::string name = profile ? profile->name : "this saved connection";
    return std::visit(
        [&](const auto& item) -> DialogTexts {
            using T = std::decay_t<decltype(item)>;
            // The kind is picked at compile time. A kind added to PendingConfirmation needs a
            // branch of its own before the final else, which would otherwise give it the words
            // about forgetting a key.
            if constexpr (std::is_same_v<T, ConfirmConnect>) {
                // A session that is live is dropped only once this is confirmed.
                const auto live = app.live_session_target();
                // Null when nothing is live, when the live session is already the one asked for,
                // or when its profile can't be found. In each of these cases the warning about
                // ending a session is left out.
                const ConnectionProfile* current =
                    live && *live != id ? app.find_connection(*live) : nullptr;
                // Carries its own trailing space, so it can be put in front of either text without
                // leaving a gap when it is empty.
                const std::string ends =
                    current ? "This ends the session to " + current->name + ". " : std::string();
                return {"Connect to " + name + "?",
                        ends +
                            "This opens a live remote session. Remote will recheck the saved "
                            "target and access before anything is sent.",
                        ends + "The target and access are rechecked before a remote session opens.",
                        "Connect"};
            } else if constexpr (std::is_same_v<T, ConfirmDelete>) {
                return {"Delete " + name + "?",
                        "This removes the shared saved profile from Remote. It does not modify "
                        "the remote machine.",
                        "This removes the shared saved profile, not the remote machine.", "Delete"};
            } else if constexpr (std::is_same_v<T, ConfirmTrust>) {
                // Algorithm and fingerprint go into both the drawn and the spoken text, because
                // comparing them with a value obtained elsewhere is the whole point of this
                // question.
                const std::string key = item.observed.algorithm + " " + item.observed.fingerprint;
                const std::string where = item.target.host + ":" + std::to_string(item.target.port);
                return {"Trust SSH key for " + name + "?",
                        "Verify this out of band before trusting it for " + where + ": " + key +
                            ". This pin is private to this device.",
                        "Verify " + key + " for " + where +
                            " out of band. This device-private trust is checked again before "
                            "connecting.",
                        "Trust key"};
            } else if constexpr (std::is_same_v<T, ConfirmPaste>) {
                const std::string count = std::to_string(item.lines) + " lines";
                return {"Paste " + count + " into " + name + "?",
                        "The text has line breaks, and the remote program has not asked for "
                        "pasted text to be marked: every line may run as a command as soon as it "
                        "arrives.",
                        "The pasted text has " + count +
                            "; each may run as a command as soon as it arrives.",
                        "Paste"};
            } else {
                return {"Forget SSH key for " + name + "?",
                        "This removes only this device's saved host-key pin. Reconnect to inspect "
                        "and explicitly trust a replacement key.",
                        "Remove this device-private pin, then reconnect to inspect a replacement "
                        "key before trusting it.",
                        "Forget key"};
            }
        },
        confirmation);
}

// The gate that makes the dialog modal: region_at, tab_order and activate_keyboard_target let
// nothing but these two messages through while a question is open, and paint draws the focus ring
// by the same test.
bool is_confirmation_message(const RemoteMessage& message) {
    return std::holds_alternative<message::Confirm>(message) ||
           std::holds_alternative<message::Cancel>(message);
}

}  // namespace

// ---- Layout ----

bool RemoteApp::navigation_open() const {
    // An explicit Open or Closed wins over the window's width; Automatic means open in the wide
    // layout and closed in the narrow one.
    switch (navigation) {
        case NavigationSetting::Open:
            return true;
        case NavigationSetting::Closed:
            return false;
        case NavigationSetting::Automatic:
            return !narrow;
    }
    // Reached only if navigation holds a value outside the enumerators; it keeps every path
    // returning and treats such a value like Automatic.
    return !narrow;
}

// Decides between the narrow and wide layout and what that does to the rail. An override comes
// first, then the very first layout, then a crossing of the width limit; at most one of the three
// applies per call.
void RemoteApp::layout(ui::Rect content_rect) {
    if (content_rect != content) needs_repaint = true;
    content = content_rect;
    // Set before anything below, since navigation_open() reads it to resolve Automatic.
    narrow = content.width < narrow_below;
    // An override is used once. It also records last_seen_narrow, or the next call could take the
    // current width for a crossing and put navigation back to Automatic, undoing the override.
    if (layout_override) {
        navigation = *layout_override;
        flap.jump_to(navigation_open() ? 1 : 0);
        layout_override.reset();
        last_seen_narrow = narrow;
        needs_repaint = true;
    } else if (!last_seen_narrow) {
        last_seen_narrow = narrow;
        // On the first layout the rail starts at its end position instead of sliding in from a
        // state nobody has seen.
        flap.jump_to(navigation_open() ? 1 : 0);
    } else if (*last_seen_narrow != narrow) {
        last_seen_narrow = narrow;
        // Crossing the limit drops an explicit Open or Closed, so a rail closed in a narrow window
        // comes back when the window is widened. There is no jump_to here: the flap is left where
        // it is and paint slides it to the new position.
        navigation = NavigationSetting::Automatic;
        needs_repaint = true;
    }
    scroll_list(0);  // the list's visible height may have changed
}

// The fullscreen flag counts only on the session page, so a flag still set while another page
// shows neither hides the rail nor moves the page.
bool RemoteApp::fullscreen_page() const {
    return fullscreen && std::holds_alternative<route::Session>(route);
}

// In the narrow layout the rail's column stays free even when the rail is closed, because the menu
// button sits there; opening the rail therefore doesn't shift the page. In the wide layout the
// page follows the slide: half revealed, it starts 64 * 0.5 = 32 px in.
float RemoteApp::page_left() const {
    if (fullscreen_page()) return content.x;
    return narrow ? content.x + rail_width : content.x + rail_width * flap.reveal();
}

ui::Rect RemoteApp::page_rect() const {
    const float left = page_left();
    // A window narrower than the rail gives an empty page, not a negative width: at 50 px, 50 - 64
    // is raised to 0.
    return {left, content.y, std::max(0.0f, content.right() - left), content.height};
}

bool RemoteApp::animation_pending() const {
    // True while the rail is short of the end position navigation_open() calls for, or while a
    // tooltip is waiting or showing. With animations off the flap is left out, so it can't keep
    // the answer true.
    if (!animations_off && !flap.settled(navigation_open() ? 1 : 0)) return true;
    return tooltips.pending() || tooltips.shown();
}

void RemoteApp::set_animations_off(bool off) {
    animations_off = off;
    // A slide under way ends at once instead of staying half open.
    if (off) flap.jump_to(navigation_open() ? 1 : 0);
}

// ---- Painting ----

void RemoteApp::add_region(ui::Rect rect, RemoteMessage message) {
    // An empty rectangle leaves no region, so region_of doesn't find the control there: it can't
    // be clicked or reached with Tab, and its accessibility node gets no bounds from it.
    if (rect.empty()) return;
    // The order of these calls is the stacking order: region_at searches from the back, so
    // whatever is painted later wins where two regions overlap.
    hit_regions.push_back({rect, std::move(message)});
}

// The same message can be registered at more than one place. With topmost the last one painted is
// returned, otherwise the first; nullopt means the last frame didn't show the control.
std::optional<ui::Rect> RemoteApp::region_of(const RemoteMessage& message, bool topmost) const {
    if (!topmost) {
        for (const HitRegion& region : hit_regions) {
            if (region.message == message) return region.rect;
        }
        return std::nullopt;
    }
    for (auto it = hit_regions.rbegin(); it != hit_regions.rend(); ++it) {
        if (it->message == message) return it->rect;
    }
    return std::nullopt;
}

// Draws a frame and, along the way, rebuilds hit_regions, which clicks, Tab, the cursor shape and
// the accessibility tree all read until the next frame. Layers are painted from the back: page,
// navigation, question, notice, focus ring, tooltip.
void RemoteApp::paint(ui::Frame& frame) {
    // Kept for the input handlers, which run outside paint and need it to measure text; the
    // renderer must therefore outlive the frame. They test the pointer before use.
    text_renderer = &frame.text;
    // Also used by input(), which divides a touchpad's pixel steps by it.
    scale_factor = frame.scale;
    if (frame.text_scale != text_scale) {
        // Anything cached at the old text scale is thrown away before a page is painted at the new
        // one.
        text_scale = frame.text_scale;
        row_cache.clear();
    }
    // From here on a HitRegion pointer obtained from region_at is no longer valid, and the regions
    // grow again as the painters below run.
    hit_regions.clear();
    // Keys that waited for room at the VNC server go out; keys held through a page that lost
    // the keyboard (to an agent's change, say) come up.
    flush_vnc_keys();
    settle_remote_keys();
    write_waiting_presence();
    follow_device_presence();
    ui::chrome::shell::panel_ground(frame.scene, content);
    // Advanced before page_rect() is read, so the page and the rail are placed by the same reveal
    // within one frame. A slide that reports movement asks for another frame.
    if (flap.slide(navigation_open() ? 1 : 0, animations_off)) needs_repaint = true;

    // What the worker changed is taken before anything of it is read: a change made while this
    // frame paints asks for the next one.
    if (ChangeSignal* changes = live_changes()) changes->take();
    pump_vnc_clipboard();
    if (std::holds_alternative<route::Session>(route)) take_session_frames();
    // Without image_rect both cursor() and remote_surface_pointer() leave the remote picture
    // alone, so a rectangle left from the session page can't catch the pointer on another page.
    if (!std::holds_alternative<route::Session>(route)) image_rect.reset();

    const ui::Rect page = page_rect();
    std::visit(
        [&](const auto& where) {
            using T = std::decay_t<decltype(where)>;
            if constexpr (std::is_same_v<T, route::List>) {
                paint_list(frame, page);
            } else if constexpr (std::is_same_v<T, route::Session>) {
                paint_session(frame, page);
            } else {
                paint_form(frame, page);
            }
        },
        route);
    // Painted after the page so that the narrow layout's rail and scrim lie over it, and their
    // regions are found before those of the page.
    if (!fullscreen_page()) paint_navigation(frame);
    if (confirmation) paint_confirmation(frame);
    if (!notice.empty()) paint_notice(frame);
    // The ring around the control Tab moved to; a control no longer shown lets the focus go.
    if (keyboard_target) {
        const auto rect = keyboard_target_rect();
        if (!rect) {
            keyboard_target.reset();
        } else if (!confirmation || is_confirmation_message(keyboard_target->message)) {
            // The ring stands 3 px outside the control on each side, hence 6 px more in width and
            // height.
            frame.scene.stroke_rounded(
                {rect->x - 3, rect->y - 3, rect->width + 6, rect->height + 6}, 10, 2,
                ui::tokens::colors::colors().accent);
        }
    }

    if (tooltips.tick(frame.now)) needs_repaint = true;
    tooltips.draw_hover_tooltip(frame.scene, frame.text, content);
}

// Draws the scrim, the rail with its items and the narrow layout's menu button, registering each
// click target next to its drawing. Hover comes from the pointer position that pointer_input
// stored.
void RemoteApp::paint_navigation(ui::Frame& frame) {
    const auto& palette = colors::colors();
    ui::Scene& scene = frame.scene;
    const float reveal = flap.reveal();
    const bool open = navigation_open();
    // The scrim starts to the right of the rail's column and fades with the slide: at half reveal
    // its alpha is 0.26 * 0.5 = 0.13. The wide layout has none, because there the rail pushes the
    // page aside instead of lying over it.
    if (narrow && reveal > 0.001f) {
        const ui::Rect covered{content.x + rail_width, content.y,
                               std::max(0.0f, content.width - rail_width), content.height};
        scene.fill_rect(covered, palette.scrim.with_alpha(0.26f * reveal));
    }
    if (reveal > 0.001f) {
        // The rail keeps its full width and slides in from the left: at a reveal of 0.25 it starts
        // 48 px left of content and shows its last 16 px.
        const ui::Rect rail{content.x - (1 - reveal) * rail_width, content.y, rail_width,
                            content.height};
        scene.fill_rect(rail, palette.panel);
        ui::chrome::chrome_hairline(scene, {rail.right() - 1, rail.y, 1, rail.height});
        // Below the menu button in the narrow layout.
        const float first = rail.y + (narrow ? 64.0f : 12.0f);
        const bool listing = std::holds_alternative<route::List>(route);
        // Items are 40 px wide with 12 px on either side, which fills the 64 px rail exactly.
        // Their rectangles derive from the sliding rail, so hover and click targets follow the
        // animation.
        const ui::Rect list_item{rail.x + 12, first, 40, 40};
        const ui::Rect add_item{rail.x + 12, first + 48, 40, 40};
        const auto hovered = [&](ui::Rect rect) { return rect.contains(pointer); };
        if (listing) {
            ui::surface::card(scene, list_item, 10, palette.accent_soft);
        } else if (hovered(list_item)) {
            ui::surface::card(scene, list_item, 10, colors::Colors::lift(palette.panel, 0.06f));
        }
        if (hovered(add_item))
            ui::surface::card(scene, add_item, 10, colors::Colors::lift(palette.panel, 0.06f));
        const auto glyph = [&](ui::Rect item, std::string_view text, ui::Color color) {
            // Measured at the same size and weight as it is drawn, or the glyph would sit off
            // centre.
            const float width = frame.text.measure_weighted(text, 20, 3);
            const float height = frame.text.line_height(20);
            frame.text.draw_text_weighted(
                scene, text, color,
                {item.x + (item.width - width) / 2, item.y + (item.height - height) / 2}, 3, 20);
        };
        glyph(list_item, "≡", listing ? palette.accent_text : palette.text);
        glyph(add_item, "+", palette.text);
        add_region(list_item, message::ShowList{});
        add_region(add_item, message::NewConnection{});
        // The live session, one press away: its initial, and a dot for how it is.
        if (const auto target = live_session_target()) {
            const ConnectionProfile* profile = find_connection(*target);
            // The two items above take 0 to 40 and 48 to 88 px below first. This one starts at
            // 112, and the hairline at 100 sits midway in the 24 px gap between them.
            const ui::Rect item{rail.x + 12, first + 112, 40, 40};
            const bool showing = std::holds_alternative<route::Session>(route);
            if (showing) {
                ui::surface::card(scene, item, 10, palette.accent_soft);
            } else if (hovered(item)) {
                ui::surface::card(scene, item, 10, colors::Colors::lift(palette.panel, 0.06f));
            }
            ui::chrome::chrome_hairline(scene, {item.x + 8, item.y - 12, 24, 1});
            std::string initial = "•";
            if (profile && !profile->name.empty()) {
                // The name is UTF-8, where every byte after a character's first has the form
                // 10xxxxxx. For "Élan" the bytes begin C3 89 6C: 89 is a continuation, so end
                // moves to 2, and 6C stops it. Cutting after one byte would leave half a
                // character.
                std::size_t end = 1;  // the first character, whole
                while (end < profile->name.size() &&
                       (static_cast<unsigned char>(profile->name[end]) & 0xC0) == 0x80)
                    ++end;
                initial = profile->name.substr(0, end);
            }
            glyph(item, initial, showing ? palette.accent_text : palette.text);
            // Dereferenced without a test: this relies on session_status having a value whenever
            // live_session_target() does, so the two have to stay in step.
            const bool connected = session_status(live)->kind == SessionStatus::Kind::Connected;
            scene.fill_rounded({item.right() - 11, item.bottom() - 11, 8, 8}, 4,
                               connected ? palette.success : palette.warning);
            add_region(item, message::OpenSession{});
        }
    }
    // Painted last and whether or not the rail is open, so the button lies over the sliding rail
    // and can always be pressed in the narrow layout.
    if (narrow) {
        const ui::Rect button{content.x + menu_button_inset, content.y + menu_button_inset,
                              menu_button_size, menu_button_size};
        ui::surface::card(
            scene, button, 8,
            button.contains(pointer) ? colors::Colors::lift(palette.card, 0.06f) : palette.card);
        ui::surface::edge_outline(scene, button, 8, palette.border);
        if (open) {
            const float width = frame.text.measure_weighted("‹", 22, 3);
            const float height = frame.text.line_height(22);
            frame.text.draw_text_weighted(scene, "‹", palette.text,
                                          {button.x + (button.width - width) / 2,
                                           button.y + (button.height - height) / 2 - 1},
                                          3, 22);
        } else {
            for (int line = 0; line < 3; ++line) {
                // Three bars, 2 px high, at 13, 19.5 and 26 px below the button's top.
                scene.fill_rounded(
                    {button.x + 12, button.y + 13 + 6.5f * static_cast<float>(line), 16, 2}, 1,
                    palette.text);
            }
        }
        add_region(button, message::ToggleNavigation{});
    }
}

// Needs an open confirmation, since it dereferences it; paint tests that first.
void RemoteApp::paint_confirmation(ui::Frame& frame) {
    const auto& palette = colors::colors();
    ui::Scene& scene = frame.scene;
    const DialogTexts texts = dialog_texts(*confirmation, *this);
    // Covers the rail as well as the page, matching region_at, which ignores both while the
    // question is open.
    scene.fill_rect(content, palette.scrim.with_alpha(0.45f));
    // Leaves 16 px beside the card on each side in a narrow window. The 48 px taken off for
    // wrapping are the card's inner margins, 24 on the left and 24 on the right.
    const float width = std::min(460.0f, content.width - 32);
    const auto lines = view::wrap_text(frame.text, texts.text, 13, width - 48);
    const auto title_lines = view::wrap_text(frame.text, texts.title, 17, width - 48, 2);
    // Adds up the same steps the drawing below takes: top margin, title lines, gap, text lines,
    // gap, button, bottom margin. One title line and three text lines give 24 + 24 + 8 + 60 + 24 +
    // 36 + 20 = 196. A change to a step below has to be made here too.
    const float height = 24 + 24 * static_cast<float>(title_lines.size()) + 8 +
                         20 * static_cast<float>(lines.size()) + 24 + 36 + 20;
    const ui::Rect card{content.x + (content.width - width) / 2,
                        content.y + (content.height - height) / 2, width, height};
    ui::surface::card(scene, card, 14, palette.raised);
    ui::surface::edge_outline(scene, card, 14, palette.border);
    float y = card.y + 24;
    for (const std::string& line : title_lines) {
        frame.text.draw_text_weighted(scene, line, palette.text, {card.x + 24, y}, 2, 17);
        y += 24;
    }
    y += 8;
    for (const std::string& line : lines) {
        frame.text.draw_text(scene, line, palette.text_muted, {card.x + 24, y}, 13);
        y += 20;
    }
    // Pasting counts as destructive because its lines may run as they arrive. Connecting and
    // trusting a key get the ordinary primary button.
    const bool destructive = std::holds_alternative<ConfirmDelete>(*confirmation) ||
                             std::holds_alternative<ConfirmPaste>(*confirmation) ||
                             std::holds_alternative<ConfirmForget>(*confirmation);
    // The button grows with its label but is never narrower than Cancel's 104 px; Cancel is placed
    // from its left edge, so the two keep their 12 px gap.
    const float confirm_width =
        std::max(104.0f, ui::Button::preferred_width(frame.text, texts.confirm));
    const ui::Rect confirm{card.right() - 24 - confirm_width, card.bottom() - 20 - 36,
                           confirm_width, 36};
    const ui::Rect cancel{confirm.x - 12 - 104, confirm.y, 104, 36};
    ui::Button::paint(scene, frame.text, cancel, "Cancel", ui::ButtonStyle::Secondary,
                      cancel.contains(pointer));
    ui::Button::paint(scene, frame.text, confirm, texts.confirm,
                      destructive ? ui::ButtonStyle::Danger : ui::ButtonStyle::Primary,
                      confirm.contains(pointer));
    // The buttons share one height and top, so tab_order treats them as one line read from the
    // left: with nothing focused yet, Tab goes to Cancel first and Shift+Tab to the confirming
    // button.
    add_region(cancel, message::Cancel{});
    add_region(confirm, message::Confirm{});
}

void RemoteApp::paint_notice(ui::Frame& frame) {
    const auto& palette = colors::colors();
    ui::Scene& scene = frame.scene;
    const float width = std::min(520.0f, content.width - 32);
    // A window of 32 px or less leaves no room for the card, so nothing is drawn.
    if (width <= 0) return;
    // One line fits the usual 54 px; a narrow window grows the card for the rest, and a notice
    // longer than that ends its last line with "…".
    const auto lines = view::wrap_text(frame.text, notice, 12, width - 24, notice_max_lines);
    // 27 px above the text for the heading, 16 for each line and 11 below: one line gives exactly
    // 54, two give 70.
    const float height = std::max(54.0f, 27 + 16 * static_cast<float>(lines.size()) + 11);
    // Anchored at the lower right, so a longer notice grows upwards and its bottom edge stays put.
    const ui::Rect card{content.right() - 16 - width, content.bottom() - 16 - height, width,
                        height};
    const float radius = std::min(10.0f, card.height / 2);
    ui::surface::card(scene, card, radius, palette.raised);
    ui::surface::edge_outline(scene, card, radius, palette.warning.with_alpha(0.55f));
    scene.fill_rounded({card.x, card.y + 10, 3, card.height - 20}, 1.5f, palette.warning);
    frame.text.draw_text_weighted(scene, "Action needs review", palette.warning,
                                  {card.x + 12, card.y + 9}, 2, 12.5f);
    // Keeps text inside the card's rounded edge. It is paired with the pop below; a return added
    // in between would leave the clip on the scene.
    scene.push_clip(card.inset(1), radius);
    float y = card.y + 27;
    for (const std::string& line : lines) {
        frame.text.draw_text(scene, line, palette.text, {card.x + 12, y}, 12);
        y += 16;
    }
    scene.pop();
}

// ---- Pointer ----

namespace {

// Chooses the hint by the message a region carries, so every region with the same message gets the
// same treatment. nullopt means no tooltip, as for the dialog's buttons, whose labels already say
// it.
std::optional<std::string> tooltip_text(const RemoteMessage& message, const RemoteApp& app) {
    if (std::holds_alternative<message::ShowList>(message)) return "Connections";
    if (std::holds_alternative<message::NewConnection>(message)) return "Add connection (Ctrl+N)";
    if (std::holds_alternative<message::OpenSession>(message)) {
        const auto target = app.live_session_target();
        const ConnectionProfile* profile = target ? app.find_connection(*target) : nullptr;
        return "Back to " + (profile ? profile->name : std::string("the session")) + " (Ctrl+S)";
    }
    if (std::holds_alternative<message::ToggleNavigation>(message))
        return app.navigation_open() ? "Close navigation" : "Open navigation";
    if (std::holds_alternative<message::CopyDeviceId>(message))
        return "Copy this device's id, for the other device's profile";
    if (const auto* favorite = std::get_if<message::ToggleFavorite>(&message)) {
        // The hint names what a press will do, so it depends on the profile's present state; a
        // profile that is gone reads as not being a favourite.
        const ConnectionProfile* profile = app.find_connection(favorite->id);
        return profile && profile->favorite ? "Remove from favourites" : "Add to favourites";
    }
    return std::nullopt;
}

}  // namespace

// Entry point for window events. Each kind goes to its own handler, and the remote keyboard is
// settled afterwards.
void RemoteApp::input(const ui::InputEvent& event, double now) {
    // The destructor runs on each way out, early returns included. Whatever the event changed,
    // such as the route, the rail, an open question or the window's focus, keys still held at the
    // remote machine come up if it no longer has the keyboard.
    struct Settle {
        RemoteApp& app;
        ~Settle() { app.settle_remote_keys(); }
    } settle{*this};
    if (const auto* focus = std::get_if<ui::FocusEvent>(&event)) {
        window_focused = focus->focused;
    } else if (const auto* key = std::get_if<ui::KeyEvent>(&event)) {
        if (tooltips.dismiss()) needs_repaint = true;
        key_input(*key);
    } else if (const auto* pointer_event = std::get_if<ui::PointerEvent>(&event)) {
        pointer_input(*pointer_event, now);
    } else if (const auto* wheel = std::get_if<ui::WheelEvent>(&event)) {
        if (tooltips.dismiss()) needs_repaint = true;
        // With a question open the wheel does nothing: neither the page behind it nor the remote
        // side scrolls.
        if (confirmation) return;
        if (std::holds_alternative<route::Session>(route)) {
            // The terminal is asked first; what it declines may pan the picture. Either way the
            // event ends on the session page.
            if (terminal_wheel(*wheel)) return;
            // At 1:1 the wheel moves the view over a picture larger than the page; with Shift,
            // sideways.
            if (surface_rect && surface_rect->contains(wheel->position)) {
                constexpr float step = 48;
                float dx = wheel->lines_x * step, dy = -wheel->lines_y * step;
                // One line up with Shift held starts as dx 0, dy -48 and becomes dx -48, dy 0.
                if (wheel->modifiers.shift) std::swap(dx, dy);
                (void)pan_picture(dx, dy);
            }
            return;
        }
        if (is_form(route) && gateway_list_rect && gateway_list_rect->contains(wheel->position)) {
            // Row by row; a touchpad's small steps add up to rows.
            gateway_wheel_rest += wheel->pixels ? wheel->pixels->y / std::max(0.01f, scale_factor) /
                                                      ui::ChoiceList::row_height
                                                : wheel->lines_y;
            // Whole rows are used and the fraction stays for the next event: two steps of 0.6 make
            // 1.2, so one row moves and 0.2 remains. Truncating towards zero treats both
            // directions alike, -1.2 giving -1 and -0.2.
            const float whole = std::trunc(gateway_wheel_rest);
            gateway_wheel_rest -= whole;
            if (scroll_gateways(-static_cast<int>(whole))) needs_repaint = true;
            return;
        }
        if (!std::holds_alternative<route::List>(route)) return;
        // Positive steps scroll up, towards the first row.
        const float delta = wheel->pixels ? -wheel->pixels->y / std::max(0.01f, scale_factor)
                                          : -wheel->lines_y * 48;
        // Pixel steps were divided by the display scale to match layout units: 96 px at scale 2
        // move 48, as much as one wheel line. The 0.01 floor keeps a scale of zero from dividing
        // by zero.
        if (scroll_list(delta)) needs_repaint = true;
    }
}

// Returns the region painted last under the point, which is the one on top. The pointer leads into
// hit_regions, so it must not be kept across a paint.
const HitRegion* RemoteApp::region_at(ui::Point at) const {
    for (auto it = hit_regions.rbegin(); it != hit_regions.rend(); ++it) {
        if (!it->rect.contains(at)) continue;
        // An open question answers only to its own buttons.
        if (confirmation && !is_confirmation_message(it->message)) return nullptr;
        return &*it;
    }
    return nullptr;
}

// Hides the local cursor only when there is a remote one, a picture, and the pointer is inside the
// area where the picture shows. An open question brings the local cursor back, since the remote
// side gets no pointer then.
ui::PointerShape RemoteApp::cursor() const {
    // Over the remote desktop the remote cursor is drawn instead, once the server sent its shape.
    if (remote_cursor && image_rect && surface_rect && surface_rect->contains(pointer) &&
        !confirmation)
        return ui::PointerShape::Hidden;
    const HitRegion* hit = region_at(pointer);
    if (!hit) return ui::PointerShape::Arrow;
    return std::holds_alternative<message::FocusField>(hit->message) ? ui::PointerShape::Text
                                                                     : ui::PointerShape::Hand;
}

// A press is offered in turn to the secret question's field, the terminal, the remote picture and
// finally Remote's own controls; the first taker ends it. Moves go to several of them, because
// hovering and dragging can matter to more than one.
void RemoteApp::pointer_input(const ui::PointerEvent& event, double now) {
    using Kind = ui::PointerEvent::Kind;
    const bool moved = event.position != pointer;
    // Stored before anything else, since region_at's callers, cursor() and the painters' hover
    // tests read it.
    pointer = event.position;
    if (event.kind == Kind::Move) {
        if (!moved) return;
        std::optional<ui::TooltipTarget> target;
        if (const HitRegion* hit = region_at(pointer)) {
            if (auto text = tooltip_text(hit->message, *this)) {
                // The tooltip's identity joins the kind of message and the place. Two rows'
                // favourite buttons share the kind but differ in position, so going from one to
                // the other counts as a new target.
                target = ui::TooltipTarget{std::to_string(hit->message.index()) + "@" +
                                               std::to_string(hit->rect.x) + "," +
                                               std::to_string(hit->rect.y),
                                           std::move(*text), hit->rect};
            }
        }
        if (tooltips.on_pointer(std::move(target), now)) needs_repaint = true;
        needs_repaint = true;  // hover outlines follow the pointer
        if (!confirmation) terminal_pointer(event, now);
        remote_surface_pointer(event);
        // The focused field sees moves wherever the pointer is, so a selection dragged past its
        // edge keeps following.
        if (focused && text_renderer) {
            inputs[static_cast<std::size_t>(*focused)].handle_event(event, *text_renderer);
        }
        return;
    }
    if (tooltips.dismiss()) needs_repaint = true;
    if (event.kind == Kind::Press && keyboard_target) {
        keyboard_target.reset();  // the pointer takes over from Tab
        needs_repaint = true;
    }
    // A press must land inside the field, but other kinds reach it from anywhere; otherwise a
    // selection dragged out of the field would never see its button come up.
    if (!confirmation && std::holds_alternative<route::Session>(route) && secret_question() &&
        text_renderer && (secret_input.rect().contains(pointer) || event.kind != Kind::Press) &&
        secret_input.handle_event(event, *text_renderer)) {
        needs_repaint = true;
        return;
    }
    if (!confirmation && terminal_pointer(event, now)) return;
    if (remote_surface_pointer(event)) return;
    // Remote's own controls act on the press, so beyond this point a release matters only to the
    // focused field.
    if (event.kind == Kind::Release) {
        if (focused && text_renderer)
            inputs[static_cast<std::size_t>(*focused)].handle_event(event, *text_renderer);
        return;
    }
    if (event.button != ui::PointerButton::Primary) return;

    const HitRegion* hit = region_at(pointer);
    // region_at has already left out everything but the dialog's two buttons. A press beside them
    // finds no hit and is swallowed, leaving the question open.
    if (confirmation) {
        if (hit) update(hit->message);
        return;
    }
    // A press that gets this far and misses both the rail and the menu button closes the rail and
    // stops, so a control under the scrim isn't pressed by the same click.
    if (narrow && navigation == NavigationSetting::Open) {
        const bool on_rail = pointer.x >= content.x && pointer.x < content.x + rail_width;
        const float bx = pointer.x - content.x, by = pointer.y - content.y;
        const bool on_button = bx >= menu_button_inset &&
                               bx < menu_button_inset + menu_button_size &&
                               by >= menu_button_inset && by < menu_button_inset + menu_button_size;
        if (!on_rail && !on_button) {
            navigation = NavigationSetting::Closed;
            needs_repaint = true;
            return;
        }
    }
    if (!hit) {
        // A press on empty ground takes the keyboard away from the text field.
        focus_field(std::nullopt);
        needs_repaint = true;
        return;
    }
    const RemoteMessage message = hit->message;  // update() repaints, which clears the regions
    // A row taken by the pointer takes the keyboard too: Up and Down move from it.
    if (std::holds_alternative<message::Select>(message)) focus_field(std::nullopt);
    if (const auto* focus = std::get_if<message::FocusField>(&message)) {
        // The field is given focus first and then handed the same press, so one click both focuses
        // it and reaches its text. The bound on the index guards the access to inputs.
        update(message);
        if (focus->field < field_count && text_renderer) {
            ui::TextInput& input = inputs[focus->field];
            input.handle_event(event, *text_renderer);
        }
        return;
    }
    update(message);
}

// Forwards the pointer to a connected VNC or device session. True means the event is used up and
// pointer_input stops; moves return false, and so does anything outside the picture or before the
// session is connected.
bool RemoteApp::remote_surface_pointer(const ui::PointerEvent& event) {
    using Kind = ui::PointerEvent::Kind;
    if (confirmation || !std::holds_alternative<route::Session>(route) || !image_rect) return false;
    // Only where the picture shows: at 1:1 it may reach beyond its area, under the page's bar.
    if (!surface_rect || !surface_rect->contains(event.position)) return false;
    const ui::Rect image = *image_rect;
    if (auto* vnc = std::get_if<live::Vnc>(&live)) {
        if (vnc_status(*vnc->session).kind != SessionStatus::Kind::Connected) return false;
        const auto size = vnc_framebuffer_size(*vnc->session);
        if (!size) return false;
        const auto at =
            vnc_pointer_position(event.position, {image.x, image.y, image.right(), image.bottom()},
                                 size->first, size->second);
        if (!at) return false;
        // An RFB pointer message carries the state of all buttons together with the position, so
        // the mask is kept between events and a move repeats it; that is how a drag stays a drag.
        if (event.kind != Kind::Move)
            vnc_buttons = vnc_button_mask(vnc_buttons, event.button, event.kind == Kind::Press);
        // A full queue drops the event; the next one carries the current state again.
        (void)send_vnc_input(*vnc->session, vnc::Pointer{vnc_buttons, at->first, at->second});
        return event.kind != Kind::Move;
    }
    if (DeviceSession* device = device_session()) {
        if (device->status.kind != SessionStatus::Kind::Connected || !device->surface) return false;
        // Maps the window position into the remote surface's own pixels, however large the picture
        // is drawn; no value means the pointer is outside it.
        const auto at = device_pointer_position(event.position,
                                                {image.x, image.y, image.right(), image.bottom()},
                                                device->surface->width, device->surface->height);
        if (!at) return false;
        if (event.kind == Kind::Move) {
            forward_device_input(device_input::PointerMoved{at->first, at->second});
            return false;
        }
        // One button change may translate to several device events, sent in the order given.
        for (const DeviceInputEvent& item :
             device_button_events(event.button, event.kind == Kind::Press))
            forward_device_input(item);
        return true;
    }
    return false;
}

// ---- Keyboard ----

void RemoteApp::key_input(const ui::KeyEvent& key) {
    // The narrow layout's rail, opened over the page, takes the keyboard from the page and from
    // the remote machine behind it: Escape closes it, shortcuts still work.
    const bool rail_over_page = narrow && navigation == NavigationSetting::Open;
    // Comes before the release test below, because a device needs both presses and releases.
    // device_takes_key itself declines while a question is open.
    if (!rail_over_page && device_takes_key(key)) return;
    if (!key.pressed) {
        // A key that went down at the VNC server comes up there.
        if (std::holds_alternative<live::Vnc>(live)) send_vnc_keys(vnc_keyboard.key(key));
        return;
    }
    // Every press ends here while a question is open, so no shortcut, page or remote machine
    // behind it sees the key.
    if (confirmation) {
        if (const ui::NamedKey* named = key.named()) {
            if (*named == ui::NamedKey::Tab) move_keyboard_focus(!key.modifiers.shift);
            // A held Enter repeating never answers a question it did not see. Enter answers
            // with the button Tab moved to, else confirms.
            if (*named == ui::NamedKey::Enter && !key.repeat && !activate_keyboard_target(true))
                update(message::Confirm{});
            if (*named == ui::NamedKey::Space && !key.repeat) (void)activate_keyboard_target(false);
            if (*named == ui::NamedKey::Escape) update(message::Cancel{});
        }
        return;
    }
    // The order from here is the rule for who gets a key: the secret question, terminal commands,
    // Remote's shortcuts, the live session, then page keys and the focused field. Moving the
    // session ahead of shortcut() would send Remote's own combinations to the remote machine.
    if (!rail_over_page && secret_takes_key(key)) return;
    if (!rail_over_page && terminal_command(key)) return;
    if (shortcut(key)) return;
    // With the rail over the page, only Escape gets past the shortcuts; the rest is dropped
    // instead of being typed into what lies behind.
    if (rail_over_page) {
        if (const ui::NamedKey* named = key.named(); named && *named == ui::NamedKey::Escape)
            named_key(key);
        return;
    }
    if (live_session_takes_key(key)) return;
    // Returns before the field sees the key, so the slash that opens the search isn't typed into
    // it. With a field already focused, "/" is an ordinary character.
    if (key.text == "/" && !focused && std::holds_alternative<route::List>(route)) {
        update(message::FocusField{0});
        return;
    }
    if (named_key(key)) return;
    if (!focused || !text_renderer) return;
    const Field field = *focused;
    ui::TextInput& widget = inputs[static_cast<std::size_t>(field)];
    if (!widget.handle_event(key, *text_renderer)) return;
    needs_repaint = true;
    // Keys that only move the caret or the selection leave the text equal, and then set_field_text
    // isn't called.
    if (widget.text() != field_text(field)) set_field_text(field, widget.text());
}

// While the session page asks for a secret, keys go to its field. What the field doesn't use still
// counts as taken unless Control or Super is held, so plain typing can't fall through to the
// handlers after it.
bool RemoteApp::secret_takes_key(const ui::KeyEvent& key) {
    if (!std::holds_alternative<route::Session>(route)) return false;
    follow_secret_question();
    if (!secret_question()) return false;
    if (const ui::NamedKey* named = key.named()) {
        if (*named == ui::NamedKey::Enter) {
            // A repeating Enter is swallowed but submits nothing, so holding the key can't send an
            // answer twice.
            if (!key.repeat) update(message::SubmitSecret{});
            return true;
        }
        if (*named == ui::NamedKey::Escape) {
            // Escape gives up the connection instead of merely closing the question.
            update(message::Disconnect{});
            return true;
        }
    }
    if (text_renderer && secret_input.handle_event(key, *text_renderer)) {
        needs_repaint = true;
        return true;
    }
    // Shortcuts that are not the field's still work (Control+W leaves).
    return !(key.modifiers.control || key.modifiers.super);
}

namespace {

// Remote's own keys while a session has the keyboard: Control+Shift with a letter of its
// shortcuts. They never reach the remote machine.
bool is_own_shortcut(const ui::KeyEvent& key) {
    if (!key.modifiers.control || !key.modifiers.shift || key.modifiers.alt || !key.character())
        return false;
    // With Shift held the character usually arrives as a capital, so "W" has to match "w". These
    // letters repeat those in shortcut(); one added there needs adding here, or a connected device
    // would get it instead.
    const std::string letter = to_lower(*key.character());
    return letter == "w" || letter == "n" || letter == "f" || letter == "q" || letter == "s";
}

}  // namespace

// Offers a key to a connected device and records which codes are down there, so that
// release_remote_keys can lift them later. True means the key is used up.
bool RemoteApp::device_takes_key(const ui::KeyEvent& key) {
    if (confirmation || !std::holds_alternative<route::Session>(route)) return false;
    const DeviceSession* device = device_session();
    if (!device || device->status.kind != SessionStatus::Kind::Connected) return false;
    const ui::NamedKey* named = key.named();
    // In fullscreen Escape is the way out, so it isn't sent to the device and goes on to
    // named_key.
    if (named && *named == ui::NamedKey::Escape && fullscreen) return false;
    // Only the press is held back. After Control+Shift+W the release of W finds no held code below
    // and is swallowed there, so the device sees neither half.
    if (key.pressed && is_own_shortcut(key)) return false;
    const auto event = device_key_event(key);
    if (!event) return false;
    const auto* sent = std::get_if<device_input::Key>(&*event);
    if (sent) {
        const auto held = std::find(device_keys_held.begin(), device_keys_held.end(), sent->code);
        // The release of a key the device never got the press of is not its business.
        if (!sent->pressed && held == device_keys_held.end()) return true;
        if (!sent->pressed) device_keys_held.erase(held);
        // A repeating key is forwarded each time but recorded once, so its single release clears
        // the record.
        if (sent->pressed && held == device_keys_held.end()) device_keys_held.push_back(sent->code);
    }
    forward_device_input(*event);
    return true;
}

// True only on the session page, with no question open and the session connected. shortcut() uses
// it to leave Control with a letter to the remote side, and settle_remote_keys to decide whether
// held keys may stay down.
bool RemoteApp::remote_has_keyboard() const {
    if (confirmation || !std::holds_alternative<route::Session>(route)) return false;
    if (const auto* ssh = std::get_if<live::Ssh>(&live))
        return ssh_status(*ssh->session).kind == SessionStatus::Kind::Connected;
    if (const auto* vnc = std::get_if<live::Vnc>(&live))
        return vnc_status(*vnc->session).kind == SessionStatus::Kind::Connected;
    if (const auto* device = std::get_if<live::Device>(&live))
        return device->session.status.kind == SessionStatus::Kind::Connected;
    return false;
}

// Events always go through the backlog, even when there is room at once, so a new key can't
// overtake one still waiting. Releases are exempt from the limit because a lost one would leave
// the key down at the server; the backlog can therefore grow slightly past it.
void RemoteApp::send_vnc_keys(std::vector<VncInput> events) {
    // A server that takes nothing for long has a bounded wait: presses beyond it are dropped,
    // releases never are.
    constexpr std::size_t most_waiting = 1024;
    for (const VncInput& event : events) {
        const auto* key = std::get_if<vnc::Key>(&event);
        if (vnc_key_backlog.size() >= most_waiting && key && key->down) continue;
        vnc_key_backlog.push_back(event);
    }
    flush_vnc_keys();
}

void RemoteApp::flush_vnc_keys() {
    auto* vnc = std::get_if<live::Vnc>(&live);
    if (!vnc) {
        // With no VNC session the waiting keys have nowhere to go, so they are dropped.
        vnc_key_backlog.clear();
        return;
    }
    // As many as there is room for, in order; the rest wait for the next frame.
    std::size_t sent = 0;
    // Stops at the first event refused, which keeps the order. With five waiting and room for
    // three, sent ends at 3 and the last two stay.
    while (sent < vnc_key_backlog.size() && send_vnc_input(*vnc->session, vnc_key_backlog[sent]))
        ++sent;
    vnc_key_backlog.erase(vnc_key_backlog.begin(), vnc_key_backlog.begin() + sent);
}

void RemoteApp::release_remote_keys() {
    if (std::holds_alternative<live::Vnc>(live)) {
        send_vnc_keys(vnc_keyboard.release_all());
    } else {
        // With no VNC session there is nobody to tell, so the record of held keys is simply reset.
        vnc_keyboard = {};
        vnc_key_backlog.clear();
    }
    // Keys come up in the reverse of the order they went down: after Control, then C, the C is
    // released first and the modifier last.
    for (auto it = device_keys_held.rbegin(); it != device_keys_held.rend(); ++it)
        forward_device_input(device_input::Key{false, *it});
    device_keys_held.clear();
}

// Runs after each input event and in each frame, so it returns at once when nothing is held.
void RemoteApp::settle_remote_keys() {
    if (!vnc_keyboard.holding() && device_keys_held.empty()) return;
    const bool rail_over_page = narrow && navigation == NavigationSetting::Open;
    // Keys may stay down only while the window has focus, no rail lies over the page and the
    // session still has the keyboard. If any of these fails the release event might never arrive,
    // so everything is lifted now.
    if (window_focused && !rail_over_page && remote_has_keyboard()) return;
    release_remote_keys();
}

// Handles Control or Super with a letter. False passes the key on to the session, the page's keys
// and the focused field.
bool RemoteApp::shortcut(const ui::KeyEvent& key) {
    if (!(key.modifiers.control || key.modifiers.super) || !key.character()) return false;
    // While a remote session has the keyboard, Control with a letter is the remote's (Control+W
    // deletes a word in a shell); Remote's own shortcuts then take Shift as well.
    if (remote_has_keyboard() && key.modifiers.control && !key.modifiers.shift &&
        !key.modifiers.super)
        return false;
    const std::string letter = to_lower(*key.character());
    if (letter == "n") {
        update(message::NewConnection{});
        return true;
    }
    if (letter == "f") {
        update(message::FocusField{0});
        // From another page the list is shown first and the field is then asked for again, now on
        // the page that has it.
        if (!std::holds_alternative<route::List>(route)) {
            update(message::ShowList{});
            update(message::FocusField{0});
        }
        return true;
    }
    // Outside the session page the combination isn't taken and goes on to the handlers after this
    // one.
    if (letter == "w" && std::holds_alternative<route::Session>(route)) {
        update(message::Disconnect{});
        return true;
    }
    if (letter == "q") {
        quitting = true;
        return true;
    }
    // Not on a form, where Control+S would be taken for saving it.
    if (letter == "s" && live_session_target() && !is_form(route)) {
        update(message::OpenSession{});
        return true;
    }
    return false;
}

// Gives a press to a connected SSH or VNC session, after Remote's shortcuts have had their turn.
// False lets the key go on to named_key, which is how Escape still leaves fullscreen.
bool RemoteApp::live_session_takes_key(const ui::KeyEvent& key) {
    if (!std::holds_alternative<route::Session>(route)) return false;
    const ui::NamedKey* named = key.named();
    if (named && *named == ui::NamedKey::Escape && fullscreen) return false;
    if (auto* ssh = std::get_if<live::Ssh>(&live)) {
        if (ssh_status(*ssh->session).kind != SessionStatus::Kind::Connected) return false;
        const TerminalScreen& screen = ssh->session->screen;
        // Shift with Page Up or Page Down moves the view through the history.
        if (named && key.modifiers.shift && !key.modifiers.control && !key.modifiers.alt &&
            (*named == ui::NamedKey::PageUp || *named == ui::NamedKey::PageDown) &&
            !screen.alternate_screen()) {
            // One line less than the screen, so a line of the old view stays visible: 24 lines
            // move by 23, and a screen one line high still moves by 1. On the alternate screen
            // this is skipped and the key goes to the program.
            const auto page =
                static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, screen.height() - 1));
            scroll_terminal(*named == ui::NamedKey::PageUp ? page : -page);
            return true;
        }
        // The bytes depend on modes the remote program has set; arrow keys, for one, have two
        // encodings in terminals. A key that yields no bytes is left to the page.
        const auto bytes = terminal_key_bytes(key, screen.modes());
        if (!bytes || bytes->empty()) return false;
        if (terminal_scrolled) {
            terminal_scrolled = 0;  // typing returns to the bottom
            needs_repaint = true;
        }
        send_terminal_bytes(*bytes);
        return true;
    }
    if (auto* vnc = std::get_if<live::Vnc>(&live)) {
        if (vnc_status(*vnc->session).kind != SessionStatus::Kind::Connected) return false;
        auto events = vnc_keyboard.key(key);
        if (events.empty()) return false;
        send_vnc_keys(std::move(events));
        return true;
    }
    // A connected device session was already offered its keys in device_takes_key, at the top of
    // key_input.
    return false;
}

// What named keys do on Remote's own pages, once everything with a prior claim has declined. False
// leaves the key to the focused text field.
bool RemoteApp::named_key(const ui::KeyEvent& key) {
    const ui::NamedKey* named = key.named();
    if (!named) return false;
    switch (*named) {
        case ui::NamedKey::Enter:
            if (key.repeat) return true;  // a held Enter saves or connects once, not again
            // A control reached with Tab is pressed first; only without one does Enter save the
            // form or ask to connect to the selected row.
            if (activate_keyboard_target(true)) return true;
            if (is_form(route)) {
                update(message::SaveForm{});
            } else if (std::holds_alternative<route::List>(route) && selected) {
                update(message::RequestConnect{*selected});
            }
            return true;
        case ui::NamedKey::Tab:
            move_keyboard_focus(!key.modifiers.shift);
            return true;
        case ui::NamedKey::Space:
            // In a text field Space is typed; on a control Tab moved to, it presses it.
            if (focused || key.repeat) return false;
            return activate_keyboard_target(false);
        case ui::NamedKey::ArrowUp:
        case ui::NamedKey::ArrowDown:
            // On the "Through SSH" list, the arrows move the choice.
            if (is_form(route) && !focused && keyboard_target &&
                std::holds_alternative<message::SelectGateway>(keyboard_target->message)) {
                step_gateway(*named == ui::NamedKey::ArrowDown ? 1 : -1);
                return true;
            }
            // In a text field the arrows belong to the field, so they move the list's selection
            // only while no field has focus.
            if (!std::holds_alternative<route::List>(route) || focused) return false;
            move_selection(*named == ui::NamedKey::ArrowDown);
            return true;
        case ui::NamedKey::Escape:
            // Escape undoes one thing at a time, the outermost first: the open rail, then on the
            // list the search, elsewhere fullscreen, and last the page itself.
            if (narrow && navigation == NavigationSetting::Open) {
                navigation = NavigationSetting::Closed;
                needs_repaint = true;
            } else if (std::holds_alternative<route::List>(route)) {
                if (focused == Field::Search) {
                    set_field_text(Field::Search, {});
                    focus_field(std::nullopt);
                    needs_repaint = true;
                }
            } else if (fullscreen_page()) {
                update(message::ToggleFullscreen{});
            } else {
                update(message::CancelForm{});
            }
            return true;
        default:
            return false;
    }
}

// ---- Keyboard focus ----

std::vector<HitRegion> RemoteApp::tab_order() const {
    // Built from the last frame's click targets, so Tab reaches what was painted and can be
    // clicked. The regions come in painting order and are sorted into reading order below.
    std::vector<HitRegion> regions;
    for (const HitRegion& region : hit_regions) {
        if (confirmation && !is_confirmation_message(region.message)) continue;
        if (region.rect.width <= 0 || region.rect.height <= 0) continue;
        // The regions are the last frame's: a field the page no longer shows (the kind changed
        // since) is passed over.
        if (const auto* field = std::get_if<message::FocusField>(&region.message)) {
            const auto which = static_cast<Field>(field->field);
            const bool shown =
                field->field < field_count &&
                (std::holds_alternative<route::List>(route)
                     ? which == Field::Search
                     : is_form(route) && std::ranges::find(form_fields(fields.kind), which) !=
                                             form_fields(fields.kind).end());
            if (!shown) continue;
        }
        // Both message and place must match for a region to be dropped as a repeat; the same
        // action offered at two places remains two stops.
        if (std::ranges::any_of(regions, [&](const HitRegion& seen) {
                return seen.message == region.message && seen.rect == region.rect;
            }))
            continue;
        regions.push_back(region);
    }
    // What ends left of the page counts as the rail, with half a pixel of tolerance for rounding.
    // A question turns this grouping off, since its buttons are ordered purely by position.
    const float rail_right = page_left();
    const auto in_rail = [&](const HitRegion& region) {
        return !confirmation && region.rect.right() <= rail_right + 0.5f;
    };
    const auto centre_y = [](const HitRegion& region) {
        return region.rect.y + region.rect.height / 2;
    };
    // The rail comes first, then everything from top to bottom. The stable sort keeps painting
    // order where centres are equal.
    std::ranges::stable_sort(regions, [&](const HitRegion& a, const HitRegion& b) {
        if (in_rail(a) != in_rail(b)) return in_rail(a);
        return centre_y(a) < centre_y(b);
    });
    // Lines: what starts within the first one's height belongs to it; each read from the left.
    for (std::size_t start = 0; start < regions.size();) {
        // For a first region from 100 to 140, another centred at 130 joins its line and one
        // centred at 150 starts the next. The limit is always the first region's bottom, so a
        // staggered run can't stretch a line without end.
        std::size_t end = start + 1;
        while (end < regions.size() && in_rail(regions[end]) == in_rail(regions[start]) &&
               centre_y(regions[end]) < regions[start].rect.bottom())
            ++end;
        std::stable_sort(
            regions.begin() + static_cast<std::ptrdiff_t>(start),
            regions.begin() + static_cast<std::ptrdiff_t>(end),
            [](const HitRegion& a, const HitRegion& b) { return a.rect.x < b.rect.x; });
        start = end;
    }
    return regions;
}

void RemoteApp::move_keyboard_focus(bool forward) {
    const std::vector<HitRegion> order = tab_order();
    if (order.empty()) return;
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < order.size() && !at; ++i) {
        const RemoteMessage& message = order[i].message;
        const auto* field = std::get_if<message::FocusField>(&message);
        // The starting point is the focused text field or else the control Tab moved to. The
        // latter is matched by message and place, which tells apart two controls carrying the same
        // message.
        if ((field && focused && field->field == static_cast<std::size_t>(*focused)) ||
            (keyboard_target && message == keyboard_target->message &&
             order[i].rect == keyboard_target->rect))
            at = i;
    }
    // The focused control moved since (the list scrolled): where it is now.
    for (std::size_t i = 0; i < order.size() && !at && keyboard_target; ++i)
        if (order[i].message == keyboard_target->message) at = i;
    const std::size_t count = order.size();
    // Wraps at both ends. Adding count before subtracting keeps the unsigned index from going
    // below zero: with three stops, back from 0 is (0 + 3 - 1) % 3 = 2. With nothing focused, Tab
    // takes the first and Shift+Tab the last.
    const std::size_t next = !at       ? (forward ? 0 : count - 1)
                             : forward ? (*at + 1) % count
                                       : (*at + count - 1) % count;
    const RemoteMessage message = order[next].message;
    needs_repaint = true;
    // The keyboard is either in a text field or on keyboard_target. One is let go before the other
    // is taken, because activate_keyboard_target does nothing while a field has focus.
    if (std::holds_alternative<message::FocusField>(message)) {
        keyboard_target.reset();
        update(message);
        return;
    }
    focus_field(std::nullopt);
    keyboard_target = KeyboardTarget{message, order[next].rect};
}

std::optional<ui::Rect> RemoteApp::keyboard_target_rect() const {
    if (!keyboard_target) return std::nullopt;
    // An exact match is preferred, so the ring stays on the very control Tab chose. If that one
    // has moved, as when the list scrolls, looking it up by message alone finds its new place.
    for (const HitRegion& region : hit_regions)
        if (region.message == keyboard_target->message && region.rect == keyboard_target->rect)
            return region.rect;
    return region_of(keyboard_target->message);
}

// Presses the control Tab moved to and reports whether there was one, so callers can fall back to
// their default. A target left over from the page is refused while a question is open.
bool RemoteApp::activate_keyboard_target(bool enter) {
    if (!keyboard_target || focused) return false;
    if (confirmation && !is_confirmation_message(keyboard_target->message)) return false;
    // Copied, because update() may clear or replace keyboard_target while the message is still
    // needed below.
    const RemoteMessage message = keyboard_target->message;
    update(message);
    // On a list row Enter selects and then asks to connect, while Space only selects.
    if (const auto* row = std::get_if<message::Select>(&message); row && enter)
        update(message::RequestConnect{row->id});
    return true;
}

// ---- Accessibility ----

ui::a11y::AccessNode RemoteApp::accessibility() const {
    std::vector<AccessNode> children;
    // Bounds come from the last painted frame's regions. A control that frame didn't show stays in
    // the tree without bounds.
    const auto bound = [&](AccessNode node, const RemoteMessage& message) {
        node.bounds = region_of(message);
        return node;
    };
    {
        const AccessNode list_item =
            bound({.role = Role::Button,
                   .label = "Connections",
                   .id = "remote.nav.list",
                   .states = {.selected = std::holds_alternative<route::List>(route)}},
                  message::ShowList{});
        const AccessNode add_item =
            bound({.role = Role::Button, .label = "Add connection", .id = "remote.connection.new"},
                  message::NewConnection{});
        // Only the narrow layout has the menu button, so only there is the toggle announced.
        if (narrow) {
            children.push_back(
                bound({.role = Role::Button,
                       .label = navigation_open() ? "Close navigation" : "Open navigation",
                       .description = "Show Connections and Add connection",
                       .id = "remote.nav.toggle"},
                      message::ToggleNavigation{}));
        }
        // Follows navigation_open(), not the slide's progress, so the items enter or leave the
        // tree as soon as the setting changes.
        if (!narrow || navigation_open()) {
            std::vector<AccessNode> items = {list_item, add_item};
            if (const auto target = live_session_target()) {
                const ConnectionProfile* profile = find_connection(*target);
                const bool connected = session_status(live)->kind == SessionStatus::Kind::Connected;
                items.push_back(
                    bound({.role = Role::Button,
                           .label = (profile ? profile->name : std::string("Session")) + ": " +
                                    (connected ? "connected" : "connecting"),
                           .description = "Back to the live session (Control S)",
                           .id = "remote.nav.session",
                           .states = {.selected = std::holds_alternative<route::Session>(route)}},
                          message::OpenSession{}));
            }
            children.push_back(
                AccessNode{.role = Role::Group, .label = "Remote navigation"}.with_children(
                    std::move(items)));
        }
    }
    // The same three-way split as in paint: list, session, and otherwise a form.
    if (std::holds_alternative<route::List>(route)) {
        children.push_back(list_nodes());
    } else if (std::holds_alternative<route::Session>(route)) {
        children.push_back(session_nodes());
    } else {
        children.push_back(form_nodes());
    }
    if (confirmation) {
        const DialogTexts texts = dialog_texts(*confirmation, *this);
        // The dialog is given the whole content area, which the scrim covers, while its buttons
        // keep the places where they were painted.
        children.push_back(AccessNode{.role = Role::Dialog,
                                      .label = texts.title,
                                      .description = texts.accessible,
                                      .bounds = content}
                               .with_children({bound({.role = Role::Button,
                                                      .label = "Cancel",
                                                      .id = "remote.confirmation.cancel"},
                                                     message::Cancel{}),
                                               bound({.role = Role::Button,
                                                      .label = texts.confirm,
                                                      .id = "remote.confirmation.confirm"},
                                                     message::Confirm{})}));
    }
    if (!notice.empty()) {
        children.push_back({.role = Role::Status, .label = notice, .id = "remote.action.notice"});
    }
    AccessNode window =
        AccessNode{.role = Role::Window, .label = "Remote", .bounds = content}.with_children(
            std::move(children));
    // The control Tab moved to: the first one placed where it was painted.
    if (const auto rect = keyboard_target_rect()) {
        // Walks the tree depth first, and any_of stops at the first success, so at most one node
        // is marked focused here. It is a std::function because the lambda has to call itself by
        // name.
        const std::function<bool(AccessNode&)> mark = [&](AccessNode& node) {
            // Nodes are matched by place, since they don't carry the message. The role test keeps
            // a group or the window itself from being marked if its bounds happen to coincide.
            if ((node.role == Role::Button || node.role == Role::Toggle ||
                 node.role == Role::ListItem) &&
                node.bounds == rect) {
                node.states.focused = true;
                return true;
            }
            return std::ranges::any_of(node.children, mark);
        };
        (void)mark(window);
    }
    return window;
}

}  // namespace remote
