// Cut text between the protocol's Latin-1 and the desktop's UTF-8, and the extended messages
// that carry UTF-8 in zlib: what a server's messages give, malformed ones included, and what the
// client's say.
#include "rfb/cut_text.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace remote::rfb {
namespace {

// Runs clipboard text through both directions and both message forms. The plain tests convert
// Latin-1 to UTF-8 and back into a complete message, whose type, length and text are then checked.
// The extended tests compose bodies from flags and zlib data, feed them to the reader through a
// MemoryStream, and then read the client's own messages back with that same reader and with zlib
// directly. Sizes and flags are big-endian throughout, and texts near the mebibyte limit check
// where the cut falls.
std::vector<std::uint8_t> latin1(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(CutText, ServerLatin1BecomesUtf8) {
    EXPECT_EQ(latin1_to_utf8(latin1("plain\ntext")), "plain\ntext");
    EXPECT_EQ(latin1_to_utf8(latin1("caf\xE9 \xA9 \xFF")), "café © ÿ");
    // The explicit length of 3 keeps the "b"; built from the bare literal, the view would end at
    // the NUL and the test would see only "a".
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
        // The checks below index up to byte 7, so a shorter message has to end the test here.
        ASSERT_GE(message.size(), 8u);
        EXPECT_EQ(message[0], 6) << row.utf8;
        // The length is big-endian in bytes 4 to 7 and leaves out the eight-byte header: "plain"
        // gives 5 in a message of 13 bytes.
        const std::uint32_t length = (std::uint32_t{message[4]} << 24) |
                                     (std::uint32_t{message[5]} << 16) |
                                     (std::uint32_t{message[6]} << 8) | message[7];
        EXPECT_EQ(length, message.size() - 8) << row.utf8;
        EXPECT_EQ(std::string(message.begin() + 8, message.end()), row.latin1) << row.utf8;
    }
    EXPECT_EQ(client_cut_text(std::string(max_cut_text + 10, 'x')).size(), 8 + max_cut_text)
        << "a mebibyte at most";
}

// Most significant byte first, as the protocol sends integers: 1 << 20 becomes 0x00, 0x10, 0x00,
// 0x00.
std::vector<std::uint8_t> be32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// compressBound gives the worst case, so compress2 has room for any input. It takes the capacity
// in size and leaves the real length there, which the resize then cuts the buffer to.
std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& plain) {
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::vector<std::uint8_t> out(size);
    compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 6);
    out.resize(size);
    return out;
}

// A provide message's body: flags, then zlib data holding each format's size and bytes.
std::vector<std::uint8_t> provided(std::uint32_t formats,
                                   const std::vector<std::string>& data_of_each,
                                   std::optional<std::uint32_t> claimed_size = std::nullopt) {
    std::vector<std::uint8_t> plain;
    for (const auto& data : data_of_each) {
        // A claimed size replaces the real one for every format, which lets a row announce more
        // bytes than follow. The real size includes the closing NUL when the string holds one.
        const auto size = be32(claimed_size.value_or(static_cast<std::uint32_t>(data.size())));
        plain.insert(plain.end(), size.begin(), size.end());
        plain.insert(plain.end(), data.begin(), data.end());
    }
    // The flags stay in front uncompressed, so a reader knows the kind of message and its formats
    // before it inflates anything.
    auto body = be32(clipboard::provide | formats);
    const auto compressed = deflated(plain);
    body.insert(body.end(), compressed.begin(), compressed.end());
    return body;
}

