#include "ssh/session.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <thread>

#include "base/unicode.hpp"
#include "base/worker_thread.hpp"
#include "ssh/connection.hpp"
#include "ssh/library_log.hpp"

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto inactivity_limit = std::chrono::seconds(3600);

struct EventDeleter {
    void operator()(ssh_event event) const { ssh_event_free(event); }
};
using EventHandle = std::unique_ptr<ssh_event_struct, EventDeleter>;

struct Worker {
    SshSessionParams params;
    std::shared_ptr<Cell<SessionStatus>> status;
    std::shared_ptr<HostKeyProblemSlot> problem;
    std::shared_ptr<SecretExchange> secrets;
    QueueSender<std::vector<std::uint8_t>> output;
    QueueReceiver<SshInput> input;
    std::shared_ptr<ChangeSignal> changed;

    // The application let the session go (it dropped the session and so the input queue).
    bool dropped() const { return input.senders_gone(); }
    // Changes the status with `change(status&)` and tells the page.
    template <class F>
    void update_status(F&& change) {
        status->update(std::forward<F>(change));
        changed->note();
    }
};

// Input waiting for room in the channel looks for a dropped session this often.
constexpr auto pending_wait = std::chrono::milliseconds(50);

// What the channel callbacks tell the loop.
struct Relay {
    QueueSender<std::vector<std::uint8_t>>* output;
    ChangeSignal* changed;
    bool ended = false;  // end-of-file, close, or nobody reading
    Clock::time_point last_activity = Clock::now();
};

int on_data(ssh_session, ssh_channel, void* data, uint32_t length, int, void* user) {
    auto* relay = static_cast<Relay*>(user);
    relay->last_activity = Clock::now();
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Waits for room: a reader that falls behind slows the channel instead of growing memory.
    if (!relay->output->send(std::vector<std::uint8_t>(bytes, bytes + length))) relay->ended = true;
    relay->changed->note();
    return static_cast<int>(length);
}

void on_eof(ssh_session, ssh_channel, void* user) {
    static_cast<Relay*>(user)->ended = true;
}
void on_close(ssh_session, ssh_channel, void* user) {
    static_cast<Relay*>(user)->ended = true;
}
// The loop looks at the input queue itself.
int on_input(socket_t, int, void*) {
    return 0;
}

// Answers a message's acknowledgement, if it asked for one.
#pragma GCC diagnostic push
// GCC 12 sees the error text of a moved std::expected<void, std::string> as maybe
// uninitialized when it inlines the move into the optional inside the channel.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void acknowledge(std::optional<OneshotSender<Result<void>>>& acknowledgement,
                 const std::string* error) {
    if (!acknowledgement) return;
    if (error) {
        acknowledgement->send(failure(*error));
    } else {
        acknowledgement->send(Result<void>{});
    }
}
#pragma GCC diagnostic pop

