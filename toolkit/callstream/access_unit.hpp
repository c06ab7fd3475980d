// Reading just enough of an H.264 access unit (Annex-B byte stream) to know where decoding may
// start again: an IDR picture refers to nothing before it.
#pragma once

#include <cstdint>
#include <span>

namespace mavo_callstream {

// True when the access unit holds an IDR slice (NAL unit type 5).
bool is_idr_access_unit(std::span<const std::uint8_t> access_unit);

}  // namespace mavo_callstream
