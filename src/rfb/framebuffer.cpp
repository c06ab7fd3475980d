/*
 * Applies a server's framebuffer update to the client's pixels and hands them out as shared
 * snapshots. read_framebuffer_update checks the update's head, starts a work budget with
 * begin_update, then passes each rectangle to the reader for its encoding. The readers here call
 * claim before they paint: it charges the budget and, when a snapshot still shares the buffer,
 * moves the framebuffer onto a private copy. Pointers from row are therefore taken after the
 * claim. The generation advances once the last rectangle has succeeded; a failed update leaves it
 * unchanged, though some pixels may already be painted.
 */
#include "rfb/framebuffer.hpp"

#include "rfb/decoders.hpp"
#include "rfb/encodings.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace remote::rfb {
namespace {

constexpr std::uint32_t opaque = 0xFF000000u;

// Copy-on-write goes in pieces of this many bytes, asking between them whether to stop.
constexpr std::size_t copy_piece = 4u << 20;
constexpr std::size_t max_spares = 2;

// Both arguments stay within 16 bits here, so the sum cannot wrap: 65000 + 1000 gives 65535. Sides
// are at most 65535, which makes 65534 the last valid coordinate.
std::uint32_t saturate(std::uint32_t base, std::uint32_t offset) {
    return std::min<std::uint32_t>(base + offset, 65535);
}

// How many of `length` pixels from `start` lie inside a side of `size` (saturation keeps the
// rest at 65535, outside every framebuffer, so they would be dropped anyway).
std::uint32_t visible(std::uint32_t start, std::uint32_t length, std::uint32_t size) {
    // The first test keeps the unsigned subtraction from wrapping. With a start of 1900, a length
    // of 100 and a size of 1920, 20 pixels are visible.
    return start >= size ? 0 : std::min(length, size - start);
}

// Reads x, y, width, height and the encoding, high byte first.
IoResult<RectHeader> read_header(Stream& stream) {
    std::array<std::uint8_t, 12> bytes{};
    if (auto read = stream.read_exact(bytes); !read) return std::unexpected(read.error());
    const auto u16 = [&](int at) {
        return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
    };
    // Put together unsigned and only then made signed, since pseudo-encodings are negative: FF FF
    // FF 21 becomes -223, desktop_size.
    const std::uint32_t encoding = (std::uint32_t{bytes[8]} << 24) |
                                   (std::uint32_t{bytes[9]} << 16) |
                                   (std::uint32_t{bytes[10]} << 8) | bytes[11];
    return RectHeader{u16(0), u16(2), u16(4), u16(6), static_cast<std::int32_t>(encoding)};
}

// Compares every field, depth included. A format that differs only there takes the slower path
// through decode_pixel, with the same colours.
bool is_client_format(const PixelFormat& format) {
    return format == PixelFormat::client();
}

// One row of the client format (blue, green, red, unused) into stored pixels (red, green, blue,
// 255). Source and destination never overlap.
void convert_client_row_portable(const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
                                 std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t value;
        std::memcpy(&value, in + 4 * i, 4);
        // Swaps red and blue and leaves green in place. The bytes 10 20 30 00 load as 0x00302010
        // and become 0xFF102030, stored as 30 20 10 FF.
        const std::uint32_t packed =
            ((value >> 16) & 0xFFu) | (value & 0xFF00u) | ((value & 0xFFu) << 16) | opaque;
        std::memcpy(out + 4 * i, &packed, 4);
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The same with one byte shuffle per four pixels, on processors that have it.
[[gnu::target("ssse3")]] void convert_client_row_shuffled(const std::uint8_t* __restrict in,
                                                          std::uint8_t* __restrict out,
                                                          std::size_t pixels) {
    using Bytes = std::uint8_t __attribute__((vector_size(16)));
    // Each entry names the input byte that lands in that place, so bytes 0 and 2 of every pixel
    // change places. The OR with `alpha` then sets the fourth byte to 255 whatever the server sent
    // there.
    const Bytes order = {2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15};
    const Bytes alpha = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    std::size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        Bytes block;
        std::memcpy(&block, in + 4 * i, 16);
        block = __builtin_shuffle(block, order) | alpha;
        std::memcpy(out + 4 * i, &block, 16);
    }
    // The last one to three pixels do not fill a block: of 10 pixels, 8 are shuffled and 2
    // converted here.
    convert_client_row_portable(in + 4 * i, out + 4 * i, pixels - i);
}
#endif

void convert_client_row(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    // The processor is asked once, on the first call, and the answer kept for later rows.
    static const bool shuffle = __builtin_cpu_supports("ssse3");
    if (shuffle) return convert_client_row_shuffled(in, out, pixels);
#endif
    convert_client_row_portable(in, out, pixels);
}

IoResult<void> read_raw(Stream& stream, RfbFramebuffer& framebuffer, const PixelFormat& format,
                        const RectHeader& rect) {
    const std::size_t bpp = format.bytes_per_pixel();
    const std::uint64_t size = std::uint64_t{rect.width} * rect.height * bpp;  // cannot overflow
    if (size > limits::raw_bytes) return invalid("RFB raw rectangle is too large");
    // The whole payload, read (or, from memory, looked at) before any pixel is written.
    std::span<const std::uint8_t> payload;
    if (auto borrowed = stream.borrow(static_cast<std::size_t>(size))) {
        payload = *borrowed;
    } else {
        std::vector<std::uint8_t>& scratch = framebuffer.scratch();
        scratch.resize(static_cast<std::size_t>(size));
        if (auto read = stream.read_exact(scratch); !read) return read;
        payload = scratch;
    }

    // Only visible pixels are charged to the budget. The payload is consumed even when none are,
    // because the next rectangle's header follows it in the stream.
    const std::uint64_t painted = std::uint64_t{visible(rect.x, rect.width, framebuffer.width())} *
                                  visible(rect.y, rect.height, framebuffer.height());
    if (painted == 0) return {};  // read, and dropped whole
    // Must come before the first call of row or set_pixel: the claim may replace the buffer, and
    // writing to the old one would change a snapshot the view holds.
    if (auto claimed = framebuffer.claim(painted); !claimed) return claimed;

    // The common case: the client's own format, wholly inside the framebuffer.
    if (is_client_format(format) && std::uint32_t{rect.x} + rect.width <= framebuffer.width() &&
        std::uint32_t{rect.y} + rect.height <= framebuffer.height()) {
        for (std::uint32_t row = 0; row < rect.height; ++row)
            convert_client_row(payload.data() + std::size_t{row} * rect.width * 4,
                               framebuffer.row(rect.y + row) + std::size_t{rect.x} * 4, rect.width);
        return {};
    }
    // Any other format, or a rectangle reaching over an edge, goes pixel by pixel. set_pixel drops
    // what falls outside, while `at` still advances past it, so the visible pixels keep their
    // place in the payload.
    std::size_t at = 0;
    for (std::uint32_t row = 0; row < rect.height; ++row) {
        for (std::uint32_t column = 0; column < rect.width; ++column) {
            if (payload.size() - at < bpp) return invalid("raw rectangle pixel buffer too short");
            const std::uint32_t value = decode_pixel(format, std::span(payload.data() + at, bpp));
            at += bpp;
            framebuffer.set_pixel(saturate(rect.x, column), saturate(rect.y, row), value);
        }
    }
    return {};
}

// The payload is just the source corner, so both coordinates are read before any early return, to
// leave the stream at the next header.
IoResult<void> read_copy_rect(Stream& stream, RfbFramebuffer& framebuffer, const RectHeader& rect) {
    auto source_x = read_u16(stream);
    if (!source_x) return std::unexpected(source_x.error());
    auto source_y = read_u16(stream);
    if (!source_y) return std::unexpected(source_y.error());
    const std::uint64_t area = std::uint64_t{rect.width} * rect.height;
    if (area > limits::pixels) return invalid("RFB copy rectangle is too large");
    // Only destinations inside the framebuffer are painted: the rest would be dropped anyway.
    const std::uint32_t columns = visible(rect.x, rect.width, framebuffer.width());
    const std::uint32_t rows = visible(rect.y, rect.height, framebuffer.height());
    if (columns == 0 || rows == 0) return {};
    if (auto claimed = framebuffer.claim(std::uint64_t{columns} * rows); !claimed) return claimed;
    // Source pixels outside the framebuffer read as zero. Rows are copied in the order that
    // reads every source row before it is written (bottom up when the copy moves down), and
    // each row with memmove, so overlapping copies work in every direction.
    const std::uint32_t inside = visible(*source_x, columns, framebuffer.width());
    // Copying five rows from y 10 to y 12 starts with row 14 to 16; starting at the top would
    // overwrite row 12 before it had been read. With equal y each row is its own source, and
    // memmove handles the overlap.
    const bool downwards = rect.y > *source_y;
    for (std::uint32_t step = 0; step < rows; ++step) {
        const std::uint32_t row = downwards ? rows - 1 - step : step;
        std::uint8_t* to = framebuffer.row(rect.y + row) + std::size_t{rect.x} * 4;
        const std::uint32_t from_row = std::uint32_t{*source_y} + row;
        const std::uint32_t copied = from_row < framebuffer.height() ? inside : 0;
        if (copied > 0)
            std::memmove(to, framebuffer.row(from_row) + std::size_t{*source_x} * 4,
                         std::size_t{copied} * 4);
        // Comes after the memmove, since on a copy within the same rows this tail can cover pixels
        // the move still has to read. A source row below the framebuffer has `copied` at 0 and is
        // cleared whole.
        std::memset(to + std::size_t{copied} * 4, 0, std::size_t{columns - copied} * 4);
    }
    return {};
}

// Paints `width` × `height` pixels from (x, y) with one colour, clipped to the framebuffer.
IoResult<void> fill(RfbFramebuffer& framebuffer, std::uint32_t x, std::uint32_t y,
                    std::uint32_t width, std::uint32_t height, std::uint32_t colour) {
    const std::uint32_t columns = visible(x, width, framebuffer.width());
    const std::uint32_t rows = visible(y, height, framebuffer.height());
    if (columns == 0 || rows == 0) return {};
    // Each fill claims for itself, so pixels painted twice are charged twice.
    if (auto claimed = framebuffer.claim(std::uint64_t{columns} * rows); !claimed) return claimed;
    for (std::uint32_t row = 0; row < rows; ++row) {
        std::uint8_t* at = framebuffer.row(y + row) + std::size_t{x} * 4;
        for (std::uint32_t column = 0; column < columns; ++column)
            std::memcpy(at + std::size_t{column} * 4, &colour, 4);
    }
    return {};
}

// Tests the size the server states, before clipping. An area equal to the limit, such as 4096 ×
// 4096, still passes.
IoResult<void> check_area(std::uint16_t width, std::uint16_t height, const char* label) {
    if (std::uint64_t{width} * height > limits::pixels)
        return invalid(std::string(label) + " exceeds the pixel work limit");
    return {};
}

// Reads and checks the whole rectangle before painting, so a broken stream or an excessive count
// leaves the pixels as they were.
IoResult<void> read_rre(Stream& stream, RfbFramebuffer& framebuffer, const PixelFormat& format,
                        const RectHeader& rect) {
    auto count = read_u32(stream);
    if (!count) return std::unexpected(count.error());
    if (*count > limits::rre_subrectangles)
        return invalid("RFB RRE update has too many subrectangles");
    if (auto checked = check_area(rect.width, rect.height, "RRE background rectangle"); !checked)
        return checked;
    const std::size_t bpp = format.bytes_per_pixel();
    // Room for the largest pixel, four bytes, and four 16-bit numbers. This relies on
    // read_framebuffer_update having refused formats of more than four bytes a pixel.
    std::array<std::uint8_t, 4 + 8> record{};
    if (auto read = stream.read_exact(std::span(record.data(), bpp)); !read) return read;
    const std::uint32_t background = decode_pixel(format, std::span(record.data(), bpp));

    struct Subrectangle {
        std::uint32_t colour;
        std::uint16_t x, y, width, height;
    };
    std::vector<Subrectangle> subrectangles;
    // The count was checked above, which bounds this allocation to a million entries.
    subrectangles.reserve(*count);
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < *count; ++i) {
        if (auto read = stream.read_exact(std::span(record.data(), bpp + 8)); !read) return read;
        const std::uint8_t* at = record.data() + bpp;
        const auto u16 = [&](int offset) {
            return static_cast<std::uint16_t>((at[offset] << 8) | at[offset + 1]);
        };
        Subrectangle sub{decode_pixel(format, std::span(record.data(), bpp)), u16(0), u16(2),
                         u16(4), u16(6)};
        if (auto checked = check_area(sub.width, sub.height, "RRE subrectangle"); !checked)
            return checked;
        // Limits the sum as well as each area, so many small subrectangles stacked on one spot are
        // stopped too. Leaving at the first excess keeps the sum far from overflow.
        total += std::uint64_t{sub.width} * sub.height;
        if (total > limits::pixels) return invalid("RRE subrectangles exceed the pixel work limit");
        subrectangles.push_back(sub);
    }
    // The background goes first and the subrectangles over it in the order sent, later ones on
    // top. A visible 100 × 100 background with one 50 × 50 subrectangle costs 12,500 pixels of
    // budget.
    if (auto filled = fill(framebuffer, rect.x, rect.y, rect.width, rect.height, background);
        !filled)
        return filled;
    for (const Subrectangle& sub : subrectangles) {
        if (auto filled = fill(framebuffer, saturate(rect.x, sub.x), saturate(rect.y, sub.y),
                               sub.width, sub.height, sub.colour);
            !filled)
            return filled;
    }
    return {};
}

}  // namespace

