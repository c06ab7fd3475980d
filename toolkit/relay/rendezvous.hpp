// The rendezvous: an MQTT broker where each device reads its own inbox topic and leaves sealed
// signalling messages in others'. The broker only carries bytes it cannot read or forge; what
// arrives is opened and checked by signalling::Inbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/relay/endpoint_id.hpp"

namespace mavo_relay {

// Where the broker is, from REMOTE_RENDEZVOUS: mqtt://[user:password@]host:port, or mqtts://…
// (TLS, checked against the system's certificate authorities). The port may be left out: 1883,
// or 8883 with TLS.
struct RendezvousAddress {
    bool tls = false;
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    bool operator==(const RendezvousAddress&) const = default;
};

// The address, or a sentence saying what is wrong with it (never repeating the password).
std::expected<RendezvousAddress, std::string> parse_rendezvous(std::string_view url);

// The topic a device reads its signalling messages from.
std::string inbox_topic(const EndpointId& device);

class Rendezvous {
  public:
    // A packet from this device's inbox, on the rendezvous's own thread.
    using OnPacket = std::function<void(std::vector<std::uint8_t> packet)>;
    // The broker went away after the connection was made, with a sentence saying why; on the
    // rendezvous's own thread. No packet arrives after it.
    using OnLost = std::function<void(std::string why)>;

    // Connected to the broker and reading `own`'s inbox, or why not within `timeout`.
    static std::expected<std::unique_ptr<Rendezvous>, std::string> connect(
        const RendezvousAddress& address, const EndpointId& own, OnPacket on_packet, OnLost on_lost,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;
    // Disconnects and joins the thread: no callback runs after it returns.
    ~Rendezvous();

    // Leaves `packet` in `to`'s inbox; false when the broker could not take it.
    bool publish(const EndpointId& to, std::span<const std::uint8_t> packet);

    // Also reads `device`'s presence note (see presence.hpp): each note that arrives, the
    // retained one first, goes to `on_note` unopened, on the rendezvous's own thread. One device
    // at a time; false when the broker could not take the request.
    using OnNote = std::function<void(std::vector<std::uint8_t> note)>;
    bool watch_presence(const EndpointId& device, OnNote on_note);

    struct State;

  private:
    explicit Rendezvous(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace mavo_relay
