#include "toolkit/relay/network_relay.hpp"

#include "toolkit/relay/presence.hpp"

#include <sodium.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "toolkit/callstream/access_unit.hpp"
#include "toolkit/relay/device_key.hpp"
#include "toolkit/relay/input_wire.hpp"
#include "toolkit/relay/rendezvous.hpp"
#include "toolkit/relay/signalling.hpp"
#include "toolkit/relay/webrtc_peer.hpp"

namespace mavo_relay {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t max_candidates_per_session = 64;
constexpr auto alive_interval = std::chrono::seconds(1);
constexpr auto goodbye_grace = std::chrono::milliseconds(1500);
constexpr auto path_check_interval = std::chrono::seconds(2);
constexpr auto report_interval = std::chrono::milliseconds(250);
// How long one attempt to make a broken link again may take before the next begins.
constexpr auto attempt_time = std::chrono::seconds(5);

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string session_name() {
    std::array<std::uint8_t, 12> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    for (std::uint8_t byte : bytes) {
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return name;
}

}  // namespace

std::string received_report(std::uint64_t total) {
    return R"({"rx":)" + std::to_string(total) + "}";
}

std::optional<std::uint64_t> read_received_report(std::string_view text) {
    constexpr std::string_view head = R"({"rx":)";
    if (!text.starts_with(head) || !text.ends_with('}') || text.size() > head.size() + 21)
        return std::nullopt;
    const std::string_view digits = text.substr(head.size(), text.size() - head.size() - 1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty())
        return std::nullopt;
    return value;
}

struct NetworkRelay::Stream {
    Stream(StreamId stream, const EndpointId& device) : id(stream), target(device) {}
    StreamId id = 0;
    EndpointId target;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;  // run on the stream's thread
    std::deque<InputEvent> inputs;            // to send, in order
    bool stop = false;                        // the viewer closed it
    std::atomic<bool> done{false};

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        changed.notify_all();
    }
};

namespace {

class StreamRun {
  public:
    StreamRun(NetworkRelay::Stream& stream, std::shared_ptr<StreamEvents> events,
              const NetworkRelayOptions& options)
        : stream_(stream), events_(std::move(events)), options_(options) {}

    void run() {
        if (auto started = start(); !started) {
            end({EndReason::Other, started.error()});
        } else {
            loop();
        }
        peer_.reset();  // no picture or candidate after the stream ended
        if (rendezvous_ && said_hello_ && !ended_by_target_)
            rendezvous_->publish(stream_.target, seal_message(signalling::Bye{"closed"}));
        rendezvous_.reset();
        stream_.done = true;
    }

  private:
    std::expected<void, std::string> start() {
        if (options_.rendezvous.empty()) return std::unexpected(std::string(no_rendezvous_text));
        const auto address = parse_rendezvous(options_.rendezvous);
        if (!address) return std::unexpected("REMOTE_RENDEZVOUS: " + address.error());
        const auto ice = parse_ice_servers(options_.ice_servers, options_.turn_secret);
        if (!ice) return std::unexpected("REMOTE_ICE_SERVERS: " + ice.error());
        auto key_path = options_.key_path;
        if (key_path.empty()) {
            const auto path = DeviceKey::default_path();
            if (!path)
                return std::unexpected(
                    std::string("There is nowhere to keep this device's key: set HOME"));
            key_path = *path;
        }
        auto key = DeviceKey::load_or_create(key_path);
        if (!key) return std::unexpected(key.error());
        key_.emplace(*key);
        inbox_.emplace(
            *key, [target = stream_.target](const EndpointId& from) { return from == target; });

        address_ = *address;
        ice_ = *ice;
        if (auto connected = connect_rendezvous(std::chrono::seconds(10)); !connected) {
            std::fprintf(stderr, "mavo_relay: %s\n", connected.error().c_str());
            return connected;
        }
        if (auto started = start_peer(); !started) return started;
        events_->deliver({stream_.id, stream_event::NotSharedYet{}});
        started_at_ = Clock::now();
        return {};
    }