// The three maxima go out high byte first: 255 becomes 0, 255.
std::array<std::uint8_t, 16> PixelFormat::encode() const {
    return {bits_per_pixel,
            depth,
            static_cast<std::uint8_t>(big_endian ? 1 : 0),
            static_cast<std::uint8_t>(true_colour ? 1 : 0),
            static_cast<std::uint8_t>(red_max >> 8),
            static_cast<std::uint8_t>(red_max),
            static_cast<std::uint8_t>(green_max >> 8),
            static_cast<std::uint8_t>(green_max),
            static_cast<std::uint8_t>(blue_max >> 8),
            static_cast<std::uint8_t>(blue_max),
            red_shift,
            green_shift,
            blue_shift,
            0,
            0,
            0};
}

// Any flag byte other than zero counts as true, and the three padding bytes are ignored. Nothing
// is checked here, so shifts and maxima may hold any value that fits them.
PixelFormat PixelFormat::decode(std::span<const std::uint8_t, 16> bytes) {
    const auto u16 = [&](int at) {
        return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
    };
    return {bytes[0], bytes[1], bytes[2] != 0, bytes[3] != 0, u16(4),
            u16(6),   u16(8),   bytes[10],     bytes[11],     bytes[12]};
}

// Assembles the pixel in the format's byte order, then scales each colour to 0..255. It doesn't
// look at true_colour or depth.
std::uint32_t decode_pixel(const PixelFormat& format, std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    const std::size_t count = std::min(bytes.size(), format.bytes_per_pixel());
    for (std::size_t i = 0; i < count; ++i) {
        if (format.big_endian) {
            value = (value << 8) | bytes[i];
        } else {
            // The remainder keeps the shift below 32, as a wider shift of a 32-bit value is
            // undefined. The colour shifts below are reduced for the same reason.
            value |= std::uint32_t{bytes[i]} << ((8 * i) % 32);
        }
    }
    const auto component = [&](std::uint8_t shift, std::uint16_t max) -> std::uint32_t {
        if (max == 0) return 0;
        // `max` serves as the mask too, which suits maxima of the form 2^n - 1. Masking keeps c at
        // or below max, so the scaled value never exceeds 255 and cannot spill into the next
        // colour.
        const std::uint32_t c = (value >> (shift % 32)) & max;
        // Adding half of max rounds to the nearest: with a max of 31, 16 becomes (4080 + 15) / 31
        // = 132.
        return (c * 255 + max / 2) / max;
    };
    return component(format.red_shift, format.red_max) |
           (component(format.green_shift, format.green_max) << 8) |
           (component(format.blue_shift, format.blue_max) << 16) | opaque;
}

