/*
 * Converts endpoint ids between hexadecimal text and the 32-byte key, and derives one from a
 * secret seed. Text must pass a length check, a digit check and libsodium's check of the curve
 * point, in that order, before parse returns an id. The two functions that call libsodium run
 * ensure_sodium first; to_string needs no library.
 */
#include "toolkit/relay/endpoint_id.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace mavo_relay {

namespace {

void ensure_sodium() {
    // A function-local static is initialised once even when threads race here, so later calls skip
    // the lambda.
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("mavo_relay: libsodium failed to initialise\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<EndpointId, std::string> EndpointId::parse(std::string_view text) {
    if (text.size() != endpoint_text_length) {
        return std::unexpected("an endpoint id has 64 hexadecimal digits, this text has " +
                               std::to_string(text.size()) + " characters");
    }
    Key key{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int value = hex_value(text[i]);
        if (value < 0) {
            return std::unexpected("an endpoint id has only hexadecimal digits; character " +
                                   std::to_string(i + 1) + " is not one");
        }
        // The high digit comes first: for "3f" the byte is 0x03 after the first digit, then (0x03
        // << 4) | 0x0f = 0x3f.
        key[i / 2] = static_cast<std::uint8_t>((key[i / 2] << 4) | value);
    }
    ensure_sodium();
    // Refuses encodings that are not canonical, not on the curve, of small order or outside the
    // main subgroup: none of them is the public half of a real key pair.
    if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
        return std::unexpected(std::string("the endpoint id is not a valid Ed25519 public key"));
    }
    return EndpointId(key);
}

EndpointId EndpointId::from_secret_seed(const SecretSeed& seed) {
    ensure_sodium();
    Key public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    // The expanded secret key contains the seed, so it is wiped with a call that the optimiser may
    // not drop, unlike a plain memset.
    sodium_memzero(secret_key.data(), secret_key.size());
    return EndpointId(public_key);
}

std::string EndpointId::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(endpoint_text_length);
    for (std::uint8_t byte : key_) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

}  // namespace mavo_relay