    // A connection to the rendezvous of this stream's own: this device's inbox, and the target's
    // presence. Made again with each new link, since the network under the old one may be gone
    // (another address, a dead route).
    std::expected<void, std::string> connect_rendezvous(std::chrono::milliseconds timeout) {
        NetworkRelay::Stream* stream = &stream_;
        const std::uint64_t connection = ++rendezvous_generation_;
        rendezvous_.reset();
        auto rendezvous = Rendezvous::connect(
            address_, key_->id(),
            [stream, this, connection](std::vector<std::uint8_t> packet) {
                stream->post([this, connection, packet = std::move(packet)] {
                    if (connection == rendezvous_generation_) on_packet(packet);
                });
            },
            [stream, this, connection](std::string why) {
                stream->post([this, connection, why = std::move(why)] {
                    if (connection != rendezvous_generation_) return;
                    std::fprintf(stderr, "mavo_relay: stream %llu: %s\n",
                                 static_cast<unsigned long long>(stream_.id), why.c_str());
                    if (ever_open_) {
                        reconnect(Clock::now(), "the rendezvous went away");
                    } else {
                        end({EndReason::RelayDisconnected, {}});
                    }
                });
            },
            timeout);
        if (!rendezvous) return std::unexpected(rendezvous.error());
        rendezvous_ = std::move(*rendezvous);
        // The target's own word that it is gone ends the stream at once, rather than after
        // attempts to make the link again.
        rendezvous_->watch_presence(stream_.target, [stream, this](std::vector<std::uint8_t> note) {
            stream->post([this, note = std::move(note)] {
                const auto read = open_presence(note, stream_.target);
                if (!read || read->online || !ever_open_) return;
                std::fprintf(stderr, "mavo_relay: stream %llu: the device went offline\n",
                             static_cast<unsigned long long>(stream_.id));
                end({EndReason::TargetDisconnected, {}});
            });
        });
        return {};
    }

    // A new link to the target under a new session name, with a new offer: the first, or one
    // that replaces a link that broke. What the old link still says is passed over.
    std::expected<void, std::string> start_peer() {
        NetworkRelay::Stream* stream = &stream_;
        const std::uint64_t generation = ++generation_;
        live_generation_ = generation;
        channel_open_ = false;
        answered_ = false;
        candidates_ = 0;
        link_failed_at_.reset();
        link_failure_.clear();
        target_left_ = false;
        attempt_started_ = Clock::now();
        // Each callback's task is for its own link only.
        const auto post = [stream, this, generation](std::function<void()> task) {
            stream->post([this, generation, task = std::move(task)] {
                if (generation == generation_) task();
            });
        };
        WebRtcPeer::Options peer_options;
        peer_options.role = WebRtcPeer::Role::Viewer;
        peer_options.ice = ice_;
        peer_options.local_addresses = options_.local_addresses;
        PeerCallbacks callbacks;
        callbacks.description = [post, this](std::string sdp) {
            post([this, sdp = std::move(sdp)] {
                said_hello_ = true;
                publish(signalling::Offer{sdp});
            });
        };
        callbacks.candidate = [post, this](std::uint32_t mline, std::string candidate) {
            post([this, mline, candidate = std::move(candidate)] {
                publish(signalling::Candidate{mline, candidate});
            });
        };
        callbacks.channel_open = [post, this] {
            post([this] {
                channel_open_ = true;
                ever_open_ = true;
                heard_at_ = Clock::now();
                if (reconnecting_since_) {
                    reconnecting_since_.reset();
                    std::fprintf(stderr, "mavo_relay: stream %llu: the link is back\n",
                                 static_cast<unsigned long long>(stream_.id));
                    std::lock_guard lock(delivering_);
                    if (!ended_flag_)
                        events_->deliver({stream_.id, stream_event::Reconnecting{false}});
                }
                peer_->send(keyframe_message);
                peer_->ask_path();
                next_path_check_ = Clock::now() + path_check_interval;
            });
        };
        callbacks.path = [post, this](std::string relay) {
            post([this, relay = std::move(relay)] {
                if (path_ == relay) return;
                path_ = relay;
                std::lock_guard lock(delivering_);
                if (!ended_flag_) events_->deliver({stream_.id, stream_event::PathChosen{relay}});
            });
        };
        callbacks.message = [post, this](std::string text) {
            post([this, text = std::move(text)] {
                if (text == alive_message) heard_at_ = Clock::now();
            });
        };
        callbacks.access_unit = [post, this, generation](std::vector<std::uint8_t> unit,
                                                         std::uint32_t width,
                                                         std::uint32_t height) {
            // On GStreamer's thread: pictures go straight to the application, in order. While
            // the application is behind, a picture is left out, and with it every one after it
            // until a keyframe, which is asked for at once (pictures predicted from one left
            // out would be wrong).
            if (ended_flag_ || live_generation_ != generation) return;  // nothing after the end
            const bool keyframe = mavo_callstream::is_idr_access_unit(unit);
            if (!keyframe && (awaiting_keyframe_ ||
                              events_->frames_waiting(stream_.id) >= options_.max_frames_waiting)) {
                if (!awaiting_keyframe_) {
                    awaiting_keyframe_ = true;
                    post([this] { peer_->send(keyframe_message); });
                }
                return;
            }
            awaiting_keyframe_ = false;
            std::lock_guard lock(delivering_);
            if (ended_flag_) return;
            if (width != shared_width_ || height != shared_height_) {
                shared_width_ = width;
                shared_height_ = height;
                events_->deliver({stream_.id, stream_event::SurfaceShared{width, height}});
            }
            events_->deliver({stream_.id, stream_event::Frame{std::move(unit)}});
        };
        callbacks.failed = [post, this](std::string why) {
            post([this, why = std::move(why)] {
                std::fprintf(stderr, "mavo_relay: stream %llu: %s\n",
                             static_cast<unsigned long long>(stream_.id), why.c_str());
                // The target's goodbye (with its reason) may still be on its way through the
                // broker: it is waited for a moment before the link's own failure is said.
                if (!link_failed_at_) {
                    link_failed_at_ = Clock::now();
                    link_failure_ = why;
                }
            });
        };
        callbacks.channel_closed = [post, this] {
            post([this] {
                if (!link_failed_at_) link_failed_at_ = Clock::now();
                target_left_ = true;
            });
        };
        auto peer = WebRtcPeer::start(peer_options, std::move(callbacks));
        if (!peer) return std::unexpected(peer.error());
        peer_ = std::move(*peer);
        return {};
    }

