#include "toolkit/callstream/access_unit.hpp"

namespace mavo_callstream {

namespace {
constexpr std::uint8_t nal_type_mask = 0x1F;
constexpr std::uint8_t nal_type_idr = 5;
constexpr std::uint8_t nal_type_sps = 7;

// The NAL units of an Annex-B stream: each starts after a 00 00 01 start code (a four-byte
// 00 00 00 01 ends the same way) and runs to the next one.
template <class Visit>
void for_each_nal_unit(std::span<const std::uint8_t> stream, Visit visit) {
    const std::size_t size = stream.size();
    std::size_t start = 0;  // of the current unit, 0 before the first start code
    bool inside = false;
    for (std::size_t i = 2; i < size; ++i) {
        if (stream[i] != 1 || stream[i - 1] != 0 || stream[i - 2] != 0) continue;
        if (inside) {
            std::size_t end = i - 2;
            while (end > start && stream[end - 1] == 0)
                --end;  // trailing zeros belong to the next start code
            visit(stream.subspan(start, end - start));
        }
        start = i + 1;
        inside = true;
    }
    if (inside && start < size) visit(stream.subspan(start));
}

// Reads the bits of a NAL unit's payload, skipping emulation-prevention bytes (the 03 in
// 00 00 03). Reading past the end fails the reader, not the program.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool failed() const { return failed_; }

    std::uint32_t bit() {
        if (bit_ == 0 && !next_byte()) {
            failed_ = true;
            return 0;
        }
        --bit_;
        return (current_ >> bit_) & 1u;
    }
    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value = (value << 1) | bit();
        return value;
    }
    // Exp-Golomb: values up to 2^32 − 2; longer codes fail the reader.
    std::uint64_t unsigned_golomb() {
        int zeros = 0;
        while (!failed_ && bit() == 0) {
            if (++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        if (failed_) return 0;
        return ((std::uint64_t{1} << zeros) - 1) + bits(zeros);
    }
    void signed_golomb() { (void)unsigned_golomb(); }

  private:
    bool next_byte() {
        if (at_ >= bytes_.size()) return false;
        if (zeros_ >= 2 && bytes_[at_] == 3) {  // emulation prevention
            zeros_ = 0;
            if (++at_ >= bytes_.size()) return false;
        }
        current_ = bytes_[at_++];
        zeros_ = current_ == 0 ? zeros_ + 1 : 0;
        bit_ = 8;
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    int zeros_ = 0;
    std::uint32_t current_ = 0;
    int bit_ = 0;
    bool failed_ = false;
};

// Profiles whose sequence parameter sets carry the chroma format and bit depths.
bool has_chroma_fields(std::uint32_t profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

void skip_scaling_list(BitReader& in, int size) {
    std::int64_t last = 8, next = 8;
    for (int j = 0; j < size && !in.failed(); ++j) {
        if (next != 0) {
            // se(v), read here whole: the next scale depends on it.
            const std::uint64_t code = in.unsigned_golomb();
            const std::int64_t delta = code % 2 == 1 ? static_cast<std::int64_t>((code + 1) / 2)
                                                     : -static_cast<std::int64_t>(code / 2);
            next = ((last + delta) % 256 + 256) % 256;
        }
        if (next != 0) last = next;
    }
}

std::optional<SequenceSize> read_sequence_size(std::span<const std::uint8_t> unit) {
    BitReader in(unit.subspan(1));  // after the NAL header byte
    const std::uint32_t profile = in.bits(8);
    (void)in.bits(16);  // constraint flags, level
    SequenceSize size;
    const std::uint64_t id = in.unsigned_golomb();
    if (id > 31) return std::nullopt;
    size.id = static_cast<std::uint32_t>(id);
    if (has_chroma_fields(profile)) {
        const std::uint64_t chroma_format = in.unsigned_golomb();
        if (chroma_format == 3) (void)in.bit();  // separate colour planes
        (void)in.unsigned_golomb();              // luma bit depth
        (void)in.unsigned_golomb();              // chroma bit depth
        (void)in.bit();                          // transform bypass
        if (in.bit()) {                          // scaling matrices
            const int lists = chroma_format != 3 ? 8 : 12;
            for (int i = 0; i < lists && !in.failed(); ++i)
                if (in.bit()) skip_scaling_list(in, i < 6 ? 16 : 64);
        }
    }
    (void)in.unsigned_golomb();  // log2 of the largest frame number
    const std::uint64_t order_type = in.unsigned_golomb();
    if (order_type == 0) {
        (void)in.unsigned_golomb();
    } else if (order_type == 1) {
        (void)in.bit();
        in.signed_golomb();
        in.signed_golomb();
        const std::uint64_t cycle = in.unsigned_golomb();
        if (cycle > 255) return std::nullopt;
        for (std::uint64_t i = 0; i < cycle && !in.failed(); ++i)
            in.signed_golomb();
    }
    (void)in.unsigned_golomb();  // reference frames
    (void)in.bit();              // gaps in frame numbers
    const std::uint64_t width_in_macroblocks = in.unsigned_golomb() + 1;
    const std::uint64_t height_in_map_units = in.unsigned_golomb() + 1;
    const bool frames_only = in.bit() == 1;
    if (in.failed()) return std::nullopt;
    size.width = width_in_macroblocks * 16;
    size.height = height_in_map_units * 16 * (frames_only ? 1 : 2);
    return size;
}

}  // namespace

bool is_idr_access_unit(std::span<const std::uint8_t> access_unit) {
    bool idr = false;
    for_each_nal_unit(access_unit, [&](std::span<const std::uint8_t> unit) {
        if (!unit.empty() && (unit[0] & nal_type_mask) == nal_type_idr) idr = true;
    });
    return idr;
}

std::vector<std::optional<SequenceSize>> sequence_sizes(std::span<const std::uint8_t> access_unit) {
    std::vector<std::optional<SequenceSize>> sizes;
    for_each_nal_unit(access_unit, [&](std::span<const std::uint8_t> unit) {
        if (!unit.empty() && (unit[0] & nal_type_mask) == nal_type_sps)
            sizes.push_back(read_sequence_size(unit));
    });
    return sizes;
}

}  // namespace mavo_callstream
