/*
 * Keeps one MQTT connection on which a device receives packets from its inbox topic and leaves
 * packets in others'. connect starts the client's thread and waits on a condition variable:
 * on_connect subscribes to the inbox, on_subscribe marks the state ready, and either of them or
 * on_disconnect can record a failure instead. From then on on_message sorts packets by topic to
 * on_packet or on_note, and a lost connection is told to on_lost. Both threads meet in State,
 * whose mutex is not held while one of these handlers runs.
 */
#include "toolkit/relay/rendezvous.hpp"

#include "toolkit/relay/presence.hpp"

#include <mosquitto.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace mavo_relay {

namespace {

constexpr int keepalive_seconds = 30;
constexpr std::size_t max_packet_bytes = 64 * 1024;  // the signalling's own bound
constexpr int quality_of_service = 1;  // at least once: signalling must not be lost quietly
constexpr std::string_view system_ca_folder = "/etc/ssl/certs";

std::once_flag library_once;

// To be called straight after the failing call: for MOSQ_ERR_ERRNO the words come from errno,
// which later calls may overwrite.
std::string mosquitto_words(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

std::expected<RendezvousAddress, std::string> parse_rendezvous(std::string_view url) {
    RendezvousAddress address;
    std::string_view rest = url;
    if (rest.starts_with("mqtt://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("mqtts://")) {
        address.tls = true;
        rest.remove_prefix(8);
    } else {
        return std::unexpected("The rendezvous must begin with mqtt:// or mqtts://");
    }
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        if (slash + 1 != rest.size()) return std::unexpected("The rendezvous takes no path");
        rest = rest.substr(0, slash);
    }
    // The last @ ends the credentials and the first colon splits them, so a password may hold
    // both: u:a@b@host:1884 gives user u, password a@b and host host.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        const auto colon = credentials.find(':');
        address.user = std::string(credentials.substr(0, colon));
        if (colon != std::string_view::npos)
            address.password = std::string(credentials.substr(colon + 1));
        if (address.user.empty()) return std::unexpected("The rendezvous's user name is empty");
    }
    std::string_view port_text;
    // Kept apart from port_text so that a colon with nothing after it is refused instead of
    // getting the default port.
    bool has_port = false;
    if (rest.starts_with('[')) {  // [IPv6]:port
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            return std::unexpected("The rendezvous's address lacks its closing ]");
        // For [::1]:1884 the bracket closes at index 4, so three characters from index 1 give ::1
        // and :1884 remains. The brackets keep the address's own colons apart from the port's.
        address.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::unexpected("The rendezvous's port must follow a :");
            port_text = rest.substr(1);
            has_port = true;
        }
    } else {
        const auto colon = rest.rfind(':');
        address.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = rest.substr(colon + 1);
            has_port = true;
        }
    }
    if (address.host.empty()) return std::unexpected("The rendezvous names no host");
    if (address.host.find_first_of(" \t\r\n") != std::string::npos)
        return std::unexpected("The rendezvous's host has blanks in it");
    address.port = address.tls ? 8883 : 1883;
    if (has_port) {
        unsigned value = 0;
        const auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // from_chars stops at the first character it cannot use, so 1883x leaves end short and is
        // refused; 0 and 65536 fail on range.
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 ||
            value > 65535)
            return std::unexpected("The rendezvous's port must be a number from 1 to 65535");
        address.port = static_cast<std::uint16_t>(value);
    }
    return address;
}

std::string inbox_topic(const EndpointId& device) {
    return "remote/v1/inbox/" + device.to_string();
}

// Shared by the caller's thread and the client's. client, own_topic, where, on_packet and on_lost
// are set before that thread starts and then stay unchanged, so they are read without the mutex;
// the other values are read and written under it. The library holds this object's address as its
// user pointer, so the object must stay put: moving the unique_ptr does not move it.
struct Rendezvous::State {
    mosquitto* client = nullptr;
    std::string own_topic;
    std::string where;  // host:port, for what is said
    OnPacket on_packet;
    OnLost on_lost;
    std::string note_topic;  // the watched device's presence, once asked
    OnNote on_note;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> failure;  // before ready: why connecting failed
    bool answered = false;               // the broker took or refused the connection
    bool ready = false;                  // connected and subscribed
    bool closing = false;
    int subscribe_mid = -1;

    ~State() {
        // By now the client's thread has been joined by ~Rendezvous, or connect returned before it
        // was running.
        if (client) mosquitto_destroy(client);
    }

