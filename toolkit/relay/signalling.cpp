/*
 * Turns a signalling message into a sealed packet and back. seal writes the message as JSON, signs
 * that text with the sender's key, puts the signature in front and seals both to the recipient.
 * Inbox::open undoes this and then tests in a fixed order that the message is well formed, signed
 * by the sender it names, recent, accepted and not seen before. Both directions apply the same
 * size limits. Between calls the inbox remembers the nonces of messages it has let through.
 */
#include "toolkit/relay/signalling.hpp"

#include <nlohmann/json.hpp>

namespace mavo_relay::signalling {

namespace {

using nlohmann::json;

constexpr std::size_t nonce_bytes = 16;
// Nonces kept at most: more than any sender can make the inbox take within two ages.
constexpr std::size_t max_seen = 16384;

std::string hex(std::span<const std::uint8_t> bytes) {
    // sodium_bin2hex also writes a closing zero: 2 bytes need room for 5 characters, and dropping
    // the zero leaves 4.
    std::string text(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
    text.pop_back();
    return text;
}

std::string_view kind_name(const Body& body) {
    // Goes by position, so the cases must follow the order of Body's alternatives, and the words
    // must match those parse_body compares.
    switch (body.index()) {
        case 0:
            return "offer";
        case 1:
            return "answer";
        case 2:
            return "candidate";
        default:
            return "bye";
    }
}

// Lets seal refuse early what parse_body would turn away. An empty candidate or reason passes; an
// empty session or session description does not.
bool within_bounds(const Message& message) {
    if (message.session.empty() || message.session.size() > max_session_bytes) return false;
    return std::visit(
        [](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, Offer> || std::is_same_v<T, Answer>) {
                return !body.sdp.empty() && body.sdp.size() <= max_sdp_bytes;
            } else if constexpr (std::is_same_v<T, Candidate>) {
                return body.mline < 16 && body.candidate.size() <= max_candidate_bytes;
            } else {
                return body.reason.size() <= max_reason_bytes;
            }
        },
        message.body);
}

// A string member no longer than `limit`; absent, of another type or longer: none.
const std::string* text_member(const json& object, const char* name, std::size_t limit) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return nullptr;
    // The returned pointer leads into object, so it is valid only while that JSON value lives
    // unchanged.
    const std::string& text = it->get_ref<const std::string&>();
    return text.size() <= limit ? &text : nullptr;
}

}  // namespace

std::vector<std::uint8_t> seal(const DeviceKey& sender, const EndpointId& recipient,
                               const Message& message, std::int64_t now_ms) {
    if (!within_bounds(message)) return {};
    std::array<std::uint8_t, nonce_bytes> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    // The recipient is named inside the signed text, so a signed body sealed again for another
    // device is still refused there by parse_body.
    json body = {{"v", 1},
                 {"from", sender.id().to_string()},
                 {"to", recipient.to_string()},
                 {"at", now_ms},
                 {"nonce", hex(nonce)},
                 {"kind", kind_name(message.body)},
                 {"session", message.session}};
    std::visit(
        [&](const auto& item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, Offer> || std::is_same_v<T, Answer>) {
                body["sdp"] = item.sdp;
            } else if constexpr (std::is_same_v<T, Candidate>) {
                body["mline"] = item.mline;
                body["candidate"] = item.candidate;
            } else {
                body["reason"] = item.reason;
            }
        },
        message.body);
    std::string text;
    try {
        text = body.dump();
    } catch (const json::exception&) {
        return {};  // text that is not UTF-8
    }
    // Signs the exact bytes that are sent. The receiver checks them as they came, without writing
    // the JSON again, which could order or escape it differently.
    const auto signature =
        sender.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    std::vector<std::uint8_t> signed_body(signature.begin(), signature.end());
    signed_body.insert(signed_body.end(), text.begin(), text.end());
    // Needed even after within_bounds, because escapes lengthen the text: each CR LF in a session
    // description grows from 2 bytes to 4.
    if (signed_body.size() + seal_overhead > max_packet_bytes) return {};
    return seal_to(recipient, signed_body);
}

