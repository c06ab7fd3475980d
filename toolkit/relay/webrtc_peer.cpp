#include "toolkit/relay/webrtc_peer.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>

#include <sodium.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "toolkit/callstream/element_chain.hpp"

// libgstwebrtc's session description: a public, stable struct and its two calls. Its headers
// come with a development package far heavier than these few lines.
extern "C" {
struct GstWebRTCSessionDescription {
    int type;  // GstWebRTCSDPType
    GstSDPMessage* sdp;
};
GstWebRTCSessionDescription* gst_webrtc_session_description_new(int type, GstSDPMessage* sdp);
void gst_webrtc_session_description_free(GstWebRTCSessionDescription* description);
}

namespace mavo_relay {

namespace {

constexpr int sdp_type_offer = 1;
constexpr int sdp_type_answer = 3;
constexpr int direction_recvonly = 3;
constexpr int ice_connection_failed = 4;
constexpr int ice_gathering_complete = 2;
constexpr int ice_connection_closed = 6;
constexpr int peer_connection_connected = 2;
constexpr int peer_connection_failed = 4;
constexpr int channel_state_open = 2;

constexpr const char* rtp_caps =
    "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
    "packetization-mode=(string)1";

// "host[:port]" → "host:port", with `default_port` when there is none.
std::string with_port(std::string_view where, std::string_view default_port) {
    if (where.starts_with('[')) {
        if (where.find("]:") != std::string_view::npos) return std::string(where);
        return std::string(where) + ":" + std::string(default_port);
    }
    if (where.find(':') != std::string_view::npos) return std::string(where);
    return std::string(where) + ":" + std::string(default_port);
}

bool has_property(gpointer object, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// The SHA-256 fingerprint a session description announces for its DTLS certificate, as 64
// lower-case hex digits; empty when it announces none, or another kind, or two that differ.
std::string announced_fingerprint(std::string_view sdp) {
    std::string found;
    std::size_t at = 0;
    while ((at = sdp.find("a=fingerprint:", at)) != std::string_view::npos) {
        at += 14;
        std::size_t end = sdp.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = sdp.size();
        const std::string_view line = sdp.substr(at, end - at);
        at = end;
        const auto blank = line.find(' ');
        if (blank == std::string_view::npos) return {};
        std::string algorithm(line.substr(0, blank));
        for (char& c : algorithm)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (algorithm != "sha-256") return {};
        std::string hex;
        for (char c : line.substr(blank + 1)) {
            if (c == ':') continue;
            if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (hex.size() != 64 || (!found.empty() && found != hex)) return {};
        found = hex;
    }
    return found;
}

// SHA-256 of the DER inside a PEM certificate, as 64 lower-case hex digits; empty when it does
// not decode.
std::string certificate_fingerprint(std::string_view pem) {
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    const auto from = pem.find(begin);
    const auto to = pem.find(end);
    if (from == std::string_view::npos || to == std::string_view::npos || to < from) return {};
    const std::string_view body = pem.substr(from + begin.size(), to - from - begin.size());
    std::vector<unsigned char> der(body.size());
    std::size_t length = 0;
    if (sodium_base642bin(der.data(), der.size(), body.data(), body.size(), " \r\n\t", &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length == 0)
        return {};
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), der.data(), length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

}  // namespace

TurnCredentials time_limited_turn_credentials(std::string_view user, std::string_view secret,
                                              std::chrono::system_clock::time_point expires) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
    TurnCredentials credentials;
    credentials.user = std::to_string(seconds) + ":" + std::string(user);
    GHmac* hmac =
        g_hmac_new(G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(secret.data()), secret.size());
    g_hmac_update(hmac, reinterpret_cast<const guchar*>(credentials.user.data()),
                  static_cast<gssize>(credentials.user.size()));
    std::array<guint8, 20> digest{};
    gsize length = digest.size();
    g_hmac_get_digest(hmac, digest.data(), &length);
    g_hmac_unref(hmac);
    gchar* encoded = g_base64_encode(digest.data(), length);
    credentials.password = encoded;
    g_free(encoded);
    sodium_memzero(digest.data(), digest.size());
    return credentials;
}

std::expected<IceServers, std::string> parse_ice_servers(
    std::string_view text, std::string_view turn_secret,
    std::chrono::system_clock::time_point now) {
    // Everything but unreserved characters is escaped: webrtcbin takes the user name and the
    // password apart at the first colon, then decodes each.
    const auto escaped = [](const std::string& part) {
        gchar* escaped_part = g_uri_escape_string(part.c_str(), nullptr, FALSE);
        std::string result = escaped_part;
        g_free(escaped_part);
        return result;
    };
    IceServers servers;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t\n", at);
        if (start == std::string_view::npos) break;
        std::size_t end = text.find_first_of(" \t\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view uri = text.substr(start, end - start);
        at = end;
        const auto colon = uri.find(':');
        const std::string_view scheme = uri.substr(0, colon);
        const std::string_view rest =
            colon == std::string_view::npos ? std::string_view{} : uri.substr(colon + 1);
        if (rest.empty() || rest.starts_with("//"))
            return std::unexpected("\"" + std::string(uri) +
                                   "\" is not a stun:host[:port] or "
                                   "turn:user:password@host[:port] address");
        if (scheme == "stun") {
            if (rest.find('@') != std::string_view::npos)
                return std::unexpected(std::string("A STUN server takes no user or password"));
            if (servers.stun.empty()) servers.stun = "stun://" + with_port(rest, "3478");
        } else if (scheme == "turn" || scheme == "turns") {
            const auto user_end = rest.rfind('@');
            const std::string_view user_info =
                user_end == std::string_view::npos ? std::string_view{} : rest.substr(0, user_end);
            // host[:port][?transport=udp|tcp]
            const std::string_view address = rest.substr(user_end + 1);
            const auto query = address.find('?');
            const std::string where =
                with_port(address.substr(0, query), scheme == "turns" ? "5349" : "3478") +
                std::string(query == std::string_view::npos ? std::string_view{}
                                                            : address.substr(query));
            if (user_info.empty() || user_info.starts_with(':'))
                return std::unexpected(std::string(
                    "A TURN server needs a user and a password: turn:user:password@host[:port]"));
            std::string user_and_password;
            if (user_info.find(':') != std::string_view::npos) {
                user_and_password = std::string(user_info) + "@";
            } else if (!turn_secret.empty()) {
                // Valid for a day: a link that outlives it keeps its allocation refreshed.
                const TurnCredentials credentials = time_limited_turn_credentials(
                    user_info, turn_secret, now + std::chrono::hours(24));
                user_and_password =
                    escaped(credentials.user) + ":" + escaped(credentials.password) + "@";
            } else {
                return std::unexpected("The TURN server " + where + " needs a password for " +
                                       std::string(user_info) +
                                       ": turn:user:password@host[:port], or REMOTE_TURN_SECRET "
                                       "for a relay that derives passwords from a shared secret");
            }
            servers.turn.push_back(std::string(scheme) + "://" + user_and_password + where);
        } else {
            return std::unexpected("\"" + std::string(scheme) +
                                   "\" is not an ICE server kind: use stun: or turn:");
        }
    }
    return servers;
}

std::vector<std::string> split_addresses(std::string_view text) {
    std::vector<std::string> addresses;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t\n", at)) != std::string_view::npos) {
        std::size_t end = text.find_first_of(" \t\n", at);
        if (end == std::string_view::npos) end = text.size();
        addresses.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return addresses;
}

struct WebRtcPeer::State {
    Options options;
    PeerCallbacks callbacks;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false};
    std::mutex channel_mutex;
    GObject* channel = nullptr;  // owned; set once open (the viewer's from the start)

    // The other end's DTLS certificate must be the one its signed description announced: the
    // SHA-256 fingerprint from there (64 lower-case hex digits), and whether the certificate
    // the link was made with has been found to match.
    std::mutex identity_mutex;
    std::string announced_fingerprint;
    std::optional<bool> identity_checked;
    // The channel opened before the link's certificate could be looked at: it is said open once
    // the other end is believed.
    std::atomic<bool> open_pending{false};
    // Whether a relay (TURN) gave this end an address, and whether looking for addresses is
    // over: a relay that gave none refused the user or password, or was not reached.
    std::atomic<bool> relayed_candidate{false};
    std::atomic<bool> gathered{false};
    // Target: pictures go out whatever the screen did until then (steady clock, ns), and when
    // the last one went out (the capture's thread only).
    std::atomic<std::int64_t> send_all_until{0};
    std::int64_t last_sent = 0;
    // Target: what the encoder produced and what the viewer says arrived set its pace.
    std::mutex pace_mutex;
    std::optional<LinkPacer> pacer;
    // Viewer: bytes of picture packets received, before a lost one can make the depayloader
    // pass over a whole picture (what the link carried, not what could be shown).
    std::atomic<std::uint64_t> received_bytes{0};

    ~State() {
        // Whatever the start left running stops before the state its callbacks use goes.
        if (pipeline) {
            if (webrtc) g_signal_handlers_disconnect_by_data(webrtc, this);
            GstBus* bus = gst_element_get_bus(pipeline);
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_object_unref(bus);
            gst_element_set_state(pipeline, GST_STATE_NULL);
        }
        if (channel) g_object_unref(channel);
        if (pipeline) gst_object_unref(pipeline);
    }

    void fail(const std::string& why) {
        if (stopping || failed.exchange(true)) return;
        if (callbacks.failed) callbacks.failed(why);
    }
};

namespace {

using State = WebRtcPeer::State;

State& state_of(gpointer user) {
    return *static_cast<State*>(user);
}

// Whether the link's DTLS peer is the device the signed description came from: its
// certificate's fingerprint is the announced one. Asked before anything from the other end is
// believed (a message, a picture); the answer is kept once the link is up, and a link whose
// peer is someone else fails.
bool identity_holds(State& state) {
    std::lock_guard lock(state.identity_mutex);
    if (state.identity_checked) return *state.identity_checked;
    if (state.announced_fingerprint.empty()) return false;
    GObject* transceiver = nullptr;
    g_signal_emit_by_name(state.webrtc, "get-transceiver", 0, &transceiver);
    // One bundled transport carries everything; the receiver's or the sender's leads to it.
    gchar* pem = nullptr;
    for (const char* side : {"receiver", "sender"}) {
        GObject* end = nullptr;
        if (transceiver && !pem) g_object_get(transceiver, side, &end, nullptr);
        GObject* transport = nullptr;
        if (end) g_object_get(end, "transport", &transport, nullptr);
        if (transport) g_object_get(transport, "remote-certificate", &pem, nullptr);
        for (GObject* object : {transport, end})
            if (object) g_object_unref(object);
    }
    if (transceiver) g_object_unref(transceiver);
    if (!pem) return false;  // the link is not up yet
    const bool holds = certificate_fingerprint(pem) == state.announced_fingerprint;
    g_free(pem);
    state.identity_checked = holds;
    return holds;
}

void say_pending_open(State& state);

// False, and the link failed, when the other end is not the device it should be.
bool believe(State& state) {
    if (identity_holds(state)) {
        say_pending_open(state);
        return true;
    }
    bool refused = false;
    {
        std::lock_guard lock(state.identity_mutex);
        refused = state.identity_checked.has_value();
    }
    if (refused)
        state.fail("The encrypted link's other end is not the device that signed its description");
    return false;
}

// ---- data channel ----

void say_pending_open(State& state) {
    if (state.open_pending.exchange(false) && !state.stopping && state.callbacks.channel_open)
        state.callbacks.channel_open();
}

void on_channel_open(GObject*, gpointer user) {
    auto& state = state_of(user);
    if (!believe(state)) {
        if (!state.failed) state.open_pending = true;
        return;
    }
    state.open_pending = false;
    if (!state.stopping && state.callbacks.channel_open) state.callbacks.channel_open();
}

void on_channel_close(GObject*, gpointer user) {
    auto& state = state_of(user);
    if (state.callbacks.channel_closed) {
        if (!state.stopping && !state.failed.exchange(true)) state.callbacks.channel_closed();
        return;
    }
    state.fail("The other end closed the data channel");
}

void on_channel_error(GObject*, GError* error, gpointer user) {
    state_of(user).fail(std::string("The data channel failed: ") +
                        (error ? error->message : "no reason given"));
}

void on_channel_message(GObject*, const gchar* text, gpointer user) {
    auto& state = state_of(user);
    if (state.stopping || !text || !state.callbacks.message || !believe(state)) return;
    state.callbacks.message(text);
}

// `opens`: whether the channel's own on-open is awaited (the viewer's, which it made itself);
// the other end's channel is announced open.
void watch_channel(State& state, GObject* channel, bool opens) {
    if (opens) g_signal_connect(channel, "on-open", G_CALLBACK(on_channel_open), &state);
    g_signal_connect(channel, "on-close", G_CALLBACK(on_channel_close), &state);
    g_signal_connect(channel, "on-error", G_CALLBACK(on_channel_error), &state);
    g_signal_connect(channel, "on-message-string", G_CALLBACK(on_channel_message), &state);
}

// The target: the viewer's channel, before any of its messages can arrive. One per session.
void adopt_channel(State& state, GObject* channel) {
    {
        std::lock_guard lock(state.channel_mutex);
        if (state.channel) return;
        state.channel = G_OBJECT(g_object_ref(channel));
    }
    watch_channel(state, channel, false);
}

void on_prepare_data_channel(GstElement*, GObject* channel, gboolean local, gpointer user) {
    if (!local) adopt_channel(state_of(user), channel);
}

// The target: the viewer's channel is open.
void on_data_channel(GstElement*, GObject* channel, gpointer user) {
    auto& state = state_of(user);
    adopt_channel(state, channel);
    {
        std::lock_guard lock(state.channel_mutex);
        if (state.channel != channel) return;
    }
    on_channel_open(channel, user);
}

// ---- negotiation ----

// The description a create-offer or create-answer promise replied with; none on failure.
GstWebRTCSessionDescription* reply_description(GstPromise* promise, const char* field,
                                               std::string& why) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        why = "no reply";
        return nullptr;
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply) {
        why = "no reply";
        return nullptr;
    }
    if (gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        why = error ? error->message : "an error";
        if (error) g_error_free(error);
        return nullptr;
    }
    const GValue* value = gst_structure_get_value(reply, field);
    if (!value) {
        why = "no description";
        return nullptr;
    }
    return static_cast<GstWebRTCSessionDescription*>(g_value_get_boxed(value));
}

void send_local_description(State& state, GstPromise* promise, const char* field) {
    std::string why;
    GstWebRTCSessionDescription* description = reply_description(promise, field, why);
    if (!description) {
        gst_promise_unref(promise);
        state.fail("The " + std::string(field) + " could not be made: " + why);
        return;
    }
    g_signal_emit_by_name(state.webrtc, "set-local-description", description, nullptr);
    gchar* text = gst_sdp_message_as_text(description->sdp);
    gst_promise_unref(promise);  // owns the description
    if (!state.stopping && state.callbacks.description) state.callbacks.description(text);
    g_free(text);
}

void on_offer_created(GstPromise* promise, gpointer user) {
    send_local_description(state_of(user), promise, "offer");
}

void on_answer_created(GstPromise* promise, gpointer user) {
    send_local_description(state_of(user), promise, "answer");
}

void on_offer_set(GstPromise* promise, gpointer user) {
    auto& state = state_of(user);
    gst_promise_unref(promise);
    if (state.stopping) return;
    GstPromise* answer = gst_promise_new_with_change_func(on_answer_created, &state, nullptr);
    g_signal_emit_by_name(state.webrtc, "create-answer", nullptr, answer);
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
    auto& state = state_of(user);
    if (candidate && std::string_view(candidate).find(" typ relay") != std::string_view::npos)
        state.relayed_candidate = true;
    if (state.stopping || !candidate || !state.callbacks.candidate) return;
    state.callbacks.candidate(mline, candidate);
}

void on_gathering_state(GObject* webrtc, GParamSpec*, gpointer user) {
    int value = 0;
    g_object_get(webrtc, "ice-gathering-state", &value, nullptr);
    if (value == ice_gathering_complete) state_of(user).gathered = true;
}

std::optional<std::string> relay_problem_of(const State& state) {
    if (state.options.ice.turn.empty() || !state.gathered || state.relayed_candidate)
        return std::nullopt;
    std::string relays;
    for (const std::string& uri : state.options.ice.turn) {
        // turn://user:password@host:port?transport=…: the host and port only.
        const auto at = uri.rfind('@');
        std::string address = uri.substr(at == std::string::npos ? 0 : at + 1);
        address = address.substr(0, address.find('?'));
        if (relays.find(address) == std::string::npos)
            relays += (relays.empty() ? "" : ", ") + address;
    }
    return "The relay at " + relays +
           " gave this device no address: it refused the user or password "
           "(REMOTE_ICE_SERVERS, REMOTE_TURN_SECRET), or could not be reached";
}

void on_ice_state(GObject* webrtc, GParamSpec*, gpointer user) {
    int value = 0;
    g_object_get(webrtc, "ice-connection-state", &value, nullptr);
    if (value == ice_connection_failed)
        state_of(user).fail(relay_problem_of(state_of(user))
                                .value_or("No network path to the other device was found"));
    else if (value == ice_connection_closed)
        state_of(user).fail("The network path to the other device closed");
}

void on_connection_state(GObject* webrtc, GParamSpec*, gpointer user) {
    int value = 0;
    g_object_get(webrtc, "connection-state", &value, nullptr);
    if (value == peer_connection_failed) {
        state_of(user).fail("The encrypted link to the other device failed");
    } else if (value == peer_connection_connected) {
        believe(state_of(user));
    }
}

// ---- the viewer's picture ----

GstFlowReturn on_sample(GstAppSink* sink, gpointer user) {
    auto& state = state_of(user);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    gint width = 0, height = 0;
    if (GstCaps* caps = gst_sample_get_caps(sample)) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && width > 0 && height > 0 && believe(state) &&
        gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        if (!state.stopping && state.callbacks.access_unit)
            state.callbacks.access_unit(std::move(bytes), static_cast<std::uint32_t>(width),
                                        static_cast<std::uint32_t>(height));
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void on_pad_added(GstElement*, GstPad* pad, gpointer user) {
    auto& state = state_of(user);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || state.stopping) return;
    GError* error = nullptr;
    GstElement* chain = gst_parse_bin_from_description(
        "rtph264depay request-keyframe=true wait-for-keyframe=true ! h264parse config-interval=-1 "
        "! video/x-h264,stream-format=byte-stream,alignment=au "
        "! appsink name=pictures sync=false async=false",
        TRUE, &error);
    if (!chain) {
        state.fail(std::string("The picture cannot be received: ") +
                   (error ? error->message : "no depayloader"));
        if (error) g_error_free(error);
        return;
    }
    if (GstPad* packets = gst_element_get_static_pad(chain, "sink")) {
        gst_pad_add_probe(
            packets, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer counted) {
                if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info))
                    state_of(counted).received_bytes += gst_buffer_get_size(buffer);
                return GST_PAD_PROBE_OK;
            },
            &state, nullptr);
        gst_object_unref(packets);
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(chain), "pictures");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &state, nullptr);
    gst_object_unref(sink);
    gst_bin_add(GST_BIN(state.pipeline), chain);
    gst_element_sync_state_with_parent(chain);
    GstPad* sink_pad = gst_element_get_static_pad(chain, "sink");
    if (gst_pad_link(pad, sink_pad) != GST_PAD_LINK_OK)
        state.fail("The picture's stream could not be linked");
    gst_object_unref(sink_pad);
}