std::optional<FrameSnapshot> take_new_snapshot(const FrameSlot& slot,
                                               std::optional<std::uint64_t>& last_taken) {
    std::optional<FrameSnapshot> snapshot = slot.get();
    // Tests for a different generation, not a higher one, so a lower number also counts as new. An
    // empty slot leaves `last_taken` alone.
    if (!snapshot || (last_taken && *last_taken == snapshot->generation)) return std::nullopt;
    last_taken = snapshot->generation;
    return snapshot;
}

RfbFramebuffer::RfbFramebuffer(std::uint16_t width, std::uint16_t height)
    : width_(width),
      height_(height),
      pixels_(std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 4)) {}

std::uint32_t RfbFramebuffer::get_pixel(std::uint32_t x, std::uint32_t y) const {
    if (x >= width_ || y >= height_) return 0;
    std::uint32_t value;
    std::memcpy(&value, pixels_->data() + (std::size_t{y} * width_ + x) * 4, 4);
    return value;
}

// Doesn't check who shares the pixels; within an update, a successful claim has to come first.
void RfbFramebuffer::set_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t value) {
    if (x >= width_ || y >= height_) return;
    std::memcpy(pixels_->data() + (std::size_t{y} * width_ + x) * 4, &value, 4);
}

// Shares the buffer by raising its use count, which is what claim looks at to decide whether to
// copy.
FrameSnapshot RfbFramebuffer::snapshot() const {
    return {pixels_, generation_, width_, height_};
}

