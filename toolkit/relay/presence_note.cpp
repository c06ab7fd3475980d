/*
 * Writes and reads presence notes, signed JSON records saying whether a device is online, and
 * limits how often a sender is served. A packet is the signature followed by the JSON text;
 * sign_presence and open_presence both go through signed_text, so they sign and verify the same
 * bytes. A failure gives an empty packet when signing and a sentence when opening. SenderLimit
 * stands apart, with one token bucket for each sender.
 */
#include "toolkit/relay/presence.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace mavo_relay {

namespace {

using nlohmann::json;

// Signed in front of the text but not sent, so a signature the same key made over bytes without
// this prefix does not pass for a presence note.
constexpr std::string_view signing_context = "remote-presence\n";

std::string signed_text(std::string_view body) {
    std::string text(signing_context);
    text += body;
    return text;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string presence_topic(const EndpointId& device) {
    return "remote/v1/presence/" + device.to_string();
}

std::vector<std::uint8_t> sign_presence(const DeviceKey& key, std::string_view name, bool online,
                                        std::int64_t at_ms) {
    if (name.size() > max_presence_name_bytes) return {};
    std::string text;
    try {
        text = json{{"v", 1},       {"kind", "presence"}, {"id", key.id().to_string()},
                    {"name", name}, {"online", online},   {"at", at_ms}}
                   .dump();
    } catch (const json::exception&) {
        return {};  // a name that is not UTF-8
    }
    const auto signature = key.sign(bytes_of(signed_text(text)));
    std::vector<std::uint8_t> packet(signature.begin(), signature.end());
    packet.insert(packet.end(), text.begin(), text.end());
    // Checked after encoding because JSON escapes can lengthen the name: a quote is one byte in it
    // but two in the text.
    if (packet.size() > max_presence_bytes) return {};
    return packet;
}

std::expected<PresenceNote, std::string> open_presence(std::span<const std::uint8_t> packet,
                                                       const EndpointId& device) {
    if (packet.size() > max_presence_bytes)
        return std::unexpected(std::string("the note is longer than 1 KiB"));
    if (packet.size() <= signature_bytes)
        return std::unexpected(std::string("the note has no signature"));
    const std::string_view text(reinterpret_cast<const char*>(packet.data()) + signature_bytes,
                                packet.size() - signature_bytes);
    // Verified over the received bytes before parsing, so text the device did not sign is not
    // parsed.
    if (!verify_signature(device, bytes_of(signed_text(text)), packet.first(signature_bytes)))
        return std::unexpected("the note is not signed by " + device.to_string());
    // Signed, but still read with care: a device's key does not make its text well formed.
    const json body = json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::unexpected(std::string("the note is not a JSON object"));
    const auto version = body.find("v");
    const auto kind = body.find("kind");
    // A value of another type compares unequal instead of throwing, so neither member needs a type
    // check.
    if (version == body.end() || *version != 1 || kind == body.end() || *kind != "presence")
        return std::unexpected(std::string("the note is of an unknown kind or version"));
    const auto id = body.find("id");
    if (id == body.end() || !id->is_string() || *id != device.to_string())
        return std::unexpected(std::string("the note is about another device"));
    const auto name = body.find("name");
    const auto online = body.find("online");
    const auto at = body.find("at");
    if (name == body.end() || !name->is_string() ||
        name->get_ref<const std::string&>().size() > max_presence_name_bytes ||
        online == body.end() || !online->is_boolean() || at == body.end() ||
        !at->is_number_integer())
        return std::unexpected(std::string("the note is malformed"));
    return PresenceNote{device, name->get<std::string>(), online->get<bool>(),
                        at->get<std::int64_t>()};
}

bool SenderLimit::take(const std::string& sender, Clock::time_point now, bool& first_drop) {
    first_drop = false;
    auto [it, added] = buckets_.try_emplace(sender);
    Bucket& bucket = it->second;
    if (added) {
        bucket.tokens = burst_;
        bucket.at = now;
    }
    // Tokens come back in proportion to time: with every_ at 10 s, a gap of 25 s earns 2.5. The
    // minimum below stops a long silence from saving up more than burst_.
    const double earned =
        std::chrono::duration<double>(now - bucket.at) / std::chrono::duration<double>(every_);
    bucket.tokens = std::min<double>(burst_, bucket.tokens + earned);
    bucket.at = now;
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        // With burst_ at 3, a take from a full bucket leaves 2 and clears the flag, while one from
        // 2.5 leaves 1.5 and does not. A run of drops is thus reported once until the bucket has
        // filled again.
        if (bucket.tokens >= burst_ - 1) bucket.said = false;  // it slowed down: say it again
        return true;
    }
    first_drop = !bucket.said;
    bucket.said = true;
    return false;
}

}  // namespace mavo_relay
