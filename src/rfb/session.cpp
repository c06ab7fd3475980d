#include "rfb/session.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/worker_thread.hpp"
#include "rfb/cut_text.hpp"
#include "rfb/decoders.hpp"
#include "rfb/gateway.hpp"
#include "rfb/handshake.hpp"
#include "rfb/link_quality.hpp"
#include "rfb/socket_stream.hpp"

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using rfb::IoError;
using rfb::IoResult;

constexpr auto idle_read = 100ms;
constexpr auto request_every = 500ms;

std::atomic<std::size_t> workers_running{0};

struct Worker {
    std::string host;
    std::uint16_t port;
    std::optional<Secret> password;  // the environment's
    SignInHelp sign_in;
    std::shared_ptr<SecretExchange> secrets;
    QueueReceiver<VncInput> input;
    std::shared_ptr<Cell<SessionStatus>> status;
    std::shared_ptr<rfb::FrameSlot> frames;
    std::shared_ptr<VncLine> line;
    std::shared_ptr<CursorSlot> cursor;
    std::shared_ptr<VncCutText> cut_text;
    VncTuning tuning;
    std::optional<SshLogin> gateway;
    std::shared_ptr<HostKeyProblemSlot> gateway_problem;
    std::shared_ptr<ChangeSignal> changed;
    std::shared_ptr<rfb::SshGateway> gateway_link;  // once signed in there
};

// Lets the session shut the connection down while the worker holds it open.
class LineRegistration {
  public:
    LineRegistration(VncLine& line, int fd) : line_(line) {
        std::lock_guard lock(line_.mutex);
        if (line_.dropped) {
            ::shutdown(fd, SHUT_RDWR);
        } else {
            line_.fd = fd;
        }
    }
    ~LineRegistration() {
        std::lock_guard lock(line_.mutex);
        line_.fd = -1;
    }
    LineRegistration(const LineRegistration&) = delete;
    LineRegistration& operator=(const LineRegistration&) = delete;

  private:
    VncLine& line_;
};

// What the server was last told is down: keys, and the pointer's buttons.
struct HeldInput {
    std::vector<std::uint32_t> keys;
    std::optional<vnc::Pointer> pointer;

    void note(const VncInput& input) {
        if (const auto* key = std::get_if<vnc::Key>(&input)) {
            const auto at = std::find(keys.begin(), keys.end(), key->keysym);
            if (key->down && at == keys.end()) keys.push_back(key->keysym);
            if (!key->down && at != keys.end()) keys.erase(at);
        } else {
            pointer = std::get<vnc::Pointer>(input);
        }
    }
};

// Reads updates and sends input until the session ends.
IoResult<void> serve(Worker& worker, rfb::ServerStream& stream, const rfb::ServerInit& init,
                     const std::function<bool()>& dropped, HeldInput& held);

// The session was let go, perhaps in the middle of a key press: what was queued before goes out,
// then every key and button still down comes up, so that nothing stays held on the remote
// desktop. As far as the connection still takes it.
void let_go(Worker& worker, rfb::ServerStream& stream, HeldInput& held) {
    std::vector<std::uint8_t> bytes;
    const auto add = [&](const VncInput& input) {
        held.note(input);
        const auto message = encode_vnc_input(input);
        bytes.insert(bytes.end(), message.begin(), message.end());
    };
    for (auto item = worker.input.try_recv(); item; item = worker.input.try_recv())
        add(*item);
    while (!held.keys.empty())
        add(vnc::Key{false, held.keys.back()});
    if (held.pointer && held.pointer->buttons != 0)
        add(vnc::Pointer{0, held.pointer->x, held.pointer->y});
    if (!bytes.empty()) (void)stream.write_all(bytes);
}

// A connection to the server: directly, or through the gateway (signed in there the first time;
// a connection made again after a refused password reuses it).
IoResult<std::unique_ptr<rfb::ServerStream>> connect_server(Worker& worker,
                                                            const std::function<bool()>& dropped) {
    if (!worker.gateway) {
        auto direct = rfb::SocketStream::connect(worker.host, worker.port, dropped);
        if (!direct) return std::unexpected(direct.error());
        return std::unique_ptr<rfb::ServerStream>(std::move(*direct));
    }
    SshSetup setup{worker.gateway_problem, worker.secrets, dropped};
    if (!worker.gateway_link) {
        auto opened = rfb::SshGateway::open(*std::exchange(worker.gateway, SshLogin{}), setup);
        if (!opened) return std::unexpected(IoError{IoError::Kind::Other, opened.error()});
        worker.gateway_link = std::move(*opened);
    }
    return rfb::connect_through(worker.gateway_link, setup, worker.host, worker.port);
}

// A person gets this many tries at a password they type; each refused one costs a connection,
// since the server closes it.
constexpr int asked_tries = 3;

