// The application object: the saved connections in memory, the form, the route, the live session
// and what the user is told. Input arrives as widget events or messages; `update` applies each
// message. Saved data changes only through data actions, whose effect comes back through the
// document.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "actions/remote_action.hpp"
#include "app/state.hpp"
#include "base/uuid.hpp"
#include "library/connection_profile.hpp"
#include "library/device_records.hpp"
#include "library/sample_library.hpp"
#include "platform/actions.hpp"
#include "platform/ui.hpp"
#include "rfb/input.hpp"
#include "vt/terminal_view.hpp"

namespace mavo_relay {
class DeviceKey;
class PresenceBoard;
}  // namespace mavo_relay

namespace remote {

namespace ui = platform::ui;

// Reverse-domain application identifier (14 characters).
inline constexpr std::string_view app_id = "org.remote.app";
inline constexpr std::string_view app_title = "Remote";

// A click target of the last paint and the message it sends.
struct HitRegion {
    ui::Rect rect;
    RemoteMessage message;
};

// What a list row shows of one profile, kept until the profile or the environment changes.
struct RowTexts {
    ConnectionProfile profile;  // as the texts were made from it
    bool live_sessions = false;
    std::optional<std::string_view> gateway_problem;  // as the texts were made
    TransportReadiness readiness = TransportReadiness::Ready;
    std::string target;
    std::string readiness_text;
    std::string access_label;  // the row's accessibility label, less when it was last used
    // Lower-cased for the search and the order.
    std::string lowered_name;
    std::string lowered_host;
    std::string lowered_user;
    std::string lowered_group;
};

// The navigation rail's open setting.
enum class NavigationSetting : std::uint8_t { Closed, Open, Automatic };

// Whether the profile still connects where a host key was seen (its host text and port); for a
// profile through a gateway, whether its gateway in `library` does.
bool points_at(const ConnectionProfile& profile, const HostKeyTarget& target,
               std::span<const ConnectionProfile> library);

// The user an SSH session logs in as: the profile's, else the USER variable (whatever text it
// holds, when it is Unicode), else "root".
std::string ssh_login_user(const ConnectionProfile& profile);

class RemoteApp final : public ui::App {
  public:
    // Content narrower than this uses the narrow layout.
    static constexpr float narrow_below = 720;

    RemoteApp();
    // Ends the live session and gives its worker a moment to close its connection.
    ~RemoteApp() override;

    // Library.
    std::vector<ConnectionProfile> connections;  // in document order
    std::vector<DiscoveredDevice> devices;
    std::optional<Uuid> selected;
    std::string search;
    bool sample_library = false;

    // Form.
    ConnectionFields fields;
    bool touched_name = false;
    bool touched_host = false;
    bool touched_port = false;
    bool submitted = false;  // a save was attempted
    std::optional<Field> focused;
    std::array<ui::TextInput, field_count> inputs;

    // Navigation.
    RemoteRoute route = route::List{};
    ui::Rect content;
    bool narrow = false;
    NavigationSetting navigation = NavigationSetting::Automatic;
    std::optional<NavigationSetting> layout_override;  // from a review state, for the next layout
    std::optional<bool> last_seen_narrow;
    ui::nav_split::FlapState flap;
    bool animations_off = false;
    // The list's scroll offset, and a row the next layout must bring into view.
    float list_scroll = 0;
    std::optional<Uuid> scroll_into_view;

