/*
 * Runs byte strings through the parser and compares the events it raises, written as lines of
 * text, with the lines expected. The recorder is the handler the parser calls back: a callback
 * appends strings to one vector, so the order of events is checked along with their content. Most
 * tests go through parse(), which gives the whole input to a fresh parser in a single call. The
 * last test feeds one parser byte by byte instead and requires the same vector, so state carried
 * between calls is covered too.
 */
#include "vt/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace remote::vt {
namespace {

// Records every event as a line of text.
struct Recorder {
    std::vector<std::string> events;

    // The width in %04X is a minimum, so U+0061 gives "0061" while U+1F600 gives "1F600". A 32-bit
    // value needs at most eight digits, which the buffer holds with room to spare.
    static std::string hex(char32_t c) {
        char out[16];
        std::snprintf(out, sizeof out, "%04X", static_cast<unsigned>(c));
        return out;
    }
    // Parameters are joined by ';' and the values inside one by ':', so 38:2 and 38;2 give
    // different text and a grouping mistake shows.
    static std::string describe(const Params& params) {
        std::string out;
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (i) out += ';';
            bool first = true;
            for (std::uint16_t value : params.group(i)) {
                if (!first) out += ':';
                out += std::to_string(value);
                first = false;
            }
        }
        return out;
    }
    void print(char32_t c) { events.push_back("print " + hex(c)); }
    // A run is unrolled into one "print" line per character, so the expected events do not depend
    // on how the parser divides ASCII text between this callback and print().
    void print_ascii(std::string_view run) {
        for (char c : run)
            print(static_cast<unsigned char>(c));
    }
    void execute(char32_t c) { events.push_back("execute " + hex(c)); }
    void csi_dispatch(const Params& params, std::string_view intermediates, char final) {
        events.push_back("csi " + describe(params) + " [" + std::string(intermediates) + "] " +
                         final);
    }
    void esc_dispatch(std::string_view intermediates, char final) {
        events.push_back("esc [" + std::string(intermediates) + "] " + final);
    }
    void osc_dispatch(std::span<const std::uint8_t> bytes) {
        events.push_back("osc " + std::string(bytes.begin(), bytes.end()));
    }
    // The intermediates are left unnamed and out of the text, so a DCS test cannot tell whether
    // they were passed correctly.
    void dcs_hook(const Params& params, std::string_view, char final) {
        events.push_back("dcs " + describe(params) + " " + final);
    }
    void dcs_put(std::uint8_t byte) { events.push_back("put " + hex(byte)); }
    void dcs_unhook() { events.push_back("unhook"); }
};

// Nothing tells the parser that the input is over, so a sequence left unfinished at the end shows
// only what was reported up to then.
std::vector<std::string> parse(std::string_view bytes) {
    Parser parser;
    Recorder recorder;
    // The span takes its length from the view, not from a terminator, so zero bytes in the input
    // would be fed like others.
    parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                recorder);
    return recorder.events;
}

using Events = std::vector<std::string>;

