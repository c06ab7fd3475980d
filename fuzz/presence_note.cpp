// A presence note arrives from whoever can publish on the rendezvous; its signature is checked
// first, but a device's own key does not make its text well formed. The signature check is
// taken out of the way here (the fuzzer signs what it made up) so that the parser is reached.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "toolkit/relay/presence.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const mavo_relay::DeviceKey key =
        mavo_relay::DeviceKey::from_seed(mavo_relay::EndpointId::SecretSeed{9});
    // As it came: almost always refused for its signature, never a crash.
    (void)mavo_relay::open_presence({data, size}, key.id());
    // Signed by the device itself, so that the body is read; "@ID@" stands for its id, which
    // the fuzzer could not guess.
    std::string body(reinterpret_cast<const char*>(data), size);
    if (const auto at = body.find("@ID@"); at != std::string::npos)
        body.replace(at, 4, key.id().to_string());
    const std::string text = "remote-presence\n" + body;
    const auto signature =
        key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    std::vector<std::uint8_t> packet(signature.begin(), signature.end());
    packet.insert(packet.end(), body.begin(), body.end());
    const auto note = mavo_relay::open_presence(packet, key.id());
    if (!note) return 0;
    // What is taken keeps to the bounds and names the device it was read for.
    if (note->id != key.id() || note->name.size() > mavo_relay::max_presence_name_bytes)
        std::abort();
    return 0;
}
