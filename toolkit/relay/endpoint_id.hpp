// Device endpoint ids of the peer-to-peer relay: an Ed25519 public key, written as 64
// lower-case hexadecimal digits. The relay host and the application both parse and print them
// here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mavo_relay {

inline constexpr std::size_t endpoint_key_bytes = 32;
inline constexpr std::size_t endpoint_text_length = 2 * endpoint_key_bytes;

class EndpointId {
  public:
    using Key = std::array<std::uint8_t, endpoint_key_bytes>;
    using SecretSeed = std::array<std::uint8_t, endpoint_key_bytes>;

    // Exactly 64 hexadecimal digits (either case) that decode to a valid Ed25519 point: no
    // blanks, prefixes or other encodings. Fails with the reason.
    static std::expected<EndpointId, std::string> parse(std::string_view text);

    // The public key of the Ed25519 key pair made from a 32-byte secret seed.
    static EndpointId from_secret_seed(const SecretSeed& seed);

    // 64 lower-case hexadecimal digits.
    std::string to_string() const;

    const Key& key() const { return key_; }

    bool operator==(const EndpointId&) const = default;

  private:
    explicit EndpointId(const Key& key) : key_(key) {}
    Key key_{};
};

}  // namespace mavo_relay
