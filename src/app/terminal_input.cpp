// The terminal on the session page, as people use one: its own Control+Shift keys (zoom, copy,
// paste), selection with the pointer, pasting, scrolling back through the history, and pointer
// reports for remote programs that ask for them.
#include <algorithm>

#include "app/remote_app.hpp"
#include "base/unicode.hpp"

namespace remote {

namespace {

constexpr double multi_click_seconds = 0.4;  // presses closer than this count together
constexpr int wheel_lines = 3;               // lines one wheel step scrolls

// Line breaks in pasted text, a CR LF pair counting once.
std::size_t line_breaks(std::string_view text) {
    // A lone CR and a lone LF each count too, so "a\r\nb\rc\n" gives 3.
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++count;
        } else if (text[i] == '\r') {
            ++count;
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    return count;
}

}  // namespace

// True means the key was used up here. False leaves it to the caller, so a combination that is not
// listed has to fall through to the end.
bool RemoteApp::terminal_command(const ui::KeyEvent& key) {
    const ui::Modifiers& held = key.modifiers;
    // A key that yields no character stops here, which is what allows key.character() to be
    // dereferenced below.
    if (!held.control || !held.shift || held.alt || !key.character()) return false;
    SshSession* ssh = ssh_session();
    if (!ssh || !remote_has_keyboard()) return false;
    // By the physical key, so that the layout's shifted characters do not matter.
    const std::string& code = key.code;
    const std::string character = to_lower(*key.character());
    const auto zoom_to = [&](float zoom) {
        // Repeated presses stop at the limits. A press at a limit changes nothing but still counts
        // as handled.
        terminal_zoom = std::clamp(zoom, min_terminal_zoom, max_terminal_zoom);
        needs_repaint = true;
        return true;
    };
    // Either the physical code or the character is enough, so a plus sign typed from another key
    // zooms in as well.
    if (code == "Equal" || code == "NumpadAdd" || character == "=" || character == "+")
        return zoom_to(terminal_zoom * terminal_zoom_step);
    if (code == "Minus" || code == "NumpadSubtract" || character == "-")
        return zoom_to(terminal_zoom / terminal_zoom_step);
    if (code == "Digit0" || code == "Numpad0" || character == "0") return zoom_to(1);
    if (code == "KeyV" || character == "v") {
        paste_into_terminal(ui::clipboard().get());
        return true;
    }
    if (code == "KeyC" || character == "c") {
        // With nothing selected the clipboard keeps what it had, yet the key still counts as
        // handled.
        copy_selection(false);
        return true;
    }
    return false;
}

// Text goes straight out when it is a single line or when the remote program has bracketed paste
// on. Otherwise it is parked in a ConfirmPaste and nothing is sent from here.
void RemoteApp::paste_into_terminal(std::string text) {
    SshSession* ssh = ssh_session();
    if (!ssh || ssh_status(*ssh).kind != SessionStatus::Kind::Connected || !session_target) return;
    if (text.empty()) return;
    const std::size_t breaks = line_breaks(text);
    if (breaks > 0 && !ssh->screen.modes().bracketed_paste) {
        const ConnectionProfile* profile = find_connection(*session_target);
        // The question needs the profile's signature, so a paste for a connection that is no
        // longer in the library is dropped.
        if (!profile) return;
        // Text after the last break is one more line: "a\nb" has one break and two lines, "a\nb\n"
        // has two breaks and also two lines. This must be worked out before text is moved into the
        // confirmation below.
        const std::size_t lines = breaks + (text.back() == '\n' || text.back() == '\r' ? 0 : 1);
        confirmation = ConfirmPaste{*session_target, target_signature(*profile), std::move(text),
                                    std::max<std::size_t>(lines, 1)};
        needs_repaint = true;
        return;
    }
    send_paste(text);
}

// Sends without asking, so the question about line breaks must be settled before this is called.
void RemoteApp::send_paste(std::string_view text) {
    SshSession* ssh = ssh_session();
    if (!ssh) return;
    if (auto sent = paste_ssh_text(*ssh, text); !sent) notice = sent.error();
    needs_repaint = true;
}

void RemoteApp::copy_selection(bool primary) {
    SshSession* ssh = ssh_session();
    if (!ssh || terminal_selection.empty()) return;
    const std::string text = terminal_selection.text(ssh->screen);
    // An empty result must not replace what the clipboard already holds.
    if (text.empty()) return;
    if (primary) {
        ui::clipboard().set_primary(text);
    } else {
        ui::clipboard().set(text);
    }
}

void RemoteApp::send_terminal_bytes(std::string_view bytes) {
    SshSession* ssh = ssh_session();
    if (!ssh || bytes.empty()) return;
    // Behind a paste that is still going out, so that nothing overtakes it.
    if (ssh->paste_at < ssh->paste_backlog.size()) {
        // While paste_at is short of the backlog's size, part of a paste is still waiting. The
        // bytes join that queue and the function returns, so they are not also sent directly.
        if (auto queued = queue_ssh_behind_paste(*ssh, bytes); !queued) notice = queued.error();
        needs_repaint = true;
        return;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (auto sent = send_ssh_input(*ssh, {data, bytes.size()}); !sent) {
        notice = sent.error();
        needs_repaint = true;
    }
}

// Positive lines move back into the history, and terminal_scrolled is 0 at the live screen. With
// 100 lines of history and the view at 98, a step of 3 stops at 100.
void RemoteApp::scroll_terminal(std::ptrdiff_t lines) {
    SshSession* ssh = ssh_session();
    if (!ssh) return;
    // The sum is done in signed numbers, because scrolling down from near 0 would wrap around in
    // an unsigned one.
    const auto history = static_cast<std::ptrdiff_t>(ssh->screen.history_size());
    const std::ptrdiff_t now = std::clamp(static_cast<std::ptrdiff_t>(terminal_scrolled) + lines,
                                          std::ptrdiff_t{0}, history);
    if (static_cast<std::size_t>(now) == terminal_scrolled) return;
    terminal_scrolled = static_cast<std::size_t>(now);
    needs_repaint = true;
}

bool RemoteApp::terminal_wheel(const ui::WheelEvent& wheel) {
    SshSession* ssh = ssh_session();
    if (!ssh || !surface_rect || !remote_has_keyboard() || !surface_rect->contains(wheel.position))
        return false;
    // Pixel deltas are brought to logical units and then to rows: at scale_factor 2 with rows 20
    // units high, 120 pixels make 3 steps. The floor of 0.01 keeps a zero scale from dividing by
    // zero.
    const float steps = wheel.pixels ? wheel.pixels->y / std::max(0.01f, scale_factor) /
                                           (terminal_metrics::line_height * terminal_scale())
                                     : wheel.lines_y;
    // A wheel event with no vertical part is still used up while the pointer is over the terminal.
    if (steps == 0) return true;
    const TerminalScreen& screen = ssh->screen;
    // A small movement that rounds to 0 still counts as one step; the sign is taken from steps
    // later on.
    const int count = std::max(1, static_cast<int>(std::lround(std::abs(steps))));
    // A program that asked for the pointer gets the wheel (Shift keeps it here).
    if (screen.modes().mouse != MouseTracking::Off && !wheel.modifiers.shift) {
        const auto cell =
            terminal_cell_at(*surface_rect, terminal_scale(), screen, wheel.position, true);
        const MouseReport report{
            .kind = steps > 0 ? MouseReport::Kind::WheelUp : MouseReport::Kind::WheelDown,
            .cell = *cell,
            .modifiers = wheel.modifiers};
        // Some modes may have no bytes for this report. The wheel is used up all the same and does
        // not scroll the view.
        if (auto bytes = terminal_mouse_bytes(report, screen.modes())) {
            std::string all;
            for (int i = 0; i < count; ++i)
                all += *bytes;
            send_terminal_bytes(all);
        }
        return true;
    }
    // The alternate screen has no history: the wheel moves the full-screen program instead,
    // as cursor keys (a pager or an editor scrolls).
    if (screen.alternate_screen()) {
        const ui::KeyEvent arrow{.key =
                                     steps > 0 ? ui::NamedKey::ArrowUp : ui::NamedKey::ArrowDown};
        if (auto bytes = terminal_key_bytes(arrow, screen.modes())) {
            std::string all;
            // Two steps down send six ArrowDown keys, joined so that they go out in one call.
            for (int i = 0; i < count * wheel_lines; ++i)
                all += *bytes;
            send_terminal_bytes(all);
        }
        return true;
    }
    scroll_terminal((steps > 0 ? 1 : -1) * count * wheel_lines);
    return true;
}

// True means the event was used up. A pointer event either becomes a report for the remote program
// or drives the local selection, never both.
bool RemoteApp::terminal_pointer(const ui::PointerEvent& event, double now) {
    using Kind = ui::PointerEvent::Kind;
    SshSession* ssh = ssh_session();
    if (!ssh || !surface_rect || !remote_has_keyboard()) {
        // Forget a drag or a held button here, or it would carry on when the terminal gets the
        // keyboard back.
        terminal_selecting = false;
        terminal_button_held.reset();
        return false;
    }
    const TerminalScreen& screen = ssh->screen;
    const bool inside = surface_rect->contains(event.position);
    // Presses must start inside the terminal. Moves and releases go on from outside it, so a drag
    // can leave the surface and still end properly.
    if (event.kind == Kind::Press && !inside) return false;
    const auto cell =
        terminal_cell_at(*surface_rect, terminal_scale(), screen, event.position, true);

    // Reports for a program that asked for the pointer; Shift keeps it for selecting here.
    const bool reporting = screen.modes().mouse != MouseTracking::Off && !event.modifiers.shift &&
                           terminal_scrolled == 0 && !terminal_selecting;
    // Reports need the live screen, since a cell in the scrolled-back history is not one the
    // remote program is showing. A selection already under way also stays local, even if Shift is
    // let go halfway. A button reported as pressed keeps reports going outside the surface.
    if (reporting && (inside || terminal_button_held)) {
        MouseReport report{.button = event.button, .cell = *cell, .modifiers = event.modifiers};
        switch (event.kind) {
            case Kind::Press:
                report.kind = MouseReport::Kind::Press;
                terminal_button_held = event.button;
                break;
            case Kind::Release:
                // A release whose press was not reported sends nothing.
                if (!terminal_button_held) return inside;
                report.kind = MouseReport::Kind::Release;
                // The release names the button that was reported as pressed, whatever the event
                // itself says.
                report.button = *terminal_button_held;
                terminal_button_held.reset();
                break;
            case Kind::Move:
                report.kind = MouseReport::Kind::Motion;
                report.button_held = terminal_button_held.has_value();
                if (terminal_button_held) report.button = *terminal_button_held;
                break;
        }
        if (auto bytes = terminal_mouse_bytes(report, screen.modes())) send_terminal_bytes(*bytes);
        // Motion returns false even when it was reported, as moves do in the selection code below.
        return event.kind != Kind::Move;
    }

    const std::int64_t first_line =
        static_cast<std::int64_t>(screen.history_pushed()) -
        static_cast<std::int64_t>(std::min(terminal_scrolled, screen.history_size()));
    const TextPoint point{first_line + static_cast<std::int64_t>(cell->row), cell->column};
    switch (event.kind) {
        case Kind::Press:
            if (event.button == ui::PointerButton::Middle) {
                paste_into_terminal(ui::clipboard().get_primary());
                return true;
            }
            if (event.button != ui::PointerButton::Primary) return true;
            // Presses on one cell in quick succession: a word, then a line.
            if (now - terminal_click.at < multi_click_seconds && terminal_click.cell == *cell) {
                // The count runs 1, 2, 3 and back to 1. Each press is measured from the one before
                // it, so presses at 0, 0.3 and 0.6 seconds select a cell, a word and a line.
                terminal_click.count = terminal_click.count % 3 + 1;
            } else {
                terminal_click.count = 1;
            }
            terminal_click.at = now;
            terminal_click.cell = *cell;
            terminal_selection.begin(screen, point,
                                     terminal_click.count == 1   ? SelectionUnit::Cell
                                     : terminal_click.count == 2 ? SelectionUnit::Word
                                                                 : SelectionUnit::Line);
            terminal_selecting = true;
            needs_repaint = true;
            return true;
        case Kind::Move:
            // A move without a drag changes nothing here.
            if (!terminal_selecting) return false;
            // Dragged past the top or the bottom, the view follows into the history and back.
            if (event.position.y < surface_rect->y) scroll_terminal(1);
            if (event.position.y >= surface_rect->bottom()) scroll_terminal(-1);
            terminal_selection.extend(screen, point);
            needs_repaint = true;
            return false;
        case Kind::Release:
            if (!terminal_selecting) return false;
            terminal_selecting = false;
            copy_selection(true);  // what is selected is the primary selection
            return true;
    }
    return false;
}

}  // namespace remote
