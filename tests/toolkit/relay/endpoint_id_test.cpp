/*
 * Tests the text form of endpoint ids, which are Ed25519 public keys written as 64 hexadecimal
 * digits. A published key pair gives the known good value; the other tests alter it, or write out
 * special curve points, and check that parsing refuses them for the right reason.
 */
#include "toolkit/relay/endpoint_id.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace mavo_relay {
namespace {

// Reads two digits per byte, first pair first: "9d" becomes 9 * 16 + 13 = 157. The text must
// supply 64 digits; stoi throws where a pair does not start with one.
EndpointId::SecretSeed seed_from_hex(std::string_view hex) {
    EndpointId::SecretSeed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return seed;
}

// Key pair 1 of RFC 8032, section 7.1.
constexpr std::string_view rfc_seed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view rfc_public =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(EndpointId, DerivesThePublicKeyFromASecretSeed) {
    const EndpointId id = EndpointId::from_secret_seed(seed_from_hex(rfc_seed));
    EXPECT_EQ(id.to_string(), rfc_public);
    EXPECT_EQ(EndpointId::parse(rfc_public).value(), id);
}

TEST(EndpointId, AcceptsEitherCaseAndPrintsLowerCase) {
    std::string upper(rfc_public);
    // toupper is undefined for negative values, which a plain char can have, hence the cast to
    // unsigned.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto id = EndpointId::parse(upper);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(id->to_string(), rfc_public);
}

TEST(EndpointId, RefusesAnythingButSixtyFourDigitsOfAValidPoint) {
    const std::string key(rfc_public);
    struct Case {
        std::string text;
        std::string_view reason;
    };
    // A wrong length is reported before wrong characters, so the bad-digit cases keep exactly 64
    // characters: "0x" replaces two digits and is not put in front. A leading space makes 65 and
    // counts as a length error, as nothing is trimmed. The point cases are little-endian, so "02"
    // followed by zeros means y = 2.
    const Case cases[] = {
        {"", "64 hexadecimal digits"},
        {key.substr(1), "64 hexadecimal digits"},
        {key + "0", "64 hexadecimal digits"},
        {" " + key, "64 hexadecimal digits"},
        {key.substr(0, 63) + " ", "only hexadecimal digits"},
        {"0x" + key.substr(2), "only hexadecimal digits"},
        {key.substr(0, 10) + "g" + key.substr(11), "only hexadecimal digits"},
        // The neutral point and an order-4 point: real keys are never of small order.
        {"01" + std::string(62, '0'), "not a valid Ed25519 public key"},
        {std::string(64, '0'), "not a valid Ed25519 public key"},
        // y = p: a non-canonical encoding.
        {"ed" + std::string(60, 'f') + "7f", "not a valid Ed25519 public key"},
        // y = 2 has no x on the curve.
        {"02" + std::string(62, '0'), "not a valid Ed25519 public key"},
    };
    for (const auto& c : cases) {
        const auto id = EndpointId::parse(c.text);
        ASSERT_FALSE(id.has_value()) << c.text;
        EXPECT_NE(id.error().find(c.reason), std::string::npos) << c.text << ": " << id.error();
    }
}

TEST(EndpointId, RefusesARealKeyShiftedOutOfThePrimeOrderSubgroup) {
    // A real public key plus a point of order 4 is on the curve and of large order, but no key
    // pair has it as its public half.
    ASSERT_GE(sodium_init(), 0);
    const EndpointId real = EndpointId::from_secret_seed(seed_from_hex(rfc_seed));
    std::array<unsigned char, crypto_core_ed25519_BYTES> order_four{};  // y = 0
    std::array<unsigned char, crypto_core_ed25519_BYTES> shifted{};
    // libsodium returns 0 here if both inputs are points on the curve, so the sum is a real point
    // and the later refusal must have another cause.
    ASSERT_EQ(crypto_core_ed25519_add(shifted.data(), real.key().data(), order_four.data()), 0);
    std::string text;
    for (unsigned char byte : shifted) {
        static constexpr char digits[] = "0123456789abcdef";
        // The high half of the byte comes first: 0xd7 gives "d7".
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    // Makes sure the addition really changed the key; otherwise parse would be given the good one.
    ASSERT_NE(text, rfc_public);
    const auto id = EndpointId::parse(text);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_NE(id.error().find("not a valid Ed25519 public key"), std::string::npos);
}

}  // namespace
}  // namespace mavo_relay
