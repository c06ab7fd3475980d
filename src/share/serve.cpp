/*
 * Shares one display with one viewer at a time, with the session logic kept on a single thread.
 * Callbacks from the rendezvous and from WebRTC only post closures to a queue, which `run` drains
 * between its periodic checks, so the session state has no lock. A packet is opened by the inbox,
 * passes a per-sender limit and the authorized list, and then starts, feeds or ends a session.
 * Starting and ending a session both raise a generation number, by which tasks queued for an
 * earlier stream are recognised and skipped. The screen watch is the exception: the peer asks it
 * directly from its own thread.
 */
#include "share/serve.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "library/device_records.hpp"
#include "platform/relay.hpp"
#include "share/authorized_devices.hpp"
#include "share/screen_watch.hpp"
#include "share/x_input.hpp"

namespace remote::share {

namespace {

namespace relay = platform::relay;
namespace signalling = platform::relay::signalling;
using Clock = std::chrono::steady_clock;

constexpr std::size_t max_candidates_per_session = 64;
constexpr auto alive_interval = std::chrono::seconds(1);
constexpr auto list_check_interval = std::chrono::seconds(1);
// A viewer whose link is not up by then is given up on: it would hold the screen from others.
constexpr auto link_timeout = std::chrono::seconds(30);

std::int64_t wall_ms() {
    // Wall time rather than the steady clock, because it goes into sealing and opening messages
    // that pass between devices, and a steady clock's zero point means nothing on another machine.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Standard output is buffered in blocks when it is a pipe or a file; flushing makes each line
    // appear as it happens.
    std::fflush(stdout);
}

// Work handed to the main thread by the rendezvous's and WebRTC's threads.
class Tasks {
  public:
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        // Notified after the lock is released, so that the woken thread does not run straight into
        // a held mutex.
        changed_.notify_all();
    }
    std::deque<std::function<void()>> wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate covers tasks posted before the wait began, whose notification nobody
        // heard, as well as spurious wake-ups. On a timeout the result is simply empty.
        changed_.wait_for(lock, timeout, [&] { return !tasks_.empty(); });
        std::deque<std::function<void()>> taken;
        // The whole queue is taken at once and run by the caller without the lock, so a task may
        // post another one without deadlock; that one runs in the next round.
        taken.swap(tasks_);
        return taken;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
};

class Server {
  public:
    Server(const ServeOptions& options, relay::DeviceKey key, relay::IceServers ice)
        : options_(options),
          key_(std::move(key)),
          ice_(std::move(ice)),
          inbox_(key_, [this](const relay::EndpointId& from) { return worth_opening(from); }) {}

    // Runs before the members are destroyed, so the rendezvous is still there to carry the
    // goodbye.
    ~Server() { end_session("this device stopped sharing", "target-stopped"); }

    // Must succeed before `run`, as replies go through `rendezvous_` without a null check. Both
    // callbacks only post, leaving the packet and the loss to be handled on the main thread.
    std::expected<void, std::string> connect(const relay::RendezvousAddress& address) {
        auto rendezvous = relay::Rendezvous::connect(
            address, key_.id(),
            [this](std::vector<std::uint8_t> packet) {
                tasks_.post([this, packet = std::move(packet)] { on_packet(packet); });
            },
            [this](std::string why) { tasks_.post([this, why] { lost_ = why; }); });
        if (!rendezvous) return std::unexpected(rendezvous.error());
        rendezvous_ = std::move(*rendezvous);
        return {};
    }