// Clearing `writable_` makes the next claim look again for a snapshot taken since the last update.
// Only the pointer to `stop` is kept, so the function must outlive the update; an empty one is
// treated as none.
void RfbFramebuffer::begin_update(const std::function<bool()>* stop) {
    spent_ = 0;
    writable_ = false;
    stop_ = stop && *stop ? stop : nullptr;
}

// A 1920 × 1080 desktop gets 8,294,400 pixels. One of 640 × 400 would get 1,024,000 and is raised
// to the floor of 1,048,576.
std::uint64_t RfbFramebuffer::update_budget() const {
    return std::max(limits::update_work_floor,
                    limits::update_work_factor * width_ * std::uint64_t{height_});
}

IoResult<void> RfbFramebuffer::claim(std::uint64_t pixels) {
    // No subtraction: a desktop made smaller within the update may leave its budget below what
    // was already spent. Both terms are far below 2^64.
    if (spent_ + pixels > update_budget()) return invalid(std::string(update_over_budget));
    spent_ += pixels;
    if (writable_) return {};
    writable_ = true;
    // A count of 1 means that only the framebuffer holds the buffer, so it can be painted in
    // place.
    if (pixels_.use_count() == 1) return {};
    // A snapshot holds the pixels: copy them, into a spare nobody holds when there is one.
    std::shared_ptr<std::vector<std::uint8_t>> target;
    for (auto& spare : spares_) {
        if (spare.use_count() == 1) {
            target = std::exchange(spare, nullptr);
            break;
        }
    }
    std::erase(spares_, nullptr);
    if (!target) {
        target = std::make_shared<std::vector<std::uint8_t>>();
        target->reserve(pixels_->size());
    }
    // Empties a reused spare but keeps its memory, so the inserts below fill it without allocating
    // or zeroing first.
    target->resize(0);
    const std::uint8_t* from = pixels_->data();
    // A 1920 × 1080 buffer of 8,294,400 bytes takes two pieces, so `stop` is asked twice.
    for (std::size_t at = 0; at < pixels_->size(); at += copy_piece) {
        if (stop_ && (*stop_)()) {
            // `pixels_` still belongs to a snapshot here, so the flag must fall back, or a later
            // claim would allow painting into it. The half-filled buffer is kept as a spare.
            writable_ = false;
            spares_.push_back(std::move(target));
            return std::unexpected(IoError{IoError::Kind::Other, std::string(update_stopped)});
        }
        const std::size_t piece = std::min(copy_piece, pixels_->size() - at);
        target->insert(target->end(), from + at, from + at + piece);
    }
    // The old buffer joins the spares while a snapshot still holds it, and becomes usable once
    // that snapshot is gone. Beyond two, the oldest spare is let go; a snapshot using it keeps it
    // alive.
    spares_.push_back(std::exchange(pixels_, std::move(target)));
    if (spares_.size() > max_spares) spares_.erase(spares_.begin());
    return {};
}