    // Session.
    LiveSession live = live::Idle{};
    std::uint64_t session_identity = 0;
    std::optional<Uuid> session_target;        // the profile of the current or last started session
    std::uint64_t device_session_counter = 1;  // the next device stream's id
    std::optional<PendingOperation> pending_operation;
    // An operation whose slot was given up before its agent polled it: the outcome that poll gets.
    std::optional<std::pair<OperationId, ui::OperationReply>> retired_operation;
    std::uint8_t vnc_buttons = 0;  // the VNC page's pointer button mask
    // The keys held down through the session page: at a VNC server (with key events that found
    // its input queue full, sent in order as it empties), or at a device (Linux key codes).
    VncKeyboard vnc_keyboard;
    std::vector<VncInput> vnc_key_backlog;
    std::vector<std::uint32_t> device_keys_held;
    bool window_focused = true;
    // The control Tab last moved to, when it is not a text field (`focused` names those): Enter
    // and Space activate it, and the page draws a ring around it.
    struct KeyboardTarget {
        RemoteMessage message;
        ui::Rect rect;  // which of the places that send it (a rail item, a page button)
    };
    std::optional<KeyboardTarget> keyboard_target;
    // The form's "Through SSH" list: the first row in view, whether the chosen row is to be
    // brought into view at the next paint, and where the list was painted (for the wheel).
    std::size_t gateway_first = 0;
    bool reveal_gateway = true;
    std::optional<ui::Rect> gateway_list_rect;
    float gateway_wheel_rest = 0;  // rows of wheel travel not yet taken
    static constexpr std::size_t gateway_rows_shown = 4;
    std::shared_ptr<const ui::RgbaImage> remote_image;
    // An ended SSH session started again: its last screen, shown until the new one connects;
    // likewise an ended VNC session's picture (kept in remote_image).
    std::unique_ptr<SshSession> ended_ssh;
    bool kept_picture = false;
    // What the live session was started for (target_signature): Reconnect asks again otherwise.
    std::string session_signature;
    // The VNC server's cursor, drawn at the local pointer over the picture.
    struct RemoteCursor {
        std::shared_ptr<const ui::RgbaImage> image;
        std::uint16_t hot_x = 0;
        std::uint16_t hot_y = 0;
    };
    std::optional<RemoteCursor> remote_cursor;
    std::shared_ptr<const std::vector<std::uint8_t>> remote_cursor_pixels;  // the shape taken
    // The VNC session's clipboard: the local clipboard's change count last looked at, and the
    // text both sides were last known to hold.
    std::optional<std::uint64_t> clipboard_seen;
    std::string clipboard_synced;
    bool scale_to_fit = true;
    bool fullscreen = false;
    // The terminal: its zoom on top of the text scale; the size the page wants it to take and
    // since when (a new size goes to the server once it has held for a moment); whether the
    // session was connected (its last screen stays on show when it ends); the bells seen and
    // until when the top bar flashes.
    float terminal_zoom = 1;
    static constexpr float terminal_zoom_step = 1.1f;
    static constexpr float min_terminal_zoom = 0.5f;
    static constexpr float max_terminal_zoom = 3;
    std::optional<std::pair<GridFit, double>> terminal_size_wanted;
    static constexpr double terminal_resize_delay =
        0.1;  // seconds a new size holds before it is sent
    bool session_was_connected = false;
    // The view's distance from the bottom, in lines of history; the selection; a drag that is
    // selecting; the last press, for double and triple clicks; the button held down while the
    // remote program receives the pointer.
    std::size_t terminal_scrolled = 0;
    TerminalSelection terminal_selection;
    bool terminal_selecting = false;
    struct TerminalClick {
        double at = -1;
        ViewCell cell;
        int count = 0;
    } terminal_click;
    std::optional<ui::PointerButton> terminal_button_held;
    std::uint64_t bells_seen = 0;
    double bell_flash_until = 0;
    // Signing in: the desktop keyring (none without one); the field the session page's
    // question is answered in, the number of the question it shows and whether the answer is to
    // be remembered.
    std::shared_ptr<SecretKeeper> keyring;
    ui::TextInput secret_input = ui::TextInput::local();
    std::uint64_t secret_question_seen = 0;
    bool remember_secret = false;

    // Interface: what the last paint laid out, and where the pointer is.
    std::vector<HitRegion> hit_regions;
    ui::Point pointer;
    ui::TooltipHost tooltips;
    std::optional<ui::Rect> image_rect;    // where the remote picture was last painted
    std::optional<ui::Rect> picture_area;  // the area it was painted in
    // At 1:1, the part of a picture larger than its area that is shown: logical pixels from
    // its top left.
    ui::Point picture_pan;
    std::optional<ui::Rect> surface_rect;         // the connected session's surface, last paint
    std::optional<std::uint64_t> vnc_generation;  // the last VNC frame taken
    float list_scroll_max = 0;
    std::size_t list_rows_shown = 0;  // rows in the last painted list
    float text_scale = 1;
    float scale_factor = 1;  // physical pixels per logical pixel, from the last paint
    const ui::TextRenderer* text_renderer = nullptr;  // the last paint's, for caret placement
    mutable std::unordered_map<Uuid, RowTexts> row_cache;

    // This device's endpoint id, for another device's profile; or, when it has none, why not.
    // Both empty in a snapshot, which reads no key.
    std::string own_device_id;
    std::string own_device_problem;

    // Feedback.
    std::string notice;
    std::optional<PendingConfirmation> confirmation;