    // Until `stop`; false when the rendezvous was lost.
    bool run(const std::atomic<bool>& stop) {
        auto next_check = Clock::now();
        auto next_alive = Clock::now();
        while (!stop) {
            // The 100 ms limit bounds how long an idle loop takes to notice `stop` and the timers
            // below. Tasks run on this thread, so they may change the session freely.
            for (auto& task : tasks_.wait(std::chrono::milliseconds(100)))
                task();
            // Looked at after the whole batch, so packets that were queued along with the loss are
            // still handled.
            if (lost_) {
                say(*lost_);
                return false;
            }
            const auto now = Clock::now();
            if (now >= next_check) {
                // Counted from now rather than from the time the check was due, so a slow round is
                // not followed by a burst of checks to catch up.
                next_check = now + list_check_interval;
                check_still_allowed();
                follow_screen_size();
            }
            if (session_ && !session_->open && now - session_->started_at > link_timeout)
                end_session("no link to the viewer could be made", "target-stopped");
            if (session_ && session_->open) {
                // A viewer's decoder starts while pictures already arrive, and may pass over
                // the first keyframe: a few more follow in its first seconds.
                constexpr std::chrono::milliseconds start_keyframes[] = {
                    std::chrono::milliseconds(500), std::chrono::milliseconds(1500)};
                // The count of keyframes sent doubles as the index of the next delay: 0 waits for
                // 500 ms after opening, 1 for 1500 ms, and at 2 the table is used up. The bound
                // must be tested before the table is read.
                if (session_->start_keyframes < std::size(start_keyframes) &&
                    now - session_->opened_at >= start_keyframes[session_->start_keyframes]) {
                    ++session_->start_keyframes;
                    session_->peer->send_keyframe();
                }
                // Ending the session empties `session_`, so the alive message has to sit in the
                // other branch. The empty goodbye means that nothing is sent to the silent viewer.
                if (now - session_->heard_at > options_.silence) {
                    end_session("the viewer went silent", {});
                } else if (now >= next_alive) {
                    session_->peer->send(relay::alive_message);
                    next_alive = now + alive_interval;
                }
            }
        }
        return true;
    }

  private:
    struct Session {
        explicit Session(const relay::EndpointId& device) : viewer(device) {}
        relay::EndpointId viewer;
        std::string viewer_name;
        std::string name;
        std::unique_ptr<XInput> input;
        std::unique_ptr<ScreenWatch> watch;  // outlives the peer, which asks it from its thread
        std::unique_ptr<relay::WebRtcPeer> peer;
        std::size_t candidates = 0;
        std::uint64_t refused = 0;
        bool open = false;
        Clock::time_point started_at = Clock::now();
        // This and `opened_at` are set when the channel opens, and are read only while `open` is
        // true.
        Clock::time_point heard_at;
        Clock::time_point opened_at;
        std::size_t start_keyframes = 0;  // sent after the first, while the viewer starts
    };

    // Whether a signed message from `from` is taken further: always from an allowed device;
    // from others a few a minute, to be refused by name. Strangers cannot fill the memory of
    // messages seen (which keeps replays out) with messages of their own.
    bool worth_opening(const relay::EndpointId& from) {
        const auto list = authorized();
        // When the list cannot be read, everyone falls through to the strangers' allowance.
        if (list && list->find(from)) return true;
        const auto now = Clock::now();
        if (now - strangers_since_ > std::chrono::minutes(1)) {
            strangers_since_ = now;
            strangers_taken_ = 0;
        }
        // One allowance shared by all strangers, not one each. Counts 0 to 9 pass and the eleventh
        // message is turned away, until a message comes more than a minute after the window began.
        return strangers_taken_++ < max_strangers_a_minute;
    }

    // Loads the list anew on each call, so an edit made while serving counts from the next message
    // or periodic check. Callers treat an empty result as allowing nobody.
    std::optional<AuthorizedDevices> authorized() const {
        auto list = AuthorizedDevices::load(options_.authorized_path);
        if (!list) {
            say("the authorized devices cannot be read: " + list.error());
            return std::nullopt;
        }
        return std::move(*list);
    }

    std::string who(const relay::EndpointId& id, const std::string& name) const {
        return name.empty() ? id.to_string() : name + " (" + id.to_string() + ")";
    }

    // Seals for one recipient under the given session name, which lets the receiver tell streams
    // apart. An empty packet means that sealing failed; either failure is only logged, and callers
    // carry on.
    void reply(const relay::EndpointId& to, const std::string& session, signalling::Body body) {
        const auto packet = signalling::seal(key_, to, {session, std::move(body)}, wall_ms());
        if (packet.empty() || !rendezvous_->publish(to, packet))
            say("a message to " + to.to_string() + " could not be sent");
    }

