/*
 * Keeps one MQTT connection to the rendezvous, over which this device publishes its own signed
 * note and collects those of the devices it watches. start() sets the client up and hands it to
 * mosquitto's network thread, which calls the on_board_ callbacks. Those check what arrives, write
 * it to a snapshot shared under a mutex and then tell the owner through on_change. watch() and
 * snapshot() come in from the owner's threads and meet the callbacks only in State. The destructor
 * says goodbye and stops the thread before State, which the callbacks hold as a raw pointer, can
 * go.
 */
#include "toolkit/relay/presence.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace mavo_relay {

namespace {

// At least once: a note may come twice, which does no harm since the second overwrites the same
// entry.
constexpr int quality_of_service = 1;
// Short, so that a device whose link vanished is seen offline soon; a device that is killed
// closes its connection and is seen offline at once.
constexpr int keepalive_seconds = 10;
// Notes a device may send in a burst, and how often after that: a device announces itself once
// for each connection, so even a flapping link stays far below.
constexpr int presence_burst = 10;
// With the burst of 10, a sender may send ten notes at once and then ten a minute.
constexpr auto presence_every = std::chrono::seconds(6);

std::once_flag library_once;

// The time goes into notes read on other machines, so it comes from the system clock; a steady
// clock's zero means nothing elsewhere.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Call it straight after the failure: for MOSQ_ERR_ERRNO the cause is in errno, which a later
// system call may overwrite.
std::string mosquitto_words(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

struct PresenceBoard::State {
    explicit State(Options given) : options(std::move(given)) {}
    Options options;
    OnChange on_change;
    mosquitto* client = nullptr;
    // Signed once in start() and used for every reconnect, so the time in it is that of start(),
    // not of the loss.
    std::vector<std::uint8_t> offline_note;

    // Guards the fields below it. Those above are set in start() before the network thread runs
    // and only read afterwards, so they need no lock.
    mutable std::mutex mutex;
    Snapshot snapshot;
    std::set<std::string> watched;  // topics
    bool connected = false;
    bool closing = false;
    SenderLimit limit{presence_burst, presence_every};

    ~State() {
        if (client) mosquitto_destroy(client);
    }

    // Call it with the mutex released: on_change may well call snapshot(), which takes the same
    // non-recursive mutex.
    void changed() {
        if (on_change) on_change();
    }
};

namespace {

PresenceBoard::State& board_of(void* user) {
    return *static_cast<PresenceBoard::State*>(user);
}

// What follows the prefix is the endpoint id's text, which is also the key in Snapshot::devices.
// presence_topic() has to build its topics with the same prefix.
constexpr std::string_view topic_prefix = "remote/v1/presence/";

// Published as retained, so the broker keeps it for later subscribers and each note replaces the
// one before. A name that cannot be signed leaves the device without a note.
void announce(PresenceBoard::State& state, bool online) {
    const auto note = sign_presence(state.options.key, state.options.name, online, wall_ms());
    if (note.empty()) return;
    mosquitto_publish(state.client, nullptr, presence_topic(state.options.key.id()).c_str(),
                      static_cast<int>(note.size()), note.data(), quality_of_service, true);
}

void on_board_connect(mosquitto* client, void* user, int rc) {
    auto& state = board_of(user);
    std::vector<std::string> topics;
    {
        std::lock_guard lock(state.mutex);
        if (state.closing) return;
        if (rc != 0) {
            state.snapshot.link = PresenceBoard::Link::Unreachable;
            state.snapshot.why = std::string("The rendezvous refused the connection: ") +
                                 mosquitto_connack_string(rc);
        } else {
            // Set in the same locked step that copies the topics: a watch() before it leaves its
            // topics to this copy, and one after it sees the connection and subscribes itself, so
            // none is missed.
            state.connected = true;
            state.snapshot.link = PresenceBoard::Link::Connected;
            state.snapshot.why.clear();
            topics.assign(state.watched.begin(), state.watched.end());
        }
    }
    if (rc == 0) {
        // Needed on every connect, not just the first: after a lost link the broker has published
        // the offline note, and this one replaces it.
        if (state.options.announce) announce(state, true);
        for (const std::string& topic : topics)
            mosquitto_subscribe(client, nullptr, topic.c_str(), quality_of_service);
    }
    state.changed();
}

void on_board_disconnect(mosquitto*, void* user, int rc) {
    auto& state = board_of(user);
    {
        std::lock_guard lock(state.mutex);
        if (state.closing) return;
        state.connected = false;
        state.snapshot.link = PresenceBoard::Link::Unreachable;
        state.snapshot.why = "The connection to the rendezvous was lost: " + mosquitto_words(rc);
    }
    state.changed();
}

void on_board_message(mosquitto*, void* user, const mosquitto_message* message) {
    auto& state = board_of(user);
    if (!message || !message->topic) return;
    const std::string_view topic = message->topic;
    if (!topic.starts_with(topic_prefix)) return;
    const std::string id_text(topic.substr(topic_prefix.size()));
    const auto id = EndpointId::parse(id_text);
    if (!id) return;
    {
        std::lock_guard lock(state.mutex);
        // Notes still under way after an unsubscribe end here. Coming before the limiter, the test
        // also keeps unwatched ids from getting a bucket.
        if (state.closing || !state.watched.contains(std::string(topic))) return;
        bool first_drop = false;
        // Counted before the signature is checked, so a flood costs no more than this lookup for
        // each dropped note.
        if (!state.limit.take(id_text, SenderLimit::Clock::now(), first_drop)) {
            if (first_drop)
                std::fprintf(stderr,
                             "mavo_relay: presence of %s: too many notes; dropping them until "
                             "they slow down\n",
                             id_text.c_str());
            return;
        }
    }
    if (message->payloadlen <= 0) {  // the note was taken back: nothing is known
        std::lock_guard lock(state.mutex);
        state.snapshot.devices.erase(id_text);
    } else {
        // Verified without holding the mutex, so snapshot() and watch() do not wait for it. The id
        // comes from the topic, so a note signed by another device fails even if it is well
        // formed.
        const auto note = open_presence({static_cast<const std::uint8_t*>(message->payload),
                                         static_cast<std::size_t>(message->payloadlen)},
                                        *id);
        if (!note) {
            std::fprintf(stderr, "mavo_relay: dropped a presence note for %s: %s\n",
                         id_text.c_str(), note.error().c_str());
            // What was known of the device stays as it was, and on_change is not called.
            return;
        }
        std::lock_guard lock(state.mutex);
        state.snapshot.devices[id_text] = {note->name, note->online};
    }
    state.changed();
}

}  // namespace

std::unique_ptr<PresenceBoard> PresenceBoard::start(Options options, OnChange on_change) {
    std::call_once(library_once, [] { mosquitto_lib_init(); });
    auto state = std::make_shared<State>(std::move(options));
    state->on_change = std::move(on_change);
    // Made before the steps that can fail, so that there is a board to return in each case:
    // callers get an Unreachable snapshot with the reason, not a null pointer.
    std::unique_ptr<PresenceBoard> board(new PresenceBoard(state));
    const auto fail = [&](std::string why) {
        // No lock is needed here: each use comes before the network thread exists or after it
        // failed to start.
        state->snapshot.link = Link::Unreachable;
        state->snapshot.why = std::move(why);
        return std::move(board);
    };
    // A clean session: the broker forgets the subscriptions when the link ends, which is why
    // on_board_connect makes them again.
    state->client = mosquitto_new(nullptr, true, state.get());
    if (!state->client) return fail("The rendezvous client could not be made");
    mosquitto* client = state->client;
    const RendezvousAddress& address = state->options.address;
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!address.user.empty() &&
        mosquitto_username_pw_set(client, address.user.c_str(),
                                  address.password.empty() ? nullptr : address.password.c_str()) !=
            MOSQ_ERR_SUCCESS)
        return fail("The rendezvous's user name was not taken");
    if (address.tls) {
        // Certificates are checked against the system's directory; no client certificate is given.
        if (mosquitto_tls_set(client, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr) !=
            MOSQ_ERR_SUCCESS)
            return fail("TLS to the rendezvous could not be set up");
        mosquitto_tls_insecure_set(client, false);
    }
    if (state->options.announce) {
        // What the broker says for this device when its connection ends without a goodbye.
        state->offline_note =
            sign_presence(state->options.key, state->options.name, false, wall_ms());
        // Must come before connecting, since the will travels in the CONNECT packet.
        if (!state->offline_note.empty())
            mosquitto_will_set(client, presence_topic(state->options.key.id()).c_str(),
                               static_cast<int>(state->offline_note.size()),
                               state->offline_note.data(), quality_of_service, true);
    }
    mosquitto_connect_callback_set(client, on_board_connect);
    mosquitto_disconnect_callback_set(client, on_board_disconnect);
    mosquitto_message_callback_set(client, on_board_message);
    // Seconds between attempts, growing from 1 to at most 15.
    mosquitto_reconnect_delay_set(client, 1, 15, true);
    const int rc =
        mosquitto_connect_async(client, address.host.c_str(), address.port, keepalive_seconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The loop below keeps trying; until then the link is said to be down.
        state->snapshot.link = Link::Unreachable;
        state->snapshot.why = "The rendezvous at " + address.host + ":" +
                              std::to_string(address.port) +
                              " could not be reached: " + mosquitto_words(rc);
    }
    if (mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS)
        return fail("The rendezvous thread did not start");
    return board;
}

PresenceBoard::PresenceBoard(std::shared_ptr<State> state) : state_(std::move(state)) {}

PresenceBoard::~PresenceBoard() {
    if (!state_->client) return;
    bool connected = false;
    {
        std::lock_guard lock(state_->mutex);
        connected = state_->connected;
    }
    // A proper disconnect makes the broker discard the will, so the offline note has to be
    // published here, while the connection still stands.
    if (connected && state_->options.announce) announce(*state_, false);
    {
        std::lock_guard lock(state_->mutex);
        // From here the callbacks return at once, so the disconnect below is not reported as a
        // lost link.
        state_->closing = true;
    }
    mosquitto_disconnect(state_->client);
    mosquitto_loop_stop(state_->client, true);
}

// Replaces the whole set. With A and B watched, a call with B and C subscribes to C, unsubscribes
// from A and forgets its entry, and leaves B alone. on_change is not called for this.
void PresenceBoard::watch(const std::vector<EndpointId>& devices) {
    std::set<std::string> topics;
    for (const EndpointId& device : devices)
        topics.insert(presence_topic(device));
    std::vector<std::string> added, removed;
    {
        std::lock_guard lock(state_->mutex);
        // Repeating the same list, in whatever order or with duplicates, sends nothing to the
        // broker.
        if (topics == state_->watched) return;
        for (const std::string& topic : topics)
            if (!state_->watched.contains(topic)) added.push_back(topic);
        for (const std::string& topic : state_->watched)
            if (!topics.contains(topic)) {
                removed.push_back(topic);
                state_->snapshot.devices.erase(topic.substr(topic_prefix.size()));
            }
        state_->watched = std::move(topics);
        if (!state_->connected) return;  // subscribed to on connecting
    }
    for (const std::string& topic : added)
        mosquitto_subscribe(state_->client, nullptr, topic.c_str(), quality_of_service);
    for (const std::string& topic : removed)
        mosquitto_unsubscribe(state_->client, nullptr, topic.c_str());
}

// Returns a copy, so the caller can read it at leisure while the network thread goes on writing.
PresenceBoard::Snapshot PresenceBoard::snapshot() const {
    std::lock_guard lock(state_->mutex);
    return state_->snapshot;
}

}  // namespace mavo_relay