    // Requests for the platform's relay, in order, until the host takes them.
    DeviceRequests platform_requests;

    // Housekeeping.
    bool needs_repaint = true;
    bool quitting = false;  // Control+Q asked the window to close
    bool document_adopted = false;
    // The document while one is open, for what the application learns on its own: when a
    // session to a profile started, and whether its host answered.
    ui::doc::Document* open_document = nullptr;
    // Presence is written when it changes, at most once a minute for each profile; a change
    // within the minute waits for its end.
    struct PresenceWrite {
        double written_at = -1e9;         // steady seconds
        std::optional<Presence> waiting;  // to be written once the minute is over
    };
    std::unordered_map<Uuid, PresenceWrite> presence_writes;
    // This device on the rendezvous, and what it hears of the person's other devices; none
    // without a rendezvous, in a snapshot or in the sample library. `presence_news` is raised on
    // the board's thread when it heard something.
    std::unique_ptr<mavo_relay::PresenceBoard> presence_board;
    std::shared_ptr<std::atomic<bool>> presence_news = std::make_shared<std::atomic<bool>>(false);
    // A device's presence as the rendezvous says it is shown at once, and stored once it has
    // held for a minute, so that a flapping link does not grow the document.
    struct HeldPresence {
        Presence state = Presence::Unknown;
        double since = 0;  // steady seconds
        bool stored = false;
    };
    std::unordered_map<Uuid, HeldPresence> held_presence;
    // The person's devices as the document lists them (this one's own record included).
    std::vector<DeviceRecord> device_records;
    std::vector<std::string> presence_asked;  // what the devices were last worked out from
    std::function<std::int64_t()> wall_clock = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    std::function<double()> steady_clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };

    // Applies one message. Never fails: problems become the notice.
    void update(const RemoteMessage& message);
    // Turns a widget event into a message; true when the event was used.
    bool route_widget_event(const ui::widget::WidgetEvent& event);

    // Starts a session to the saved connection `id` (replacing any), showing its session page
    // also when the start fails. Nothing when the connection is not in memory.
    void start_session(const Uuid& id);
    // Ends the live session and returns to the list.
    void disconnect();
    // The live SSH session, if that is what runs.
    SshSession* ssh_session();
    // The saved connection whose session is live (connecting or connected), if one is.
    std::optional<Uuid> live_session_target() const;
    // Whether the page offers to start its ended SSH or VNC session again.
    bool offers_reconnect() const;
    void reconnect(const Uuid& id);
    // What the live session's worker raises when something the page shows has changed.
    ChangeSignal* live_changes() const;
    // Where the live session's worker asks the person for secrets; none for other sessions.
    SecretExchange* secret_exchange() const;
    // The question the live session's worker is asking the person now, with its number.
    std::optional<std::pair<std::uint64_t, SecretQuestion>> secret_question() const;
    // Follows the question on show: a new one (or none) wipes the field, which hides its text
    // unless the question lets it be seen.
    void follow_secret_question();
    // Answers the question on show with the field's text, and wipes the field.
    void submit_secret();
    // The host-key problem the current SSH session of `id` (or its VNC session's SSH gateway)
    // recorded; nothing when the live session is not that profile's.
    std::optional<HostKeyProblem> recorded_host_key_problem(const Uuid& id) const;
    // A device session to the endpoint in `profile`'s host field, or why there is none.
    LiveSession open_device(const ConnectionProfile& profile);
    // The live device session, if that is what runs.
    DeviceSession* device_session();
    // Sends one input event to the device session, while it is connected.
    void forward_device_input(const DeviceInputEvent& event);
    // Shows the session page of `id` with a session that has no worker behind it.
    void show_simulated_session(const Uuid& id, SessionStatus status);

    const ConnectionProfile* find_connection(const Uuid& id) const;
    ConnectionProfile* find_connection(const Uuid& id);
    // What a session taught about its host (it answered, or it could not be reached): shown at
    // once, written to the document when it changes and at most once a minute for a profile.
    void learn_presence(const Uuid& id, Presence presence);
    // Writes what waited for its minute; when the next such write is due (steady seconds).
    void write_waiting_presence();
    std::optional<double> presence_deadline() const;
    // Connects this device to the rendezvous at `url` to announce itself and hear of the
    // others; says on standard error why not.
    void start_presence(std::string_view url, const mavo_relay::DeviceKey& key);
    // Takes what the rendezvous said: the discovered devices and the Mavo profiles' presence.
    void follow_device_presence();
    // Adds the discovered device to this device's authorized devices (the list remote-share
    // serves by); says in the notice what happened.
    void allow_device(std::size_t index);
    // Keeps the selection if it is still listed, else the first row shown for the search.
    void renew_selection();
    // Sets the six text inputs from the form (and the search text), caret at the end.
    void refresh_form_widgets();
    // Open or closed, with Automatic resolved by the layout.
    bool navigation_open() const;

