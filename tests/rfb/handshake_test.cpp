/*
 * Drives the client side of the RFB handshake against scripted server bytes held in a
 * MemoryStream, then compares what the client wrote and the result or error message it returned. A
 * Bytes builder appends the scripted messages in wire order, and server_init supplies the closing
 * message for exchanges that are meant to succeed. The whole server side is laid down before the
 * client runs, so a case can check the bytes left unread as well as the bytes written. Reading a
 * failure reason, the DES password response and the messages sent after the handshake are tested
 * on their own, without a full exchange.
 */
#include "rfb/handshake.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rfb/bytes.hpp"

namespace remote::rfb {
namespace {

using testing::Bytes;

// Builds a ServerInit message: width, height, the 16-byte pixel format, then the name as a 32-bit
// length and its bytes. The refusal cases write 16 zero bytes where this puts the client's own
// format.
Bytes server_init(std::uint16_t width, std::uint16_t height, std::string_view name) {
    Bytes bytes;
    bytes.u16(width).u16(height);
    for (std::uint8_t byte : PixelFormat::client().encode())
        bytes.u8(byte);
    return bytes.u32(static_cast<std::uint32_t>(name.size())).text(name);
}

// The caller must know that at least from + count bytes were written. From 0 with a count of 12
// gives the client's version line, which is exactly 12 bytes long.
std::string sent_text(const MemoryStream& stream, std::size_t from, std::size_t count) {
    const auto& written = stream.written();
    return std::string(written.begin() + static_cast<std::ptrdiff_t>(from),
                       written.begin() + static_cast<std::ptrdiff_t>(from + count));
}

TEST(RfbHandshake, AnswersEachServerVersionWithItsOwnExchange) {
    struct Case {
        std::string version;
        Bytes security;  // what the server sends after the version
        std::string reply;
        std::vector<std::uint8_t> after_reply;  // the client's bytes after its version
    };
    // Below 3.7 the server dictates one 32-bit type and the client answers with ClientInit alone,
    // hence {1}. From 3.7 the server sends a count and a list, and the client names its choice
    // first, hence {1, 1}. A 32-bit result follows type 1 only from 3.8, so the 3.7 row has no
    // closing u32(0). Versions 3.5 and 3.6 are answered as 3.3, and those above 3.8 as 3.8. The
    // last two rows show that a space for the newline, or plus signs in the numbers, are accepted.
    const std::vector<Case> cases = {
        {"RFB 003.003\n", Bytes{}.u32(1), "RFB 003.003\n", {1}},
        {"RFB 003.005\n", Bytes{}.u32(1), "RFB 003.003\n", {1}},
        {"RFB 003.006\n", Bytes{}.u32(1), "RFB 003.003\n", {1}},
        {"RFB 003.007\n", Bytes{}.u8(1).u8(1), "RFB 003.007\n", {1, 1}},
        {"RFB 003.008\n", Bytes{}.u8(2).u8(2).u8(1).u32(0), "RFB 003.008\n", {1, 1}},
        {"RFB 003.009\n", Bytes{}.u8(1).u8(1).u32(0), "RFB 003.008\n", {1, 1}},
        {"RFB 004.000\n", Bytes{}.u8(1).u8(1).u32(0), "RFB 003.008\n", {1, 1}},
        {"RFB 003.008 ", Bytes{}.u8(1).u8(1).u32(0), "RFB 003.008\n", {1, 1}},
        {"RFB +3.+008\n", Bytes{}.u8(1).u8(1).u32(0), "RFB 003.008\n", {1, 1}},
    };
    for (const Case& item : cases) {
        Bytes server = Bytes{}.text(item.version);
        server.data.insert(server.data.end(), item.security.data.begin(), item.security.data.end());
        const Bytes init = server_init(1024, 768, "desk");
        server.data.insert(server.data.end(), init.data.begin(), init.data.end());
        MemoryStream stream(server.data);
        const auto result = handshake(stream, "");
        ASSERT_TRUE(result) << item.version << ": " << result.error().message;
        EXPECT_EQ(result->width, 1024);
        EXPECT_EQ(result->name, "desk");
        EXPECT_EQ(sent_text(stream, 0, 12), item.reply) << item.version;
        // The comparison runs to the end of what was written, so a surplus byte fails it just as a
        // missing one does.
        EXPECT_EQ(std::vector<std::uint8_t>(stream.written().begin() + 12, stream.written().end()),
                  item.after_reply)
            << item.version << ": the chosen type (3.7, 3.8) and ClientInit";
        EXPECT_EQ(stream.remaining(), 0u) << item.version << ": nothing left unread";
    }
}

// Each script goes wrong at one point of the exchange. The exact message is compared, so that
// stopping at some other step does not pass for the expected refusal.
TEST(RfbHandshake, RefusesWhatItCannotSpeak) {
    struct Case {
        std::string label;
        Bytes server;
        std::string error;
    };
    // Makes a new builder on each call, because the appending calls change the one they are made
    // on.
    const auto v38 = [] { return Bytes{}.text("RFB 003.008\n"); };
    // The numbers sit at the edges: 256 is one more than a byte holds, 16,385 is 16 KiB plus one,
    // and 4097 × 4096 is 4096 pixels over 16,777,216. Type 0x0110 is 272 but is reported as 16,
    // its low byte. Of the 64 KiB reason, 512 characters are kept: the replaced escape, "[2J" and
    // 508 letters. The 3.7 row gets no reason because that version sends none after a failed
    // result.
    const std::vector<Case> cases = {
        {"not RFB", Bytes{}.text("SSH-2.0-xxxx"), "bad ProtocolVersion"},
        {"no dot", Bytes{}.text("RFB 0030008\n"), "bad ProtocolVersion"},
        {"number too large", Bytes{}.text("RFB 003.256\n"), "bad ProtocolVersion"},
        {"3.3 failure type", Bytes{}.text("RFB 003.003\n").u32(0), "unhandled security type 0"},
        {"3.3 other type", Bytes{}.text("RFB 003.003\n").u32(0x0110), "unhandled security type 16"},
        {"only type 16", v38().u8(1).u8(16), "no supported VNC security type"},
        // What the server says is marked as the server's, bounded and without control characters.
        {"refused with a reason", v38().u8(0).u32(9).text("go away\xff!"),
         "The VNC server said: \"go away\xEF\xBF\xBD!\""},
        {"refused without a reason", v38().u8(0).u32(0),
         "The VNC server refused the connection and gave no reason"},
        {"failed result with a reason", v38().u8(1).u8(1).u32(1).u32(4).text("nope"),
         "The VNC server said: \"nope\""},
        {"a 64 KiB reason with escapes",
         v38().u8(0).u32(65536).text("\x1b[2J" + std::string(65532, 'r')),
         "The VNC server said: \"\uFFFD[2J" + std::string(508, 'r') + "…\""},
        {"failed result without one",
         Bytes{}.text("RFB 003.007\n").u8(1).u8(2).repeat(0, 16).u32(1), "authentication failed"},
        {"name of 16,385 bytes", v38().u8(1).u8(1).u32(0).u16(8).u16(8).repeat(0, 16).u32(16385),
         "RFB server name exceeds the 16 KiB limit"},
        {"4097 × 4096", v38().u8(1).u8(1).u32(0).u16(4097).u16(4096).repeat(0, 16).u32(0),
         "RFB framebuffer dimensions exceed the 16 megapixel limit"},
        {"0 × 600", v38().u8(1).u8(1).u32(0).u16(0).u16(600).repeat(0, 16).u32(0),
         "RFB framebuffer dimensions exceed the 16 megapixel limit"},
        {"closed early", v38().u8(1), "failed to fill whole buffer"},
    };
    for (const Case& item : cases) {
        MemoryStream stream(item.server.data);
        // The 3.7 row chooses type 2 and receives a 16-byte challenge, so a password has to be at
        // hand for it.
        const auto result = handshake(stream, "secret");
        ASSERT_FALSE(result) << item.label;
        EXPECT_EQ(result.error().message, item.error) << item.label;
    }
    // The largest name and the largest square desktop pass.
    Bytes ok = Bytes{}.text("RFB 003.008\n").u8(1).u8(1).u32(0);
    // 4096 × 4096 is exactly 16,777,216 pixels. Together with the refused 4097 × 4096 and the
    // refused name of 16,385 bytes, this fixes both limits to the unit.
    const Bytes init = server_init(4096, 4096, std::string(16384, 'n'));
    ok.data.insert(ok.data.end(), init.data.begin(), init.data.end());
    MemoryStream stream(ok.data);
    EXPECT_TRUE(handshake(stream, ""));
}

TEST(RfbHandshake, AReasonIsKeptToItsLimitAndTheRestConsumed) {
    // The 42 stands for whatever follows the reason. One byte remaining shows that the length and
    // all 100,000 letters were consumed although fewer were kept; stopping at the limit would
    // leave letters to be read as the next message.
    Bytes server = Bytes{}.u32(100'000).repeat('r', 100'000).u8(42);
    MemoryStream stream(server.data);
    const auto reason = read_failure_reason(stream);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->size(), max_reason_bytes);
    EXPECT_EQ(stream.remaining(), 1u);
}

TEST(VncAuthentication, ReversesBitsPadsAndEncryptsEachHalf) {
    EXPECT_EQ(vnc_auth_key(""), (std::array<std::uint8_t, 8>{}));
    // "a" is 0x61, or 01100001 in binary; its bits reversed are 10000110, which is 0x86. The seven
    // missing characters become zero bytes.
    EXPECT_EQ(vnc_auth_key("a"), (std::array<std::uint8_t, 8>{0x86, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(vnc_auth_key("abcdefghij"), vnc_auth_key("abcdefgh")) << "only the first 8 bytes";
    // The classic DES test vector: key 0x0123456789ABCDEF (given bit-reversed), plaintext
    // "Now is t" gives 0x3FA40E8A984D4815.
    const std::string password = {'\x80', '\xC4', '\xA2', '\xE6', '\x91', '\xD5', '\xB3', '\xF7'};
    std::array<std::uint8_t, 16> challenge{};
    std::memcpy(challenge.data(), "Now is tNow is t", 16);
    const auto response = vnc_auth_response(challenge, password);
    const std::array<std::uint8_t, 8> expected = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), response.begin()));
    // Both halves of the challenge hold the same plaintext, so equal halves here show that each
    // 8-byte block is encrypted by itself under the same key. Chaining the blocks would change the
    // second half.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), response.begin() + 8));
}

TEST(RfbSetup, SendsTheThreeMessagesByteForByte) {
    // With no input to read, the setup has to be sent without waiting for an answer.
    MemoryStream stream(std::span<const std::uint8_t>{});
    ASSERT_TRUE(send_setup(stream, 1024, 768, {.preferred = 16, .jpeg_quality = 8}));
    // SetPixelFormat: type 0 and three padding bytes, 32 bits per pixel, depth 24, little-endian,
    // true colour, a maximum of 255 for each colour, shifts of 16, 8 and 0, and three more padding
    // bytes.
    const std::vector<std::uint8_t> pixel_format = {0, 0,   0, 0,   32, 24, 0, 1, 0, 255,
                                                    0, 255, 0, 255, 16, 8,  0, 0, 0, 0};
    // 14 encodings: ZRLE first, then CopyRect, Tight, Hextile, Zlib, RRE, Raw; the sizes,
    // cursor, LastRect, the extended clipboard, compression level 2 and JPEG quality 8.
    const std::vector<std::uint8_t> encodings = {
        2,    0,    0,    14,   0,    0,    0,    16,   0,    0,    0,    1,    0,    0,    0,
        7,    0,    0,    0,    5,    0,    0,    0,    6,    0,    0,    0,    2,    0,    0,
        0,    0,    0xFF, 0xFF, 0xFE, 0xCC, 0xFF, 0xFF, 0xFF, 0x21, 0xFF, 0xFF, 0xFF, 0x11, 0xFF,
        0xFF, 0xFF, 0x20, 0xC0, 0xA1, 0xE5, 0xCE, 0xFF, 0xFF, 0xFF, 0x02, 0xFF, 0xFF, 0xFF, 0xE8};
    // FramebufferUpdateRequest: type 3, not incremental, so the whole area is wanted, from 0,0.
    // The size is big-endian: 4, 0 is 1024 and 3, 0 is 768.
    const std::vector<std::uint8_t> request = {3, 0, 0, 0, 0, 0, 4, 0, 3, 0};
    std::vector<std::uint8_t> expected = pixel_format;
    expected.insert(expected.end(), encodings.begin(), encodings.end());
    expected.insert(expected.end(), request.begin(), request.end());
    EXPECT_EQ(stream.written(), expected);
    MemoryStream lossless(std::span<const std::uint8_t>{});
    // Leaving out the quality drops one entry from the list of 14. The message is then a 4-byte
    // header and 13 encodings of 4 bytes, 56 bytes in all.
    ASSERT_TRUE(send_encodings(lossless, {.preferred = 7, .compress_level = 1}));
    EXPECT_EQ(lossless.written().size(), 4u + 4 * 13) << "no quality level: no JPEG";
}

}  // namespace
}  // namespace remote::rfb
