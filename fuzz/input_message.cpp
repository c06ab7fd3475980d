// Input events arrive from the viewer on a stream's data channel and are injected on the shared
// screen: only the four kinds, within their ranges, may pass.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "toolkit/relay/input_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto event = mavo_relay::wire::decode_input({reinterpret_cast<const char*>(data), size});
    if (!event) return 0;
    using namespace mavo_relay::input;
    if (const auto* key = std::get_if<Key>(&*event); key && (key->code == 0 || key->code > 767))
        std::abort();
    if (const auto* button = std::get_if<PointerButton>(&*event);
        button && (button->code < 272 || button->code > 279))
        std::abort();
    if (const auto* moved = std::get_if<PointerMoved>(&*event);
        moved && !(moved->x >= 0 && moved->x <= 65535 && moved->y >= 0 && moved->y <= 65535))
        std::abort();
    // What passed is written back the same.
    if (mavo_relay::wire::decode_input(mavo_relay::wire::encode_input(*event)) != *event)
        std::abort();
    return 0;
}