    void fail(std::string why) {
        std::lock_guard lock(mutex);
        // The first reason is kept, so a disconnect that follows a refusal does not replace it.
        if (!ready && !failure) failure = std::move(why);
        changed.notify_all();
    }
};

namespace {

Rendezvous::State& state_of(void* user) {
    return *static_cast<Rendezvous::State*>(user);
}

void on_connect(mosquitto* client, void* user, int rc) {
    auto& state = state_of(user);
    {
        std::lock_guard lock(state.mutex);
        state.answered = true;
    }
    if (rc != 0) {
        state.fail(std::string("The rendezvous refused the connection: ") +
                   mosquitto_connack_string(rc));
        return;
    }
    int mid = 0;
    const int sub = mosquitto_subscribe(client, &mid, state.own_topic.c_str(), quality_of_service);
    if (sub != MOSQ_ERR_SUCCESS) {
        state.fail("The rendezvous did not take this device's inbox: " + mosquitto_words(sub));
        return;
    }
    // on_connect and on_subscribe run on the same thread, so the answer to this subscription
    // cannot be handled before its id is stored here.
    std::lock_guard lock(state.mutex);
    state.subscribe_mid = mid;
}

void on_subscribe(mosquitto*, void* user, int mid, int count, const int* granted) {
    auto& state = state_of(user);
    std::lock_guard lock(state.mutex);
    // Answers to other subscriptions, such as the one watch_presence makes, carry another id and
    // must not touch ready.
    if (mid != state.subscribe_mid) return;
    // MQTT grants levels 0 to 2, and version 3.1.1 answers 128 for a refused subscription.
    if (count < 1 || granted[0] > 2) {
        if (!state.failure)
            state.failure = "The rendezvous does not let this device read its inbox";
    } else {
        state.ready = true;
    }
    state.changed.notify_all();
}

void on_message(mosquitto*, void* user, const mosquitto_message* message) {
    auto& state = state_of(user);
    // What no signalling message can be is dropped before it is copied.
    if (!message || message->payloadlen <= 0 ||
        static_cast<std::size_t>(message->payloadlen) > max_packet_bytes)
        return;
    {
        std::lock_guard lock(state.mutex);
        // Nothing is handed over before the inbox is granted or once closing has begun. After
        // ready is set, on_packet may run even before connect has returned to its caller.
        if (!state.ready || state.closing) return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(message->payload);
    std::vector<std::uint8_t> packet(bytes, bytes + message->payloadlen);
    if (message->topic && message->topic == state.own_topic) {
        state.on_packet(std::move(packet));
        return;
    }
    Rendezvous::OnNote on_note;
    {
        std::lock_guard lock(state.mutex);
        if (!message->topic || message->topic != state.note_topic) return;
        // Copied under the lock and called without it, so the handler may itself call
        // watch_presence.
        on_note = state.on_note;
    }
    if (on_note && packet.size() <= max_presence_bytes) on_note(std::move(packet));
}

void on_disconnect(mosquitto*, void* user, int rc) {
    auto& state = state_of(user);
    bool was_ready = false;
    {
        std::lock_guard lock(state.mutex);
        if (state.closing) return;
        was_ready = state.ready;
        // Before ready, connect is still waiting and learns the reason from failure; afterwards
        // on_lost is told. answered separates a broker that closed the connection from one that
        // did not answer at all.
        if (!was_ready && !state.failure)
            state.failure = state.answered
                                ? "The rendezvous closed the connection: " + mosquitto_words(rc)
                                : "The rendezvous at " + state.where +
                                      " could not be reached: " + mosquitto_words(rc);
        state.changed.notify_all();
    }
    if (was_ready && state.on_lost)
        state.on_lost("The connection to the rendezvous was lost: " + mosquitto_words(rc));
}

}  // namespace

std::expected<std::unique_ptr<Rendezvous>, std::string> Rendezvous::connect(
    const RendezvousAddress& address, const EndpointId& own, OnPacket on_packet, OnLost on_lost,
    std::chrono::milliseconds timeout) {
    // The library must be initialised before its first use; concurrent first calls wait here until
    // that is done.
    std::call_once(library_once, [] { mosquitto_lib_init(); });
    auto state = std::make_unique<State>();
    state->own_topic = inbox_topic(own);
    state->where = address.host + ":" + std::to_string(address.port);
    state->on_packet = std::move(on_packet);
    state->on_lost = std::move(on_lost);
    // Without a client id the library makes a random one and requires a clean session, so the
    // broker keeps no subscriptions once the connection ends.
    state->client = mosquitto_new(nullptr, true, state.get());
    if (!state->client) return std::unexpected("The rendezvous client could not be made");
    mosquitto* client = state->client;
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!address.user.empty()) {
        const int rc = mosquitto_username_pw_set(
            client, address.user.c_str(),
            address.password.empty() ? nullptr : address.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS)
            return std::unexpected("The rendezvous's user name was not taken: " +
                                   mosquitto_words(rc));
    }
    if (address.tls) {
        const int rc = mosquitto_tls_set(client, nullptr, std::string(system_ca_folder).c_str(),
                                         nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return std::unexpected("TLS to the rendezvous could not be set up: " +
                                   mosquitto_words(rc));
        mosquitto_tls_insecure_set(client, false);  // the name must match the certificate
    }
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_message_callback_set(client, on_message);
    mosquitto_disconnect_callback_set(client, on_disconnect);
    // No automatic reconnect: a stream whose rendezvous went away ends and says so.
    mosquitto_reconnect_delay_set(client, 3600, 3600, false);

    const std::string where = address.host + ":" + std::to_string(address.port);
    // The connection is only begun here and finished on the client's thread, so that a broker
    // whose address swallows packets costs `timeout`, not the system's minutes of retries.
    const int rc =
        mosquitto_connect_async(client, address.host.c_str(), address.port, keepalive_seconds);
    if (rc != MOSQ_ERR_SUCCESS)
        return std::unexpected("The rendezvous at " + where +
                               " could not be reached: " + mosquitto_words(rc));
    if (const int loop = mosquitto_loop_start(client); loop != MOSQ_ERR_SUCCESS)
        return std::unexpected("The rendezvous thread did not start: " + mosquitto_words(loop));

    // Owned by a Rendezvous before the wait, so that a failure or a timeout also goes through its
    // destructor, which stops the thread.
    std::unique_ptr<Rendezvous> rendezvous(new Rendezvous(std::move(state)));
    State& s = *rendezvous->state_;
    // Declared after rendezvous and so released before it is destroyed: the destructor locks the
    // same mutex.
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, timeout, [&] { return s.ready || s.failure.has_value(); });
    if (s.ready) return rendezvous;
    std::string why = s.failure.value_or("The rendezvous at " + where + " did not answer in time");
    lock.unlock();
    return std::unexpected(std::move(why));
}

