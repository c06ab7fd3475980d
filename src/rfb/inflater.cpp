#include "rfb/inflater.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace remote::rfb {
namespace {

// Compressed bytes are read from a socket in pieces of this size.
constexpr std::size_t read_piece = 64 * 1024;
// Inflated output grows in steps of at least this much.
constexpr std::size_t growth_step = 256 * 1024;

}  // namespace

struct Inflater::State {
    z_stream z{};
    bool ready = false;
};

Inflater::Inflater() : state_(std::make_unique<State>()) {}

Inflater::~Inflater() {
    if (state_->ready) inflateEnd(&state_->z);
}

void Inflater::reset() {
    if (state_->ready) inflateEnd(&state_->z);
    state_->z = z_stream{};
    state_->ready = false;
}

IoResult<void> Inflater::feed(std::span<const std::uint8_t> input, Output& out) {
    z_stream& z = state_->z;
    if (!state_->ready) {
        if (inflateInit(&z) != Z_OK) return invalid(std::string(zlib_corrupt));
        state_->ready = true;
    }
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    for (;;) {
        if (out.produced == out.capacity && out.growable && out.capacity < out.limit) {
            out.growable->resize(std::min(out.limit, std::max(out.capacity * 2, growth_step)));
            out.data = out.growable->data();
            out.capacity = out.growable->size();
        }
        // Once the output is full, one more byte of room shows whether anything is left.
        std::uint8_t spare = 0;
        const bool full = out.produced == out.capacity;
        z.next_out = full ? &spare : out.data + out.produced;
        z.avail_out =
            full ? 1u
                 : static_cast<uInt>(std::min<std::size_t>(out.capacity - out.produced, 1u << 30));
        const uInt room = z.avail_out;
        const uInt waiting = z.avail_in;
        const int status = inflate(&z, Z_SYNC_FLUSH);
        if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_MEM_ERROR ||
            status == Z_STREAM_ERROR)
            return invalid(std::string(zlib_corrupt));
        const std::size_t made = room - z.avail_out;
        if (full && made > 0) return invalid(std::string(zlib_too_long));
        if (!full) out.produced += made;
        if (z.avail_in == 0 && (full || z.avail_out > 0)) return {};
        if (made == 0 && z.avail_in == waiting) return invalid(std::string(zlib_corrupt));
    }
}

IoResult<void> Inflater::read_and_feed(Stream& stream, std::uint32_t compressed, Output& out) {
    if (auto borrowed = stream.borrow(compressed)) return feed(*borrowed, out);
    std::uint32_t left = compressed;
    while (left > 0) {
        const std::size_t piece = std::min<std::size_t>(left, read_piece);
        input_.resize(piece);
        if (auto read = stream.read_exact(input_); !read) return read;
        if (auto fed = feed(input_, out); !fed) return fed;
        left -= static_cast<std::uint32_t>(piece);
    }
    return {};
}

IoResult<void> Inflater::inflate_exact(Stream& stream, std::uint32_t compressed,
                                       std::span<std::uint8_t> out) {
    Output into{out.data(), out.size()};
    if (auto fed = read_and_feed(stream, compressed, into); !fed) return fed;
    if (into.produced != out.size()) return invalid(std::string(zlib_too_short));
    return {};
}

IoResult<void> Inflater::inflate_bounded(Stream& stream, std::uint32_t compressed,
                                         std::size_t limit, std::vector<std::uint8_t>& out) {
    // Grown as it fills: sized up front it would cost the worst case every time.
    out.resize(std::min(limit, std::max(growth_step, std::size_t{compressed} * 4)));
    Output into{out.data(), out.size(), 0, &out, limit};
    if (auto fed = read_and_feed(stream, compressed, into); !fed) return fed;
    out.resize(into.produced);
    return {};
}

}  // namespace remote::rfb
