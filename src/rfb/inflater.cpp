/*
 * Inflates the compressed data of RFB rectangles with ISA-L, carrying one zlib stream on from call
 * to call. The public methods describe their target in an `Output` and go through `read_and_feed`,
 * which takes bytes from the stream and hands them to `feed`, where the decompressor runs and the
 * bounds are enforced. Rectangles have to be fed in the order they arrive, because later data may
 * refer back to earlier output.
 */
#include "rfb/inflater.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <string>

namespace remote::rfb {
namespace {

// Compressed bytes are read from a socket in pieces of this size.
constexpr std::size_t read_piece = 64 * 1024;
// Inflated output grows in steps of at least this much.
constexpr std::size_t growth_step = 256 * 1024;

}  // namespace

// The inflater keeps the last 32 KiB of output for look-back across calls, so each rectangle's
// data continues the stream where the last one left it, wherever its output is written.
struct Inflater::State {
    inflate_state s{};
    // False makes the next `feed` start a new zlib stream, header included.
    bool ready = false;
};

void ByteBuffer::resize(std::size_t size) {
    // Capacity only rises, and a new block is exactly `size` bytes, so any doubling is up to the
    // caller. Growing can move the bytes, which makes pointers taken from `data()` earlier
    // invalid.
    if (size > capacity_) {
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        std::copy_n(bytes_.get(), size_, grown.get());
        bytes_ = std::move(grown);
        capacity_ = size;
    }
    size_ = size;
}

Inflater::Inflater() : state_(std::make_unique<State>()) {}

Inflater::~Inflater() = default;

void Inflater::reset() {
    state_->ready = false;
}

IoResult<void> Inflater::feed(std::span<const std::uint8_t> input, Output& out) {
    // A prefix that has stopped ignores the pieces still to come. The decompressor may then be
    // left partway through its data, so `reset` has to come before this stream is used for
    // anything that follows on.
    if (out.stopped) return {};
    inflate_state& s = state_->s;
    if (!state_->ready) {
        isal_inflate_init(&s);
        // Set after the init call, which clears it. It makes the library expect the zlib header
        // and trailer around the deflate data.
        s.crc_flag = ISAL_ZLIB;
        state_->ready = true;
    }
    s.next_in = const_cast<std::uint8_t*>(input.data());
    s.avail_in = static_cast<std::uint32_t>(input.size());
    for (;;) {
        if (out.produced == out.capacity && out.growable && out.capacity < out.limit) {
            out.capacity = std::min(out.limit, std::max(out.capacity * 2, growth_step));
            out.growable->resize(out.capacity);
            out.data = out.growable->data();
        }
        // Once the output is full, one more byte of room shows whether anything is left.
        std::uint8_t spare = 0;
        const bool full = out.produced == out.capacity;
        s.next_out = full ? &spare : out.data + out.produced;
        // Capped at 1 GiB so that the room fits the library's 32-bit field; the loop carries on
        // with the rest.
        s.avail_out = full ? 1u
                           : static_cast<std::uint32_t>(
                                 std::min<std::size_t>(out.capacity - out.produced, 1u << 30));
        const std::uint32_t room = s.avail_out;
        const std::uint32_t waiting = s.avail_in;
        const bool inflated = isal_inflate(&s) == ISAL_DECOMP_OK;
        const std::size_t made = room - s.avail_out;
        // A byte that landed in `spare` is not counted, so a prefix never reports more than its
        // limit.
        if (out.prefix && (full || !inflated || s.block_state == ISAL_BLOCK_FINISH)) {
            if (!full) out.produced += made;
            out.stopped = true;
            out.corrupt = !inflated;
            return {};
        }
        if (!inflated) return invalid(std::string(zlib_corrupt));
        if (full && made > 0) return invalid(std::string(zlib_too_long));
        if (!full) out.produced += made;
        // Input used up is not enough: if the output filled up as well, the library may still hold
        // bytes, so the loop goes round again with more room or with the spare byte.
        if (s.avail_in == 0 && (full || s.avail_out > 0)) return {};
        // Nothing consumed and nothing made means another call would change nothing, as when input
        // follows the end of the zlib stream. Without this the loop would never end.
        if (made == 0 && s.avail_in == waiting) {
            if (!out.prefix) return invalid(std::string(zlib_corrupt));
            out.stopped = out.corrupt = true;
            return {};
        }
    }
}
IoResult<void> Inflater::read_and_feed(Stream& stream, std::uint32_t compressed, Output& out) {
    // If the stream can lend all the bytes at once they are inflated in place, without the copy
    // through `input_`.
    if (auto borrowed = stream.borrow(compressed)) return feed(*borrowed, out);
    std::uint32_t left = compressed;
    while (left > 0) {
        const std::size_t piece = std::min<std::size_t>(left, read_piece);
        input_.resize(piece);
        if (auto read = stream.read_exact(input_); !read) return read;
        if (auto fed = feed(input_, out); !fed) return fed;
        // Counts down even when `feed` ignored the piece, so the stream ends up just past this
        // rectangle's data. For 100000 bytes the pieces are 65536 and 34464.
        left -= static_cast<std::uint32_t>(piece);
    }
    return {};
}

IoResult<void> Inflater::inflate_exact(Stream& stream, std::uint32_t compressed,
                                       std::span<std::uint8_t> out) {
    Output into{out.data(), out.size()};
    if (auto fed = read_and_feed(stream, compressed, into); !fed) return fed;
    // Too much output fails inside `feed`; too little shows only here, once all the input has been
    // taken.
    if (into.produced != out.size()) return invalid(std::string(zlib_too_short));
    return {};
}

IoResult<void> Inflater::inflate_growing(Stream& stream, std::uint32_t compressed, Output& into) {
    // Grown as it fills: sized up front it would cost the worst case every time.
    ByteBuffer& out = *into.growable;
    // Guesses four times the compressed size, with 256 KiB as the floor and the limit as the
    // ceiling: 100000 bytes start at 400000, 10 bytes at 262144.
    out.resize(std::min(into.limit, std::max(growth_step, std::size_t{compressed} * 4)));
    into.data = out.data();
    into.capacity = out.size();
    if (auto fed = read_and_feed(stream, compressed, into); !fed) return fed;
    // Until here the size was the room, not the content; after a failure it stays that way, so the
    // buffer must not be used then.
    out.resize(into.produced);
    return {};
}

IoResult<void> Inflater::inflate_bounded(Stream& stream, std::uint32_t compressed,
                                         std::size_t limit, ByteBuffer& out) {
    Output into{.growable = &out, .limit = limit};
    return inflate_growing(stream, compressed, into);
}

IoResult<bool> Inflater::inflate_prefix(Stream& stream, std::uint32_t compressed, std::size_t limit,
                                        ByteBuffer& out) {
    Output into{.growable = &out, .limit = limit, .prefix = true};
    if (auto fed = inflate_growing(stream, compressed, into); !fed)
        return std::unexpected(fed.error());
    // False still leaves in `out` the bytes that came out before the bad data.
    return !into.corrupt;
}

}  // namespace remote::rfb