Rendezvous::Rendezvous(std::unique_ptr<State> state) : state_(std::move(state)) {}

Rendezvous::~Rendezvous() {
    {
        std::lock_guard lock(state_->mutex);
        // Set before disconnecting, so that on_disconnect stays silent instead of reporting a
        // loss.
        state_->closing = true;
    }
    mosquitto_disconnect(state_->client);
    // A connection still being made (a broker that does not answer) would hold the thread for
    // the system's minutes of retries: its socket is shut so that the thread returns now.
    if (const int socket = mosquitto_socket(state_->client); socket >= 0)
        ::shutdown(socket, SHUT_RDWR);
    // Waits for the thread, which without force ends only after mosquitto_disconnect has been
    // called. The destructor must therefore not run inside a callback, where the thread would be
    // waiting for itself.
    mosquitto_loop_stop(state_->client, false);
}

// True means the client took the packet for sending, not that it arrived: the broker's
// acknowledgement comes later and is not awaited. The packet is not retained, so the broker does
// not keep it as the topic's last message.
bool Rendezvous::publish(const EndpointId& to, std::span<const std::uint8_t> packet) {
    const std::string topic = inbox_topic(to);
    const int rc =
        mosquitto_publish(state_->client, nullptr, topic.c_str(), static_cast<int>(packet.size()),
                          packet.data(), quality_of_service, false);
    return rc == MOSQ_ERR_SUCCESS;
}

bool Rendezvous::watch_presence(const EndpointId& device, OnNote on_note) {
    const std::string topic = presence_topic(device);
    {
        // Set before subscribing, since a retained note can arrive on the client's thread at once.
        // A second call replaces both values; notes of the former device then no longer match
        // note_topic and are dropped.
        std::lock_guard lock(state_->mutex);
        state_->note_topic = topic;
        state_->on_note = std::move(on_note);
    }
    return mosquitto_subscribe(state_->client, nullptr, topic.c_str(), quality_of_service) ==
           MOSQ_ERR_SUCCESS;
}

}  // namespace mavo_relay