// Checks the form and the recipient but not the signature: the sender is only a claim until
// Inbox::open has verified it.
std::expected<Received, std::string> parse_body(std::string_view text, const EndpointId& to) {
    const json body = json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::unexpected(std::string("the message is not a JSON object"));
    const auto version = body.find("v");
    if (version == body.end() || *version != 1)
        return std::unexpected(std::string("the message is of an unknown version"));
    const std::string* from_text = text_member(body, "from", endpoint_text_length);
    const std::string* to_text = text_member(body, "to", endpoint_text_length);
    if (!from_text || !to_text) return std::unexpected(std::string("the message names no ends"));
    const auto from = EndpointId::parse(*from_text);
    if (!from) return std::unexpected("the sender is not a device: " + from.error());
    const auto recipient = EndpointId::parse(*to_text);
    if (!recipient || *recipient != to)
        return std::unexpected(std::string("the message was meant for another device"));
    const auto at = body.find("at");
    if (at == body.end() || !at->is_number_integer())
        return std::unexpected(std::string("the message has no time"));
    const std::string* nonce = text_member(body, "nonce", 2 * nonce_bytes);
    // text_member sets only an upper limit, while a nonce must be exactly 32 characters, 16 bytes
    // in hex.
    if (!nonce || nonce->size() != 2 * nonce_bytes)
        return std::unexpected(std::string("the message has no nonce"));
    const std::string* kind = text_member(body, "kind", 16);
    const std::string* session = text_member(body, "session", max_session_bytes);
    if (!kind || !session || session->empty())
        return std::unexpected(std::string("the message names no kind or session"));

    // Starts with an empty Bye that each known kind replaces below; an unknown kind returns an
    // error instead.
    Received received{*from, at->get<std::int64_t>(), *nonce, {*session, Bye{}}};
    if (*kind == "offer" || *kind == "answer") {
        const std::string* sdp = text_member(body, "sdp", max_sdp_bytes);
        if (!sdp || sdp->empty())
            return std::unexpected("the " + *kind + " has no session description");
        if (*kind == "offer") {
            received.message.body = Offer{*sdp};
        } else {
            received.message.body = Answer{*sdp};
        }
    } else if (*kind == "candidate") {
        const auto mline = body.find("mline");
        const std::string* candidate = text_member(body, "candidate", max_candidate_bytes);
        // The parser stores -1 as signed and 1.0 as floating point, so both fail the unsigned
        // test; 15 is the highest index accepted.
        if (mline == body.end() || !mline->is_number_unsigned() || *mline >= 16u || !candidate)
            return std::unexpected(std::string("the candidate is malformed"));
        received.message.body = Candidate{mline->get<std::uint32_t>(), *candidate};
    } else if (*kind == "bye") {
        const std::string* reason = text_member(body, "reason", max_reason_bytes);
        if (!reason) return std::unexpected(std::string("the goodbye is malformed"));
        received.message.body = Bye{*reason};
    } else {
        return std::unexpected(std::string("the message is of an unknown kind"));
    }
    return received;
}

Inbox::Inbox(DeviceKey key, Accepts accepts) : key_(std::move(key)), accepts_(std::move(accepts)) {}

std::expected<Received, std::string> Inbox::open(std::span<const std::uint8_t> packet,
                                                 std::int64_t now_ms) {
    if (packet.size() > max_packet_bytes)
        return std::unexpected("dropped a message of " + std::to_string(packet.size()) +
                               " bytes: larger than 64 KiB");
    const auto opened = key_.open_sealed(packet);
    if (!opened) return std::unexpected(std::string("dropped a message not sealed to this device"));
    if (opened->size() <= signature_bytes)
        return std::unexpected(std::string("dropped a message with no signature"));
    const std::span<const std::uint8_t> signature(opened->data(), signature_bytes);
    const std::string_view text(reinterpret_cast<const char*>(opened->data()) + signature_bytes,
                                opened->size() - signature_bytes);
    // Parsed before the signature is checked, because the key to check it with is the sender named
    // in the text.
    auto received = parse_body(text, key_.id());
    if (!received) return std::unexpected("dropped a message: " + received.error());
    if (!verify_signature(received->from,
                          {opened->data() + signature_bytes, opened->size() - signature_bytes},
                          signature))
        return std::unexpected("dropped a message whose signature is not " +
                               received->from.to_string() + "'s");
    // Applies both ways because the two devices' clocks may differ: with a limit of 60 s, a
    // message dated 59 s ahead passes and one dated 61 s ahead does not.
    if (received->at_ms < now_ms - max_age_ms || received->at_ms > now_ms + max_age_ms)
        return std::unexpected("dropped a message from " + received->from.to_string() +
                               " written more than 60 s from now");
    // Asked after the signature check, so accepts_ decides about a proven sender, not a claimed
    // one.
    if (!accepts_(received->from))
        return std::unexpected("dropped a message from " + received->from.to_string() +
                               ", a device that is not allowed here");
    // The nonce is looked at last: only a message that is whole, fresh and wanted is
    // remembered, so nobody can fill the memory with forged ones.
    std::string nonce = received->from.to_string() + received->nonce;
    // A message dated 60 s ahead stays acceptable for 120 s after it first arrives, so its nonce
    // is kept for two ages. At max_seen the oldest entries go first, which bounds the memory.
    while (!seen_order_.empty() &&
           (seen_order_.front().first < now_ms - 2 * max_age_ms || seen_.size() >= max_seen)) {
        seen_.erase(seen_order_.front().second);
        seen_order_.pop_front();
    }
    // A repeat returns before seen_order_ is touched, so the set and the queue keep the same
    // entries. insert copies the nonce, which leaves the original free to be moved into the queue.
    if (!seen_.insert(nonce).second)
        return std::unexpected("dropped a message from " + received->from.to_string() +
                               " seen before");
    seen_order_.emplace_back(now_ms, std::move(nonce));
    return received;
}

}  // namespace mavo_relay::signalling