    // The validation messages the form shows now: all after a save attempt, before it only
    // those of the fields the user has left.
    std::vector<std::string> shown_problems() const;
    // The rows the list shows for the search, in list order (as visible_connections gives them,
    // from the cached row texts).
    std::vector<const ConnectionProfile*> visible_rows() const;
    // The cached texts of one row.
    const RowTexts& row_texts(const ConnectionProfile& profile) const;
    // The left edge of the page, after the navigation.
    float page_left() const;
    // The page's rectangle: the content less the navigation, or all of it in fullscreen.
    ui::Rect page_rect() const;
    // Whether the session page shows its surface over the whole content (no navigation).
    bool fullscreen_page() const;
    // The terminal's text scale (the desktop's times the zoom), and the grid that fits the
    // session page at it.
    float terminal_scale() const;
    GridFit terminal_fit() const;
    // Follows the page's size with the terminal's: a new size goes to the server once it has
    // held for a moment, so a window being dragged does not send one per frame.
    void follow_terminal_size(GridFit fit, double now);
    // The list's row pitch (row height) for the current width and text scale.
    float row_height(float width) const;
    // Scrolls the list by `delta` pixels, clamped; true when it moved.
    bool scroll_list(float delta);
    // Replaces the text of `field` as typing or an agent did, with the port's digit filter.
    void set_field_text(Field field, std::string text);
    // The text a field holds: the search, or one of the form's.
    std::string& field_text(Field field);

    // Hooks.
    std::string_view type_name() const override { return "RemoteApp"; }
    void document_changed(ui::doc::Document& document) override;
    void layout(ui::Rect content_rect) override;
    void paint(ui::Frame& frame) override;
    void input(const ui::InputEvent& event, double now) override;
    ui::a11y::AccessNode accessibility() const override;
    bool semantic_action(const ui::widget::WidgetEvent& event) override;
    bool redraw_needed() const override;
    void reset_redraw() override { needs_repaint = false; }
    bool animation_pending() const override;
    std::optional<double> next_deadline(double now) const override;
    void set_animations_off(bool off) override;
    ui::PointerShape cursor() const override;
    // "{name} — Remote" while a session is live, so that the desktop's window list names it.
    std::string window_title() const override;
    bool quit_requested() const override { return quitting; }
    ui::Rect content_rect() const override { return content; }
    std::vector<platform::actions::Resource> build_resources(
        const ui::doc::Document* document) const override;
    std::vector<std::string> operation_kinds() const override;
    ui::OperationReply perform_operation(const ui::OperationRequest& request) override;
    ui::OperationReply begin_operation(ui::OperationId id,
                                       const ui::OperationRequest& request) override;
    ui::OperationReply poll_operation(ui::OperationId id, bool cancel) override;
    std::vector<relay::RelayRequest> take_platform_requests() override;
    void handle_platform_event(relay::WorkspaceStreamEvent event) override;

