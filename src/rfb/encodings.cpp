/*
 * Puts the preferred encoding first, adds the remaining pixel encodings without repeating it, and
 * ends with the pseudo-encodings, the last of which carry the compression level and any JPEG
 * quality.
 */
#include "rfb/encodings.hpp"

#include <algorithm>

namespace remote::rfb {

std::vector<std::int32_t> encoding_list(const EncodingChoice& choice) {
    std::vector<std::int32_t> list{choice.preferred};
    // CopyRect early: a server uses it wherever something moved, whatever else it prefers.
    for (std::int32_t other : {encoding::copy_rect, encoding::tight, encoding::zrle,
                               encoding::hextile, encoding::zlib, encoding::rre, encoding::raw})
        if (std::find(list.begin(), list.end(), other) == list.end()) list.push_back(other);
    // Levels above 9 count as 9: a level of 12 sends -256 + 9 = -247, the end of that range.
    list.insert(list.end(),
                {encoding::extended_desktop_size, encoding::desktop_size, encoding::cursor,
                 encoding::last_rect, encoding::extended_clipboard,
                 encoding::compress_level_0 + std::min<std::int32_t>(choice.compress_level, 9)});
    if (choice.jpeg_quality)
        list.push_back(encoding::jpeg_quality_0 + std::min<std::int32_t>(*choice.jpeg_quality, 9));
    return list;
}

}  // namespace remote::rfb