    // The link broke after it had worked: the target is asked for a new one, again and again,
    // until one opens or the time for it is over. Input has nowhere to go meanwhile.
    void reconnect(Clock::time_point now, const char* why) {
        if (!reconnecting_since_) {
            reconnecting_since_ = now;
            std::fprintf(stderr, "mavo_relay: stream %llu: %s; making the link again\n",
                         static_cast<unsigned long long>(stream_.id), why);
            std::lock_guard lock(delivering_);
            events_->deliver({stream_.id, stream_event::Reconnecting{true}});
        }
        live_generation_ = 0;  // no picture from the old link
        peer_.reset();
        channel_open_ = false;
        link_failed_at_.reset();
        target_left_ = false;
        session_ = session_name();
        attempt_started_ = Clock::now();
        // Whatever carried the old link may be gone with it: the rendezvous is reached afresh.
        if (auto connected = connect_rendezvous(attempt_time / 2); !connected) {
            std::fprintf(stderr, "mavo_relay: stream %llu: %s\n",
                         static_cast<unsigned long long>(stream_.id), connected.error().c_str());
            return;  // tried again when the attempt's time is over
        }
        if (auto started = start_peer(); !started)
            end({EndReason::RelayDisconnected, started.error()});
    }

    void loop() {
        auto next_alive = Clock::now();
        while (!ended_) {
            std::deque<std::function<void()>> tasks;
            std::deque<InputEvent> inputs;
            bool stop = false;
            {
                std::unique_lock lock(stream_.mutex);
                stream_.changed.wait_for(lock, std::chrono::milliseconds(200), [&] {
                    return !stream_.tasks.empty() || !stream_.inputs.empty() || stream_.stop;
                });
                tasks.swap(stream_.tasks);
                inputs.swap(stream_.inputs);
                stop = stream_.stop;
            }
            for (auto& task : tasks) {
                if (ended_) break;
                task();
            }
            if (ended_) break;
            // Input before the channel opens has nowhere to go: the device shows nothing yet.
            if (channel_open_)
                for (const InputEvent& event : inputs)
                    peer_->send(wire::encode_input(event));
            if (stop) {
                end({EndReason::Closed, {}});
                break;
            }
            const auto now = Clock::now();
            if (reconnecting_since_ && now - *reconnecting_since_ > options_.reconnect_for) {
                std::fprintf(stderr, "mavo_relay: stream %llu: the link did not come back\n",
                             static_cast<unsigned long long>(stream_.id));
                end({EndReason::RelayDisconnected, std::string(link_lost_text)});
            } else if (link_failed_at_ && now - *link_failed_at_ >= goodbye_grace) {
                if (target_left_) {
                    end({EndReason::TargetDisconnected, {}});
                } else if (ever_open_) {
                    reconnect(now, "the link failed");
                } else {
                    end({EndReason::RelayDisconnected, link_failure_});
                }
            } else if (link_failed_at_) {
                // waiting for a goodbye
            } else if (!channel_open_ && reconnecting_since_) {
                if (now - attempt_started_ > attempt_time) reconnect(now, "no new link yet");
            } else if (!channel_open_ && now - started_at_ > options_.answer_timeout) {
                // A relay that gave this end no address is the likelier cause than the device.
                if (auto problem = peer_->relay_problem()) {
                    std::fprintf(stderr, "mavo_relay: stream %llu: %s\n",
                                 static_cast<unsigned long long>(stream_.id), problem->c_str());
                    end({EndReason::RelayDisconnected, std::move(*problem)});
                } else {
                    std::fprintf(stderr, "mavo_relay: stream %llu: the device did not answer\n",
                                 static_cast<unsigned long long>(stream_.id));
                    end({EndReason::TargetDisconnected, {}});
                }
            } else if (channel_open_ && now - heard_at_ > options_.silence) {
                reconnect(now, "the device went silent");
            } else if (channel_open_) {
                if (now >= next_alive) {
                    peer_->send(alive_message);
                    next_alive = now + alive_interval;
                }
                if (now >= next_report_) {
                    peer_->send(received_report(peer_->received_bytes()));
                    next_report_ = now + report_interval;
                }
                // ICE may move the link to another pair (a path that broke, a better one
                // found): the path is looked at again now and then.
                if (now >= next_path_check_) {
                    peer_->ask_path();
                    next_path_check_ = now + path_check_interval;
                }
            }
        }
    }