// Relays bytes both ways until either side ends the session.
Result<void> relay(Worker& worker, ssh_session session, ssh_channel channel, Relay& state) {
    auto input_fd = worker.input.wait_fd();
    if (!input_fd) return failure(input_fd.error());
    EventHandle event(ssh_event_new());
    if (!event || ssh_event_add_session(event.get(), session) != SSH_OK)
        return failure("could not watch the SSH connection");
    bool watching_input =
        ssh_event_add_fd(event.get(), *input_fd, POLLIN, on_input, nullptr) == SSH_OK;

    std::optional<SshInput> pending;  // being written; the channel may take it in parts
    std::size_t written = 0;
    Clock::time_point progress = Clock::now();  // when the server last took input
    Result<void> outcome;
    while (!state.ended) {
        if (!pending) {
            auto item = worker.input.try_recv();
            if (item) {
                pending = std::move(*item);
                written = 0;
                progress = Clock::now();
            } else if (item.error() == RecvError::closed) {
                (void)ssh_channel_send_eof(channel);  // the application let the session go
                break;
            }
        } else if (worker.dropped()) {
            break;  // let go while the server was not taking input
        }
        if (pending && pending->resize) {
            // The library sends the request without asking for a reply: it never waits here.
            (void)ssh_channel_change_pty_size(channel, pending->resize->columns,
                                              pending->resize->rows);
            pending.reset();
            continue;
        }
        if (pending) {
            const auto& bytes = pending->bytes;
            const int sent = ssh_channel_write(channel, bytes.data() + written,
                                               static_cast<std::uint32_t>(bytes.size() - written));
            if (sent == SSH_ERROR) {
                const std::string error = ssh_error_text(session);
                acknowledge(pending->acknowledgement, &error);
                outcome = failure(error);
                break;
            }
            if (sent > 0) progress = Clock::now();
            written += static_cast<std::size_t>(sent);
            if (written == bytes.size()) {
                acknowledge(pending->acknowledgement, nullptr);
                pending.reset();
                state.last_activity = Clock::now();
                continue;  // the next message, if any, before waiting
            }
            if (Clock::now() - progress >= worker.params.input_stall_limit) {
                const std::string error =
                    "The SSH server stopped accepting input: nothing was taken for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       worker.params.input_stall_limit)
                                       .count()) +
                    " seconds.";
                acknowledge(pending->acknowledgement, &error);
                outcome = failure(error);
                break;
            }
        }
        if (ssh_channel_is_closed(channel) || ssh_channel_is_eof(channel) ||
            !ssh_is_connected(session))
            break;
        // Wait for the server, for room in the channel, or (when nothing is half written) for
        // more input. While input waits for room, look again in short steps: for the room, and
        // for the application letting the session go.
        const bool want_input = !pending;
        if (want_input != watching_input) {
            if (want_input) {
                watching_input =
                    ssh_event_add_fd(event.get(), *input_fd, POLLIN, on_input, nullptr) == SSH_OK;
            } else {
                ssh_event_remove_fd(event.get(), *input_fd);
                watching_input = false;
            }
        }
        const auto idle = Clock::now() - state.last_activity;
        if (idle >= inactivity_limit) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(inactivity_limit - idle);
        const std::int64_t longest = pending ? pending_wait.count() : 60'000;
        const int timeout = static_cast<int>(std::min<std::int64_t>(left.count() + 1, longest));
        if (ssh_event_dopoll(event.get(), timeout) == SSH_ERROR) break;  // connection lost
        if (ssh_channel_is_closed(channel) || ssh_channel_is_eof(channel) ||
            !ssh_is_connected(session))
            break;
    }
    if (watching_input) ssh_event_remove_fd(event.get(), *input_fd);
    ssh_event_remove_session(event.get(), session);
    if (pending) {
        const std::string unwritten = "the SSH session ended before the input was written";
        acknowledge(pending->acknowledgement, &unwritten);
    }
    return outcome;
}

// Opens the session channel with its pseudo-terminal and shell.
Result<SshChannel> open_shell(const Worker& worker, const SshSetup& setup, ssh_session session,
                              Relay& state, ssh_channel_callbacks_struct& callbacks) {
    SshChannel channel(ssh_channel_new(session));
    if (!channel) return failure(ssh_error_text(session));
    // The library reports the channel's limits only in its detailed log.
    listen_to_library_log(true);
    const auto opened =
        drive_ssh(setup, session, [&] { return ssh_channel_open_session(channel.get()); });
    listen_to_library_log();
    if (!opened) return failure(opened.error());
    if (*opened != SSH_OK) return failure(ssh_error_text(session));
    if (const auto packet = last_channel_max_packet(); packet && *packet < min_channel_packet) {
        return failure("The SSH server allows channel packets of only " + std::to_string(*packet) +
                       " bytes, too small to carry input.");
    }
    // Output can arrive with the replies to the requests below: the callbacks are in place
    // first, and stay until the channel goes.
    callbacks.userdata = &state;
    callbacks.channel_data_function = on_data;
    callbacks.channel_eof_function = on_eof;
    callbacks.channel_close_function = on_close;
    ssh_callbacks_init(&callbacks);
    if (ssh_set_channel_callbacks(channel.get(), &callbacks) != SSH_OK)
        return failure(ssh_error_text(session));
    for (const auto& request : std::initializer_list<std::function<int()>>{
             [&] {
                 return ssh_channel_request_pty_size(channel.get(), "xterm-256color",
                                                     worker.params.columns, worker.params.rows);
             },
             [&] { return ssh_channel_request_shell(channel.get()); }}) {
        const auto done = drive_ssh(setup, session, request);
        if (!done || *done != SSH_OK) {
            ssh_remove_channel_callbacks(channel.get(), &callbacks);
            return failure(done ? ssh_error_text(session) : done.error());
        }
    }
    return channel;
}