// Where the password for this try comes from.
enum class PasswordFrom : std::uint8_t { Environment, Keyring, Person, Nowhere };

// Runs the session; a normal end (the application let it go) is success.
IoResult<void> run(Worker& worker) {
    const std::function<bool()> dropped = [line = worker.line] { return line->was_dropped(); };
    // Remembered passwords are filed as the connection's password.
    SecretPlace place = worker.sign_in.place;
    place.secret = "password";
    std::optional<Secret> remembered;
    bool looked_in_keyring = false;
    int tries = 0;
    const auto ask = [&](bool refused) -> std::optional<SecretAnswer> {
        ++tries;
        return worker.secrets->ask({.kind = SecretQuestion::Kind::Password,
                                    .prompt = "VNC password for " + worker.host,
                                    .retry = refused,
                                    .rememberable = worker.sign_in.keeper != nullptr},
                                   dropped);
    };
    // After a refusal the next answer is asked for before connecting again, so that the
    // server never waits on the person.
    std::optional<SecretAnswer> prepared;
    for (;;) {
        auto connected = connect_server(worker, dropped);
        if (!connected) return std::unexpected(connected.error());
        rfb::ServerStream& stream = **connected;
        const LineRegistration registered(*worker.line, stream.fd());
        // Asked for only when the server wants VNC Authentication: the environment's password,
        // then a remembered one, then the person's.
        PasswordFrom from = PasswordFrom::Nowhere;
        std::optional<SecretAnswer> answer;
        const rfb::PasswordSource password = [&]() -> std::optional<Secret> {
            if (worker.password) {
                from = PasswordFrom::Environment;
                return worker.password;
            }
            if (!looked_in_keyring && worker.sign_in.keeper) {
                looked_in_keyring = true;
                remembered = worker.sign_in.keeper->recall(place);
            }
            if (remembered) {
                from = PasswordFrom::Keyring;
                return std::exchange(remembered, std::nullopt);
            }
            answer = prepared ? std::exchange(prepared, std::nullopt) : ask(false);
            if (!answer) return std::nullopt;
            from = PasswordFrom::Person;
            return answer->secret;
        };
        auto init = rfb::handshake(stream, password);
        if (!init && init.error().kind == IoError::Kind::Denied &&
            from != PasswordFrom::Environment && !dropped()) {
            if (from == PasswordFrom::Person && tries == asked_tries) {
                return std::unexpected(IoError{
                    IoError::Kind::Denied,
                    "the VNC password was refused " + std::to_string(asked_tries) + " times"});
            }
            // The server closed the connection: the question again, then a new one.
            prepared = ask(true);
            if (!prepared) return {};
            continue;
        }
        worker.password.reset();  // wiped: it is not needed again
        remembered.reset();
        if (init && answer && answer->remember && worker.sign_in.keeper && !dropped())
            (void)worker.sign_in.keeper->keep(place, answer->secret);
        answer.reset();
        worker.sign_in.keeper.reset();
        if (!init) return std::unexpected(init.error());
        HeldInput held;
        auto served = serve(worker, stream, *init, dropped, held);
        if (dropped()) let_go(worker, stream, held);
        return served;
    }
}

// Reads an extended cut-text message from the server and does what it asks: takes its caps
// (answering with ours the first time), asks for text it announces, gives the announced local
// text when asked (`offered`, its provide message ready), and passes provided text on to the
// local clipboard.
IoResult<void> answer_cut_text(Worker& worker, rfb::ServerStream& stream, std::uint32_t length,
                               std::optional<std::uint32_t>& server_clipboard,
                               const std::optional<std::vector<std::uint8_t>>& offered) {
    namespace clipboard = rfb::clipboard;
    auto message = rfb::read_extended_cut_text(stream, length);
    if (!message) return std::unexpected(message.error());
    const std::uint32_t flags = message->flags;
    std::vector<std::uint8_t> reply;
    if (flags & clipboard::caps) {
        if (!server_clipboard)
            reply = rfb::extended_cut_text(clipboard::caps | clipboard::text | clipboard::request |
                                           clipboard::notify | clipboard::provide);
        server_clipboard = flags;
    } else if (message->text) {
        worker.cut_text->from_server.set(std::move(*message->text));
        worker.changed->note();
    } else if ((flags & clipboard::notify) && (flags & clipboard::text)) {
        reply = rfb::extended_cut_text(clipboard::request | clipboard::text);
    } else if ((flags & clipboard::request) && (flags & clipboard::text) && offered) {
        return stream.write_all(*offered);
    } else if (flags & clipboard::peek) {
        reply = rfb::extended_cut_text(clipboard::notify | (offered ? clipboard::text : 0));
    }
    if (reply.empty()) return {};
    return stream.write_all(reply);
}

