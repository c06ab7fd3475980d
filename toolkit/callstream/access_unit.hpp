// Reading just enough of an H.264 access unit (Annex-B byte stream): whether decoding may start
// again at it (an IDR picture refers to nothing before it), and the picture size each of its
// sequence parameter sets announces (checked before a decoder allocates for it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mavo_callstream {

// True when the access unit holds an IDR slice (NAL unit type 5).
bool is_idr_access_unit(std::span<const std::uint8_t> access_unit);

// The coded picture size a sequence parameter set announces, in pixels (before cropping: what a
// decoder allocates).
struct SequenceSize {
    std::uint32_t id = 0;  // seq_parameter_set_id
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool operator==(const SequenceSize&) const = default;
};

// Every sequence parameter set (NAL unit type 7) in the access unit, in order; nothing in place
// of one that cannot be read that far.
std::vector<std::optional<SequenceSize>> sequence_sizes(std::span<const std::uint8_t> access_unit);

}  // namespace mavo_callstream
