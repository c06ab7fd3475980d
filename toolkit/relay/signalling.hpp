// What two devices say to each other through the rendezvous to set up a stream: an offer, an
// answer, network candidates and a goodbye. The rendezvous only carries the bytes: each message
// is signed with the sender's device key and sealed to the recipient's, so neither the broker
// nor anything on the path can read, change, forge, redirect or replay one unseen.
//
// On the wire: crypto_box_seal(recipient, signature(64) || body), where body is a JSON object
// {"v":1,"from","to","at","nonce","kind","session",…} and the signature is the sender's over the
// body's exact bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "toolkit/relay/device_key.hpp"

namespace mavo_relay::signalling {

inline constexpr std::size_t max_packet_bytes = 64 * 1024;
inline constexpr std::int64_t max_age_ms = 60'000;
inline constexpr std::size_t max_sdp_bytes = 32 * 1024;
inline constexpr std::size_t max_candidate_bytes = 1024;
inline constexpr std::size_t max_reason_bytes = 256;
inline constexpr std::size_t max_session_bytes = 64;

struct Offer {
    std::string sdp;
    bool operator==(const Offer&) const = default;
};
struct Answer {
    std::string sdp;
    bool operator==(const Answer&) const = default;
};
struct Candidate {
    std::uint32_t mline = 0;
    std::string candidate;  // empty: no more candidates
    bool operator==(const Candidate&) const = default;
};
struct Bye {
    std::string reason;  // "closed", "revoked", "busy", "target-stopped" or free text
    bool operator==(const Bye&) const = default;
};
using Body = std::variant<Offer, Answer, Candidate, Bye>;

struct Message {
    std::string session;  // the viewer's name for the stream, the same in every message of it
    Body body;
    bool operator==(const Message&) const = default;
};

struct Received {
    EndpointId from;
    std::int64_t at_ms = 0;
    std::string nonce;  // 32 hexadecimal digits, new in every message
    Message message;
};

// `message` from `sender` to `recipient` at `now_ms` (milliseconds since the Unix epoch), ready
// to publish. Empty when the message breaks a bound above.
std::vector<std::uint8_t> seal(const DeviceKey& sender, const EndpointId& recipient,
                               const Message& message, std::int64_t now_ms);

// Opens what arrives in a device's inbox, and remembers enough to refuse a message seen before.
class Inbox {
  public:
    // Whether a message from this device is wanted at all (a target: the devices it authorized;
    // a viewer: its profile's target). Asked only once the signature holds.
    using Accepts = std::function<bool(const EndpointId&)>;

    Inbox(DeviceKey key, Accepts accepts);

    // The message, or the reason it is dropped, as one line for the log.
    std::expected<Received, std::string> open(std::span<const std::uint8_t> packet,
                                              std::int64_t now_ms);

  private:
    DeviceKey key_;
    Accepts accepts_;
    // Nonces of messages taken within the last two ages, oldest first.
    std::deque<std::pair<std::int64_t, std::string>> seen_order_;
    std::unordered_set<std::string> seen_;
};

// The body of a packet that opened and verified: for fuzzing and tests of the parser alone.
std::expected<Received, std::string> parse_body(std::string_view body, const EndpointId& to);

}  // namespace mavo_relay::signalling
