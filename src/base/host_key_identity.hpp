// An SSH host key as people compare it: its type name ("ssh-ed25519") and its fingerprint
// ("SHA256:" and the unpadded Base64 of the SHA-256 digest of the key blob).
#pragma once

#include <string>

namespace remote {

struct HostKeyIdentity {
    std::string algorithm;
    std::string fingerprint;

    bool operator==(const HostKeyIdentity&) const = default;
};

}  // namespace remote