// Snapshots keep the old pixels with their old size. The spares go because they were made for that
// size, and `spent_` stays, so resizing doesn't renew the update's budget.
void RfbFramebuffer::resize(std::uint16_t width, std::uint16_t height) {
    width_ = width;
    height_ = height;
    pixels_ = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 4);
    spares_.clear();
    writable_ = true;  // nobody holds the new pixels yet
}

namespace {

// DesktopSize and ExtendedDesktopSize: the framebuffer takes the server's new size.
IoResult<bool> resize_desktop(Stream& stream, RfbFramebuffer& framebuffer, const RectHeader& rect) {
    bool accepted = true;
    if (rect.encoding == encoding::extended_desktop_size) {
        std::array<std::uint8_t, 4> head{};
        if (auto read = stream.read_exact(head); !read) return std::unexpected(read.error());
        // Each screen entry takes 16 bytes: two screens mean 32 to skip. They are skipped even if
        // the change was refused, to reach the next header.
        if (auto read = discard(stream, std::uint64_t{head[0]} * 16); !read)
            return std::unexpected(read.error());
        // y carries the outcome of a change this client asked for: not zero, nothing changed.
        accepted = rect.y == 0;
    }
    // An unchanged size returns early, because resize would blank the picture.
    if (!accepted || (rect.width == framebuffer.width() && rect.height == framebuffer.height()))
        return false;
    if (rect.width == 0 || rect.height == 0 ||
        std::uint64_t{rect.width} * rect.height > limits::pixels)
        return std::unexpected(IoError::invalid("the server's new desktop size is out of range"));
    framebuffer.resize(rect.width, rect.height);
    return true;
}

}  // namespace

