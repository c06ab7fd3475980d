// Cut text between the protocol's Latin-1 and the desktop's UTF-8.
#include "rfb/cut_text.hpp"

#include <gtest/gtest.h>

namespace remote::rfb {
namespace {

std::vector<std::uint8_t> latin1(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(CutText, ServerLatin1BecomesUtf8) {
    EXPECT_EQ(latin1_to_utf8(latin1("plain\ntext")), "plain\ntext");
    EXPECT_EQ(latin1_to_utf8(latin1("caf\xE9 \xA9 \xFF")), "café © ÿ");
    EXPECT_EQ(latin1_to_utf8(latin1(std::string_view("a\0b", 3))), "ab") << "NUL dropped";
}

TEST(CutText, LocalUtf8BecomesAClientCutTextMessage) {
    struct Row {
        std::string utf8;
        std::string latin1;
    };
    for (const Row& row : std::vector<Row>{
             {"plain", "plain"},
             {"café ÿ", "caf\xE9 \xFF"},
             {"€ and 日本", "? and ??"},                // outside Latin-1
             {"line\r\nbreaks\r\n", "line\nbreaks\n"},  // CR LF is LF
             {"lone\rreturn", "lone\rreturn"},
             {"bad \xC3 byte \xFF\xFE", "bad ? byte ??"},  // malformed UTF-8
             {"cut \xE2\x82", "cut ??"},                   // cut short
         }) {
        const auto message = client_cut_text(row.utf8);
        ASSERT_GE(message.size(), 8u);
        EXPECT_EQ(message[0], 6) << row.utf8;
        const std::uint32_t length = (std::uint32_t{message[4]} << 24) |
                                     (std::uint32_t{message[5]} << 16) |
                                     (std::uint32_t{message[6]} << 8) | message[7];
        EXPECT_EQ(length, message.size() - 8) << row.utf8;
        EXPECT_EQ(std::string(message.begin() + 8, message.end()), row.latin1) << row.utf8;
    }
    EXPECT_EQ(client_cut_text(std::string(max_cut_text + 10, 'x')).size(), 8 + max_cut_text)
        << "a mebibyte at most";
}

}  // namespace
}  // namespace remote::rfb
