// Profile ids arrive from agents, the synced document and widget ids: any text at all.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto id = remote::Uuid::parse(text);
    if (!id) {
        if (id.error().empty()) std::abort();  // a refusal always says why
        return 0;
    }
    // Whatever spelling was accepted, the canonical text reads back as the same id.
    const std::string canonical = id->to_string();
    const auto again = remote::Uuid::parse(canonical);
    if (canonical.size() != 36 || !again || *again != *id) std::abort();
    return 0;
}