    void on_packet(const std::vector<std::uint8_t>& packet) {
        auto received = inbox_.open(packet, wall_ms());
        if (!received) {
            say(received.error());
            return;
        }
        bool first_drop = false;
        // The limit is kept per sender, and the sender is known only once the packet has been
        // opened. Just the first drop is logged, so that a flood of messages does not become a
        // flood of lines.
        if (!flood_.take(received->from.to_string(), Clock::now(), first_drop)) {
            if (first_drop)
                say("too many messages from " + received->from.to_string() +
                    "; dropping them until they slow down");
            return;
        }
        const auto& message = received->message;
        const bool offer = std::holds_alternative<signalling::Offer>(message.body);
        const auto list = authorized();
        // Checked again although the inbox already asked: its filter lets a few strangers through,
        // so that their offers can be refused by name here.
        const AuthorizedDevice* device = list ? list->find(received->from) : nullptr;
        if (!device) {
            if (offer) {
                say("refused a request from " + received->from.to_string() +
                    ": it is not an authorized device; to allow it: remote-share allow " +
                    received->from.to_string() + " NAME");
                reply(received->from, message.session, signalling::Bye{"revoked"});
            } else {
                say("dropped a message from " + received->from.to_string() +
                    ", which is not an authorized device");
            }
            return;
        }
        // Both the device and the session name must match; a late candidate or goodbye from the
        // same viewer's previous stream would otherwise act on the new one.
        const bool current =
            session_ && session_->viewer == received->from && session_->name == message.session;
        if (offer) {
            // The first viewer keeps the screen. Only an offer from that same device, under a new
            // session name, replaces a running stream.
            if (session_ && session_->viewer != received->from) {
                say("refused " + who(received->from, device->name) +
                    ": this device is already shared with " +
                    who(session_->viewer, session_->viewer_name));
                reply(received->from, message.session, signalling::Bye{"busy"});
                return;
            }
            if (current) return;  // the same offer twice
            if (session_) end_session("the viewer started again", {});
            start_session(received->from, device->name, message.session,
                          std::get<signalling::Offer>(message.body).sdp);
            return;
        }
        if (!current) return;  // a stream that ended
        if (const auto* candidate = std::get_if<signalling::Candidate>(&message.body)) {
            // Candidates 1 to 64 are passed on, the 65th is dropped with a line, and later ones
            // are dropped silently.
            if (++session_->candidates > max_candidates_per_session) {
                if (session_->candidates == max_candidates_per_session + 1)
                    say("too many candidates from the viewer; the rest are dropped");
                return;
            }
            session_->peer->add_remote_candidate(candidate->mline, candidate->candidate);
        } else if (std::holds_alternative<signalling::Bye>(message.body)) {
            end_session("the viewer closed the stream", {});
        }
    }

