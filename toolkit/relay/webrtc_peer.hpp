// One end of a device session's WebRTC link, on GStreamer's webrtcbin: the viewer receives the
// target's screen as RTP H.264 and sends input on a data channel; the target captures its X11
// screen, encodes it for latency and takes the viewer's input from the channel. Media is
// encrypted by DTLS-SRTP, whose fingerprints travel in the signed and sealed descriptions.
//
// The viewer offers (its data channel is made before the first offer); the target answers.
// Callbacks arrive on GStreamer's threads and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/relay/link_pacer.hpp"

namespace mavo_relay {

// Where ICE looks for a path besides the direct one, from REMOTE_ICE_SERVERS: space-separated
// stun:host[:port] and turn:user:password@host[:port] URIs (turns: for TLS). A user or password
// may be percent-encoded, as in any URI (a time-limited user name holds a colon: %3A).
//
// A relay that hands out time-limited passwords from a secret it shares with its users (coturn's
// use-auth-secret) is named without a password, turn:user@host[:port], and `turn_secret`
// (REMOTE_TURN_SECRET) is that secret: each parse derives a user name valid for a day from `now`
// and its password, so a long-running device parses again for each link.
struct IceServers {
    std::string stun;               // webrtcbin's form, stun://host:port; empty: none
    std::vector<std::string> turn;  // turn://user:password@host:port
    bool operator==(const IceServers&) const = default;
};
std::expected<IceServers, std::string> parse_ice_servers(
    std::string_view text, std::string_view turn_secret = {},
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The user name and password a use-auth-secret relay accepts from `user` until `expires`: the
// name is "<expiry in Unix seconds>:<user>", the password the Base64 of its HMAC-SHA1 under the
// secret.
struct TurnCredentials {
    std::string user, password;
};
TurnCredentials time_limited_turn_credentials(std::string_view user, std::string_view secret,
                                              std::chrono::system_clock::time_point expires);

// REMOTE_ICE_ADDRESSES: space-separated local addresses, the only ones ICE offers (a VPN's, say,
// on a machine with many networks).
std::vector<std::string> split_addresses(std::string_view text);

struct PeerCallbacks {
    // This end's session description, to send to the other: the viewer's offer, the target's
    // answer.
    std::function<void(std::string sdp)> description;
    // One of this end's network candidates, to send to the other.
    std::function<void(std::uint32_t mline, std::string candidate)> candidate;
    // The data channel is open both ways.
    std::function<void()> channel_open;
    // A text message on the data channel.
    std::function<void(std::string text)> message;
    // Viewer: one H.264 access unit (Annex B) of a picture `width` × `height`.
    std::function<void(std::vector<std::uint8_t> access_unit, std::uint32_t width,
                       std::uint32_t height)>
        access_unit;
    // The link failed or closed, with a sentence saying how. Called once at most.
    std::function<void(std::string why)> failed;
    // The other end closed the data channel: it is leaving. Without this, a failure.
    std::function<void()> channel_closed;
    // What ask_path() found: the address of the relay the link goes through, or empty when it
    // goes straight between the ends.
    std::function<void(std::string relay)> path;
};

class WebRtcPeer {
  public:
    enum class Role : std::uint8_t { Viewer, Target };
    struct Options {
        Role role = Role::Viewer;
        IceServers ice;
        // The only local addresses ICE offers candidates on; empty: every interface's but
        // loopback.
        std::vector<std::string> local_addresses;
        // Target: the X11 display to share (":0"); empty: DISPLAY.
        std::string display;
        // Viewer: how long the jitter buffer waits for a late or resent packet.
        unsigned latency_ms = 50;
        // Target: encoder rate and the longest gap between keyframes (the viewer asks for one
        // at the start and after loss).
        unsigned frame_rate = 30;
        unsigned keyframe_seconds = 2;
        // Target: the bitrate it starts at and the bounds the link's pace keeps to.
        LinkPacer::Settings pace;
        // Target: asked for each captured picture, on the capture's thread, whether anything
        // on the screen changed; a picture of an unchanged screen is not encoded or sent. The
        // first picture, one a second, and those while a keyframe or a new capture is due go
        // out whatever it says. Empty: every picture goes out.
        std::function<bool()> screen_changed;
    };

    // A peer whose pipeline runs; the viewer's offer follows through `description`.
    static std::expected<std::unique_ptr<WebRtcPeer>, std::string> start(const Options& options,
                                                                         PeerCallbacks callbacks);
    WebRtcPeer(const WebRtcPeer&) = delete;
    WebRtcPeer& operator=(const WebRtcPeer&) = delete;
    // Stops the pipeline: no callback runs after it returns.
    ~WebRtcPeer();

    // The other end's description: the target's answer on the viewer, the viewer's offer on the
    // target (whose answer follows through `description`). False when it does not parse.
    bool set_remote_description(const std::string& sdp);
    void add_remote_candidate(std::uint32_t mline, const std::string& candidate);
    // Target: the next picture is a keyframe (one the viewer can start from). The viewer asks
    // by itself after loss; a picture sent before the link was up is lost unasked.
    void send_keyframe();
    // Target: the screen changed size; capture starts again at its new size, and the viewer's
    // pictures follow from the next (key)frame on.
    void restart_capture();
    // Target: the viewer says it received `received_total` bytes of pictures so far; the
    // encoder's bitrate and the frame rate follow what the link carries. The new pace, when it
    // changed.
    std::optional<LinkPacer::Pace> follow_link(std::uint64_t received_total);
    // Viewer: bytes of picture packets received on this link so far, for the target's pace.
    std::uint64_t received_bytes() const;
    // Sends `text` on the data channel; false while it is not open.
    bool send(std::string_view text);
    // Looks up which way the link goes now; `path` says, later and from another thread, once
    // a pair of candidates has been chosen.
    void ask_path();
    // Once this end's addresses are all known: why no relay of those given carries the link
    // (none gave this end an address). Nothing while none was given, or one did.
    std::optional<std::string> relay_problem() const;

    struct State;

  private:
    explicit WebRtcPeer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace mavo_relay
