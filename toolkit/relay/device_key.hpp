// This device's own key pair: its endpoint id is the public half. The same pair signs what the
// device says to others and opens what others seal to it, whether it views or shares a screen.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "toolkit/relay/endpoint_id.hpp"

namespace mavo_relay {

inline constexpr std::size_t signature_bytes = crypto_sign_BYTES;
inline constexpr std::size_t seal_overhead = crypto_box_SEALBYTES;

class DeviceKey {
  public:
    // `$XDG_STATE_HOME/org.remote.app/device-key` (or under `~/.local/state`); none without a
    // state home.
    static std::optional<std::filesystem::path> default_path();

    // The key pair kept at `path`, made there on first use: the file holds the 32-byte seed as
    // 64 hexadecimal digits, has mode 0600 and its folder 0700. A file that other users can read
    // or write, that another user owns, or that is not a regular file is refused, with a
    // sentence saying so and what to do.
    static std::expected<DeviceKey, std::string> load_or_create(const std::filesystem::path& path);

    // From a seed, for tests and tools.
    static DeviceKey from_seed(const EndpointId::SecretSeed& seed);

    DeviceKey(const DeviceKey& other);
    DeviceKey& operator=(const DeviceKey& other);
    ~DeviceKey();

    const EndpointId& id() const { return id_; }

    // An Ed25519 signature of `message`.
    std::array<std::uint8_t, signature_bytes> sign(std::span<const std::uint8_t> message) const;
    // What was sealed to this device's key (see seal_to); none when it was sealed to another
    // key or changed on the way.
    std::optional<std::vector<std::uint8_t>> open_sealed(
        std::span<const std::uint8_t> sealed) const;

  private:
    DeviceKey(const EndpointId& id,
              const std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES>& key);

    EndpointId id_;
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
};

// Whether `signature` is `signer`'s over `message`.
bool verify_signature(const EndpointId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

// `message` sealed to `recipient`: only the holder of its key can open it, and it cannot be
// changed unseen. Sealed with a fresh key each time, so the same message never looks the same.
// Empty for a key that has no X25519 form.
std::vector<std::uint8_t> seal_to(const EndpointId& recipient,
                                  std::span<const std::uint8_t> message);

}  // namespace mavo_relay