    // Builds the session in a local and stores it only once its peer has started, so a non-null
    // `session_` always has an input and a peer. Failures before that point leave no session
    // behind and are answered with a goodbye.
    void start_session(const relay::EndpointId& viewer, const std::string& viewer_name,
                       const std::string& name, const std::string& offer) {
        auto input = XInput::open(options_.display);
        if (!input) {
            say("cannot share: " + input.error());
            reply(viewer, name, signalling::Bye{"target-stopped"});
            return;
        }
        auto session = std::make_unique<Session>(viewer);
        session->viewer_name = viewer_name;
        session->name = name;
        session->input = std::move(*input);
        // Taken before the callbacks are made, which carry it by value. The first stream gets 1,
        // its end raises the counter to 2 and the next stream gets 3, so a leftover task marked 1
        // no longer matches.
        const std::uint64_t generation = ++generation_;

        relay::WebRtcPeer::Options peer_options;
        peer_options.role = relay::WebRtcPeer::Role::Target;
        // Parsed again for each viewer: time-limited relay passwords are derived afresh.
        auto ice = relay::parse_ice_servers(options_.ice_servers, options_.turn_secret);
        // Falls back on the servers parsed at start-up if parsing fails now.
        peer_options.ice = ice ? std::move(*ice) : ice_;
        peer_options.display = options_.display;
        peer_options.local_addresses = options_.local_addresses;
        // Sharing goes on without a watch; the peer is then given no `screen_changed` to ask.
        if (auto watch = ScreenWatch::open(options_.display)) {
            session->watch = std::move(*watch);
            // The raw pointer stays good when the session is moved into `session_`, since only the
            // owning pointers move and the watch stays where it is on the heap.
            peer_options.screen_changed = [watch = session->watch.get()] {
                return watch->changed();
            };
        } else {
            say("every picture is sent, changed or not: " + watch.error());
        }
        relay::PeerCallbacks callbacks;
        // Wraps work from the peer's threads: the task is queued, and the check that its stream is
        // still the current one is made on the main thread just before it runs, not when it is
        // posted.
        const auto in_session = [this, generation](std::function<void()> task) {
            tasks_.post([this, generation, task = std::move(task)] {
                if (session_ && generation_ == generation) task();
            });
        };
        callbacks.description = [this, in_session](std::string sdp) {
            in_session(
                [this, sdp] { reply(session_->viewer, session_->name, signalling::Answer{sdp}); });
        };
        callbacks.candidate = [this, in_session](std::uint32_t mline, std::string candidate) {
            in_session([this, mline, candidate] {
                reply(session_->viewer, session_->name, signalling::Candidate{mline, candidate});
            });
        };
        callbacks.channel_open = [this, in_session] {
            in_session([this] {
                session_->open = true;
                // Set in the same task as `open`; otherwise the silence check would measure from
                // the clock's zero point and could end the stream at once.
                session_->heard_at = Clock::now();
                session_->opened_at = session_->heard_at;
                session_->peer->send_keyframe();
            });
        };
        callbacks.message = [this, in_session](std::string text) {
            in_session([this, text] { on_message(text); });
        };
        callbacks.failed = [this, in_session](std::string why) {
            in_session([this, why] { end_session(why, {}); });
        };
        // Callbacks may fire from here on. What they post waits until this method has returned to
        // the loop, by which time `session_` is set or the start has failed.
        auto peer = relay::WebRtcPeer::start(peer_options, std::move(callbacks));
        if (!peer) {
            say("cannot share: " + peer.error());
            reply(viewer, name, signalling::Bye{"target-stopped"});
            return;
        }
        session->peer = std::move(*peer);
        session_ = std::move(session);
        say(who(viewer, viewer_name) + " connected; sharing " +
            std::to_string(session_->input->width()) + "x" +
            std::to_string(session_->input->height()));
        // Done after the session is stored, so that an offer that does not parse is cleaned up by
        // `end_session` like any other ending.
        if (!session_->peer->set_remote_description(offer))
            end_session("the viewer's offer does not parse", {});
    }

    void on_message(const std::string& text) {
        // Any message counts as a sign of life, even one refused below.
        session_->heard_at = Clock::now();
        if (text == relay::alive_message) return;
        if (text == relay::keyframe_message) {
            session_->peer->send_keyframe();
            return;
        }
        // The control messages are recognised first; whatever is left is taken for input.
        if (const auto received = relay::read_received_report(text)) {
            session_->peer->follow_link(*received);
            return;
        }
        const auto event = relay::wire::decode_input(text);
        if (!event || !session_->input->inject(*event)) {
            // Logs one refusal in a hundred. The count goes up after the test, so the lines report
            // 1, 101, 201 and so on.
            if (session_->refused++ % 100 == 0)
                say("refused input from the viewer (" + std::to_string(session_->refused) +
                    " so far): " + (event ? "no such key or button here" : event.error()));
        }
    }