    void on_packet(const std::vector<std::uint8_t>& packet) {
        auto received = inbox_->open(packet, wall_ms());
        if (!received) {
            std::fprintf(stderr, "mavo_relay: stream %llu: %s\n",
                         static_cast<unsigned long long>(stream_.id), received.error().c_str());
            return;
        }
        if (received->message.session != session_) return;  // an earlier stream's
        bool first_drop = false;
        if (!flood_.take(received->from.to_string(), std::chrono::steady_clock::now(),
                         first_drop)) {
            if (first_drop)
                std::fprintf(stderr,
                             "mavo_relay: stream %llu: too many messages from the device; "
                             "dropping them until they slow down\n",
                             static_cast<unsigned long long>(stream_.id));
            return;
        }
        std::visit(
            [&](const auto& body) {
                using T = std::decay_t<decltype(body)>;
                if constexpr (std::is_same_v<T, signalling::Answer>) {
                    if (answered_ || !peer_->set_remote_description(body.sdp)) return;
                    answered_ = true;
                } else if constexpr (std::is_same_v<T, signalling::Candidate>) {
                    if (++candidates_ > max_candidates_per_session) {
                        if (candidates_ == max_candidates_per_session + 1)
                            std::fprintf(stderr,
                                         "mavo_relay: stream %llu: too many candidates; the "
                                         "rest are dropped\n",
                                         static_cast<unsigned long long>(stream_.id));
                        return;
                    }
                    peer_->add_remote_candidate(body.mline, body.candidate);
                } else if constexpr (std::is_same_v<T, signalling::Bye>) {
                    ended_by_target_ = true;
                    if (body.reason == "revoked") {
                        end({EndReason::Revoked, {}});
                    } else if (body.reason == "busy") {
                        end({EndReason::Other, std::string(busy_text)});
                    } else {
                        end({EndReason::TargetDisconnected, {}});
                    }
                }
                // An offer is never the viewer's to answer.
            },
            received->message.body);
    }

    std::vector<std::uint8_t> seal_message(signalling::Body body) const {
        return signalling::seal(*key_, stream_.target, {session_, std::move(body)}, wall_ms());
    }

    void publish(signalling::Body body) {
        const auto packet = seal_message(std::move(body));
        if (packet.empty()) {
            std::fprintf(stderr, "mavo_relay: stream %llu: a message too large was not sent\n",
                         static_cast<unsigned long long>(stream_.id));
            return;
        }
        if (!rendezvous_ || !rendezvous_->publish(stream_.target, packet)) {
            std::fprintf(stderr, "mavo_relay: stream %llu: the rendezvous did not take a message\n",
                         static_cast<unsigned long long>(stream_.id));
            // After the link once worked, the next attempt reaches the rendezvous afresh.
            if (!ever_open_) end({EndReason::RelayDisconnected, {}});
        }
    }

