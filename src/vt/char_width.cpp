#include "vt/char_width.hpp"

#include <unicode/uset.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace remote::vt {
namespace {

constexpr std::size_t code_points = 0x110000;
constexpr std::size_t page_size = 256;
constexpr std::size_t page_count = code_points / page_size;

// Two cells: wide and fullwidth characters, and emoji with emoji presentation by default.
constexpr const char* wide_pattern = "[[:ea=W:][:ea=F:][:Emoji_Presentation:]]";
// No cell of their own: nonspacing and enclosing marks, format characters (joiners, bidi
// controls, variation selectors' neighbours) and the Hangul medial vowels and final consonants
// that combine into a syllable. The soft hyphen is a format character that terminals show.
constexpr const char* zero_pattern =
    "[[:Mn:][:Me:][:Cf:][\\u1160-\\u11FF][\\uD7B0-\\uD7FF]-[\\u00AD]]";

// Sets `width` for every member of the ICU set written as `pattern`.
void mark(std::vector<std::uint8_t>& widths, const char* pattern, std::uint8_t width) {
    std::array<UChar, 128> text{};
    u_uastrncpy(text.data(), pattern, static_cast<std::int32_t>(text.size() - 1));
    UErrorCode status = U_ZERO_ERROR;
    USet* set = uset_openPattern(text.data(), -1, &status);
    if (U_FAILURE(status)) return;  // the patterns are fixed; ICU without the data stays narrow
    const std::int32_t items = uset_getItemCount(set);
    for (std::int32_t i = 0; i < items; ++i) {
        UChar32 start = 0, end = 0;
        UErrorCode item_status = U_ZERO_ERROR;
        // Ranges only: the patterns hold no strings.
        if (uset_getItem(set, i, &start, &end, nullptr, 0, &item_status) != 0) continue;
        for (UChar32 c = start; c <= end; ++c)
            widths[static_cast<std::size_t>(c)] = width;
    }
    uset_close(set);
}

struct WidthTable {
    std::array<std::uint16_t, page_count> page_of{};  // code point >> 8 → page
    std::vector<std::uint8_t> pages;                  // distinct pages of 256 widths

    WidthTable() {
        std::vector<std::uint8_t> widths(code_points, 1);
        mark(widths, wide_pattern, 2);
        mark(widths, zero_pattern, 0);
        std::map<std::string, std::uint16_t> seen;
        for (std::size_t p = 0; p < page_count; ++p) {
            std::string page(reinterpret_cast<const char*>(widths.data() + p * page_size),
                             page_size);
            auto [at, added] = seen.try_emplace(std::move(page), seen.size());
            if (added) {
                pages.insert(pages.end(),
                             widths.begin() + static_cast<std::ptrdiff_t>(p * page_size),
                             widths.begin() + static_cast<std::ptrdiff_t>((p + 1) * page_size));
            }
            page_of[p] = at->second;
        }
    }
};

const WidthTable& table() {
    static const WidthTable built;  // immutable once made
    return built;
}

}  // namespace

int character_width(char32_t character) {
    if (character < 0x300) return 1;  // Latin and its neighbours: no marks, nothing wide
    if (character >= code_points) return 1;
    const WidthTable& widths = table();
    return widths
        .pages[std::size_t{widths.page_of[character >> 8]} * page_size + (character & 0xFF)];
}

}  // namespace remote::vt
