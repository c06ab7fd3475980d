// The client's picture of the remote desktop: a framebuffer kept by the VNC worker, the decoding
// of the server's updates into it (Raw, CopyRect and RRE here, the compressed encodings through
// decoders.hpp), and finished frames handed to the view as immutable snapshots tagged with a
// generation. Every limit is checked before the work or the allocation it bounds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/concurrency.hpp"
#include "rfb/stream.hpp"

namespace remote::rfb {

struct PixelFormat {
    std::uint8_t bits_per_pixel = 32;
    std::uint8_t depth = 24;
    bool big_endian = false;
    bool true_colour = true;
    std::uint16_t red_max = 255;
    std::uint16_t green_max = 255;
    std::uint16_t blue_max = 255;
    std::uint8_t red_shift = 16;
    std::uint8_t green_shift = 8;
    std::uint8_t blue_shift = 0;

    // The format this client asks every server for: 32 bits, little-endian, 8 bits a colour.
    static PixelFormat client() { return {}; }
    std::size_t bytes_per_pixel() const { return (bits_per_pixel + 7u) / 8u; }

    // The 16 wire bytes (three of padding) and back.
    std::array<std::uint8_t, 16> encode() const;
    static PixelFormat decode(std::span<const std::uint8_t, 16> bytes);

    bool operator==(const PixelFormat&) const = default;
};

// A pixel as it is stored: red in bits 0–7, green 8–15, blue 16–23, 255 in 24–31 (in memory:
// red, green, blue, alpha).
std::uint32_t decode_pixel(const PixelFormat& format, std::span<const std::uint8_t> bytes);

// What the view receives: the pixels (never written through), their generation and size.
struct FrameSnapshot {
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    std::uint64_t generation = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// The remote cursor: its picture in stored pixels with alpha 0 or 255, and its hot spot. An
// empty one hides the cursor.
struct CursorImage {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hot_x = 0;
    std::uint16_t hot_y = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
};

// Holds the most recently published snapshot.
using FrameSlot = Cell<std::optional<FrameSnapshot>>;

// The newest snapshot unless it is the generation `last_taken` already names (which it then
// updates); no pixels are copied.
std::optional<FrameSnapshot> take_new_snapshot(const FrameSlot& slot,
                                               std::optional<std::uint64_t>& last_taken);

namespace limits {
inline constexpr std::size_t rectangles = 4096;
// A count of 65535 means "until a LastRect pseudo-rectangle", which may come later than 4096.
inline constexpr std::size_t rectangles_until_last = 65535;
inline constexpr std::uint64_t raw_bytes = 64ull << 20;
inline constexpr std::uint64_t pixels = 16'777'216;  // per CopyRect, RRE rectangle, RRE total
inline constexpr std::uint32_t rre_subrectangles = 1'000'000;
// Pixels one update may paint over all its rectangles: four times the framebuffer (at least a
// megapixel), so a server can repaint everything a few times over but never keep the worker
// busy for minutes with rectangles that paint the same pixels again and again.
inline constexpr std::uint64_t update_work_factor = 4;
inline constexpr std::uint64_t update_work_floor = 1 << 20;
}  // namespace limits
inline constexpr std::string_view update_over_budget = "RFB update exceeds its pixel work budget";

class RfbFramebuffer {
  public:
    RfbFramebuffer(std::uint16_t width, std::uint16_t height);

    std::uint16_t width() const { return width_; }
    // The server's new desktop size: all black, the generation going on from where it was.
    void resize(std::uint16_t width, std::uint16_t height);
    std::uint16_t height() const { return height_; }
    std::uint64_t generation() const { return generation_; }

    // Outside the framebuffer: 0, and writes are dropped (this is how decoders clip).
    std::uint32_t get_pixel(std::uint32_t x, std::uint32_t y) const;
    void set_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t value);

    // A snapshot sharing the current pixels.
    FrameSnapshot snapshot() const;
    void publish(FrameSlot& slot) const { slot.set(snapshot()); }

    // For the decoder. An update starts its work count; every rectangle claims the pixels it
    // is about to paint, which fails past the budget. The first claim of an update makes the
    // pixels writable, copying them when a snapshot still holds them: an update that paints
    // nothing copies nothing. The copy goes into an earlier buffer no snapshot holds any more
    // when there is one (fresh memory costs far more than the copy), in pieces between which
    // `stop` (from begin_update) is asked.
    void begin_update(const std::function<bool()>* stop = nullptr);
    IoResult<void> claim(std::uint64_t pixels);
    std::uint64_t update_budget() const;
    std::uint8_t* row(std::uint32_t y) { return pixels_->data() + std::size_t{y} * width_ * 4; }
    void advance_generation() { ++generation_; }
    void set_generation(std::uint64_t generation) { generation_ = generation; }  // for tests
    std::vector<std::uint8_t>& scratch() { return scratch_; }

  private:
    std::uint16_t width_;
    std::uint16_t height_;
    std::uint64_t generation_ = 0;
    std::uint64_t spent_ = 0;                      // pixels claimed by the current update
    bool writable_ = false;                        // the current update owns the pixels
    const std::function<bool()>* stop_ = nullptr;  // the current update's
    std::shared_ptr<std::vector<std::uint8_t>> pixels_;
    // Buffers of earlier updates, reused once no snapshot holds them (at most two).
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> spares_;
    std::vector<std::uint8_t> scratch_;  // a Raw payload, reused from update to update
};

class Decoders;

// What an update did besides painting.
struct UpdateSummary {
    std::size_t rectangles = 0;  // pseudo-rectangles included
    bool resized = false;        // the server changed the desktop's size
    std::optional<CursorImage> cursor;
};

// Applies one FramebufferUpdate (its type byte already read), with the connection's decoder
// state. On failure the generation is unchanged and nothing may be published. `stop`, when
// given, is asked before every rectangle: once it says true the update ends there ("the session
// was let go"), so a dropped session's worker does not finish a long update first.
inline constexpr std::string_view update_stopped = "the session was let go";
IoResult<UpdateSummary> read_framebuffer_update(Stream& stream, RfbFramebuffer& framebuffer,
                                                const PixelFormat& format, Decoders& decoders,
                                                const std::function<bool()>& stop = {});

}  // namespace remote::rfb