IoResult<UpdateSummary> read_framebuffer_update(Stream& stream, RfbFramebuffer& framebuffer,
                                                const PixelFormat& format, Decoders& decoders,
                                                const std::function<bool()>& stop) {
    // Checked before anything is read, so the increment at the end cannot wrap to 0.
    if (framebuffer.generation() == std::numeric_limits<std::uint64_t>::max())
        return invalid("RFB framebuffer generation exhausted");
    std::array<std::uint8_t, 3> head{};
    if (auto read = stream.read_exact(head); !read) return std::unexpected(read.error());
    // The first byte is padding and the count follows high byte first: 1, 2 means 258.
    const std::size_t count = (std::size_t{head[1]} << 8) | head[2];
    if (count > limits::rectangles && count != limits::rectangles_until_last)
        return invalid("RFB update has too many rectangles");
    // Zero bits give 0 bytes and 33 bits give 5; both are refused, as the readers size their
    // buffers by this range.
    if (format.bytes_per_pixel() < 1 || format.bytes_per_pixel() > 4)
        return invalid("invalid RFB pixel format");
    const PixelReader pixels(format);
    framebuffer.begin_update(&stop);
    UpdateSummary summary;
    for (std::size_t i = 0; i < count; ++i) {
        if (stop && stop())
            return std::unexpected(IoError{IoError::Kind::Other, std::string(update_stopped)});
        auto rect = read_header(stream);
        if (!rect) return std::unexpected(rect.error());
        ++summary.rectangles;
        IoResult<void> applied;
        switch (rect->encoding) {
            case encoding::raw:
                applied = read_raw(stream, framebuffer, format, *rect);
                break;
            case encoding::copy_rect:
                applied = read_copy_rect(stream, framebuffer, *rect);
                break;
            case encoding::rre:
                applied = read_rre(stream, framebuffer, format, *rect);
                break;
            case encoding::hextile:
                applied = read_hextile(stream, framebuffer, pixels, decoders, *rect);
                break;
            case encoding::zlib:
                applied = read_zlib(stream, framebuffer, pixels, decoders, *rect);
                break;
            case encoding::zrle:
                applied = read_zrle(stream, framebuffer, pixels, decoders, *rect);
                break;
            case encoding::tight:
                applied = read_tight(stream, framebuffer, pixels, decoders, *rect);
                break;
            case encoding::desktop_size:
            case encoding::extended_desktop_size: {
                auto resized = resize_desktop(stream, framebuffer, *rect);
                if (!resized) return std::unexpected(resized.error());
                // Keeps an earlier resize on record when a later size rectangle changes nothing.
                summary.resized = summary.resized || *resized;
                break;
            }
            case encoding::cursor: {
                auto shape = read_cursor(stream, pixels, *rect);
                if (!shape) return std::unexpected(shape.error());
                // With several cursor rectangles in an update, the last one wins.
                summary.cursor = std::move(*shape);
                break;
            }
            case encoding::last_rect:
                // Ends the loop whatever count was announced; this rectangle has no payload to
                // read.
                i = count;
                break;
            default:
                // The payload length of an unknown encoding is unknown as well, so the next header
                // could not be found.
                return invalid("unsupported RFB encoding " + std::to_string(rect->encoding));
        }
        if (!applied) return std::unexpected(applied.error());
    }
    // Reached only when no rectangle failed, so a new generation stands for a complete update.
    framebuffer.advance_generation();
    return summary;
}

}  // namespace remote::rfb
