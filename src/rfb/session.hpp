// A live VNC session: a worker thread ("remote-vnc") connects, does the handshake, then forwards
// queued input, applies the server's updates and keeps asking for more. The application shares
// with it a bounded input queue, the status cell and the frame slot, and never waits on it.
// Dropping the session ends the worker within about 100 ms without touching the status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/concurrency.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/secret_prompt.hpp"
#include "base/session_status.hpp"
#include "rfb/encodings.hpp"
#include "rfb/framebuffer.hpp"
#include "ssh/connection.hpp"

namespace remote {

inline constexpr std::size_t vnc_input_capacity = 256;

namespace vnc {
struct Pointer {
    std::uint8_t buttons = 0;  // left 1, middle 2, right 4
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const Pointer&) const = default;
};
struct Key {
    bool down = false;
    std::uint32_t keysym = 0;
    bool operator==(const Key&) const = default;
};
}  // namespace vnc
using VncInput = std::variant<vnc::Pointer, vnc::Key>;

// The bytes of the KeyEvent or PointerEvent message.
std::vector<std::uint8_t> encode_vnc_input(const VncInput& input);

// The worker's socket as the session sees it: dropping the session shuts it down, so that a
// worker blocked on a silent or stalled server ends too. Writing stays open while the server
// still takes bytes, for the worker's last words: the release of every key still held.
struct VncLine {
    std::mutex mutex;
    int fd = -1;  // while the worker holds an open connection
    bool dropped = false;

    bool was_dropped() {
        std::lock_guard lock(mutex);
        return dropped;
    }
};

// The remote cursor's latest shape, for the view to draw at the local pointer; nothing until
// the server sends one (it then draws the cursor into the picture itself).
using CursorSlot = Cell<std::optional<rfb::CursorImage>>;

// Cut text each way, the latest only: a clipboard holds one text.
struct VncCutText {
    Cell<std::optional<std::string>> from_server;
    Cell<std::optional<std::string>> to_server;
};

// For tests and measurements: encodings fixed instead of chosen from the link's speed.
struct VncTuning {
    std::optional<rfb::EncodingChoice> encodings;
};

class VncSession {
  public:
    QueueSender<VncInput> input;
    std::shared_ptr<Cell<SessionStatus>> status;
    std::shared_ptr<rfb::FrameSlot> frames;
    std::shared_ptr<VncLine> line = std::make_shared<VncLine>();
    std::shared_ptr<CursorSlot> cursor = std::make_shared<CursorSlot>();
    std::shared_ptr<VncCutText> cut_text = std::make_shared<VncCutText>();
    // A password the environment did not give is asked for here, while the status is
    // Connecting.
    std::shared_ptr<SecretExchange> secrets = std::make_shared<SecretExchange>();
    // A session through an SSH gateway: the gateway's host key, when the trust store refused it.
    std::shared_ptr<HostKeyProblemSlot> gateway_problem = std::make_shared<HostKeyProblemSlot>();
    // Raised by the worker after each change of the above; the page takes it before it looks.
    std::shared_ptr<ChangeSignal> changed = std::make_shared<ChangeSignal>();

    VncSession() = default;
    VncSession(const VncSession&) = delete;
    VncSession& operator=(const VncSession&) = delete;
    ~VncSession();
};

// `password` is the environment's; without it, a remembered one and then the person's are used
// when the server asks for one. With a `gateway`, the worker signs in there first and reaches
// `host`:`port` as the gateway sees them; its questions come through the same exchange. `wake`
// wakes the application's event loop (from the worker) when something the page shows changed.
Result<std::unique_ptr<VncSession>> start_vnc_session(
    std::string host, std::uint16_t port, std::optional<Secret> password, SignInHelp sign_in = {},
    std::optional<SshLogin> gateway = {}, VncTuning tuning = {}, std::function<void()> wake = {});
// Queues events without waiting: all of them, or none ("busy") when there is not room for all,
// so that a key press never goes out without its release.
Result<void> send_vnc_input(VncSession& session, std::span<const VncInput> inputs);
inline Result<void> send_vnc_input(VncSession& session, const VncInput& input) {
    return send_vnc_input(session, std::span(&input, 1));
}
// Local clipboard text for the server (UTF-8; sent as Latin-1), and the server's newest cut
// text, once.
void send_vnc_cut_text(VncSession& session, std::string text);
std::optional<std::string> take_vnc_cut_text(VncSession& session);
SessionStatus vnc_status(const VncSession& session);
// The size of the latest published frame; nothing before the first.
std::optional<std::pair<std::uint16_t, std::uint16_t>> vnc_framebuffer_size(
    const VncSession& session);

// How many VNC workers are still running (sessions dropped a moment ago included).
std::size_t running_vnc_workers();

}  // namespace remote
