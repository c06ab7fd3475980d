// A live SSH session: a worker thread ("remote-ssh") connects, has the trust store judge the
// server's host key before anything else is sent, authenticates, opens a shell on an 80 × 24
// pseudo-terminal and relays bytes both ways. The application shares with it two bounded queues
// and two small cells, and never waits on it. Dropping the session asks the worker to end it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency.hpp"
#include "base/result.hpp"
#include "base/session_status.hpp"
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
    // Input the server takes nothing of for this long ends the session: a server whose window
    // never opens would otherwise hold it forever.
    std::chrono::milliseconds input_stall_limit = std::chrono::minutes(2);
};

// A server that limits its channel's packets to fewer bytes than this is refused: the SSH
// library cannot put input into packets that small (it would send empty ones without end).
inline constexpr std::uint32_t min_channel_packet = 11;

using SshAcknowledgement = OneshotReceiver<Result<void>>;

struct SshInput {
    std::vector<std::uint8_t> bytes;  // 1 to 64 KiB
    std::optional<OneshotSender<Result<void>>> acknowledgement;
};

class SshSession {
  public:
    TerminalScreen screen;
    std::shared_ptr<Cell<SessionStatus>> status;
    std::shared_ptr<HostKeyProblemSlot> problem;
    QueueReceiver<std::vector<std::uint8_t>> output;
    QueueSender<SshInput> input;

    SshSession(std::uint16_t columns, std::uint16_t rows);
};

// Starts the worker; fails only when the thread cannot be made.
Result<std::unique_ptr<SshSession>> start_ssh_session(SshSessionParams params);

// Queues bytes for the remote shell without waiting.
Result<void> send_ssh_input(SshSession& session, std::span<const std::uint8_t> bytes);
// The same, with an acknowledgement once the bytes are written (or the error).
Result<SshAcknowledgement> send_ssh_text(SshSession& session, std::span<const std::uint8_t> bytes);

// Feeds every chunk that has arrived into the screen, in order; true when there was one.
bool pump_ssh_output(SshSession& session);

SessionStatus ssh_status(const SshSession& session);
std::optional<HostKeyProblem> ssh_host_key_problem(const SshSession& session);

// How many session workers are still running (sessions dropped a moment ago included).
std::size_t running_ssh_workers();

// The host-key identity of a key the SSH library holds; nothing when it cannot be hashed.
std::optional<HostKeyIdentity> host_key_identity(ssh_key_struct* key);

}  // namespace remote
