#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include "test_locale.hpp"

namespace remote {
namespace {

TEST(Unicode, TrimRemovesEveryWhiteSpaceCharacterAndNothingElse) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  host  ", "host"},
        {"\u0085\u00A0name\u3000", "name"},              // NEL, no-break space, ideographic space
        {"\u2028\u2029\u202F\u205Fx\u1680\u2000", "x"},  // separators and other spaces
        {"a b", "a b"},                                  // inner blanks stay
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},              // zero-width: not White_Space
        {"\xFF x \xFF", "\xFF x \xFF"},                  // ill-formed bytes stop the trimming
        {" \xE3\x80", "\xE3\x80"},  // a truncated ideographic space is no space
        {"é ", "é"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

struct LowerCase {
    std::string_view text;
    std::string_view lowered;
};

const LowerCase lower_cases[] = {
    {"SSH Host", "ssh host"},
    {"Éclair", "éclair"},
    {"I", "i"},                    // not dotless ı, whatever the locale
    {"\u0130", "i\u0307"},         // İ: i with combining dot (full mapping, one to two)
    {"ΟΔΟΣ", "οδος"},              // final sigma
    {"\u1E9E", "ß"},               // capital sharp s
    {"\u01C5", "\u01C6"},          // ǅ, a title-case digraph
    {"\U00010400", "\U00010428"},  // Deseret, outside the BMP
    {"A\xFF"
     "B\xC3",
     "a\xFF"
     "b\xC3"},  // ill-formed bytes pass through
};

TEST(Unicode, ToLowerIsFullAndLocaleIndependent) {
    for (const auto& c : lower_cases)
        EXPECT_EQ(to_lower(c.text), c.lowered) << c.text;
}

TEST(Unicode, ToLowerIgnoresATurkishProcessLocale) {
    TurkishLocale turkish;
    ASSERT_TRUE(turkish.active()) << turkish.problem();
    for (const auto& c : lower_cases)
        EXPECT_EQ(to_lower(c.text), c.lowered) << c.text;
}

TEST(Unicode, ValidatesUtf8Strictly) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"é€😀", true},
        {"\xEF\xBF\xBF", true},       // U+FFFF is a noncharacter, but well-formed
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xE2\x82", false},          // truncated
        {"\x80", false},              // lone continuation
        {"\xFF", false},
        {std::string_view("a\0b", 3), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Unicode, PeerTextIsBoundedValidAndHoldsNoControls) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::string long_text = std::string(511, 'x') + "é€";
    const Case cases[] = {
        {"Too many security failures", "Too many security failures"},
        {"line one\r\nline two\ttab", "line one  line two tab"},
        {"bell\x07 escape\x1b[2J del\x7f", "bell\uFFFD escape\uFFFD[2J del\uFFFD"},
        {"\xC2\x9B"
         "31m",
         "\uFFFD"
         "31m"},                                     // C1 control
        {"evil\u202Etxt.exe", "evil\uFFFDtxt.exe"},  // right-to-left override
        {"bad \xFF byte", "bad \uFFFD byte"},
        {long_text, std::string(511, 'x') + "é…"},  // 512 characters, then the mark
        {std::string(512, 'y'), std::string(512, 'y')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(peer_text(c.text), c.shown) << testing::PrintToString(c.text);
    // A 64 KiB reason is cut at a character boundary, not inside a character.
    std::string huge;
    for (int i = 0; i < 20000; ++i)
        huge += "€";
    const std::string shown = peer_text(huge);
    EXPECT_TRUE(is_valid_utf8(shown));
    EXPECT_EQ(shown, [] {
        std::string kept;
        for (int i = 0; i < 512; ++i)
            kept += "€";
        return kept + "…";
    }());
}

}  // namespace
}  // namespace remote
