// Device endpoint ids arrive in profile hosts from the synced document and from agents.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "toolkit/relay/endpoint_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto id = mavo_relay::EndpointId::parse(text);
    if (!id) return 0;
    // Accepted text is exactly the key in hexadecimal, in either case.
    std::string lowered(text);
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (id->to_string() != lowered) std::abort();
    return 0;
}
