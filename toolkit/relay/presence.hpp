// Presence: each device keeps a signed note on the rendezvous saying whether it is online, under
// a retained topic of its own, and leaves the broker a signed "offline" note to publish when it
// vanishes without a word. Only the device's key can sign its note: the broker, or anyone who
// can publish there, can hold a note back but never forge one.
//
// On the wire: signature(64) || body, where body is the JSON object
// {"v":1,"kind":"presence","id","name","online","at"} and the signature is the device's over
// "remote-presence\n" followed by the body's exact bytes (so that no other signed text of the
// device can pass for a note).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/relay/device_key.hpp"
#include "toolkit/relay/endpoint_id.hpp"
#include "toolkit/relay/rendezvous.hpp"

namespace mavo_relay {

inline constexpr std::size_t max_presence_bytes = 1024;
// A device's name as it travels; whoever shows it shortens and cleans it further.
inline constexpr std::size_t max_presence_name_bytes = 256;

struct PresenceNote {
    EndpointId id;
    std::string name;  // valid UTF-8, at most max_presence_name_bytes
    bool online = false;
    std::int64_t at_ms = 0;  // when the device wrote it (its own clock)
};

// The retained topic of `device`'s note.
std::string presence_topic(const EndpointId& device);

// `key`'s note; empty when the name breaks the bounds above or is not UTF-8.
std::vector<std::uint8_t> sign_presence(const DeviceKey& key, std::string_view name, bool online,
                                        std::int64_t at_ms);

// The note read from `device`'s topic, or why it is dropped: malformed, too long, about another
// device or not signed by `device`.
std::expected<PresenceNote, std::string> open_presence(std::span<const std::uint8_t> packet,
                                                       const EndpointId& device);

// At most `burst` messages from one sender, then one for each `every`: what comes faster is
// dropped. Says once for each sender when it starts dropping.
class SenderLimit {
  public:
    using Clock = std::chrono::steady_clock;
    SenderLimit(int burst, Clock::duration every) : burst_(burst), every_(every) {}
    // True when a message from `sender` at `now` may be taken. `first_drop` is set when this is
    // the first message of the sender's to be dropped, so that it can be said once.
    bool take(const std::string& sender, Clock::time_point now, bool& first_drop);

  private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point at{};
        bool said = false;
    };
    int burst_;
    Clock::duration every_;
    std::map<std::string, Bucket> buckets_;
};

// This device's presence on the rendezvous, and what it sees of the devices it watches. Connects
// in the background and keeps reconnecting: nothing here blocks or fails.
class PresenceBoard {
  public:
    struct Options {
        RendezvousAddress address;
        DeviceKey key;
        std::string name;      // what this device calls itself
        bool announce = true;  // keep a note of this device's own
    };

    enum class Link { Connecting, Connected, Unreachable };

    struct Seen {
        std::string name;
        bool online = false;
    };
    struct Snapshot {
        Link link = Link::Connecting;
        std::string why;                      // when unreachable
        std::map<std::string, Seen> devices;  // by endpoint id text: the watched ones heard of
    };

    // Called on the board's own thread whenever the snapshot changed.
    using OnChange = std::function<void()>;

    static std::unique_ptr<PresenceBoard> start(Options options, OnChange on_change);

    PresenceBoard(const PresenceBoard&) = delete;
    PresenceBoard& operator=(const PresenceBoard&) = delete;
    // Leaves an "offline" note (when announcing), disconnects and joins the thread: no callback
    // runs after it returns.
    ~PresenceBoard();

    // The devices whose notes are wanted; others are forgotten.
    void watch(const std::vector<EndpointId>& devices);
    Snapshot snapshot() const;

    struct State;

  private:
    explicit PresenceBoard(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace mavo_relay
