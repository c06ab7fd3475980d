#include "toolkit/callstream/access_unit.hpp"

namespace mavo_callstream {

namespace {
constexpr std::uint8_t nal_type_mask = 0x1F;
constexpr std::uint8_t nal_type_idr = 5;
}  // namespace

bool is_idr_access_unit(std::span<const std::uint8_t> access_unit) {
    // Every NAL unit follows a 00 00 01 start code (a four-byte 00 00 00 01 ends the same way).
    const std::size_t size = access_unit.size();
    for (std::size_t i = 2; i + 1 < size; ++i) {
        if (access_unit[i] != 1) continue;
        if (access_unit[i - 1] != 0 || access_unit[i - 2] != 0) continue;
        if ((access_unit[i + 1] & nal_type_mask) == nal_type_idr) return true;
    }
    return false;
}

}  // namespace mavo_callstream