IoResult<void> serve(Worker& worker, rfb::ServerStream& stream, const rfb::ServerInit& init,
                     const std::function<bool()>& dropped, HeldInput& held) {
    rfb::LinkQuality link;
    const auto choice = [&] { return worker.tuning.encodings.value_or(link.choice()); };
    if (auto setup = rfb::send_setup(stream, init.width, init.height, choice()); !setup)
        return setup;
    rfb::RfbFramebuffer framebuffer(init.width, init.height);
    rfb::Decoders decoders;
    const rfb::PixelFormat format = rfb::PixelFormat::client();
    // Connected first, then the first (empty) frame: never both locks at once.
    worker.status->set(SessionStatus::connected());
    framebuffer.publish(*worker.frames);
    worker.changed->note();
    auto requested = Clock::now();
    // The extended clipboard: what the server said it takes (once it said so), and the provide
    // message of the local text last announced to it, made once and given whenever it asks.
    std::optional<std::uint32_t> server_clipboard;
    std::optional<std::vector<std::uint8_t>> offered;

    for (;;) {
        // Local cut text, then queued input, go out before the next server read.
        if (auto text = worker.cut_text->to_server.exchange(std::nullopt)) {
            namespace clipboard = rfb::clipboard;
            const std::uint32_t takes = server_clipboard.value_or(0);
            std::vector<std::uint8_t> message;
            if ((takes & clipboard::text) && (takes & clipboard::notify)) {
                offered = rfb::provide_cut_text(*text);
                message = rfb::extended_cut_text(clipboard::notify | clipboard::text);
            } else if ((takes & clipboard::text) && (takes & clipboard::provide)) {
                message = rfb::provide_cut_text(*text);
            } else {
                message = rfb::client_cut_text(*text);
            }
            if (auto sent = stream.write_all(message); !sent) return sent;
        }
        auto item = worker.input.try_recv();
        if (item) {
            if (auto sent = stream.write_all(encode_vnc_input(*item)); !sent) return sent;
            held.note(*item);
            continue;
        }
        if (item.error() == RecvError::closed) return {};

        stream.set_read_timeout(idle_read);
        std::array<std::uint8_t, 1> type{};
        auto read = stream.read_exact(type);
        if (!read) {
            if (read.error().kind != IoError::Kind::WouldBlock) return read;
            if (Clock::now() - requested >= request_every) {
                stream.set_read_timeout(std::nullopt);
                if (auto sent = rfb::request_update(stream, true, framebuffer.width(),
                                                    framebuffer.height());
                    !sent)
                    return sent;
                requested = Clock::now();
            }
            continue;
        }
        stream.set_read_timeout(std::nullopt);
        const auto began = Clock::now();
        const std::uint64_t received = stream.received();
        switch (type[0]) {
            case 0: {
                auto applied =
                    rfb::read_framebuffer_update(stream, framebuffer, format, decoders, dropped);
                if (!applied) return std::unexpected(applied.error());
                framebuffer.publish(*worker.frames);
                if (applied->cursor) worker.cursor->set(std::move(applied->cursor));
                worker.changed->note();
                const auto now = Clock::now();
                if (!worker.tuning.encodings &&
                    link.record(stream.received() - received, now - began, now)) {
                    if (auto sent = rfb::send_encodings(stream, link.choice()); !sent) return sent;
                }
                // After a new desktop size everything is asked for again.
                if (auto sent = rfb::request_update(stream, !applied->resized, framebuffer.width(),
                                                    framebuffer.height());
                    !sent)
                    return sent;
                requested = Clock::now();
                break;
            }
            case 1: {  // SetColourMapEntries: never used, every byte consumed
                std::array<std::uint8_t, 5> head{};
                if (auto got = stream.read_exact(head); !got) return got;
                const std::uint32_t colours = (std::uint32_t{head[3]} << 8) | head[4];
                if (auto got = rfb::discard(stream, std::uint64_t{colours} * 6); !got) return got;
                break;
            }
            case 2:
                break;  // Bell
            case 3: {   // ServerCutText: to the local clipboard, the first mebibyte of it
                std::array<std::uint8_t, 3> padding{};
                if (auto got = stream.read_exact(padding); !got) return got;
                auto length = rfb::read_u32(stream);
                if (!length) return std::unexpected(length.error());
                if (*length & 0x80000000u) {  // negative: an extended message
                    if (auto answered = answer_cut_text(worker, stream, ~*length + 1,
                                                        server_clipboard, offered);
                        !answered)
                        return answered;
                    break;
                }
                std::vector<std::uint8_t> text(std::min<std::size_t>(*length, rfb::max_cut_text));
                if (auto got = stream.read_exact(text); !got) return got;
                if (auto got = rfb::discard(stream, *length - text.size()); !got) return got;
                worker.cut_text->from_server.set(rfb::latin1_to_utf8(text));
                worker.changed->note();
                break;
            }
            default:
                return std::unexpected(
                    IoError{IoError::Kind::InvalidData,
                            "unknown server message " + std::to_string(type[0])});
        }
    }
}