GstBusSyncReply on_bus(GstBus*, GstMessage* message, gpointer user) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        state_of(user).fail(std::string("The media pipeline failed: ") +
                            (error ? error->message : "no reason given"));
        if (error) g_error_free(error);
    }
    return GST_BUS_DROP;
}

// ICE sees only the addresses and servers it is given: no UPnP discovery on the local
// network, no TCP candidates.
bool quiet_ice(GstElement* webrtc, const std::vector<std::string>& addresses) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return addresses.empty();
    for (const std::string& address : addresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
        if (!added) {
            g_object_unref(ice);
            return false;
        }
    }
    if (has_property(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    if (has_property(ice, "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            if (has_property(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
    }
    g_object_unref(ice);
    return true;
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A keyframe asked for, or a capture started again, goes out even from a still screen.
void send_all_for_a_moment(WebRtcPeer::State& state) {
    state.send_all_until = steady_ns() + 300'000'000;
}

// On the capture's thread: a picture of a screen where nothing changed is dropped before it
// costs a conversion, an encoding and bytes on the link.
GstPadProbeReturn on_captured(GstPad*, GstPadProbeInfo*, gpointer user) {
    auto& state = *static_cast<WebRtcPeer::State*>(user);
    const std::int64_t now = steady_ns();
    const bool changed = state.options.screen_changed();  // asked every time: it keeps count
    if (changed || now < state.send_all_until || now - state.last_sent >= 1'000'000'000) {
        state.last_sent = now;
        return GST_PAD_PROBE_OK;
    }
    return GST_PAD_PROBE_DROP;
}

// On the encoder's thread: what it produced counts toward the link's pace.
GstPadProbeReturn on_encoded(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& state = *static_cast<WebRtcPeer::State*>(user);
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        std::lock_guard lock(state.pace_mutex);
        if (state.pacer) state.pacer->sent(gst_buffer_get_size(buffer), LinkPacer::Clock::now());
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

std::expected<std::unique_ptr<WebRtcPeer>, std::string> WebRtcPeer::start(const Options& options,
                                                                          PeerCallbacks callbacks) {
    if (!mavo_callstream::gstreamer_ready())
        return std::unexpected(std::string("GStreamer could not start"));
    auto state = std::make_shared<State>();
    state->options = options;
    state->callbacks = std::move(callbacks);

    if (options.role == Role::Target) {
        const std::string description =
            "ximagesrc name=capture show-pointer=true use-damage=false ! video/x-raw,framerate=" +
            std::to_string(options.frame_rate) +
            "/1 ! videoconvert ! video/x-raw,format=I420 "
            "! videorate name=pace drop-only=true max-rate=" +
            std::to_string(options.frame_rate) +
            " ! queue max-size-buffers=1 max-size-time=0 max-size-bytes=0 leaky=downstream "
            "! x264enc name=encoder tune=zerolatency speed-preset=ultrafast bframes=0 "
            "vbv-buf-capacity=300 bitrate=" +
            std::to_string(options.pace.start_kbps) +
            " key-int-max=" + std::to_string(options.frame_rate * options.keyframe_seconds) +
            " ! video/x-h264,profile=constrained-baseline "
            "! rtph264pay config-interval=-1 aggregate-mode=zero-latency "
            "! " +
            rtp_caps + " ! webrtcbin name=webrtc";
        GError* error = nullptr;
        state->pipeline = gst_parse_launch_full(description.c_str(), nullptr,
                                                GST_PARSE_FLAG_FATAL_ERRORS, &error);
        if (!state->pipeline || error) {
            std::string why = error ? error->message : "no pipeline";
            if (error) g_error_free(error);
            if (state->pipeline) {
                gst_object_unref(state->pipeline);
                state->pipeline = nullptr;
            }
            return std::unexpected("The screen cannot be shared (is GStreamer's " +
                                   std::string("x264, ximagesrc or webrtcbin missing?): ") + why);
        }
        GstElement* capture = gst_bin_get_by_name(GST_BIN(state->pipeline), "capture");
        if (capture && !options.display.empty())
            g_object_set(capture, "display-name", options.display.c_str(), nullptr);
        if (capture && options.screen_changed) {
            if (GstPad* pad = gst_element_get_static_pad(capture, "src")) {
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_captured, state.get(),
                                  nullptr);
                gst_object_unref(pad);
            }
        }
        if (capture) gst_object_unref(capture);
        LinkPacer::Settings pace = options.pace;
        pace.full_frame_rate = options.frame_rate;
        state->pacer.emplace(pace);
        if (GstElement* encoder = gst_bin_get_by_name(GST_BIN(state->pipeline), "encoder")) {
            if (GstPad* pad = gst_element_get_static_pad(encoder, "src")) {
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_encoded, state.get(), nullptr);
                gst_object_unref(pad);
            }
            gst_object_unref(encoder);
        }
        state->webrtc = gst_bin_get_by_name(GST_BIN(state->pipeline), "webrtc");
        if (!state->webrtc || !capture)
            return std::unexpected(
                std::string("The screen cannot be shared: the pipeline is incomplete"));
        gst_object_unref(state->webrtc);  // the pipeline keeps it
    } else {
        state->pipeline = gst_pipeline_new("viewer");
        state->webrtc = gst_element_factory_make("webrtcbin", "webrtc");
        if (!state->webrtc)
            return std::unexpected(std::string("WebRTC is not available (webrtcbin is missing)"));
        gst_bin_add(GST_BIN(state->pipeline), state->webrtc);
        g_object_set(state->webrtc, "latency", options.latency_ms, nullptr);
    }
    GstElement* webrtc = state->webrtc;
    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    if (!options.ice.stun.empty())
        g_object_set(webrtc, "stun-server", options.ice.stun.c_str(), nullptr);
    for (const std::string& turn : options.ice.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
        if (!added) return std::unexpected(std::string("A TURN server's address was refused"));
    }
    if (!quiet_ice(webrtc, options.local_addresses))
        return std::unexpected(std::string("ICE refused a local address"));

    GstBus* bus = gst_element_get_bus(state->pipeline);
    gst_bus_set_sync_handler(bus, on_bus, state.get(), nullptr);
    gst_object_unref(bus);

    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), state.get());
    g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_state), state.get());
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state),
                     state.get());
    g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state),
                     state.get());

    if (options.role == Role::Target) {
        GObject* transceiver = nullptr;
        g_signal_emit_by_name(webrtc, "get-transceiver", 0, &transceiver);
        if (transceiver) {
            gst_util_set_object_arg(transceiver, "direction", "sendonly");
            g_object_set(transceiver, "do-nack", TRUE, nullptr);
            g_object_unref(transceiver);
        }
        // Where it exists, a channel is watched before its first message can arrive.
        if (g_signal_lookup("prepare-data-channel", G_OBJECT_TYPE(webrtc)) != 0)
            g_signal_connect(webrtc, "prepare-data-channel", G_CALLBACK(on_prepare_data_channel),
                             state.get());
        g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), state.get());
        if (gst_element_set_state(state->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return std::unexpected(std::string("The screen cannot be captured or encoded"));
    } else {
        GstCaps* caps = gst_caps_from_string(rtp_caps);
        GObject* transceiver = nullptr;
        g_signal_emit_by_name(webrtc, "add-transceiver", direction_recvonly, caps, &transceiver);
        gst_caps_unref(caps);
        if (!transceiver) return std::unexpected(std::string("WebRTC refused a video receiver"));
        g_object_set(transceiver, "do-nack", TRUE, nullptr);
        g_object_unref(transceiver);
        g_signal_connect(webrtc, "pad-added", G_CALLBACK(on_pad_added), state.get());
        if (gst_element_set_state(state->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
            return std::unexpected(
                std::string("WebRTC cannot start (are GStreamer's nice elements installed?)"));
        GstStructure* channel_options =
            gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
        GObject* channel = nullptr;
        g_signal_emit_by_name(webrtc, "create-data-channel", "input", channel_options, &channel);
        gst_structure_free(channel_options);
        if (!channel) return std::unexpected(std::string("WebRTC refused a data channel"));
        state->channel = channel;
        watch_channel(*state, channel, true);
        if (gst_element_set_state(state->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return std::unexpected(std::string("WebRTC cannot start"));
        GstPromise* offer =
            gst_promise_new_with_change_func(on_offer_created, state.get(), nullptr);
        g_signal_emit_by_name(webrtc, "create-offer", nullptr, offer);
    }
    return std::unique_ptr<WebRtcPeer>(new WebRtcPeer(std::move(state)));
}

WebRtcPeer::WebRtcPeer(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebRtcPeer::~WebRtcPeer() {
    state_->stopping = true;
    {
        std::lock_guard lock(state_->channel_mutex);
        if (state_->channel) g_signal_handlers_disconnect_by_data(state_->channel, state_.get());
    }
    g_signal_handlers_disconnect_by_data(state_->webrtc, state_.get());
    gst_element_set_state(state_->pipeline, GST_STATE_NULL);
}

bool WebRtcPeer::set_remote_description(const std::string& sdp) {
    {
        // Without a certificate fingerprint the link could not be bound to the other device.
        std::lock_guard lock(state_->identity_mutex);
        if (!state_->announced_fingerprint.empty()) return false;  // one description a link
        state_->announced_fingerprint = announced_fingerprint(sdp);
        if (state_->announced_fingerprint.empty()) return false;
    }
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) return false;
    const bool target = state_->options.role == Role::Target;
    GstWebRTCSessionDescription* description =
        gst_webrtc_session_description_new(target ? sdp_type_offer : sdp_type_answer, message);
    GstPromise* promise =
        target ? gst_promise_new_with_change_func(on_offer_set, state_.get(), nullptr) : nullptr;
    g_signal_emit_by_name(state_->webrtc, "set-remote-description", description, promise);
    gst_webrtc_session_description_free(description);
    return true;
}

void WebRtcPeer::add_remote_candidate(std::uint32_t mline, const std::string& candidate) {
    g_signal_emit_by_name(state_->webrtc, "add-ice-candidate", mline,
                          candidate.empty() ? nullptr : candidate.c_str());
}

void WebRtcPeer::send_keyframe() {
    if (state_->options.role != Role::Target) return;
    send_all_for_a_moment(*state_);
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(state_->pipeline), "encoder");
    if (!encoder) return;
    if (GstPad* pad = gst_element_get_static_pad(encoder, "src")) {
        gst_pad_send_event(
            pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(pad);
    }
    gst_object_unref(encoder);
}

void WebRtcPeer::restart_capture() {
    if (state_->options.role != Role::Target) return;
    send_all_for_a_moment(*state_);
    GstElement* capture = gst_bin_get_by_name(GST_BIN(state_->pipeline), "capture");
    if (!capture) return;
    // The capture learns the screen's size when it starts: stopped and started again, it
    // offers pictures of the new size, and the encoder starts a new stream for them.
    gst_element_set_state(capture, GST_STATE_NULL);
    gst_element_sync_state_with_parent(capture);
    gst_object_unref(capture);
}

std::uint64_t WebRtcPeer::received_bytes() const {
    return state_->received_bytes.load();
}

std::optional<LinkPacer::Pace> WebRtcPeer::follow_link(std::uint64_t received_total) {
    if (state_->options.role != Role::Target || state_->stopping) return std::nullopt;
    LinkPacer::Pace before, now;
    {
        std::lock_guard lock(state_->pace_mutex);
        if (!state_->pacer) return std::nullopt;
        before = state_->pacer->pace();
        now = state_->pacer->received(received_total, LinkPacer::Clock::now());
    }
    if (now == before) return std::nullopt;
    if (GstElement* encoder = gst_bin_get_by_name(GST_BIN(state_->pipeline), "encoder")) {
        if (now.kbps != before.kbps) g_object_set(encoder, "bitrate", now.kbps, nullptr);
        gst_object_unref(encoder);
    }
    if (GstElement* pace = gst_bin_get_by_name(GST_BIN(state_->pipeline), "pace")) {
        if (now.frame_rate != before.frame_rate)
            g_object_set(pace, "max-rate", static_cast<gint>(now.frame_rate), nullptr);
        gst_object_unref(pace);
    }
    return now;
}

std::optional<std::string> WebRtcPeer::relay_problem() const {
    return relay_problem_of(*state_);
}

void WebRtcPeer::ask_path() {
    if (state_->stopping || !state_->webrtc || !state_->callbacks.path) return;
    // The answer may come after this peer is gone: it holds the state weakly.
    auto* owner = new std::weak_ptr<State>(state_);
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* answered, gpointer user) {
            const auto state = static_cast<std::weak_ptr<State>*>(user)->lock();
            if (!state || state->stopping) return;
            const GstStructure* reply = gst_promise_get_reply(answered);
            if (!reply) return;
            // The chosen pair's two candidates are the only ones in the statistics.
            struct Pair {
                std::string local_type, local_address, remote_type, remote_address;
            } pair;
            gst_structure_foreach(
                reply,
                [](GQuark field, const GValue* value, gpointer found) -> gboolean {
                    if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
                    const std::string_view name = g_quark_to_string(field);
                    const GstStructure* stats = gst_value_get_structure(value);
                    const char* type = gst_structure_get_string(stats, "candidate-type");
                    const char* address = gst_structure_get_string(stats, "address");
                    if (!type || !address) return TRUE;
                    auto& chosen = *static_cast<Pair*>(found);
                    if (name.starts_with("ice-candidate-local")) {
                        chosen.local_type = type;
                        chosen.local_address = address;
                    } else if (name.starts_with("ice-candidate-remote")) {
                        chosen.remote_type = type;
                        chosen.remote_address = address;
                    }
                    return TRUE;
                },
                &pair);
            if (pair.local_type.empty() || pair.remote_type.empty()) return;  // not chosen yet
            // Either end's relay carries the link; this end's own is the one it knows by name.
            std::string relay;
            if (pair.local_type == "relay") {
                relay = pair.local_address;
            } else if (pair.remote_type == "relay") {
                relay = pair.remote_address;
            }
            if (!state->stopping && state->callbacks.path) state->callbacks.path(relay);
        },
        owner, [](gpointer user) { delete static_cast<std::weak_ptr<State>*>(user); });
    g_signal_emit_by_name(state_->webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

bool WebRtcPeer::send(std::string_view text) {
    std::lock_guard lock(state_->channel_mutex);
    if (!state_->channel) return false;
    int ready = 0;
    g_object_get(state_->channel, "ready-state", &ready, nullptr);
    if (ready != channel_state_open) return false;
    const std::string copy(text);
    g_signal_emit_by_name(state_->channel, "send-string", copy.c_str());
    return true;
}

}  // namespace mavo_relay