  private:
    // Drops the live session (closing a device stream at the relay first).
    void end_live_session();
    // Frees the operation slot when its operation has an outcome nobody collected, or has gone
    // unpolled for too long; the outcome is kept for a late poll.
    void retire_pending_operation();
    // The pending operation's outcome, if it has one now (then its slot is cleared).
    ui::OperationReply settle_operation(ui::OperationId id, bool cancel);
    // One operation, already decoded and checked against its class: completed, or failed with
    // its message (and a code where the refusal has one).
    ui::OperationReply run_operation(const RemoteOperation& operation);
    void request_connect(const Uuid& id);
    void request_delete(const Uuid& id);
    void request_trust(const Uuid& id);
    void request_forget(const Uuid& id);
    void confirm();
    void cancel_confirmation();
    // Pages and their parts (shell.cpp, list_page.cpp, form_page.cpp, session_page.cpp).
    void add_region(ui::Rect rect, RemoteMessage message);
    void take_session_frames();
    void take_remote_cursor(const VncSession& session);
    void pump_vnc_clipboard();
    void paint_navigation(ui::Frame& frame);
    void paint_list(ui::Frame& frame, ui::Rect page);
    void paint_form(ui::Frame& frame, ui::Rect page);
    void paint_session(ui::Frame& frame, ui::Rect page);
    void paint_confirmation(ui::Frame& frame);
    void paint_notice(ui::Frame& frame);
    // The rectangle of the last paint's target for `message`: the topmost, or the first painted.
    std::optional<ui::Rect> region_of(const RemoteMessage& message, bool topmost = true) const;
    ui::a11y::AccessNode list_nodes() const;
    ui::a11y::AccessNode form_nodes() const;
    ui::a11y::AccessNode session_nodes() const;
    // The topmost target under `at` that answers a press now (with a question open, only its
    // buttons do).
    const HitRegion* region_at(ui::Point at) const;
    void pointer_input(const ui::PointerEvent& event, double now);
    bool remote_surface_pointer(const ui::PointerEvent& event);
    void key_input(const ui::KeyEvent& key);
    bool device_takes_key(const ui::KeyEvent& key);
    // Keys for the sign-in question on the session page; true when one was shown.
    bool secret_takes_key(const ui::KeyEvent& key);
    bool live_session_takes_key(const ui::KeyEvent& key);
    bool shortcut(const ui::KeyEvent& key);
    // What a session taught about its profile: that it started now.
    void record_session_start(ConnectionProfile& profile);
    // Moves the 1:1 view of a picture larger than its area; true when it moved.
    bool pan_picture(float dx, float dy);
    void follow_pointer_at_edges(ui::Rect area);
    // Whether a connected session on the page has the keyboard.
    bool remote_has_keyboard() const;
    // Key events for the VNC server, after any that wait for room in its queue.
    void send_vnc_keys(std::vector<VncInput> events);
    void flush_vnc_keys();
    // Every key held down through the page comes up; `settle_remote_keys` does that once the
    // page no longer has the keyboard (the window lost it, a question opened, the page changed).
    void release_remote_keys();
    void settle_remote_keys();
    // The terminal's own Control+Shift keys (zoom, copy, paste); true when the key was one.
    bool terminal_command(const ui::KeyEvent& key);
    // Pastes into the terminal: asked first when the text has line breaks and the remote
    // program did not ask for pasted text to be marked.
    void paste_into_terminal(std::string text);
    void send_paste(std::string_view text);
    // Copies the terminal's selection to the clipboard (or, with `primary`, to the primary
    // selection only).
    void copy_selection(bool primary);
    // The pointer and the wheel over the terminal: reports to a remote program that asked for
    // them, else selection, pasting and scrolling back. True when the event was used.
    bool terminal_pointer(const ui::PointerEvent& event, double now);
    bool terminal_wheel(const ui::WheelEvent& wheel);
    // Moves the view `lines` back into the history (negative: towards the bottom), clamped.
    void scroll_terminal(std::ptrdiff_t lines);
    // Sends bytes the terminal makes (keys, pointer reports) after any paste still waiting.
    void send_terminal_bytes(std::string_view bytes);
    bool named_key(const ui::KeyEvent& key);
    // Every control of the page (or of the open question) once, in the order the eye reads
    // them: the rail, then the page, line by line from the top, each line from the left.
    std::vector<HitRegion> tab_order() const;
    void move_keyboard_focus(bool forward);
    // Where the focused control is painted now: its place, or another that sends the same.
    std::optional<ui::Rect> keyboard_target_rect() const;
    // Runs the focused control, as a press would (Enter on a row also connects); false when
    // there is none.
    bool activate_keyboard_target(bool enter);
    void move_selection(bool down);
    void focus_field(std::optional<Field> field);
    void save_form();
    // The form's "Through SSH" options: none, then each saved SSH profile (its name, or its
    // host when it has none), in list order.
    std::vector<std::pair<std::optional<Uuid>, std::string>> gateway_choices() const;
    // Moves the "Through SSH" list's view by `rows` (up when negative); whether it moved.
    bool scroll_gateways(int rows);
    // Chooses the gateway `step` rows below (above when negative) the chosen one.
    void step_gateway(int step);
    // Whether the edit form offers to forget what the keyring keeps for its connection.
    bool offers_forget_secret() const;
    void select_kind(ConnectionKind kind);
    void dispatch(const RemoteAction& action);
};

}  // namespace remote
