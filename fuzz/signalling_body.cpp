// A signalling message's body is parsed before its signature is checked: anyone who can seal
// bytes to a device's key reaches this parser.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "toolkit/relay/signalling.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const mavo_relay::EndpointId own =
        mavo_relay::EndpointId::from_secret_seed(mavo_relay::EndpointId::SecretSeed{7});
    const auto received =
        mavo_relay::signalling::parse_body({reinterpret_cast<const char*>(data), size}, own);
    if (!received) return 0;
    // What is taken keeps to the bounds the sender is held to.
    const auto& message = received->message;
    if (message.session.empty() ||
        message.session.size() > mavo_relay::signalling::max_session_bytes ||
        received->nonce.size() != 32)
        std::abort();
    if (const auto* offer = std::get_if<mavo_relay::signalling::Offer>(&message.body);
        offer && (offer->sdp.empty() || offer->sdp.size() > mavo_relay::signalling::max_sdp_bytes))
        std::abort();
    if (const auto* candidate = std::get_if<mavo_relay::signalling::Candidate>(&message.body);
        candidate && candidate->mline >= 16)
        std::abort();
    return 0;
}