Result<void> run_session(Worker& worker) {
    SshSetup setup{worker.problem, worker.secrets, [&] { return worker.dropped(); }};
    SshSessionParams& params = worker.params;
    auto connection = open_ssh_connection({.host = params.host,
                                           .user = params.user,
                                           .known_hosts = params.known_hosts,
                                           .credentials = std::exchange(params.credentials, {}),
                                           .port = params.port,
                                           .sign_in = std::exchange(params.sign_in, {})},
                                          setup);
    if (!connection) return failure(connection.error());
    ssh_session session = connection->get();
    Relay state{&worker.output, worker.changed.get()};
    ssh_channel_callbacks_struct callbacks{};
    auto channel = open_shell(worker, setup, session, state, callbacks);
    if (!channel) {
        connection->disconnect();
        return failure(channel.error());
    }
    // Removes the callbacks before the channel or `state` go, on every way out.
    struct Installed {
        ssh_channel channel = nullptr;
        ssh_channel_callbacks callbacks = nullptr;
        void release() {
            if (channel) ssh_remove_channel_callbacks(channel, callbacks);
            channel = nullptr;
        }
        ~Installed() { release(); }
    } installed{channel->get(), &callbacks};
    worker.update_status([](SessionStatus& status) { status = SessionStatus::connected(); });

    Result<void> outcome = relay(worker, session, channel->get(), state);
    installed.release();
    // Ends with a disconnect "by application" (reason 11). The library writes a packet at once
    // only after it has seen the socket writable since its last write, and closes the socket
    // right after the disconnect: one poll round first lets the message out.
    ssh_set_blocking(session, 1);
    channel->reset();
    (void)ssh_blocking_flush(session, 1000);
    if (EventHandle last(ssh_event_new());
        last && ssh_event_add_session(last.get(), session) == SSH_OK) {
        (void)ssh_event_dopoll(last.get(), 0);
        ssh_event_remove_session(last.get(), session);
    }
    connection->disconnect();
    if (!outcome) return outcome;
    worker.update_status([](SessionStatus& status) {
        if (status.kind == SessionStatus::Kind::Connected) status = SessionStatus::closed();
    });
    return {};
}

std::atomic<std::size_t> workers_running{0};

void run_worker(Worker worker) {
    // The crypto library keeps state for each thread that used it: released here, before the
    // worker counts as ended, not whenever the thread's exit gets to it.
    struct CryptoThreadState {
        ~CryptoThreadState() { OPENSSL_thread_stop(); }
    } crypto_thread_state;
    if (auto result = run_session(worker); !result) {
        if (worker.dropped()) return;  // nobody is told about a session that was let go
        worker.update_status([&](SessionStatus& status) {
            if (status.kind != SessionStatus::Kind::Failed)
                status = SessionStatus::failed(result.error());
        });
    }
}

Result<void> check_input(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return failure("SSH input cannot be empty");
    if (bytes.size() > ssh_input_limit) {
        return failure("SSH input exceeds the " + std::to_string(ssh_input_limit / 1024) +
                       " KiB per-operation limit");
    }
    return {};
}

std::string paste_too_large() {
    return "The paste is too large: at most " + std::to_string(ssh_paste_limit / (1024 * 1024)) +
           " MiB can wait to be sent.";
}

Result<void> queue_input(SshSession& session, SshInput input) {
    auto sent = session.input.try_send(std::move(input));
    if (sent) return {};
    if (sent.error().reason == TrySendError::full)
        return failure("SSH input is busy; wait for the remote session to catch up");
    return failure("SSH session input channel is closed");
}

}  // namespace

SshSession::SshSession(std::uint16_t columns, std::uint16_t rows)
    : screen(columns, rows),
      status(std::make_shared<Cell<SessionStatus>>(SessionStatus::connecting())),
      problem(std::make_shared<HostKeyProblemSlot>()),
      secrets(std::make_shared<SecretExchange>()),
      changed(std::make_shared<ChangeSignal>()) {
    // The session owns the screen, so the screen never calls into a session that is gone.
    screen.set_reply_handler([this](std::string_view reply) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.data());
        return !reply.empty() && reply.size() <= ssh_input_limit &&
               queue_input(*this, {{bytes, bytes + reply.size()}, std::nullopt}).has_value();
    });
}

Result<std::unique_ptr<SshSession>> start_ssh_session(SshSessionParams params) {
    auto session = std::make_unique<SshSession>(params.columns, params.rows);
    auto [output_sender, output_receiver] =
        bounded_queue<std::vector<std::uint8_t>>(ssh_output_capacity);
    auto [input_sender, input_receiver] = bounded_queue<SshInput>(ssh_input_capacity);
    session->output = std::move(output_receiver);
    session->input = std::move(input_sender);
    session->changed = std::make_shared<ChangeSignal>(std::exchange(params.wake, {}));
    session->secrets =
        std::make_shared<SecretExchange>([changed = session->changed] { changed->note(); });
    Worker worker{std::move(params), session->status,          session->problem,
                  session->secrets,  std::move(output_sender), std::move(input_receiver),
                  session->changed};
    auto spawned =
        spawn_worker("remote-ssh", workers_running,
                     [worker = std::move(worker)]() mutable { run_worker(std::move(worker)); });
    if (!spawned) return failure(spawned.error());
    return session;
}