void run_worker(Worker worker) {
    // The crypto library keeps state for each thread that used it: released here, before the
    // worker counts as ended, not whenever the thread's exit gets to it.
    struct CryptoThreadState {
        ~CryptoThreadState() { OPENSSL_thread_stop(); }
    } crypto_thread_state;
    const auto outcome = run(worker);
    if (outcome) return;
    {
        // A session that was let go keeps the status it had.
        std::lock_guard lock(worker.line->mutex);
        if (worker.line->dropped) return;
    }
    const IoError& error = outcome.error();
    worker.status->update([&](SessionStatus& status) {
        if (status.kind == SessionStatus::Kind::Failed) return;
        if (error.kind == IoError::Kind::EndOfStream &&
            status.kind == SessionStatus::Kind::Connected) {
            status = SessionStatus::closed();
        } else {
            status = SessionStatus::failed(error.message);
        }
    });
    worker.changed->note();
}

}  // namespace

std::vector<std::uint8_t> encode_vnc_input(const VncInput& input) {
    if (const auto* key = std::get_if<vnc::Key>(&input)) {
        return {4,
                static_cast<std::uint8_t>(key->down ? 1 : 0),
                0,
                0,
                static_cast<std::uint8_t>(key->keysym >> 24),
                static_cast<std::uint8_t>(key->keysym >> 16),
                static_cast<std::uint8_t>(key->keysym >> 8),
                static_cast<std::uint8_t>(key->keysym)};
    }
    const auto& pointer = std::get<vnc::Pointer>(input);
    return {5,
            pointer.buttons,
            static_cast<std::uint8_t>(pointer.x >> 8),
            static_cast<std::uint8_t>(pointer.x),
            static_cast<std::uint8_t>(pointer.y >> 8),
            static_cast<std::uint8_t>(pointer.y)};
}

Result<std::unique_ptr<VncSession>> start_vnc_session(
    std::string host, std::uint16_t port, std::optional<Secret> password, SignInHelp sign_in,
    std::optional<SshLogin> gateway, VncTuning tuning, std::function<void()> wake) {
    auto session = std::make_unique<VncSession>();
    session->changed = std::make_shared<ChangeSignal>(std::move(wake));
    session->secrets =
        std::make_shared<SecretExchange>([changed = session->changed] { changed->note(); });
    auto [sender, receiver] = bounded_queue<VncInput>(vnc_input_capacity);
    session->input = std::move(sender);
    session->status = std::make_shared<Cell<SessionStatus>>(SessionStatus::connecting());
    session->frames = std::make_shared<rfb::FrameSlot>();
    Worker worker{std::move(host),     port,
                  std::move(password), std::move(sign_in),
                  session->secrets,    std::move(receiver),
                  session->status,     session->frames,
                  session->line,       session->cursor,
                  session->cut_text,   tuning,
                  std::move(gateway),  session->gateway_problem,
                  session->changed};
    auto spawned =
        spawn_worker("remote-vnc", workers_running,
                     [worker = std::move(worker)]() mutable { run_worker(std::move(worker)); });
    if (!spawned) return failure(spawned.error());
    return session;
}

VncSession::~VncSession() {
    std::lock_guard lock(line->mutex);
    line->dropped = true;
    if (line->fd < 0) return;
    // Reading ends at once. Writing stays open for the worker to let go of held keys, unless the
    // server has stopped taking what is sent: then a worker blocked on writing ends too.
    ::shutdown(line->fd, SHUT_RD);
    pollfd room{line->fd, POLLOUT, 0};
    if (::poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT)) ::shutdown(line->fd, SHUT_RDWR);
}

Result<void> send_vnc_input(VncSession& session, std::span<const VncInput> inputs) {
    auto sent = session.input.try_send_all(inputs);
    if (sent) return {};
    if (sent.error() == TrySendError::full)
        return failure("VNC input is busy; wait for the remote desktop to catch up");
    return failure("VNC session input channel is closed");
}

void send_vnc_cut_text(VncSession& session, std::string text) {
    session.cut_text->to_server.set(std::move(text));
}

std::optional<std::string> take_vnc_cut_text(VncSession& session) {
    return session.cut_text->from_server.exchange(std::nullopt);
}

SessionStatus vnc_status(const VncSession& session) {
    return session.status->get();
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> vnc_framebuffer_size(
    const VncSession& session) {
    const auto snapshot = session.frames->get();
    if (!snapshot) return std::nullopt;
    return std::pair{snapshot->width, snapshot->height};
}

std::size_t running_vnc_workers() {
    return workers_running.load();
}

}  // namespace remote