TEST(Parser, TurnsBytesIntoEvents) {
    struct Case {
        std::string label;
        std::string bytes;
        Events events;
    };
    // Some literals are split because a hex escape takes in all the hex digits after it: "\x9B"
    // "1m" written as one would read 9B1 as a single value. The overlong and surrogate case
    // expects five replacement characters for its five bytes, one for each.
    const std::vector<Case> cases = {
        {"text and controls; DEL is dropped",
         "a\r\n\x7f",
         {"print 0061", "execute 000D", "execute 000A"}},
        {"two-byte character", "\xC3\xA9", {"print 00E9"}},
        {"four-byte character", "\xF0\x9F\x98\x80", {"print 1F600"}},
        {"raw C1 bytes are invalid UTF-8",
         "\x9B"
         "1m",
         {"print FFFD", "print 0031", "print 006D"}},
        {"encoded C1 controls execute", "\xC2\x85\xC2\x9B", {"execute 0085", "execute 009B"}},
        {"a truncated character before ASCII",
         "\xE2\x82"
         "a",
         {"print FFFD", "print 0061"}},
        {"overlong and surrogate forms",
         "\xC0\xAF\xED\xA0\x80",
         {"print FFFD", "print FFFD", "print FFFD", "print FFFD", "print FFFD"}},
        {"a truncated character before ESC", "\xE2\x82\x1b[m", {"print FFFD", "csi 0 [] m"}},
        {"csi with parameters", "\x1b[1;31m", {"csi 1;31 [] m"}},
        {"empty parameters are zero", "\x1b[;5H", {"csi 0;5 [] H"}},
        {"sub-parameters stay with their parameter",
         "\x1b[38:2:1:2:3;1m",
         {"csi 38:2:1:2:3;1 [] m"}},
        {"values are capped", "\x1b[99999999A", {"csi 65535 [] A"}},
        {"private markers are intermediates", "\x1b[?25l", {"csi 25 [?] l"}},
        {"more intermediates than are kept: not dispatched", "\x1b[1!!!p\x1b(((Bx", {"print 0078"}},
        {"a late private marker spoils the sequence", "\x1b[1?5hX", {"print 0058"}},
        {"controls inside a sequence run", "\x1b[1\n2H", {"execute 000A", "csi 12 [] H"}},
        {"CAN cancels",
         "\x1b[12\x18"
         "A",
         {"execute 0018", "print 0041"}},
        {"escape sequences",
         "\x1b"
         "7\x1b(B",
         {"esc [] 7", "esc [(] B"}},
        {"OSC ended by BEL",
         "\x1b]0;title\x07"
         "x",
         {"osc 0;title", "print 0078"}},
        {"OSC ended by ST", "\x1b]2;t\x1b\\", {"osc 2;t", "esc [] \\"}},
        {"DCS passes its string", "\x1bPq#\x1b\\", {"dcs 0 q", "put 0023", "unhook", "esc [] \\"}},
        {"SOS, PM and APC are swallowed",
         "\x1bXa\x1b\\\x1b^b\x1b\\\x1b_c\x1b\\",
         {"esc [] \\", "esc [] \\", "esc [] \\"}},
        {"a high byte ends an escape and prints", "\x1b\xC3\xA9", {"print 00E9"}},
    };
    for (const Case& item : cases)
        EXPECT_EQ(parse(item.bytes), item.events) << item.label;
}

// Excess parameters are dropped but the sequence is still dispatched, unlike excess intermediates,
// which suppress it.
TEST(Parser, KeepsTheFirst32ParametersOfALongerSequence) {
    std::string bytes = "\x1b[";
    for (int i = 1; i <= 40; ++i)
        bytes += std::to_string(i) + ";";
    // The loop leaves a ';' after 40, so the final byte follows an empty 41st parameter, also
    // beyond the limit.
    bytes += "m";
    const Events events = parse(bytes);
    ASSERT_EQ(events.size(), 1u);
    std::string expected = "csi ";
    for (int i = 1; i <= 32; ++i)
        expected += std::to_string(i) + (i < 32 ? ";" : "");
    EXPECT_EQ(events[0], expected + " [] m");
}

// Bytes past the limit are discarded without ending the string: the BEL after 5000 of them still
// gives one event, holding the first 1024.
TEST(Parser, KeepsAtMost1024BytesOfAnOscString) {
    const Events events = parse("\x1b]" + std::string(5000, 'a') + "\x07");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "osc " + std::string(1024, 'a'));
}

// The stream mixes text, multi-byte characters, CSI, OSC, DCS and malformed UTF-8, so single-byte
// feeding cuts inside each kind. Its end, E2 82 before z, must still give one replacement
// character.
TEST(Parser, ChunkBoundariesDoNotMatter) {
    const std::string stream =
        "ab\xC3\xA9\x1b[1;31mred\x1b[0m\xF0\x9F\x98\x80\x1b]0;t\x07\xE2\x82\xAC\r\n\x1bPq#\x1b\\"
        "\x9B\xE2\x82z";
    const Events whole = parse(stream);
    Parser parser;
    Recorder recorder;
    for (char c : stream) {
        const auto byte = static_cast<std::uint8_t>(c);
        parser.feed(std::span(&byte, 1), recorder);
    }
    EXPECT_EQ(recorder.events, whole);
}

}  // namespace
}  // namespace remote::vt