Result<void> resize_ssh_terminal(SshSession& session, TerminalSize size) {
    if (size.columns == 0 || size.rows == 0) return failure("a terminal has at least one cell");
    if (auto queued = queue_input(session, {{}, std::nullopt, size}); !queued) return queued;
    session.screen.resize(size.columns, size.rows);
    return {};
}

Result<void> paste_ssh_text(SshSession& session, std::string_view text) {
    // Refused before any copy is made; what cleaning leaves is checked again as it is queued.
    if (text.size() > ssh_paste_limit) return failure(paste_too_large());
    const std::string valid = make_valid_utf8(text);
    std::string bytes;
    const bool bracketed = session.screen.modes().bracketed_paste;
    if (bracketed) bytes += "\x1b[200~";
    // Pasted text is text, never keys: no escape (so nothing in it can end the paste early or
    // start a sequence, however the markers are nested), no C1 control and no other control
    // character than tab and line ends, which a program without bracketed paste would take as a
    // key the person did not press.
    bool after_return = false;  // the last character kept was a carriage return
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            ++i;  // U+0080..U+009F
            continue;
        }
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) continue;
        // A line ends in one carriage return, whatever was left out inside it.
        const bool folded = c == '\n' && after_return;
        after_return = c == '\r';
        if (!folded) bytes += c == '\n' ? '\r' : static_cast<char>(c);
    }
    if (bracketed) bytes += "\x1b[201~";
    return queue_ssh_behind_paste(session, bytes);
}

Result<void> queue_ssh_behind_paste(SshSession& session, std::string_view bytes) {
    if (bytes.empty()) return {};
    const std::size_t waiting = session.paste_backlog.size() - session.paste_at;
    if (waiting + bytes.size() > ssh_paste_limit) return failure(paste_too_large());
    session.paste_backlog.erase(0, session.paste_at);
    session.paste_at = 0;
    session.paste_backlog += bytes;
    pump_ssh_paste(session);
    return {};
}

bool pump_ssh_paste(SshSession& session) {
    while (session.paste_at < session.paste_backlog.size()) {
        const std::size_t piece =
            std::min(ssh_input_limit, session.paste_backlog.size() - session.paste_at);
        const auto* from =
            reinterpret_cast<const std::uint8_t*>(session.paste_backlog.data() + session.paste_at);
        if (auto sent = session.input.try_send({{from, from + piece}, std::nullopt}); !sent) {
            if (sent.error().reason == TrySendError::full) return true;
            break;  // the session has ended: nothing of it will be sent
        }
        session.paste_at += piece;
    }
    session.paste_backlog.clear();
    session.paste_at = 0;
    return false;
}

Result<void> send_ssh_input(SshSession& session, std::span<const std::uint8_t> bytes) {
    if (auto checked = check_input(bytes); !checked) return checked;
    return queue_input(session, {{bytes.begin(), bytes.end()}, std::nullopt});
}

Result<SshAcknowledgement> send_ssh_text(SshSession& session, std::span<const std::uint8_t> bytes) {
    if (auto checked = check_input(bytes); !checked) return failure(checked.error());
    auto [sender, receiver] = oneshot<Result<void>>();
    if (auto queued = queue_input(session, {{bytes.begin(), bytes.end()}, std::move(sender)});
        !queued) {
        return failure(queued.error());
    }
    return std::move(receiver);
}

bool pump_ssh_output(SshSession& session, std::chrono::nanoseconds budget) {
    const auto deadline = Clock::now() + budget;
    bool fed = false;
    do {
        if (session.unfed_at == session.unfed.size()) {
            auto chunk = session.output.try_recv();
            if (!chunk) break;
            session.unfed = std::move(*chunk);
            session.unfed_at = 0;
        }
        // A chunk may be cut anywhere: the screen's parser carries its state across.
        const std::size_t slice = std::min(ssh_feed_slice, session.unfed.size() - session.unfed_at);
        session.screen.feed(std::span(session.unfed.data() + session.unfed_at, slice));
        session.unfed_at += slice;
        fed = true;
    } while (Clock::now() < deadline);
    return fed;
}

SessionStatus ssh_status(const SshSession& session) {
    return session.status->get();
}

std::size_t running_ssh_workers() {
    return workers_running.load();
}

std::optional<HostKeyProblem> ssh_host_key_problem(const SshSession& session) {
    return session.problem->get();
}

}  // namespace remote