    // `bye`: what the viewer is told, when it is told anything.
    void end_session(const std::string& why, const std::string& bye) {
        // Callers need not check for a session; the destructor, for one, calls this regardless.
        if (!session_) return;
        ++generation_;
        auto session = std::move(session_);
        // Keys and buttons are let go first, so that none stays held down while the rest of the
        // stream is taken apart.
        session->input->release_all();
        if (!bye.empty()) reply(session->viewer, session->name, signalling::Bye{bye});
        // The peer goes before the rest of the session, as its thread may still be asking the
        // watch. The goodbye above does not need it, since it travels through the rendezvous.
        session->peer.reset();
        say("the stream to " + who(session->viewer, session->viewer_name) + " ended: " + why);
    }

    // Someone set another resolution: the viewer gets pictures of the new size.
    void follow_screen_size() {
        // The null check matters even within one round of `run`: the check of the list just before
        // may have ended the session. Reading the size also moves the bounds that pointer
        // positions are clamped to.
        if (!session_ || !session_->input->read_size()) return;
        say("the screen is now " + std::to_string(session_->input->width()) + "x" +
            std::to_string(session_->input->height()));
        session_->peer->restart_capture();
    }

    // Run about once a second, so removing a device from the list also ends a stream that is
    // already running, not just later requests.
    void check_still_allowed() {
        if (!session_) return;
        // A list that cannot be read allows nobody.
        const auto list = authorized();
        if (!list || !list->find(session_->viewer))
            end_session(list ? "the device was denied" : "the authorized devices cannot be read",
                        "revoked");
    }

    // A reference, so the options must outlive the server.
    const ServeOptions& options_;
    relay::DeviceKey key_;
    relay::IceServers ice_;
    // Must stay declared after `key_`, which its constructor is given.
    signalling::Inbox inbox_;
    Tasks tasks_;
    // Declared after `tasks_` and so destroyed before it: its callbacks post to that queue.
    std::unique_ptr<relay::Rendezvous> rendezvous_;
    std::unique_ptr<Session> session_;
    std::uint64_t generation_ = 0;
    std::optional<std::string> lost_;
    static constexpr std::size_t max_strangers_a_minute = 10;
    // A stream's setup is an offer, a few dozen candidates and a goodbye; a viewer then says
    // it is there a few times a second at most.
    relay::SenderLimit flood_{100, std::chrono::milliseconds(100)};
    Clock::time_point strangers_since_{};
    std::size_t strangers_taken_ = 0;
};

int fail(const std::string& why) {
    std::fprintf(stderr, "remote-share: %s\n", why.c_str());
    return 1;
}

}  // namespace

// Settings, key and display are checked before anything is sent to the rendezvous, so a mistake is
// reported at once. The exit status is also 1 when the rendezvous is lost later on.
int serve(const ServeOptions& options, const std::atomic<bool>& stop) {
    if (options.rendezvous.empty())
        return fail("No relay is configured: set REMOTE_RENDEZVOUS to the broker both devices use");
    const auto address = relay::parse_rendezvous(options.rendezvous);
    if (!address) return fail("REMOTE_RENDEZVOUS: " + address.error());
    const auto ice = relay::parse_ice_servers(options.ice_servers, options.turn_secret);
    if (!ice) return fail("REMOTE_ICE_SERVERS: " + ice.error());
    auto key = relay::DeviceKey::load_or_create(options.key_path);
    if (!key) return fail(key.error());
    {
        // The display must be there now, not only when a viewer comes.
        auto input = XInput::open(options.display);
        if (!input) return fail(input.error());
        say("sharing the X11 display " + options.display + " (" +
            std::to_string((*input)->width()) + "x" + std::to_string((*input)->height()) + ") as " +
            key->id().to_string());
    }
    Server server(options, *key, *ice);
    if (auto connected = server.connect(*address); !connected) return fail(connected.error());
    // The viewer's devices see this one online while it serves, and offline once it stops or
    // vanishes.
    const auto presence = relay::PresenceBoard::start(
        {.address = *address, .key = *key, .name = this_device_name()}, {});
    say("waiting for a viewer at " + address->host + ":" + std::to_string(address->port));
    const bool stopped = server.run(stop);
    if (stopped) say("stopped");
    return stopped ? 0 : 1;
}

}  // namespace remote::share
