// Action and operation payloads come from agents: decoding must turn anything into a value or a
// text, never crash, and what decodes must encode and decode back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "actions/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto action = remote::decode_action(text)) {
        const auto again = remote::decode_action(remote::encode_action(*action));
        if (!again || *again != *action) std::abort();
    } else if (action.error().empty()) {
        std::abort();
    }
    const auto operation = remote::decode_operation("remote.operation", text);
    if (!operation) std::abort();
    if (*operation) {
        const auto again = remote::decode_operation(remote::encode_operation(**operation));
        if (!again || *again != **operation) std::abort();
    } else if (operation->error().empty()) {
        std::abort();
    }
    return 0;
}
