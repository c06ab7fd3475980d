// Planar 4:2:0 YUV (8-bit) to RGBA, the last step of every decoded device picture. Each chroma
// sample covers its 2 × 2 block of luma samples; alpha is opaque.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mavo_callstream {

// The conversion for one colour matrix and range, in 14-bit fixed point.
struct YuvMatrix {
    std::int32_t y_scale;   // luma gain
    std::int32_t y_offset;  // 16 for limited range, 0 for full
    std::int32_t r_from_v;
    std::int32_t g_from_u;
    std::int32_t g_from_v;
    std::int32_t b_from_u;

    // From the matrix's red and blue luma weights (0.2126 and 0.0722 for BT.709), for limited
    // (16–235, 16–240) or full range.
    static YuvMatrix from_weights(double kr, double kb, bool full_range);
};

struct YuvPlanes {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    std::ptrdiff_t y_stride;
    std::ptrdiff_t u_stride;
    std::ptrdiff_t v_stride;
};

// Writes width × height RGBA pixels, rows packed, into `rgba`.
void yuv420_to_rgba(const YuvPlanes& planes, int width, int height, const YuvMatrix& matrix,
                    std::uint8_t* rgba);

}  // namespace mavo_callstream
