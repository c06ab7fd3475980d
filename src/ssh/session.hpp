// A live SSH session: a worker thread ("remote-ssh") connects, has the trust store judge the
// server's host key before anything else is sent, authenticates, opens a shell on a
// pseudo-terminal of the size asked for (and changes it when asked) and relays bytes both ways. The
// application shares with it two bounded queues and two small cells, and never waits on it.
// Dropping the session asks the worker to end it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency.hpp"
#include "base/result.hpp"
#include "base/secret_prompt.hpp"
#include "base/session_status.hpp"
#include "ssh/connection.hpp"
#include "ssh/credentials.hpp"
#include "ssh/known_hosts.hpp"
#include "vt/terminal_screen.hpp"

namespace remote {

inline constexpr std::size_t ssh_output_capacity = 128;    // chunks
inline constexpr std::size_t ssh_input_capacity = 256;     // messages
inline constexpr std::size_t ssh_input_limit = 64 * 1024;  // bytes per message

struct SshSessionParams {
    std::string host;
    std::string user;
    std::filesystem::path known_hosts;
    SshCredentials credentials;
    std::uint16_t port = 22;
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;
    // Where a password or passphrase the person asks to be remembered is kept, and looked for
    // before the person is asked.
    SignInHelp sign_in;
    // Input the server takes nothing of for this long ends the session: a server whose window
    // never opens would otherwise hold it forever.
    std::chrono::milliseconds input_stall_limit = std::chrono::minutes(2);
    // Wakes the application's event loop (from the worker) when something the page shows has
    // changed: the status, a question, output.
    std::function<void()> wake;
};

// A server that limits its channel's packets to fewer bytes than this is refused: the SSH
// library cannot put input into packets that small (it would send empty ones without end).
inline constexpr std::uint32_t min_channel_packet = 11;

using SshAcknowledgement = OneshotReceiver<Result<void>>;

// A pseudo-terminal size, in cells.
struct TerminalSize {
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;
    bool operator==(const TerminalSize&) const = default;
};

// Bytes for the remote shell, or (with no bytes) a new size for its terminal: both go in order.
struct SshInput {
    std::vector<std::uint8_t> bytes;  // 1 to 64 KiB, or none for a resize
    std::optional<OneshotSender<Result<void>>> acknowledgement;
    std::optional<TerminalSize> resize;
};

// Pasted text waits here when it does not fit the input queue at once; it goes out in pieces,
// in order, as the server takes it. At most this much waits.
inline constexpr std::size_t ssh_paste_limit = 16 * 1024 * 1024;

// One frame feeds the screen for at most this long, in slices of this many bytes between looks
// at the clock; the rest waits for the next frame. A flood so never freezes the window, and
// once the output queue is full the worker waits for room, which slows the channel.
inline constexpr auto ssh_feed_budget = std::chrono::milliseconds(4);
inline constexpr std::size_t ssh_feed_slice = 4096;

class SshSession {
  public:
    TerminalScreen screen;
    std::shared_ptr<Cell<SessionStatus>> status;
    std::shared_ptr<HostKeyProblemSlot> problem;
    // A secret the environment did not give is asked for here, while the status is Connecting.
    std::shared_ptr<SecretExchange> secrets;
    QueueReceiver<std::vector<std::uint8_t>> output;
    QueueSender<SshInput> input;
    // Raised by the worker after each change of the above; the page takes it before it looks.
    std::shared_ptr<ChangeSignal> changed;
    // A chunk the last frame did not finish feeding, and how far it got.
    std::vector<std::uint8_t> unfed;
    std::size_t unfed_at = 0;
    // Pasted bytes not yet queued, and how far they got.
    std::string paste_backlog;
    std::size_t paste_at = 0;

    // The screen's replies (to programs asking for the cursor position or the terminal's
    // identity) go out on the input queue, in order; one that finds the queue full is dropped
    // and counted by the screen.
    SshSession(std::uint16_t columns, std::uint16_t rows);
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;
};

// Starts the worker; fails only when the thread cannot be made.
Result<std::unique_ptr<SshSession>> start_ssh_session(SshSessionParams params);

// Queues bytes for the remote shell without waiting.
Result<void> send_ssh_input(SshSession& session, std::span<const std::uint8_t> bytes);
// The same, with an acknowledgement once the bytes are written (or the error).
Result<SshAcknowledgement> send_ssh_text(SshSession& session, std::span<const std::uint8_t> bytes);

// Asks the server for a new terminal size and gives the screen that size, after input queued
// before it. Fails when the queue is full: try again later.
Result<void> resize_ssh_terminal(SshSession& session, TerminalSize size);

// Sends pasted text as the terminal expects it: line ends as carriage returns, and wrapped in
// bracketed-paste markers when the remote program asked for them. Escapes, C1 controls and
// control characters other than tab and line ends are taken out, so the text can neither end
// the paste early nor act as keys; ill-formed UTF-8 becomes U+FFFD. What the queue cannot take now
// waits in the session's backlog. Fails, sending nothing, when the backlog would grow past its
// limit.
Result<void> paste_ssh_text(SshSession& session, std::string_view text);
// Queues bytes behind the pasted text still waiting (keys typed during a long paste).
Result<void> queue_ssh_behind_paste(SshSession& session, std::string_view bytes);
// Moves waiting pasted text into the input queue, as far as it has room; true when some is
// still waiting.
bool pump_ssh_paste(SshSession& session);

// Feeds what has arrived into the screen, in order, for at most `budget`; true when anything
// was fed (the page then paints, and pumps again the next frame).
bool pump_ssh_output(SshSession& session, std::chrono::nanoseconds budget = ssh_feed_budget);

SessionStatus ssh_status(const SshSession& session);
std::optional<HostKeyProblem> ssh_host_key_problem(const SshSession& session);

// How many session workers are still running (sessions dropped a moment ago included).
std::size_t running_ssh_workers();

}  // namespace remote
