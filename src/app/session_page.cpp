// The session page: a status card while the session is not connected; once it is, a top bar and
// the remote surface (the terminal, or the remote picture fitted or at 1:1, optionally fullscreen).
#include <algorithm>

#include "app/remote_app.hpp"
#include "app/view.hpp"
#include "base/unicode.hpp"
#include "rfb/framebuffer.hpp"
#include "vt/terminal_view.hpp"

namespace remote {

namespace {

namespace colors = ui::tokens::colors;
using ui::a11y::AccessNode;
using ui::a11y::Role;
using Kind = SessionStatus::Kind;

// Both terminal_fit and paint_session take this height off the page, so the grid worked out
// without painting matches the area painted. The bar's own layout depends on it too: the 32-high
// buttons sit 8 below its top, which leaves 8 under them.
constexpr float top_bar_height = 48;
// In the unit of frame.now, since paint_session adds it to that clock to get the moment the flash
// ends.
constexpr double bell_flash_seconds = 0.15;

// One button in the card's bottom row. The message is registered with the button's rectangle when
// the row is painted, and primary decides both the style and the width: 132 for a primary button,
// 104 for another.
struct CardButton {
    std::string label;
    RemoteMessage message;
    bool primary = false;
};

// What a status card says and offers.
struct StatusCard {
    std::string title;
    std::vector<std::string> lines;
    std::vector<CardButton> buttons;
    // Chooses the colour of the title pill: accent for Busy, danger for Failed, muted for Quiet.
    // Cards that set no tone stay Quiet.
    enum class Tone : std::uint8_t { Quiet, Busy, Failed } tone = Tone::Quiet;
};

// Gives a second line for the card of an unavailable connection. An empty result means there is
// nothing to add, and paint_session then appends no line. The views point at string literals, so
// they stay valid after the return.
std::string_view readiness_hint(TransportReadiness readiness) {
    switch (readiness) {
        case TransportReadiness::CapabilityRequired:
            return "Use Mavo device control now, or install Remote with live network and "
                   "host-key trust access.";
        case TransportReadiness::BackendUnavailable:
            return "Edit this saved profile to use SSH, VNC, or Mavo device control.";
        case TransportReadiness::InvalidProfile:
            return "No connection was attempted.";
        default:
            return {};
    }
}

// What the connected surface shows: the live session's own transport, or the profile's kind for a
// session with no worker behind it.
ConnectionKind surface_kind(const LiveSession& session, const ConnectionProfile& profile) {
    if (std::holds_alternative<live::Ssh>(session)) return ConnectionKind::Ssh;
    if (std::holds_alternative<live::Vnc>(session)) return ConnectionKind::Vnc;
    if (std::holds_alternative<live::Device>(session)) return ConnectionKind::Mavo;
    return profile.kind;
}

}  // namespace

namespace {

// Decides from the wording of a failure whether the host itself could not be reached. The text is
// lowercased first, so the signs in the list must be written in lower case: "Connection refused by
// peer" matches "connection refused". Wording that matches no sign gives false, and
// take_session_frames then does not mark the host offline.
bool host_unreachable(std::string_view failure) {
    const std::string text = to_lower(failure);
    for (const std::string_view sign :
         {"connection refused", "timed out", "no route to host", "network is unreachable",
          "host is unreachable", "could not resolve", "name or service not known"}) {
        if (text.find(sign) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Moves the view over a 1:1 picture and reports whether it really moved. It works from the
// rectangles the last paint_session stored, so it does nothing before a picture has been painted,
// or once a paint without a picture has reset image_rect.
bool RemoteApp::pan_picture(float dx, float dy) {
    if (scale_to_fit || !remote_image || !picture_area || !image_rect) return false;
    const ui::Rect area = *picture_area;
    const ui::Rect shown = *image_rect;
    const ui::Point before = picture_pan;
    // The pan runs from 0 to the part of the picture that does not fit: 1920 wide in an area of
    // 1200 gives 0 to 720. The inner max keeps the upper bound at 0 when the picture is the
    // smaller one, because std::clamp is undefined when its upper bound is below its lower one.
    picture_pan.x = std::clamp(picture_pan.x + dx, 0.0f, std::max(0.0f, shown.width - area.width));
    picture_pan.y =
        std::clamp(picture_pan.y + dy, 0.0f, std::max(0.0f, shown.height - area.height));
    // At the end of the range the clamp gives back the old value. Returning here without asking
    // for a repaint is what ends the run of frames that follow_pointer_at_edges keeps going.
    if (picture_pan == before) return false;
    needs_repaint = true;
    return true;
}

void RemoteApp::follow_pointer_at_edges(ui::Rect area) {
    // The pointer near an edge with more picture beyond it moves the view that way, faster the
    // nearer it is; each frame asks for the next while the view moves.
    constexpr float zone = 32, fastest = 18;
    // The view holds still while the picture is fitted, while a confirmation is open, while the
    // pointer is outside the area, and while the window lacks focus.
    if (scale_to_fit || confirmation || !area.contains(pointer) || !window_focused) return;
    // The speed grows linearly from 0 at the zone's inner border to 18 per frame at the edge
    // itself. With the pointer 8 from the left edge it is -18 * (32 - 8) / 32 = -13.5. The low
    // side is tested first, so it wins where an area is so narrow that both zones overlap.
    const auto speed = [&](float from_low, float from_high) {
        if (from_low < zone) return -fastest * (zone - from_low) / zone;
        if (from_high < zone) return fastest * (zone - from_high) / zone;
        return 0.0f;
    };
    const float dx = speed(pointer.x - area.x, area.right() - pointer.x);
    const float dy = speed(pointer.y - area.y, area.bottom() - pointer.y);
    // The result is not needed here: pan_picture itself sets needs_repaint when the view moved,
    // and that brings the next step.
    if (dx != 0 || dy != 0) (void)pan_picture(dx, dy);
}

// Brings what the live session has produced into the page's state: terminal output, a new picture,
// a new cursor shape. The order matters. Leftovers of an ended session are dropped before a new
// picture is taken, since dropping them later would throw the new picture away, and the status for
// presence is read after the pumps have run.
void RemoteApp::take_session_frames() {
    // What an ended session left on the page goes once the new one is connected, before its
    // first picture is taken.
    if (const auto status = session_status(live);
        status && status->kind == Kind::Connected && (ended_ssh || kept_picture)) {
        ended_ssh.reset();
        // The picture is dropped only if it was marked as kept from an ended session. The exchange
        // clears the mark in the same step, so a picture of the new session is not removed on a
        // later call.
        if (std::exchange(kept_picture, false)) remote_image.reset();
    }
    follow_secret_question();
    if (SshSession* ssh = ssh_session()) {
        pump_ssh_paste(*ssh);
        // Noted before the pump, because the output it feeds to the screen can switch between the
        // normal and the alternate grid. The comparison further down needs the value from before.
        const bool alternate = ssh->screen.alternate_screen();
        if (pump_ssh_output(*ssh)) {
            needs_repaint = true;
            terminal_scrolled = 0;  // new output returns the view to the bottom
        }
        // Output the frame's budget left is fed on the next frame.
        if (ssh->unfed_at < ssh->unfed.size() || ssh->output.size() > 0) needs_repaint = true;
        // A selection belongs to the grid it was made on.
        if (ssh->screen.alternate_screen() != alternate) terminal_selection.clear();
        // Keeps the scroll offset within the history there is now: an offset of 200 with 150 lines
        // of history becomes 150.
        terminal_scrolled = std::min(terminal_scrolled, ssh->screen.history_size());
    }
    if (auto* vnc = std::get_if<live::Vnc>(&live)) {
        if (auto snapshot = take_new_snapshot(*vnc->session->frames, vnc_generation);
            snapshot && snapshot->pixels) {
            // The pixels are shared, not copied: the worker never writes a published frame.
            std::shared_ptr<const std::uint8_t[]> buffer(snapshot->pixels,
                                                         snapshot->pixels->data());
            // The buffer made above is an aliasing shared_ptr: it points at the bytes but shares
            // ownership with the snapshot's pixel container, so the bytes live as long as the
            // image holds the buffer. If no image can be made from the size and buffer, the
            // previous picture stays on the page.
            if (auto image = ui::RgbaImage::make_shared_buffer(snapshot->width, snapshot->height,
                                                               std::move(buffer))) {
                remote_image = std::move(*image);
                needs_repaint = true;
            }
        }
        // Asked on each call, outside the snapshot branch, because the cursor's shape can change
        // while the picture does not.
        take_remote_cursor(*vnc->session);
    }
    if (DeviceSession* device = device_session()) {
        if (auto picture = take_device_picture(*device)) {
            remote_image = std::move(*picture);
            needs_repaint = true;
        }
    }
    const auto status = session_status(live);
    // Set here and not cleared when the status moves on, so that paint_session can tell a session
    // that ended after connecting, whose screen is worth showing under the card, from one that
    // never got that far.
    if (status && status->kind == Kind::Connected) session_was_connected = true;
    // A host that answered is online; one that refused the connection or could not be reached
    // is offline. Sign-in problems and host-key questions say nothing against it.
    if (status && session_target && status->kind == Kind::Connected)
        learn_presence(*session_target, Presence::Online);
    if (status && session_target && status->kind == Kind::Failed &&
        host_unreachable(status->message))
        learn_presence(*session_target, Presence::Offline);
}

// Carries clipboard text both ways between the local clipboard and the VNC server.
// clipboard_synced holds the last text that went in either direction, which stops an echo: text
// taken from the server is put on the local clipboard, seen there as the current text, recognised
// as the same and not sent back.
void RemoteApp::pump_vnc_clipboard() {
    auto* vnc = std::get_if<live::Vnc>(&live);
    if (!vnc) return;
    ui::Clipboard& local = ui::clipboard();
    if (auto text = take_vnc_cut_text(*vnc->session)) {
        local.set(*text);
        // The text is moved only after the clipboard has been given it; the other way round would
        // set an emptied string.
        clipboard_synced = std::move(*text);
    }
    // Local copies go to the server only while its page is shown, and the clipboard as it is
    // when the page first shows a connected session.
    if (clipboard_seen == local.changes() || !std::holds_alternative<route::Session>(route) ||
        vnc_status(*vnc->session).kind != SessionStatus::Kind::Connected)
        return;
    // The change counter is marked as seen only past the checks above. A copy made while the page
    // is hidden or the session not yet connected therefore stays pending and is looked at on the
    // first call that passes them. It is marked before the text is examined, so empty or already
    // synced text is not fetched again on later calls.
    clipboard_seen = local.changes();
    std::string text = local.get();
    if (text.empty() || text == clipboard_synced) return;  // nothing, or the server's own
    // Copied first, because the text is moved into the send call on the next line.
    clipboard_synced = text;
    send_vnc_cut_text(*vnc->session, std::move(text));
}

// Turns the server's latest cursor shape into an image for paint_session to draw at the local
// pointer. A shape counts as new when its pixel buffer is another one than last time; the pixels
// themselves are not compared.
void RemoteApp::take_remote_cursor(const VncSession& session) {
    std::optional<rfb::CursorImage> shape = session.cursor->get();
    if (!shape || shape->pixels == remote_cursor_pixels) return;
    // Remembered before the size is checked, so that a hidden cursor, or a shape no image can be
    // made from, is handled once and not again on each call.
    remote_cursor_pixels = shape->pixels;
    // The old shape goes first. The early return and a failed image below then both leave no
    // remote cursor to draw, instead of a stale one.
    remote_cursor.reset();
    needs_repaint = true;
    if (shape->width == 0 || shape->height == 0) return;  // the server hid its cursor
    std::shared_ptr<const std::uint8_t[]> buffer(shape->pixels, shape->pixels->data());
    // As with the picture, the buffer shares ownership of the shape's pixels, so nothing is
    // copied. The hot spot stays in the shape's own pixels and is scaled when painted.
    if (auto image =
            ui::RgbaImage::make_shared_buffer(shape->width, shape->height, std::move(buffer)))
        remote_cursor = RemoteCursor{std::move(*image), shape->hot_x, shape->hot_y};
}

// A text scale below 1 does not shrink the terminal, while one above 1 multiplies with the zoom:
// 0.8 with zoom 1.5 gives 1.5, and 1.25 with zoom 1.5 gives 1.875. Fitting the grid and painting
// it must both use this value, or the columns counted would not match the cells drawn.
float RemoteApp::terminal_scale() const {
    return std::max(1.0f, text_scale) * terminal_zoom;
}

// Works out how many columns and rows fit the page without relying on an earlier paint. It repeats
// paint_session's choice of area: the whole page in fullscreen, otherwise the page less its top
// bar, so a page 800 high leaves 752. A page lower than the bar gives height 0, not a negative
// one.
GridFit RemoteApp::terminal_fit() const {
    ui::Rect area = page_rect();
    if (!fullscreen_page()) {
        area.y += top_bar_height;
        area.height = std::max(0.0f, area.height - top_bar_height);
    }
    return fitting_grid(area, terminal_scale());
}

// Resizes the remote terminal once the wanted grid has held still for terminal_resize_delay, so
// dragging a window edge does not send a resize for each step. The first call with a new fit
// stores it with the time, later calls with the same fit wait out the delay, and the resize is
// then tried.
void RemoteApp::follow_terminal_size(GridFit fit, double now) {
    SshSession* ssh = ssh_session();
    if (!ssh) return;
    // The screen already has this size, so a pending wish is dropped. Dragging a window out and
    // back within the delay therefore sends nothing.
    if (fit == GridFit{ssh->screen.width(), ssh->screen.height()}) {
        terminal_size_wanted.reset();
        return;
    }
    // A different fit starts the wait again from now. With changes at 0 and at 0.1 seconds, the
    // delay counts from 0.1.
    if (!terminal_size_wanted || terminal_size_wanted->first != fit) {
        terminal_size_wanted = {fit, now};
        return;
    }
    if (now - terminal_size_wanted->second < terminal_resize_delay) return;
    // A full input queue keeps the wish: the next frame tries again.
    if (resize_ssh_terminal(*ssh, {static_cast<std::uint16_t>(fit.columns),
                                   static_cast<std::uint16_t>(fit.rows)})) {
        terminal_size_wanted.reset();
        // The selection was made on cells of the old grid and would mark other text in the new
        // one.
        terminal_selection.clear();
        needs_repaint = true;
    }
}

// Paints one of three things: a note when the profile is gone, the connected surface, or the
// status card. Painting also sets state that others read: add_region ties each button's rectangle
// to its message, which session_nodes looks up with region_of, while image_rect and picture_area
// are what pan_picture works from. A path that shows no live picture must reset image_rect.
void RemoteApp::paint_session(ui::Frame& frame, ui::Rect page) {
    const auto& palette = colors::colors();
    ui::Scene& scene = frame.scene;
    // Cleared up front, so that the paths which draw no remote surface leave none behind for
    // session_nodes to report.
    surface_rect.reset();
    const Uuid id = std::get<route::Session>(route).id;
    const ConnectionProfile* profile = find_connection(id);
    if (!profile) {
        image_rect.reset();
        frame.text.draw_text(scene, "Connection no longer exists.", palette.text_muted,
                             {page.x + 24, page.y + 24}, 14);
        return;
    }
    // The live session counts only if it was started for the connection this page shows. Otherwise
    // the status is empty and the card says "Not connected", whatever another session is doing.
    const std::optional<SessionStatus> status =
        session_target == id ? session_status(live) : std::nullopt;
    std::string target = view::target_text(*profile);
    if (const std::string via = view::gateway_text(*profile, connections); !via.empty())
        target += " · " + via;

    const auto* ssh = std::get_if<live::Ssh>(&live);
    const TerminalScreen* screen = ssh ? &ssh->session->screen : nullptr;
    bool flash = false;
    if (screen) {
        // A bell flashes the top bar for a moment.
        if (screen->bells() != bells_seen) {
            // Bells are noticed by a changed count, so several between two paints make one flash.
            // A bell at 10.00 flashes until 10.15, and another at 10.10 moves the end to 10.25.
            bells_seen = screen->bells();
            bell_flash_until = frame.now + bell_flash_seconds;
        }
        flash = frame.now < bell_flash_until;
    }
    if (status && status->kind == Kind::Connected) {
        const ConnectionKind kind = surface_kind(live, *profile);
        const bool picture = kind != ConnectionKind::Ssh;
        ui::Rect area = page;
        if (!fullscreen_page()) {
            const ui::Rect bar{page.x, page.y, page.width, top_bar_height};
            scene.fill_rect(bar, flash ? palette.accent.with_alpha(0.35f) : palette.panel);
            ui::chrome::chrome_hairline(scene, {bar.x, bar.bottom() - 1, bar.width, 1});
            scene.fill_rounded({bar.x + 13, bar.y + 19, 10, 10}, 5, palette.success);
            // The buttons are laid out from the right edge inwards. In a bar from 0 to 1000,
            // Disconnect starts at 876, Fullscreen at 760 and, for a picture, the scale button at
            // 648.
            const ui::Rect leave{bar.right() - 12 - 112, bar.y + 8, 112, 32};
            const ui::Rect full{leave.x - 12 - 104, bar.y + 8, 104, 32};
            ui::Button::paint(scene, frame.text, full, "Fullscreen", ui::ButtonStyle::Secondary,
                              full.contains(pointer));
            add_region(full, message::ToggleFullscreen{});
            // The left end of the row of buttons so far. The scale button moves it further left,
            // and the name and details must end before it.
            float buttons_left = full.x;
            if (picture) {
                const ui::Rect scale{full.x - 8 - 104, bar.y + 8, 104, 32};
                ui::Button::paint(scene, frame.text, scale,
                                  scale_to_fit ? "Scale: Fit" : "Scale: 1:1",
                                  ui::ButtonStyle::Secondary, scale.contains(pointer));
                add_region(scale, message::ToggleScale{});
                buttons_left = scale.x;
            }
            ui::Button::paint(scene, frame.text, leave, "Disconnect", ui::ButtonStyle::Danger,
                              leave.contains(pointer));
            add_region(leave, message::Disconnect{});
            // The width left for text, between the status dot and the buttons with a gap of 16: in
            // a bar 1000 wide with the scale button it is 648 - 16 - 32 = 600. The name may take
            // all of it, and the details get what remains. In a very narrow window it is 0.
            const float room = std::max(0.0f, buttons_left - 16 - (bar.x + 32));
            const std::string name = view::elide(frame.text, profile->name, 14, 2, room);
            const float name_y = bar.y + (top_bar_height - frame.text.line_height(14)) / 2;
            frame.text.draw_text_weighted(scene, name, palette.text, {bar.x + 32, name_y}, 2, 14);
            const float name_width = frame.text.measure_weighted(name, 14, 2);
            const std::string_view transport = kind == ConnectionKind::Ssh   ? "shell"
                                               : kind == ConnectionKind::Vnc ? "framebuffer"
                                                                             : "workspace stream";
            // The remote program's window title, when it set one, comes last: whatever it says,
            // where the session goes stays in view, and a long title is what gets cut.
            const std::string title = screen && !picture ? screen->title() : std::string();
            // A device session says which way its link goes: straight, or through a relay.
            const auto* device = std::get_if<live::Device>(&live);
            std::string path = device ? device->session.path : std::string();
            // While the device link is being restored, the stored path gives way to the connection
            // text, the same one session_nodes uses for its status.
            if (device && device->session.reconnecting)
                path = device_connected_text(device->session);
            const std::string detail = "· " + target + " · " + std::string(transport) +
                                       (path.empty() ? std::string() : " · " + path) +
                                       (title.empty() ? std::string() : " · " + title);
            // Below 24 there is no room for anything readable, so the details are left out whole.
            // With 600 of room and a name 200 wide, they get 392.
            if (room - name_width - 8 > 24) {
                frame.text.draw_text(scene,
                                     view::elide(frame.text, detail, 12, 0, room - name_width - 8),
                                     palette.text_muted,
                                     {bar.x + 32 + name_width + 8,
                                      bar.y + (top_bar_height - frame.text.line_height(12)) / 2},
                                     12);
            }
            area = {page.x, bar.bottom(), page.width, std::max(0.0f, page.bottom() - bar.bottom())};
        }
        // For a terminal this is the final value. For a picture it is narrowed further down to the
        // part that is visible.
        surface_rect = area;
        if (!picture) {
            image_rect.reset();
            if (screen) follow_terminal_size(fitting_grid(area, terminal_scale()), frame.now);
            paint_terminal(scene, frame.monospace, area, screen,
                           {.scale = terminal_scale(),
                            .scrolled = terminal_scrolled,
                            .selection = &terminal_selection});
            // The bar that shows the bell is not painted in fullscreen, so a thin strip along the
            // top stands in for it.
            if (flash && fullscreen_page())
                scene.fill_rect({area.x, area.y, area.width, 3}, palette.accent);
            return;
        }
        // Painted first because the picture need not cover the area: a fitted one leaves margins
        // and a small one at 1:1 leaves space around it.
        scene.fill_rect(area, palette.surface);
        if (!remote_image) {
            image_rect.reset();
            frame.text.draw_text(scene, "Connected — waiting for the first framebuffer update…",
                                 palette.text_muted, {area.x + 24, area.y + 24}, 13);
            return;
        }
        // Must run before the picture is placed, so that a pan made here already counts in this
        // frame. It still measures against the rectangles stored by the previous paint, and
        // without those nothing moves.
        follow_pointer_at_edges(area);
        const view::PicturePlacement placed =
            view::place_picture(remote_image->width(), remote_image->height(), area, scale_to_fit,
                                scale_factor, picture_pan);
        const ui::Rect shown = placed.dest;
        image_rect = shown;
        surface_rect = placed.visible;
        picture_area = area;
        // At 1:1 the picture can reach beyond the area, and the cursor can overlap its border. The
        // clip keeps both off the top bar until the matching pop.
        scene.push_clip(area);
        scene.image(remote_image, shown);
        // The remote cursor at the local pointer, at the picture's scale: it moves without
        // waiting for the server.
        if (remote_cursor && placed.visible.contains(pointer) && !confirmation) {
            // Derived from the picture as shown, so it holds for fitted and 1:1 views alike. A
            // picture 1920 wide shown at 960 gives 0.5, and a hot spot 8 into the shape then lies
            // 4 from its left side on the page, which keeps it exactly under the pointer.
            const float scale = shown.width / static_cast<float>(remote_image->width());
            const auto& shape = *remote_cursor->image;
            scene.image(remote_cursor->image, {pointer.x - remote_cursor->hot_x * scale,
                                               pointer.y - remote_cursor->hot_y * scale,
                                               shape.width() * scale, shape.height() * scale});
        }
        scene.pop();
        // Where the view is in a picture larger than the page: a bar along each such side.
        constexpr float bar_thickness = 6;
        const ui::Color bar_color = palette.text_muted.with_alpha(0.55f);
        // The half unit of slack keeps rounding in the placement from showing a bar on a picture
        // that fits.
        if (shown.width > area.width + 0.5f) {
            // The bar's share of the side equals the visible share of the picture. An area of 1000
            // showing a picture 2000 wide gives a length of 500; panned by 400, the bar starts at
            // 400 / 2000 * 1000 = 200, and at the largest pan of 1000 it runs from 500 to the
            // right end.
            const float length = area.width * area.width / shown.width;
            const float at = area.x + (area.x - shown.x) / shown.width * area.width;
            scene.fill_rounded({at, area.bottom() - bar_thickness - 2, length, bar_thickness},
                               bar_thickness / 2, bar_color);
        }
        if (shown.height > area.height + 0.5f) {
            const float length = area.height * area.height / shown.height;
            const float at = area.y + (area.y - shown.y) / shown.height * area.height;
            scene.fill_rounded({area.right() - bar_thickness - 2, at, bar_thickness, length},
                               bar_thickness / 2, bar_color);
        }
        if (fullscreen_page()) {
            const ui::Rect hint{area.right() - 170 - 10, area.y + 12 - 4, 160,
                                frame.text.line_height(12) + 8};
            ui::surface::pill(scene, hint, palette.scrim.with_alpha(0.55f));
            frame.text.draw_text(scene, "Esc to exit fullscreen", palette.on_accent,
                                 {area.right() - 170, area.y + 12}, 12);
        }
        return;
    }
    // From here on only the card is shown. Without an image_rect, pan_picture refuses to move
    // anything.
    image_rect.reset();
    // A session that has ended leaves its last screen or picture, faded, under the card, and so
    // does one being started again until the new one shows something.
    if (session_target == id) {
        // The live screen is used only if this session got as far as connecting. A session still
        // starting has nothing to show yet, so the screen kept from the ended one stays until
        // then.
        const TerminalScreen* last = screen && session_was_connected ? screen
                                     : ended_ssh                     ? &ended_ssh->screen
                                                                     : nullptr;
        if (last) {
            paint_terminal(scene, frame.monospace, page, last,
                           {.scale = terminal_scale(), .dimmed = true});
        } else if (remote_image && !screen) {
            // Fitted to the page even when the view was at 1:1, so the whole last picture is under
            // the card. The veil on the next line fades it, a job the dimmed option does for a
            // terminal.
            scene.image(remote_image,
                        view::fit_image(remote_image->width(), remote_image->height(), page));
            scene.fill_rect(page, palette.ground.with_alpha(0.6f));
        }
    }

    // A status card.
    StatusCard card;
    const bool mavo = profile->kind == ConnectionKind::Mavo;
    if (!status) {
        card.title = "Not connected";
        card.lines = {"This transport is unavailable in this build.",
                      "Your saved connection is unchanged."};
    } else {
        switch (status->kind) {
            case Kind::Connecting:
                card.tone = StatusCard::Tone::Busy;
                if (mavo) {
                    card.title = "Waiting for consent…";
                    card.lines = {
                        "Opening an authenticated route to the exact target, then "
                        "waiting for it to share a workspace surface…"};
                } else {
                    card.title = "Connecting…";
                    card.lines = {"Negotiating the transport and authenticating…"};
                }
                break;
            case Kind::Closed:
                card.title = "Session ended";
                card.lines = {"The remote closed the session."};
                break;
            case Kind::Unavailable:
                card.title = "Connection not available";
                card.lines = {status->message};
                if (const auto hint = readiness_hint(profile_readiness(*profile, connections));
                    !hint.empty())
                    card.lines.emplace_back(hint);
                // Added here, before the buttons common to the other cards, so it stands to the
                // left of them.
                card.buttons.push_back({"Edit profile", message::EditConnection{id}});
                break;
            case Kind::Failed:
                card.tone = StatusCard::Tone::Failed;
                card.title = "Connection failed";
                card.lines = {status->message, "This is the real error — nothing is simulated."};
                break;
            // Not reached, because a connected session returned above; the case is here so that
            // the switch names each kind it may meet.
            case Kind::Connected:
                break;
        }
    }
    // Set when the card offers to trust or forget a host key. It then leaves out Retry and lets
    // the wrapped text run long.
    bool key_button = false;
    // An SSH session's host key, or the one of a VNC session's SSH gateway.
    {
        if (const auto problem = recorded_host_key_problem(id)) {
            if (std::holds_alternative<UnknownKey>(*problem)) {
                // Put at the front, so the key's button comes first in the row, ahead of one the
                // switch may have added.
                card.buttons.insert(card.buttons.begin(),
                                    {"Trust key", message::RequestTrustHostKey{id}});
                key_button = true;
            } else if (std::holds_alternative<ChangedKey>(*problem)) {
                card.buttons.insert(card.buttons.begin(),
                                    {"Forget key", message::RequestForgetHostKey{id}});
                key_button = true;
            }
        }
    }
    // A sign-in question: the server's words, a refusal, then the field and its switch.
    // (A worker asks only while it connects, and only the page's own session is live here.)
    const auto question = status ? secret_question() : std::nullopt;
    // A question takes over the title and the lines set by the switch, but keeps its tone and any
    // buttons already added. Cancel sends the same message as Back to list does on the other
    // cards.
    if (question) {
        const SecretQuestion& asked = question->second;
        card.title = "Sign in";
        card.lines.clear();
        if (!asked.instruction.empty()) card.lines.push_back(asked.instruction);
        card.buttons.push_back({"Cancel", message::Disconnect{}});
        card.buttons.push_back({"Sign in", message::SubmitSecret{}, true});
    } else {
        const bool reconnect = offers_reconnect();
        // Retry is for a plain failure. It gives way to the host key's button, and to Reconnect
        // where that is offered.
        if (status && status->kind == Kind::Failed && !key_button && !reconnect)
            card.buttons.push_back({"Retry", message::RequestConnect{id}});
        if (reconnect) card.buttons.push_back({"Reconnect", message::Reconnect{id}, true});
        // Primary only when Reconnect is not there to be it, so these two never compete for the
        // emphasis.
        card.buttons.push_back({"Back to list", message::Disconnect{}, !reconnect});
    }
    // The switch needs somewhere to store the secret as well as a question that allows it. The
    // same value decides the card's height and whether the switch is painted, so the two agree.
    const bool remember_shown = question && question->second.rememberable && keyring;

    // At most 520, with 24 free on both sides of a narrower page: a page 400 wide gives a card of
    // 352. The outer max stops at 0 on a page narrower than 48.
    const float width = std::max(0.0f, std::min(page.width - 48, 520.0f));
    std::vector<std::string> lines;
    // A server's words get a few lines at most; a host key's fingerprints, which the person is
    // asked to check, are never cut.
    const std::size_t max_lines = key_button ? 64 : 6;
    for (const std::string& line : card.lines) {
        // The limit applies to each entry of the card by itself, so a long first message does not
        // use up the room of the hint after it.
        for (std::string& wrapped : view::wrap_text(frame.text, line, 13, width - 48, max_lines))
            lines.push_back(std::move(wrapped));
    }
    // The question's part: a refusal, the prompt, the field and the switch.
    float asking = 0;
    if (question) {
        // Must add up to the same steps the question's part takes when painted: 20 for the prompt,
        // 40 for the field and 12 below it, plus 22 for a refusal and 32 for the switch. A
        // question with both needs 126.
        asking = (question->second.retry ? 22.0f : 0.0f) + 20 + 40 + 12 + (remember_shown ? 32 : 0);
    }
    // The sum of the vertical steps painted below, in their order, and must change together with
    // them. The fixed parts make 240, so a card with two lines of text and no question is 284
    // high.
    const float height =
        28 + 22 + 30 + 24 + 18 + 36 + 22 * static_cast<float>(lines.size()) + asking + 18 + 36 + 28;
    // Centred on the page, but never starting less than 24 below its top: a card of 284 on a page
    // of 600 starts at 158, while one too tall for the page keeps its title in view and runs over
    // the bottom.
    const ui::Rect box{page.x + (page.width - width) / 2,
                       page.y + std::max(24.0f, (page.height - height) / 2), width, height};
    ui::surface::card(scene, box, 16, palette.card);
    ui::surface::edge_outline(scene, box, 16, palette.border);
    const float centre = box.x + box.width / 2;
    // Shortens the text to the card's inner width first and measures the shortened form, so that
    // what is drawn is what gets centred.
    const auto centred = [&](std::string_view text, float y, float size, int weight,
                             ui::Color color) {
        const std::string shown = view::elide(frame.text, text, size, weight, box.width - 48);
        const float w = frame.text.measure_weighted(shown, size, weight);
        frame.text.draw_text_weighted(scene, shown, color, {centre - w / 2, y}, weight, size);
    };
    float y = box.y + 28;
    centred(short_label(profile->kind), y, 15, 2, palette.accent_text);
    y += 22;
    centred(profile->name, y, 20, 3, palette.text);
    y += 30;
    centred(target + " · " + std::string(long_label(profile->kind)), y, 13, 0, palette.text_muted);
    y += 24 + 18;
    {
        const ui::Color tone = card.tone == StatusCard::Tone::Busy     ? palette.accent_text
                               : card.tone == StatusCard::Tone::Failed ? palette.danger_text
                                                                       : palette.text_muted;
        // Sized to the title with 14 to spare at both ends. The pill starts 6 above the text line
        // and the title is centred in its height of 28.
        const float pill_width = frame.text.measure_weighted(card.title, 13, 2) + 28;
        const ui::Rect pill{centre - pill_width / 2, y - 6, pill_width, 28};
        ui::surface::pill(scene, pill, tone.with_alpha(0.16f));
        centred(card.title, y - 6 + (28 - frame.text.line_height(13)) / 2, 13, 2, tone);
        y += 36;
    }
    for (const std::string& line : lines) {
        centred(line, y, 13, 0, palette.text_muted);
        y += 22;
    }
    if (question) {
        const SecretQuestion& asked = question->second;
        const float left = box.x + 24;
        const float inner = box.width - 48;
        if (asked.retry) {
            centred(refused_text(asked.kind), y, 13, 2, palette.danger_text);
            y += 22;
        }
        frame.text.draw_text(scene, view::elide(frame.text, asked.prompt, 13, 0, inner),
                             palette.text, {left, y}, 13);
        y += 20;
        // The field gets its place here, during painting. session_nodes reads the same rectangle
        // back from secret_input for its bounds.
        secret_input.apply_layout_external({left, y, inner, 40});
        secret_input.draw(scene, frame.text, true);
        y += 40 + 12;
        if (remember_shown) {
            const ui::Rect box_rect{left, y + 4, 18, 18};
            ui::surface::card(scene, box_rect, 4, remember_secret ? palette.accent : palette.card);
            ui::surface::edge_outline(scene, box_rect, 4, palette.border);
            if (remember_secret) {
                frame.text.draw_text(scene, "✓", palette.on_accent,
                                     {box_rect.x + 3, box_rect.y + 1}, 13);
            }
            frame.text.draw_text(scene, "Remember on this device", palette.text,
                                 {box_rect.right() + 10, y + 4}, 13);
            const float label = frame.text.measure("Remember on this device", 13);
            // The region spans the box, the gap of 10 and the measured label, so a click on the
            // words switches it too.
            add_region({left, y, 18 + 10 + label, 26}, message::ToggleRemember{});
            y += 32;
        }
    }
    y += 18;
    float row_width = 0;
    for (const CardButton& button : card.buttons)
        row_width += (button.primary ? 132.0f : 104.0f);
    // One gap fewer than there are buttons. The unsigned subtraction relies on the row not being
    // empty, which holds because both branches above add at least one button. Trust key with Back
    // to list makes 104 + 132 + 12 = 248.
    row_width += 12 * static_cast<float>(card.buttons.size() - 1);
    float x = centre - row_width / 2;
    for (const CardButton& button : card.buttons) {
        const ui::Rect rect{x, y, button.primary ? 132.0f : 104.0f, 36};
        ui::Button::paint(scene, frame.text, rect, button.label,
                          button.primary ? ui::ButtonStyle::Primary : ui::ButtonStyle::Secondary,
                          rect.contains(pointer));
        add_region(rect, button.message);
        x = rect.right() + 12;
    }
}

// Describes the page for accessibility from the same state paint_session draws. The bounds come
// from what painting left behind, through region_of, surface_rect and the field's rectangle, so
// they are as current as the last paint. A control added to or removed from the painted page needs
// the same change here.
ui::a11y::AccessNode RemoteApp::session_nodes() const {
    const Uuid id = std::get<route::Session>(route).id;
    const ConnectionProfile* profile = find_connection(id);
    std::vector<AccessNode> nodes;
    nodes.push_back({.role = Role::Text,
                     .label = profile ? profile->name : "Remote session",
                     .description = profile ? view::gateway_text(*profile, connections) : "",
                     .id = "remote.session.heading"});
    // As in paint_session, a session started for another connection does not count, and neither
    // does one whose profile is gone; the text then stays "Not connected".
    const std::optional<SessionStatus> status =
        profile && session_target == id ? session_status(live) : std::nullopt;
    std::string status_text = "Not connected";
    if (status) {
        switch (status->kind) {
            case Kind::Connecting:
                status_text = "Connecting";
                break;
            case Kind::Connected:
                if (const auto* device = std::get_if<live::Device>(&live))
                    status_text = device_connected_text(device->session);
                else
                    status_text = "Connected";
                break;
            case Kind::Closed:
                status_text = "Session ended";
                break;
            case Kind::Unavailable:
                status_text = "Not available: " + status->message;
                break;
            case Kind::Failed:
                status_text = "Connection failed: " + status->message;
                break;
        }
    }
    nodes.push_back({.role = Role::Status, .label = status_text, .id = "remote.session.status"});
    const bool connected = status && status->kind == Kind::Connected;
    if (profile && connected) {
        const bool ssh = surface_kind(live, *profile) == ConnectionKind::Ssh;
        const auto* terminal = std::get_if<live::Ssh>(&live);
        // A picture's value is its size; a terminal's is the text it shows, with its size and
        // cursor beside it.
        std::string value;
        std::optional<ui::a11y::GridGeometry> grid;
        // A picture that has not arrived yet leaves the value empty, while the surface itself is
        // still listed. With one it reads like "1920×1080".
        if (!ssh && remote_image) {
            value = std::to_string(remote_image->width()) + "×" +
                    std::to_string(remote_image->height());
        }
        // Both are checked because the kind can come from the profile when no SSH session is live,
        // and then there is no screen to read.
        if (ssh && terminal) {
            const TerminalScreen& screen = terminal->session->screen;
            value = screen_text(screen);
            grid = {screen.width(), screen.height(), screen.cursor_row(), screen.cursor_column()};
        }
        nodes.push_back({.role = ssh ? Role::Terminal : Role::Image,
                         .label = ssh ? "Interactive SSH terminal" : "Interactive remote desktop",
                         .description = "Keyboard and pointer input are sent to the remote machine",
                         .value = std::move(value),
                         .id = "remote.session.surface",
                         .bounds = surface_rect,
                         .grid = grid});
        // Listed by itself, in addition to the status, and left out while the path is empty.
        if (const auto* device = std::get_if<live::Device>(&live);
            device && !device->session.path.empty()) {
            nodes.push_back({.role = Role::Status,
                             .label = device->session.path,
                             .description = "The way the link to the device goes",
                             .id = "remote.session.path"});
        }
        if (!ssh) {
            nodes.push_back({.role = Role::Toggle,
                             .label = "Scale remote desktop to fit",
                             .id = "remote.session.scale",
                             .bounds = region_of(message::ToggleScale{}),
                             .states = {.toggled = scale_to_fit}});
        }
        nodes.push_back({.role = Role::Button,
                         .label = fullscreen ? "Exit fullscreen" : "Enter fullscreen",
                         .id = "remote.session.fullscreen",
                         .bounds = region_of(message::ToggleFullscreen{})});
    }
    const auto question = status ? secret_question() : std::nullopt;
    if (question) {
        const SecretQuestion& asked = question->second;
        if (!asked.instruction.empty()) {
            nodes.push_back({.role = Role::Text,
                             .label = asked.instruction,
                             .id = "remote.session.secret-instruction"});
        }
        if (asked.retry) {
            nodes.push_back({.role = Role::Status,
                             .label = std::string(refused_text(asked.kind)),
                             .id = "remote.session.secret-refused"});
        }
        // The field's text is given only when the server lets it be seen as it is typed.
        const bool shown = asked.echo && secret_question_seen == question->first;
        // The text is also withheld until secret_question_seen matches this question's identifier,
        // so what was typed for an earlier question is not given as the answer to this one. A
        // question without echo becomes a Password node with an empty value. The node is marked as
        // focused, as the painted field is drawn.
        nodes.push_back(
            {.role = asked.echo ? Role::TextField : Role::Password,
             .label = asked.prompt,
             .description = asked.retry ? std::string(refused_text(asked.kind)) : std::string(),
             .value = shown ? secret_input.text() : std::string(),
             .id = "remote.session.secret",
             .bounds = secret_input.rect(),
             .states = {.focused = true}});
        if (asked.rememberable && keyring) {
            nodes.push_back({.role = Role::Toggle,
                             .label = "Remember on this device",
                             .id = "remote.session.remember",
                             .bounds = region_of(message::ToggleRemember{}),
                             .states = {.toggled = remember_secret}});
        }
        nodes.push_back({.role = Role::Button,
                         .label = "Sign in",
                         .id = "remote.session.secret-submit",
                         .bounds = region_of(message::SubmitSecret{})});
    }
    // Once connected, none of the buttons of the status card are painted, so their nodes are
    // limited to the other states.
    if (profile && !connected) {
        const auto problem = recorded_host_key_problem(id);
        const bool trust = problem && std::holds_alternative<UnknownKey>(*problem);
        const bool forget = problem && std::holds_alternative<ChangedKey>(*problem);
        if (trust) {
            nodes.push_back({.role = Role::Button,
                             .label = "Trust key",
                             .id = "remote.session.trust-key",
                             .bounds = region_of(message::RequestTrustHostKey{id})});
        }
        if (forget) {
            nodes.push_back({.role = Role::Button,
                             .label = "Forget key",
                             .id = "remote.session.forget-key",
                             .bounds = region_of(message::RequestForgetHostKey{id})});
        }
        // These identifiers carry the connection's own id, unlike the fixed ones of the rest of
        // the page, so they differ from one connection to another.
        const std::string prefix = "remote.connection:" + id.to_string();
        if (status && status->kind == Kind::Failed && !trust && !forget) {
            nodes.push_back({.role = Role::Button,
                             .label = "Retry connection",
                             .id = prefix + ":connect",
                             .bounds = region_of(message::RequestConnect{id})});
        }
        if (offers_reconnect()) {
            nodes.push_back({.role = Role::Button,
                             .label = "Reconnect",
                             .id = "remote.session.reconnect",
                             .bounds = region_of(message::Reconnect{id})});
        }
        if (status && status->kind == Kind::Unavailable) {
            nodes.push_back({.role = Role::Button,
                             .label = "Edit connection",
                             .id = prefix + ":edit",
                             .bounds = region_of(message::EditConnection{id})});
        }
    }
    {
        // Present in each state, even without a profile. Only the label changes: the three buttons
        // send the same Disconnect message, so one lookup finds whichever was painted, and the
        // identifier stays stable as the session moves between states.
        nodes.push_back({.role = Role::Button,
                         .label = connected  ? "Disconnect"
                                  : question ? "Cancel"
                                             : "Back to list",
                         .id = "remote.session.disconnect",
                         .bounds = region_of(message::Disconnect{})});
    }
    return AccessNode{.role = Role::Group, .label = "Remote session"}.with_children(
        std::move(nodes));
}

}  // namespace remote