TEST(CutText, ExtendedMessagesFromTheServer) {
    using namespace clipboard;
    using namespace std::string_literals;
    // The three-byte euro sign starts on the last byte that fits. Only one of its bytes lies
    // within the limit, so the whole character must go and max_cut_text - 1 letters remain.
    const std::string long_text = std::string(max_cut_text - 1, 'x') + "\xE2\x82\xAC tail";
    struct Row {
        const char* name;
        std::vector<std::uint8_t> body;
        std::uint32_t flags;
        std::optional<std::string> text;
    };
    const auto with = [](std::vector<std::uint8_t> bytes, std::vector<std::uint8_t> more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return bytes;
    };
    // A malformed body is still a successful read: the flags are 0 when the header itself is
    // unusable, as with two bytes where four are needed or one size for three caps formats. When
    // only the data is bad, the flags are kept and the text is absent. Received text loses its NUL
    // and has CR LF turned into LF. The split literals stop the hex escape from taking the
    // following "b" as another digit.
    const std::vector<Row> rows = {
        {"caps with one size", with(be32(caps | text | request | notify), be32(1 << 20)),
         caps | text | request | notify, std::nullopt},
        {"caps with fewer sizes than formats", with(be32(caps | text | 2 | 4), be32(0)), 0,
         std::nullopt},
        {"shorter than its flags", {1, 2}, 0, std::nullopt},
        {"notify", be32(notify | text), notify | text, std::nullopt},
        {"provided text", provided(text, {"h\xC3\xA9llo\r\nworld\0"s}), provide | text,
         "h\xC3\xA9llo\nworld"},
        {"text before another format", provided(text | 4, {"one\0"s, "<b>two</b>"}),
         provide | text | 4, "one"},
        {"ill-formed UTF-8",
         provided(text, {"a\xFF"
                         "b\0"s}),
         provide | text,
         "a\xEF\xBF\xBD"
         "b"},
        {"a size past the data", provided(text, {"short\0"s}, 100), provide | text, std::nullopt},
        {"not zlib", with(be32(provide | text), std::vector<std::uint8_t>(40, 0xEE)),
         provide | text, std::nullopt},
        {"more than a mebibyte", provided(text, {long_text}), provide | text,
         std::string(max_cut_text - 1, 'x')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto bytes = row.body;
        bytes.push_back(0xAB);  // the next message's first byte
        MemoryStream stream(bytes);
        // The length passed leaves out the extra byte, so the reader must consume exactly the
        // body, even for rows whose data it gives up on, or the next message would start in the
        // wrong place.
        auto message = read_extended_cut_text(stream, static_cast<std::uint32_t>(bytes.size() - 1));
        ASSERT_TRUE(message) << message.error().message;
        EXPECT_EQ(message->flags, row.flags);
        EXPECT_EQ(message->text, row.text);
        EXPECT_EQ(stream.remaining(), 1u) << "the message is read to its end, no further";
    }
}

TEST(CutText, ExtendedMessagesToTheServer) {
    using namespace clipboard;
    // Caps: text only, with an unsolicited size of 0 so that the server always announces.
    EXPECT_EQ(
        extended_cut_text(caps | text | request | notify | provide),
        (std::vector<std::uint8_t>{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF8, 0x1B, 0, 0, 1, 0, 0, 0, 0}));
    // The length field is negative to mark an extended message: 0xFFFFFFFC is -4, for the four
    // bytes of flags alone, and the caps message above has -8, for its flags and one size.
    EXPECT_EQ(extended_cut_text(request | text),
              (std::vector<std::uint8_t>{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 0x02, 0, 0, 1}));

    struct Row {
        std::string local;
        std::optional<std::string> sent;  // the text as it goes, NUL included; none: too long
    };
    // Line ends go out as CR LF whichever form they had, so the first text grows to 12 bytes with
    // its NUL. In the last row that doubles a full mebibyte of newlines, which no longer fits.
    for (const Row& row : std::vector<Row>{
             {"a\nb\r\nc \xE2\x82\xAC", std::string("a\r\nb\r\nc \xE2\x82\xAC\0", 12)},
             {"bad \xFF", std::string("bad \xEF\xBF\xBD\0", 8)},
             {std::string(max_cut_text, '\n'), std::nullopt},
         }) {
        const auto message = provide_cut_text(row.local);
        // Eight bytes of header and four of flags come before the zlib data, which therefore
        // starts at offset 12.
        ASSERT_GT(message.size(), 12u);
        EXPECT_EQ(message[0], 6);
        const std::uint32_t length = (std::uint32_t{message[4]} << 24) |
                                     (std::uint32_t{message[5]} << 16) |
                                     (std::uint32_t{message[6]} << 8) | message[7];
        // Complementing and adding one negates the unsigned field, which gives back the number of
        // bytes after the header.
        EXPECT_EQ(~length + 1, message.size() - 8);
        // Read back as a server would: flags, then the zlib data.
        MemoryStream stream{std::span(message).subspan(8)};
        auto back = read_extended_cut_text(stream, static_cast<std::uint32_t>(message.size() - 8));
        ASSERT_TRUE(back && back->text);
        EXPECT_EQ(back->flags, provide | text);
        // The reader drops the NUL and changes line ends, so the exact bytes are inflated
        // separately. The buffer holds the four-byte size, the largest text and a little spare;
        // anything longer makes uncompress fail.
        std::vector<std::uint8_t> plain(4 + max_cut_text + 16);
        uLongf size = static_cast<uLongf>(plain.size());
        ASSERT_EQ(uncompress(plain.data(), &size, message.data() + 12,
                             static_cast<uLong>(message.size() - 12)),
                  Z_OK);
        plain.resize(size);
        if (row.sent) {
            // The first four bytes are the text's size field, so the comparison starts after them.
            EXPECT_EQ(std::string(plain.begin() + 4, plain.end()), *row.sent);
        } else {
            EXPECT_LE(plain.size() - 4, max_cut_text) << "a mebibyte at most, NUL included";
            EXPECT_EQ(plain.back(), 0);
            // With the NUL taken from an even limit, an odd number of bytes is left for two-byte
            // line ends. A cut made purely by bytes would leave a lone CR at the end.
            EXPECT_EQ(plain[plain.size() - 2], '\n') << "never half a line end";
        }
    }
}

}  // namespace
}  // namespace remote::rfb
