/*
 * Checks that new ids survive the way to text and back, that the accepted spellings lead to one
 * value, and that malformed text is refused with a fitting reason. The last two run over tables,
 * so a further case is one more row.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace remote {
namespace {

constexpr std::string_view canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, NewIdsAreRandomVersionFourInCanonicalText) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid id = Uuid::new_v4();
        EXPECT_EQ(id.version(), 4);
        // The mask keeps the top two bits, which must be 10. Bytes from 0x80 to 0xBF pass: 0x9A &
        // 0xC0 is 0x80.
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant
        const std::string text = id.to_string();
        ASSERT_EQ(text.size(), 36u);
        // Groups of 8, 4, 4, 4 and 12 digits put the hyphens here: 32 digits and 4 hyphens make
        // 36.
        for (std::size_t at : {8, 13, 18, 23})
            EXPECT_EQ(text[at], '-') << text;
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
        EXPECT_EQ(Uuid::parse(text).value(), id);
        seen.insert(text);
    }
    // The set drops duplicates, so 200 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(Uuid().is_nil());
    EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, ParsesTheUsualSpellingsToOneValue) {
    const std::string_view spellings[] = {
        canonical,
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
    };
    for (std::string_view text : spellings) {
        const auto id = Uuid::parse(text);
        ASSERT_TRUE(id.has_value()) << text << ": " << id.error();
        EXPECT_EQ(id->to_string(), canonical) << text;
    }
}

TEST(Uuid, RefusesEverythingElseWithAReason) {
    struct Case {
        std::string_view text;
        std::string_view reason;  // a part of the message
    };
    // Positions count from 1. The length picks the expected form before characters are looked at:
    // 38 characters are read as the braced form, so a plain id with "xx" behind it fails at its
    // first character. A prefix of 9 plus 32 bare digits gives 41, which fits no form.
    const Case cases[] = {
        {"", "invalid length 0"},
        {"settings", "invalid length 8"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length 35"},
        {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid length 37"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cz", "invalid character 'z' at position 36"},
        {"67e55044_10b1-426f-9247-bb680e5fe0c8",
         "invalid character '_' at position 9; expected '-'"},
        {"67e5504410b1-426f-9247-bb680e5fe0c8-", "invalid character '1' at position 9"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8xx",
         "invalid character '6' at position 1; expected '{'"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8)", "invalid character ')' at position 38"},
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid length 41"},
        {"urn:guid:67e55044-10b1-426f-9247-bb680e5fe0c8", "expected the prefix \"urn:uuid:\""},
        {"urn:uuid:67e55044-10b1-426f-9247+bb680e5fe0c8", "invalid character '+' at position 33"},
        {"67e5504410b1426f9247bb680e5fe0c\xC3", "invalid character byte 0xc3 at position 32"},
        {"+7e5504410b1426f9247bb680e5fe0c8", "invalid character '+' at position 1"},
    };
    for (const auto& c : cases) {
        const auto id = Uuid::parse(c.text);
        ASSERT_FALSE(id.has_value()) << c.text;
        EXPECT_NE(id.error().find(c.reason), std::string::npos) << c.text << ": " << id.error();
    }
}

}  // namespace
}  // namespace remote
