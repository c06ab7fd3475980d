// The operation runner: the only place live work starts or stops. Sessions, the identity that
// tells a current session from a replaced one, and the one long-running operation an agent may
// have in flight.
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>
#include <type_traits>

#include "actions/encoding.hpp"
#include "app/remote_app.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "platform/relay.hpp"
#include "ssh/credentials.hpp"
#include "ssh/known_hosts.hpp"

namespace remote {

namespace {

using Reply = ui::OperationReply;

constexpr std::string_view identity_exhausted =
    "remote session identity exhausted; restart the application";
// These texts go back to the agent in replies; the constants ending in _code are the
// machine-readable partners of the message just before them.
constexpr std::string_view profile_gone = "saved connection no longer exists";
constexpr std::string_view session_gone = "that remote session is no longer active";
constexpr std::string_view text_needs_terminal = "text input requires a connected SSH terminal";
constexpr std::string_view screen_needs_terminal = "reading the screen requires an SSH terminal";
// The most text one read-screen reply carries; history is left out first, oldest lines first.
constexpr std::size_t screen_reply_limit = 256 * 1024;
constexpr std::string_view class_mismatch =
    "remote operation kind does not match its declared contract";
constexpr std::string_view stale_trust =
    "the observed SSH host key is stale; reconnect to inspect the current key";
constexpr std::string_view forget_needs_change =
    "only the currently observed changed SSH host key can be forgotten";
constexpr std::string_view key_mismatch =
    "the fingerprint given is not the observed SSH host key; reconnect to inspect the current key";
constexpr std::string_view key_mismatch_code = "remote.host_key_mismatch";
constexpr std::string_view target_moved =
    "the saved connection no longer points where the SSH host key was seen; reconnect to inspect "
    "the key of its current target";
constexpr std::string_view target_moved_code = "remote.connection_changed";
constexpr std::string_view busy = "another remote operation is still running";
constexpr std::string_view view_not_background = "view operations do not start background work";
constexpr std::string_view did_not_start = "remote transport did not start";
// The seconds named in the next text are wording only: the limit applied is
// pending::abandoned_after, so the two have to be changed together.
constexpr std::string_view connect_cancelled = "remote connection attempt cancelled";
constexpr std::string_view abandoned =
    "the operation was given up: nobody asked for its outcome for 30 seconds";

// At most two seconds for session workers to finish when the application goes.
constexpr int quit_wait_steps = 200;

// Whatever is not listed here counts as Live in perform_operation. A new operation that only shows
// or reads something must be added, and its contract in the resource tree must agree, or each call
// is refused as a class mismatch.
bool is_view(const RemoteOperation& operation) {
    return std::holds_alternative<operation::ShowConnections>(operation) ||
           std::holds_alternative<operation::NewConnectionForm>(operation) ||
           std::holds_alternative<operation::EditConnection>(operation) ||
           std::holds_alternative<operation::ReadScreen>(operation);
}

// What read-screen answers: the text (history lines first, as many as fit the reply's limit),
// the size and the cursor.
std::string screen_outcome(const TerminalScreen& screen, std::size_t scrollback) {
    // Lowered to the history that exists, so the number equals the count of history lines in the
    // text and the loop below can count them off. Asking for 100 with 40 stored gives 40.
    scrollback = std::min(scrollback, screen.history_size());
    std::string text = screen_text(screen, scrollback);
    // The text has one line per row: the first `scrollback` lines are the history, and the
    // oldest go first while the reply is too long.
    bool truncated = false;
    std::size_t from = 0;
    // Moves a start offset instead of erasing line by line, so the text is shifted once, after the
    // loop. With the limit of 262144, a text of 262200 bytes whose first line takes 80 with its
    // newline leaves 262120, so one line goes. Once scrollback reaches 0 the screen's own rows are
    // left alone.
    while (text.size() - from > screen_reply_limit && scrollback > 0) {
        const std::size_t end = text.find('\n', from);
        if (end == std::string::npos) break;
        from = end + 1;
        --scrollback;
        truncated = true;
    }
    text.erase(0, from);
    if (text.size() > screen_reply_limit) {
        // A huge screen on its own: its end, where the cursor usually is, from a character start.
        std::size_t start = text.size() - screen_reply_limit;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. If the cut lands on the second
        // byte of C3 A9, A9 & C0 is 80 and the start moves past it, so the reply begins with a
        // whole character and may be a few bytes under the limit.
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            ++start;
        text.erase(0, start);
        truncated = true;
    }
    // Here scrollback is the number of history lines really included, which can be lower than the
    // number asked for; truncated says whether the size limit removed something.
    json::Value outcome = {
        {"text", std::move(text)},
        {"columns", screen.width()},
        {"rows", screen.height()},
        {"cursor", {{"row", screen.cursor_row()}, {"col", screen.cursor_column()}}},
        {"scrollback", scrollback},
        {"truncated", truncated}};
    return outcome.dump();
}

// What a poll reports for a connect whose session no longer connects.
Reply connect_outcome(const std::optional<SessionStatus>& status) {
    using Kind = SessionStatus::Kind;
    // No status at all is reported like a closed connection. This test also guards the lines
    // below, which dereference status.
    if (!status || status->kind == Kind::Closed)
        return Reply::failed("remote connection closed before it became ready",
                             "remote.connection_closed");
    if (status->kind == Kind::Unavailable)
        return Reply::failed(status->message, "remote.transport_unavailable");
    return Reply::failed(status->message, "remote.connect_failed");
}

}  // namespace

// The profile's user comes first, then the USER variable if it is valid UTF-8, then "root". The
// result goes into the login and also into the name under which sign-in secrets are kept.
std::string ssh_login_user(const ConnectionProfile& profile) {
    if (!profile.user.empty()) return profile.user;
    const char* user = std::getenv("USER");
    if (user && is_valid_utf8(user)) return user;
    return "root";
}

RemoteApp::~RemoteApp() {
    // Done while the session object still exists; the assignment to live below destroys it.
    release_remote_keys();
    // Noted before live is replaced, since afterwards nothing tells whether a worker was running.
    // Without one the destructor returns with no wait.
    const bool had_worker = std::holds_alternative<live::Ssh>(live) ||
                            std::holds_alternative<live::Vnc>(live) ||
                            std::holds_alternative<live::Device>(live);
    live = live::Idle{};
    if (!had_worker) return;
    // A worker says goodbye to its server on its own thread; let it, for a short while, before
    // the process ends under it.
    for (int i = 0; i < quit_wait_steps; ++i) {
        // The counts are polled every 10 ms, so the wait ends soon after the last worker does; 200
        // steps make the two seconds at most.
        if (running_ssh_workers() + running_vnc_workers() + running_device_workers() == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A borrowed pointer, valid until live changes. It is returned for a session of any status, so
// callers that want to send check for Connected themselves.
SshSession* RemoteApp::ssh_session() {
    auto* ssh = std::get_if<live::Ssh>(&live);
    return ssh ? ssh->session.get() : nullptr;
}

// Only SSH and VNC sessions ask for secrets, so the other states give null. The pointer belongs to
// the session and goes with it.
SecretExchange* RemoteApp::secret_exchange() const {
    if (const auto* ssh = std::get_if<live::Ssh>(&live)) return ssh->session->secrets.get();
    if (const auto* vnc = std::get_if<live::Vnc>(&live)) return vnc->session->secrets.get();
    return nullptr;
}

std::optional<std::pair<std::uint64_t, SecretQuestion>> RemoteApp::secret_question() const {
    const SecretExchange* exchange = secret_exchange();
    return exchange ? exchange->question() : std::nullopt;
}

// Keeps the input field in step with the question being asked. The number 0 stands for no
// question, so a question appearing, changing or going away all show as a changed number.
void RemoteApp::follow_secret_question() {
    const auto question = secret_question();
    const std::uint64_t number = question ? question->first : 0;
    if (number == secret_question_seen) return;
    secret_question_seen = number;
    // What was typed for one question must not remain as the answer to the next.
    secret_input.wipe();
    // Hidden unless the question explicitly allows echo, and also while there is no question.
    secret_input.set_hidden(!question || !question->second.echo);
    needs_repaint = true;
}

void RemoteApp::submit_secret() {
    // If the question changed since the last look, this wipes the field first, so text typed for
    // the old one is not sent as the answer to the new one.
    follow_secret_question();
    const auto question = secret_question();
    if (!question) return;
    // The secret is marked to be remembered only when three things hold: the user chose it, there
    // is a keyring, and the question permits it.
    SecretAnswer answer{Secret(secret_input.text()),
                        remember_secret && keyring && question->second.rememberable};
    // The text has been copied into the answer by now, so the field can be emptied before the
    // answer is handed over.
    secret_input.wipe();
    (void)secret_exchange()->answer(question->first, std::move(answer));
    needs_repaint = true;
}

// Answers only for the connection the session belongs to. An SSH session reports its own server's
// key, a VNC session that of its gateway, and the other states have none.
std::optional<HostKeyProblem> RemoteApp::recorded_host_key_problem(const Uuid& id) const {
    if (session_target != id) return std::nullopt;
    if (const auto* ssh = std::get_if<live::Ssh>(&live)) return ssh_host_key_problem(*ssh->session);
    if (const auto* vnc = std::get_if<live::Vnc>(&live))
        return vnc->session->gateway_problem->get();
    return std::nullopt;
}

// Returns nothing: the result is what live holds afterwards, a session or one of the NotReady and
// StartFailed states, and callers read it through session_status. An unknown id changes nothing.
void RemoteApp::start_session(const Uuid& id) {
    ConnectionProfile* found = find_connection(id);
    if (!found) return;
    // A copy, so the whole start works from one fixed set of values.
    const ConnectionProfile profile = *found;
    session_target = id;
    // Kept so that reconnect can tell whether the profile has been pointed elsewhere since.
    session_signature = target_signature(profile);
    route = route::Session{id};
    focused.reset();  // keys belong to the page now, not to a field left behind
    needs_repaint = true;
    // The counter stops at its maximum instead of wrapping, because a repeated number could make
    // an old pending operation match a new session. Target and route are set by now, so the page
    // is there to show the failure.
    if (session_identity == std::numeric_limits<std::uint64_t>::max()) {
        live = live::StartFailed{std::string(identity_exhausted)};
        return;
    }
    // This is what makes older pending operations stale. If a pending connect holds 4 and this
    // start makes it 5, the next poll reports remote.session_replaced, even when both are for the
    // same connection.
    ++session_identity;
    fullscreen = false;
    terminal_size_wanted.reset();
    session_was_connected = false;
    terminal_scrolled = 0;
    terminal_selection.clear();
    terminal_selecting = false;
    terminal_button_held.reset();
    vnc_buttons = 0;
    // The picture, cursor and clipboard state belong to the session before. reconnect relies on
    // knowing this: it takes the picture and the ended terminal away first and puts them back
    // after this function returns.
    remote_image.reset();
    ended_ssh.reset();
    kept_picture = false;
    remote_cursor.reset();
    remote_cursor_pixels.reset();
    clipboard_seen.reset();
    clipboard_synced.clear();
    vnc_generation.reset();
    image_rect.reset();
    picture_pan = {};
    // Ends whatever was live before a new session is opened. When reconnect calls, live is already
    // Idle, so a device stream is not closed a second time.
    end_live_session();
    // The choice to remember a secret holds for one session and has to be made again.
    remember_secret = false;

    // Checked here as well as in begin_operation, because other callers come straight to this
    // function. By now the former session has ended, whatever the answer is.
    const TransportReadiness readiness = profile_readiness(profile, connections);
    if (readiness != TransportReadiness::Ready) {
        const auto gateway = gateway_error(profile.kind, profile.gateway, connections);
        live = live::NotReady{readiness, profile.kind,
                              gateway ? std::string(*gateway) : std::string()};
        return;
    }
    switch (profile.kind) {
        case ConnectionKind::Ssh: {
            // Without a place to check host keys there is no attempt at all. Each break in this
            // case leaves the switch with live already set to the failure.
            auto known_hosts = resolve_known_hosts_path();
            if (!known_hosts) {
                live =
                    live::StartFailed{"SSH host-key trust is unavailable: " + known_hosts.error()};
                break;
            }
            auto credentials = ssh_credentials(profile.auth, default_key_candidates());
            if (!credentials) {
                live = live::StartFailed{credentials.error()};
                break;
            }
            const GridFit fit = terminal_fit();  // the page's size, before the first paint
            // Resolved once and used twice, for the login and for the name of its stored secrets.
            // User "root", host "lab" and port 22 give "root@lab:22" next to the profile's id, so
            // a changed host or user gives a different name.
            const std::string user = ssh_login_user(profile);
            auto session =
                start_ssh_session({.host = profile.host,
                                   .user = user,
                                   .known_hosts = *known_hosts,
                                   .credentials = std::move(*credentials),
                                   .port = profile.port,
                                   .columns = static_cast<std::uint16_t>(fit.columns),
                                   .rows = static_cast<std::uint16_t>(fit.rows),
                                   .sign_in = {keyring,
                                               {id.to_string(), user + "@" + profile.host + ":" +
                                                                    std::to_string(profile.port)}},
                                   .wake = [] { ui::wake_event_loop(); }});
            // On success live takes ownership of the session; on failure it keeps the error text
            // for the page. The wake callback lets the session's worker rouse the event loop.
            if (!session) {
                live = live::StartFailed{session.error()};
            } else {
                live = live::Ssh{std::move(*session)};
            }
            break;
        }
        case ConnectionKind::Vnc: {
            // Stays empty when REMOTE_VNC_PASSWORD is unset or not valid UTF-8.
            std::optional<Secret> password;
            if (const char* text = std::getenv("REMOTE_VNC_PASSWORD"); text && is_valid_utf8(text))
                password = Secret(text);
            // Through a gateway: its SSH profile's trust, credentials and remembered secrets.
            std::optional<SshLogin> gateway;
            if (const ConnectionProfile* ssh =
                    profile.gateway ? find_gateway(connections, *profile.gateway) : nullptr) {
                auto known_hosts = resolve_known_hosts_path();
                // A failure in the gateway's setup ends the whole start: break leaves the switch
                // before start_vnc_session, so there is no fallback to a direct connection.
                if (!known_hosts) {
                    live = live::StartFailed{"SSH host-key trust is unavailable: " +
                                             known_hosts.error()};
                    break;
                }
                auto credentials = ssh_credentials(ssh->auth, default_key_candidates());
                if (!credentials) {
                    live = live::StartFailed{credentials.error()};
                    break;
                }
                const std::string user = ssh_login_user(*ssh);
                // Built from the gateway's own id, user, host and port, in the same form as the
                // SSH case above, so secrets have the same name whether that profile is used
                // directly or as a gateway.
                gateway =
                    SshLogin{.host = ssh->host,
                             .user = user,
                             .known_hosts = *known_hosts,
                             .credentials = std::move(*credentials),
                             .port = ssh->port,
                             .sign_in = {keyring,
                                         {ssh->id.to_string(), user + "@" + ssh->host + ":" +
                                                                   std::to_string(ssh->port)}}};
            }
            // The VNC server's own secrets are named by host and port, without a user. An empty
            // gateway means a direct connection.
            auto session = start_vnc_session(
                profile.host, profile.port, std::move(password),
                {keyring, {id.to_string(), profile.host + ":" + std::to_string(profile.port)}},
                std::move(gateway), {}, [] { ui::wake_event_loop(); });
            if (!session) {
                live = live::StartFailed{session.error()};
            } else {
                live = live::Vnc{std::move(*session)};
            }
            break;
        }
        case ConnectionKind::Mavo:
            live = open_device(profile);
            break;
        case ConnectionKind::Rdp:
            break;  // never ready
    }
    // Reached by each case of the switch, including those that ended in StartFailed; the exhausted
    // and not-ready returns above skip it.
    record_session_start(*found);
}

// Gives the target only while the session is connecting or connected. begin_operation uses it to
// show the running session instead of starting another.
std::optional<Uuid> RemoteApp::live_session_target() const {
    const auto status = session_status(live);
    if (!session_target || !status ||
        (status->kind != SessionStatus::Kind::Connecting &&
         status->kind != SessionStatus::Kind::Connected))
        return std::nullopt;
    return session_target;
}

// True implies that session_target is set, which reconnect depends on when it dereferences it. For
// a device the revoked case is recognised by comparing message texts, so that text must keep
// coming from device_end_message.
bool RemoteApp::offers_reconnect() const {
    const auto status = session_status(live);
    if (!session_target || !status) return false;
    // A device session whose link or device went away is started again the same way; one the
    // device revoked is not.
    if (std::holds_alternative<live::Device>(live))
        return status->kind == SessionStatus::Kind::Failed &&
               status->message != device_end_message({relay::EndReason::Revoked, {}});
    // SSH and VNC can reconnect after Closed but not after Failed, the opposite of the device rule
    // above.
    return status->kind == SessionStatus::Kind::Closed &&
           (std::holds_alternative<live::Ssh>(live) || std::holds_alternative<live::Vnc>(live));
}

void RemoteApp::reconnect(const Uuid& id) {
    if (!offers_reconnect() || *session_target != id) return;
    // A connection pointed elsewhere since the session started is a new one: that is asked.
    const ConnectionProfile* profile = find_connection(id);
    // The signature is the one saved when the session started. If the profile is gone or differs
    // now, the request takes the ordinary route through request_connect.
    if (!profile || target_signature(*profile) != session_signature) {
        request_connect(id);
        return;
    }
    auto* ssh = std::get_if<live::Ssh>(&live);
    // Moved out so that replacing live below does not destroy it; it becomes ended_ssh once the
    // new session has started.
    std::unique_ptr<SshSession> ended = ssh ? std::move(ssh->session) : nullptr;
    // A second owner of the picture, because start_session resets remote_image.
    std::shared_ptr<const ui::RgbaImage> picture = remote_image;
    release_remote_keys();
    if (const DeviceSession* device = device_session())
        close_device_session(*device, platform_requests);
    // Must come before start_session: after the move above, live could hold an SSH entry with a
    // null session, which functions such as secret_exchange would dereference.
    live = live::Idle{};
    vnc_key_backlog.clear();  // never reached the server; the worker lets go of what did
    start_session(id);
    // Set after the start and not before, since start_session clears ended_ssh and kept_picture on
    // its way through end_live_session.
    ended_ssh = std::move(ended);
    kept_picture = picture != nullptr;
    // The old picture fills in only if the new session has none yet. kept_picture is set one line
    // earlier because this move empties picture.
    if (!remote_image) remote_image = std::move(picture);
}

// The teardown shared by starting, disconnecting and switching. It leaves the target, the identity
// and the route alone; those are for the caller. Keys are released and the device stream closed
// while live still holds the session, because device_session() finds nothing afterwards.
void RemoteApp::end_live_session() {
    release_remote_keys();
    // A device stream is closed at the relay; dropping the session ends any worker.
    if (const DeviceSession* device = device_session())
        close_device_session(*device, platform_requests);
    live = live::Idle{};
    vnc_key_backlog.clear();  // never reached the server; the worker lets go of what did
    ended_ssh.reset();
    kept_picture = false;
    terminal_size_wanted.reset();
    // Whatever was typed for its sign-in goes with it.
    secret_input.wipe();
    // Back to no question, so the next session's first question counts as new even if it carries a
    // number seen before.
    secret_question_seen = 0;
}

// Goes further than end_live_session: it forgets the target and the remote picture and returns to
// the list.
void RemoteApp::disconnect() {
    end_live_session();
    remote_image.reset();
    remote_cursor.reset();
    remote_cursor_pixels.reset();
    clipboard_seen.reset();
    clipboard_synced.clear();
    vnc_generation.reset();
    image_rect.reset();
    session_target.reset();
    fullscreen = false;
    route = route::List{};
    // Moves the identity on so that an operation pending for this session no longer matches. At
    // the maximum it stays put, and start_session goes on refusing.
    if (session_identity != std::numeric_limits<std::uint64_t>::max()) ++session_identity;
    needs_repaint = true;
}

// Tells whether the profile still leads to the server whose key was seen. For VNC through a
// gateway that server is the gateway, and a gateway that no longer exists gives false. Host and
// port decide, so a new name changes nothing, while a key seen at lab:22 does not match a profile
// moved to lab:2222.
bool points_at(const ConnectionProfile& profile, const HostKeyTarget& target,
               std::span<const ConnectionProfile> library) {
    const ConnectionProfile* server = &profile;
    if (profile.kind == ConnectionKind::Vnc && profile.gateway)
        server = find_gateway(library, *profile.gateway);
    return server && server->host == target.host && server->port == target.port;
}

// Runs an operation at once. Each branch returns its failure early or falls through to the shared
// completed() at the end; read-screen returns early as well, because its reply carries an outcome.
ui::OperationReply RemoteApp::run_operation(const RemoteOperation& requested) {
    return std::visit(
        [this](const auto& item) -> Reply {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, operation::ShowConnections>) {
                update(message::ShowList{});
            } else if constexpr (std::is_same_v<T, operation::NewConnectionForm>) {
                update(message::NewConnection{});
            } else if constexpr (std::is_same_v<T, operation::EditConnection>) {
                if (!find_connection(item.connection_id))
                    return Reply::failed(std::string(profile_gone));
                update(message::EditConnection{item.connection_id});
            } else if constexpr (std::is_same_v<T, operation::Connect>) {
                if (!find_connection(item.connection_id))
                    return Reply::failed(std::string(profile_gone));
                // The reply says that the start was made, not how it went. begin_operation is the
                // one that follows a connect until it is ready or has failed.
                start_session(item.connection_id);
            } else if constexpr (std::is_same_v<T, operation::Disconnect>) {
                // With no session the target is empty and equals no id, so this also covers
                // disconnecting twice.
                if (session_target != item.connection_id)
                    return Reply::failed(std::string(session_gone));
                disconnect();
            } else if constexpr (std::is_same_v<T, operation::SendText>) {
                SshSession* ssh = ssh_session();
                if (session_target != item.connection_id || !ssh ||
                    ssh_status(*ssh).kind != SessionStatus::Kind::Connected)
                    return Reply::failed(std::string(text_needs_terminal));
                // Passed on as pointer and length with nothing added, so a command runs only if
                // its text brings its own line end.
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(item.text.data());
                if (auto sent = send_ssh_input(*ssh, {bytes, item.text.size()}); !sent)
                    return Reply::failed(sent.error());
                needs_repaint = true;
            } else if constexpr (std::is_same_v<T, operation::ReadScreen>) {
                const auto* ssh = std::get_if<live::Ssh>(&live);
                // The status is not tested, so the screen stays readable after the connection
                // closes, for as long as live holds the session.
                if (session_target != item.connection_id || !ssh)
                    return Reply::failed(std::string(screen_needs_terminal));
                return Reply::completed_with(screen_outcome(ssh->session->screen, item.scrollback));
            } else if constexpr (std::is_same_v<T, operation::TrustSshHostKey>) {
                const ConnectionProfile* profile = find_connection(item.connection_id);
                if (!profile) return Reply::failed(std::string(profile_gone));
                // Looked up again now, not taken from the request. The checks run in order: there
                // is an unknown key, it is the key named, and the profile still leads to where it
                // was seen. Nothing is stored before all three pass.
                const auto problem = recorded_host_key_problem(item.connection_id);
                const auto* unknown = problem ? std::get_if<UnknownKey>(&*problem) : nullptr;
                if (!unknown) return Reply::failed(std::string(stale_trust));
                // Only the key the agent was shown, and only where it was seen.
                if (unknown->observed != item.observed)
                    return Reply::failed(std::string(key_mismatch), std::string(key_mismatch_code));
                if (!points_at(*profile, unknown->target, connections))
                    return Reply::failed(std::string(target_moved), std::string(target_moved_code));
                auto store = resolve_known_hosts_path();
                if (!store)
                    return Reply::failed("private SSH host-key storage is unavailable: " +
                                         store.error());
                // Host and port come from the place where the key was observed, not from the
                // profile.
                if (auto saved = trust_host_key(*store, unknown->target.host, unknown->target.port,
                                                item.observed);
                    !saved)
                    return Reply::failed("could not save SSH host-key trust: " + saved.error());
                // The attempt that met the unknown key is not resumed; a new session starts, now
                // with the key stored.
                start_session(item.connection_id);
            } else {
                // A new kind of operation lands here and fails to compile until it gets a branch
                // of its own.
                static_assert(std::is_same_v<T, operation::ForgetSshHostKey>);
                const ConnectionProfile* profile = find_connection(item.connection_id);
                if (!profile) return Reply::failed(std::string(profile_gone));
                const auto problem = recorded_host_key_problem(item.connection_id);
                // An unknown key has no pin to remove, so it is refused here just as a missing
                // problem is.
                const auto* changed = problem ? std::get_if<ChangedKey>(&*problem) : nullptr;
                if (!changed) return Reply::failed(std::string(forget_needs_change));
                if (!points_at(*profile, changed->target, connections))
                    return Reply::failed(std::string(target_moved), std::string(target_moved_code));
                auto store = resolve_known_hosts_path();
                if (!store)
                    return Reply::failed("private SSH host-key storage is unavailable: " +
                                         store.error());
                if (auto forgotten =
                        forget_host_key(*store, changed->target.host, changed->target.port);
                    !forgotten)
                    return Reply::failed("could not forget SSH host-key trust: " +
                                         forgotten.error());
                // Unlike trusting a key, forgetting one does not connect again: the session ends,
                // and the replacement key is seen at the next connect.
                disconnect();
            }
            return Reply::completed();
        },
        requested);
}

ui::OperationReply RemoteApp::perform_operation(const ui::OperationRequest& request) {
    if (request.contract == ui::ContractClass::None) return Reply::not_handled();
    auto decoded = decode_operation(request.kind, request.payload_json);
    // Two layers of result: an empty one means the request is not ours and others may take it,
    // while an error inside means it is ours but malformed, which is a failure.
    if (!decoded) return Reply::not_handled();
    if (!*decoded) return Reply::failed(decoded->error());
    const RemoteOperation& requested = **decoded;
    // The class follows from the decoded operation and must equal the one the request came with. A
    // connect sent as View is refused, so live work cannot start under a reading contract.
    const auto declared = is_view(requested) ? ui::ContractClass::View : ui::ContractClass::Live;
    if (declared != request.contract) return Reply::failed(std::string(class_mismatch));
    return run_operation(requested);
}

// The entry for Live work that may outlast the call. Connect and send-text can reply pending and
// take the single slot, which poll_operation settles later; the rest finish at once.
ui::OperationReply RemoteApp::begin_operation(ui::OperationId id,
                                              const ui::OperationRequest& request) {
    if (request.contract != ui::ContractClass::Live) return Reply::not_handled();
    auto decoded = decode_operation(request.kind, request.payload_json);
    if (!decoded) return Reply::not_handled();
    if (!*decoded) return Reply::failed(decoded->error());
    const RemoteOperation& requested = **decoded;
    // Comes before the busy test, so an operation that has finished without anyone collecting its
    // outcome, or was given up, does not block this one. If the slot is still taken afterwards,
    // its operation is really running.
    retire_pending_operation();
    if (pending_operation) return Reply::failed(std::string(busy));
    if (is_view(requested)) return Reply::failed(std::string(view_not_background));

    if (const auto* connect = std::get_if<operation::Connect>(&requested)) {
        const ConnectionProfile* profile = find_connection(connect->connection_id);
        if (!profile) return Reply::failed(std::string(profile_gone));
        // Tested before start_session, which would end the current session first; a connect that
        // cannot work therefore leaves it untouched.
        if (profile_readiness(*profile, connections) != TransportReadiness::Ready)
            return Reply::failed(std::string(readiness_reason(*profile, connections)));
        // The session that is live already is the one asked for: its page, not a new one.
        if (live_session_target() == connect->connection_id)
            update(message::OpenSession{});
        else
            start_session(connect->connection_id);
        // start_session returns nothing, so its result is read from here. A refused or failed
        // start shows up as a status with a message, or as none.
        const auto status = session_status(live);
        using Kind = SessionStatus::Kind;
        if (!status || status->kind == Kind::Closed)
            return Reply::failed(std::string(did_not_start));
        switch (status->kind) {
            case Kind::Connecting:
                // The identity is read after the start, so it is the new session's number and a
                // later start or disconnect makes it stale.
                pending_operation = pending::Connect{id, connect->connection_id, session_identity};
                return Reply::pending();
            case Kind::Connected:
                // The usual way here is a request for a session that was already connected.
                return Reply::completed();
            default:
                return Reply::failed(status->message);
        }
    }
    if (const auto* send = std::get_if<operation::SendText>(&requested)) {
        // Tells a session that has moved on apart from a terminal that is merely not connected.
        if (session_target != send->connection_id) return Reply::failed(std::string(session_gone));
        SshSession* ssh = ssh_session();
        if (!ssh || ssh_status(*ssh).kind != SessionStatus::Kind::Connected)
            return Reply::failed(std::string(text_needs_terminal));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(send->text.data());
        // Unlike the call in run_operation, this one hands back a receiver for the worker's
        // acknowledgement, and the operation stays pending until it arrives.
        auto acknowledgement = send_ssh_text(*ssh, {bytes, send->text.size()});
        if (!acknowledgement) return Reply::failed(acknowledgement.error());
        pending_operation = pending::SendText{std::move(*acknowledgement), id, send->connection_id,
                                              session_identity};
        needs_repaint = true;
        return Reply::pending();
    }
    // Disconnect, TrustSshHostKey, ForgetSshHostKey: at once.
    return run_operation(requested);
}

// Frees the slot if its operation has ended or nobody has asked about it for too long, and keeps
// the outcome for a late poll. An operation still in use stays where it is.
void RemoteApp::retire_pending_operation() {
    if (!pending_operation) return;
    // Copied out, because settle_operation may empty the slot these values live in.
    const auto [id, asked] = std::visit(
        [](const auto& item) { return std::pair(item.operation, item.asked); }, *pending_operation);
    const auto now = pending::Clock::now();
    Reply outcome = settle_operation(id, false);  // clears the slot when there is an outcome
    // NoOutcome means it is still running. Giving up drops the record only; a session that is
    // still connecting goes on.
    if (outcome.status == Reply::Status::NoOutcome) {
        if (now - asked < pending::abandoned_after) return;
        pending_operation.reset();
        outcome = Reply::failed(std::string(abandoned), "remote.operation_abandoned");
    }
    // One place, so it holds the latest retired outcome, filed under its operation's id.
    retired_operation = {id, std::move(outcome)};
}

ui::OperationReply RemoteApp::poll_operation(ui::OperationId id, bool cancel) {
    // An outcome kept here is handed out once; the exchange empties the place.
    if (retired_operation && retired_operation->first == id)
        return std::exchange(retired_operation, std::nullopt)->second;
    if (pending_operation) {
        // Only a poll with the right id renews the time. retire_pending_operation calls
        // settle_operation directly, so its own check does not count as somebody asking.
        std::visit(
            [id](auto& item) {
                if (item.operation == id) item.asked = pending::Clock::now();
            },
            *pending_operation);
    }
    return settle_operation(id, cancel);
}

// Answers NoOutcome when the slot is empty, holds another id, or its operation is still running.
// With any other answer the slot has been cleared, so an outcome is given once.
ui::OperationReply RemoteApp::settle_operation(ui::OperationId id, bool cancel) {
    if (!pending_operation) return Reply::no_outcome();
    if (auto* connect = std::get_if<pending::Connect>(&*pending_operation)) {
        if (connect->operation != id) return Reply::no_outcome();
        // Worked out before the slot is reset, since connect points into it. The target alone
        // would not do: a second start for the same connection has the same target but another
        // identity.
        const bool current =
            session_target == connect->connection_id && session_identity == connect->identity;
        if (cancel) {
            pending_operation.reset();
            // Cancelling ends the session only if it is still the one this operation started; a
            // newer one is left running.
            if (current) disconnect();
            return Reply::cancelled(std::string(connect_cancelled));
        }
        if (!current) {
            pending_operation.reset();
            return Reply::failed("the connection attempt was superseded by a newer session",
                                 "remote.session_replaced");
        }
        const auto status = session_status(live);
        if (status && status->kind == SessionStatus::Kind::Connecting) return Reply::no_outcome();
        // Past this point the connect is decided one way or the other, so the slot is freed before
        // the reply is chosen.
        pending_operation.reset();
        if (status && status->kind == SessionStatus::Kind::Connected) return Reply::completed();
        return connect_outcome(status);
    }
    // A text send is the only other pending kind. The cancel flag has no effect from here on.
    auto& send = std::get<pending::SendText>(*pending_operation);
    if (send.operation != id) return Reply::no_outcome();
    if (session_target != send.connection_id || session_identity != send.identity) {
        pending_operation.reset();
        return Reply::failed("the SSH session ended before input delivery was acknowledged",
                             "remote.session_replaced");
    }
    // Does not block. Empty means the worker has not answered yet, another error means it went
    // away without answering, and a value is itself a result that may hold the worker's own error.
    auto answer = send.acknowledgement.try_recv();
    if (!answer && answer.error() == OneshotError::empty) return Reply::no_outcome();
    // The reference send is dead after this line; answer is a separate object and can still be
    // read.
    pending_operation.reset();
    if (!answer)
        return Reply::failed("remote input worker stopped before acknowledgement",
                             "remote.input_worker_lost");
    if (!*answer) return Reply::failed(answer->error(), "remote.input_failed");
    return Reply::completed();
}

}  // namespace remote
