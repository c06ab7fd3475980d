/*
 * Converts planar YUV to packed RGBA in integer arithmetic. The luma weights first become 14-bit
 * fixed-point factors; the conversion then works out the chroma share of red, green and blue once
 * per pair of rows, adds each pixel's luma and clamps. The rounding half travels in the chroma
 * shares, so the pixel loop needs one shift per channel and no further addition.
 */
#include "toolkit/callstream/yuv_to_rgba.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace mavo_callstream {

namespace {

constexpr int precision = 14;
constexpr double one = 1 << precision;

// Rounded to nearest: 255/219, about 1.16438, becomes 19077.
std::int32_t fixed(double value) {
    return static_cast<std::int32_t>(std::lround(value * one));
}

// The shift keeps the sign, so a negative sum clamps to 0 and one that shifts down to 300 clamps
// to 255.
inline std::uint32_t clamp_byte(std::int32_t value) {
    return static_cast<std::uint32_t>(std::clamp(value >> precision, 0, 255));
}

static_assert(std::endian::native == std::endian::little, "RGBA words are stored little-endian");

}  // namespace

YuvMatrix YuvMatrix::from_weights(double kr, double kb, bool full_range) {
    // The three weights sum to 1; kr and kb must leave green a share, since it is a divisor below.
    const double kg = 1 - kr - kb;
    const double y_gain = full_range ? 1.0 : 255.0 / 219.0;
    const double c_gain = full_range ? 1.0 : 255.0 / 224.0;
    return {.y_scale = fixed(y_gain),
            .y_offset = full_range ? 0 : 16,
            .r_from_v = fixed(2 * (1 - kr) * c_gain),
            .g_from_u = fixed(2 * kb * (1 - kb) / kg * c_gain),
            .g_from_v = fixed(2 * kr * (1 - kr) / kg * c_gain),
            .b_from_u = fixed(2 * (1 - kb) * c_gain)};
}

// Built twice, and the better one for the processor picked at load time.
__attribute__((target_clones("avx2", "default"))) void yuv420_to_rgba(const YuvPlanes& planes,
                                                                      int width, int height,
                                                                      const YuvMatrix& m,
                                                                      std::uint8_t* rgba) {
    // Half a unit, so that the shift in clamp_byte rounds to nearest instead of down.
    const std::int32_t round = 1 << (precision - 1);
    // Each chroma row is spread to full width once per row, so that the pixel loop reads three
    // arrays in step and the compiler can vectorise it.
    std::vector<std::int32_t> red_part(static_cast<std::size_t>(width));
    std::vector<std::int32_t> green_part(static_cast<std::size_t>(width));
    std::vector<std::int32_t> blue_part(static_cast<std::size_t>(width));
    for (int row = 0; row < height; ++row) {
        // Rows 0 and 1 share chroma row 0, rows 2 and 3 share row 1; odd rows reuse the arrays
        // filled just before.
        if (row % 2 == 0) {
            const std::uint8_t* u_row = planes.u + planes.u_stride * (row / 2);
            const std::uint8_t* v_row = planes.v + planes.v_stride * (row / 2);
            for (int x = 0; x < width; x += 2) {
                const std::int32_t u = u_row[x / 2] - 128;
                const std::int32_t v = v_row[x / 2] - 128;
                const std::int32_t red = m.r_from_v * v + round;
                const std::int32_t green = round - m.g_from_u * u - m.g_from_v * v;
                const std::int32_t blue = m.b_from_u * u + round;
                red_part[x] = red;
                green_part[x] = green;
                blue_part[x] = blue;
                // With an odd width the last sample covers one column: at width 5, x = 4 has no
                // right neighbour.
                if (x + 1 < width) {
                    red_part[x + 1] = red;
                    green_part[x + 1] = green;
                    blue_part[x + 1] = blue;
                }
            }
        }
        const std::uint8_t* y_row = planes.y + planes.y_stride * row;
        std::uint32_t* out =
            reinterpret_cast<std::uint32_t*>(rgba) + static_cast<std::ptrdiff_t>(width) * row;
        const std::int32_t* reds = red_part.data();
        const std::int32_t* greens = green_part.data();
        const std::int32_t* blues = blue_part.data();
        for (int x = 0; x < width; ++x) {
            // Limited-range white is (235 − 16) × 19077, which with the half added shifts down to
            // 255; luma 16 gives 0.
            const std::int32_t luma = (y_row[x] - m.y_offset) * m.y_scale;
            const std::uint32_t r = clamp_byte(luma + reds[x]);
            const std::uint32_t g = clamp_byte(luma + greens[x]);
            const std::uint32_t b = clamp_byte(luma + blues[x]);
            // Bytes R, G, B, A in memory on a little-endian machine.
            out[x] = r | g << 8 | b << 16 | 0xFF000000u;
        }
    }
}

}  // namespace mavo_callstream