    void end(stream_event::Ended ended) {
        if (ended_) return;
        ended_ = true;
        ended_flag_ = true;
        // A picture being delivered now goes before the end; none follows it.
        std::lock_guard lock(delivering_);
        events_->deliver({stream_.id, std::move(ended)});
    }

    NetworkRelay::Stream& stream_;
    std::shared_ptr<StreamEvents> events_;
    const NetworkRelayOptions& options_;
    std::optional<DeviceKey> key_;
    std::optional<signalling::Inbox> inbox_;
    std::unique_ptr<Rendezvous> rendezvous_;
    std::unique_ptr<WebRtcPeer> peer_;
    std::string session_ = session_name();  // a new one for each link
    IceServers ice_;
    std::uint64_t generation_ = 0;                   // the link's number, the stream's thread
    std::atomic<std::uint64_t> live_generation_{0};  // the same for GStreamer's threads
    bool ever_open_ = false;                         // a link opened once: a break is repaired
    std::optional<Clock::time_point> reconnecting_since_;
    Clock::time_point attempt_started_{};
    RendezvousAddress address_;
    std::uint64_t rendezvous_generation_ = 0;  // which connection a callback's task is from
    Clock::time_point next_report_{};          // when the target is next told what arrived
    std::optional<std::string> path_;          // the relay the link goes through, once known
    std::string link_failure_;                 // how the link failed, in the peer's words
    Clock::time_point next_path_check_{};
    bool ended_ = false;
    bool said_hello_ = false;
    bool answered_ = false;
    bool ended_by_target_ = false;
    bool channel_open_ = false;
    std::optional<Clock::time_point> link_failed_at_;
    bool target_left_ = false;  // it closed the channel
    std::size_t candidates_ = 0;
    // A target answers once, sends a few dozen candidates and then says it is there about once
    // a second.
    SenderLimit flood_{100, std::chrono::milliseconds(100)};
    Clock::time_point started_at_{};
    Clock::time_point heard_at_{};
    std::uint32_t shared_width_ = 0;  // GStreamer's thread only
    std::uint32_t shared_height_ = 0;
    bool awaiting_keyframe_ = false;
    std::atomic<bool> ended_flag_{false};  // ended_, for GStreamer's thread
    std::mutex delivering_;
};

}  // namespace

NetworkRelay::NetworkRelay(std::shared_ptr<StreamEvents> events, NetworkRelayOptions options)
    : events_(std::move(events)), options_(std::move(options)) {}

NetworkRelay::~NetworkRelay() {
    for (auto& [stream, thread] : threads_) {
        {
            std::lock_guard lock(stream->mutex);
            stream->stop = true;
        }
        stream->changed.notify_all();
    }
    for (auto& [stream, thread] : threads_)
        thread.join();
}

void NetworkRelay::reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->first->done) {
            it->second.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = streams_.begin(); it != streams_.end();)
        it = it->second->done ? streams_.erase(it) : std::next(it);
}

void NetworkRelay::open(const OpenWorkspaceStream& request) {
    reap();
    if (options_.rendezvous.empty()) {
        events_->deliver({request.stream,
                          stream_event::Ended{EndReason::Other, std::string(no_rendezvous_text)}});
        return;
    }
    if (streams_.contains(request.stream)) return;
    auto stream = std::make_shared<Stream>(request.stream, request.target);
    try {
        std::thread thread([stream, events = events_, options = options_] {
            StreamRun(*stream, events, options).run();
        });
        threads_.emplace_back(stream, std::move(thread));
        streams_.emplace(request.stream, stream);
    } catch (const std::system_error& error) {
        events_->deliver({request.stream, stream_event::Ended{EndReason::Other, error.what()}});
    }
}

void NetworkRelay::input(const WorkspaceInput& request) {
    const auto found = streams_.find(request.stream);
    if (found == streams_.end() || found->second->done) return;
    {
        std::lock_guard lock(found->second->mutex);
        found->second->inputs.push_back(request.event);
    }
    found->second->changed.notify_all();
}

void NetworkRelay::close(const CloseWorkspaceStream& request) {
    const auto found = streams_.find(request.stream);
    if (found == streams_.end()) return;
    {
        std::lock_guard lock(found->second->mutex);
        found->second->stop = true;
    }
    found->second->changed.notify_all();
}

}  // namespace mavo_relay
