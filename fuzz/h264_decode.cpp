// H.264 access units arrive from the relay, sent by whatever the other device runs. The input is
// a run of access units, each behind a two-byte big-endian length, decoded in order by one
// decoder; a picture that comes out must be whole and within the size limit.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "toolkit/callstream/access_unit.hpp"
#include "toolkit/callstream/video_decoder.hpp"

// GLib drops its quark table on purpose each time it grows (GStreamer makes it grow), and the
// C library's message catalogue search keeps its list of places for good.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\n"
           "leak:__argz_add_sep\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mavo_callstream::VideoDecoder decoder;
    std::span<const std::uint8_t> rest(data, size);
    for (int units = 0; rest.size() >= 2 && units < 16; ++units) {
        const std::size_t length = std::size_t{rest[0]} << 8 | rest[1];
        rest = rest.subspan(2);
        const auto unit = rest.first(std::min(length, rest.size()));
        rest = rest.subspan(unit.size());
        (void)mavo_callstream::is_idr_access_unit(unit);
        const auto picture = decoder.decode(unit);
        if (!picture) continue;
        const auto& image = **picture;
        if (image.width() <= 0 || image.height() <= 0 ||
            image.width() > static_cast<int>(mavo_callstream::max_picture_side) ||
            image.height() > static_cast<int>(mavo_callstream::max_picture_side) ||
            image.pixels().size() != std::size_t(image.width()) * image.height() * 4)
            std::abort();
    }
    return 0;
}
