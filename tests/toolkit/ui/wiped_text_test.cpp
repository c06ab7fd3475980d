// Text that may carry a secret on its way between an agent and the window: the JSON reader that
// keeps string values out of nlohmann's own buffers reads what nlohmann reads, the buffer
// overwrites what it gives up, and strings are written as JSON that reads back the same.
#include "toolkit/ui/wiped_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mavo_ui::automation {
namespace {

using nlohmann::json;

// Reads raw memory, so the storage behind the pointer must still be allocated, even if its owner
// now counts it as empty.
bool all_zero(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Uses nlohmann's own parser as the yardstick: for each text both must agree on whether it is
// JSON, and for valid text also on the value and on whether it nests too deeply.
TEST(ParseBounded, ReadsWhatTheJsonReaderReads) {
    // Seventy nested arrays, to go past the depth of 64 at which values are dropped.
    const std::string deep = std::string(70, '[') + "\"x\"" + std::string(70, ']');
    // The text with a zero byte is built with an explicit length, or it would end at that byte and
    // test nothing beyond it.
    const std::string texts[] = {
        R"({"a":"b"})",
        R"( { "a" : "b" , "c" : [ "x" , "y" , { "d" : "e" } ] } )",
        R"("top")",
        R"(["\u00e9\ud83d\ude00", "\u0000"])",
        R"({"k":"a\"b\\c\/d\b\f\n\r\t"})",
        R"({"a\u0062":"c","a:b":"d","":""})",
        R"({"x":"1","x":"2"})",
        R"([1, 2.5e3, -0, true, false, null, {}, []])",
        "{\"a\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
        "\xEF\xBB\xBF{\"a\":\"after a byte-order mark\"}",
        "{\"a\":\"" + std::string(300, 's') + "\"}",
        deep,
        std::string("[\"a\"]\0\"what follows a zero byte", 30),
        // Not JSON, to either reader.
        "{\"a\":\"\xFF\"}",
        "{\"a\":\"\xC0\x80\"}",          // overlong
        "{\"a\":\"\xED\xA0\x80\"}",      // a surrogate, written out
        "{\"a\":\"\xF4\x90\x80\x80\"}",  // past U+10FFFF
        "{\"a\":\"\xE2\x82\"}",          // cut short
        R"({"a":"\ud800"})",
        R"({"a":"\udc00"})",
        R"({"a":"\ud800\u0041"})",
        R"({"a":"\q"})",
        R"({"a":"\u12"})",
        R"({"a":"\u12g4"})",
        "{\"a\":\"tab\there\"}",
        R"({"a":"x)",
        R"({"a":"x\")",
        R"({"a":"b":1})",
        R"({"a" "b"})",
        R"(["a" : 1])",
        R"("10":)",  // a member's name where a value stands
        R"({"a":["0" :"b"]})",
        R"({"a":})",
        "",
        "\"",
        "[\"a\",]",
    };
    for (const std::string& text : texts) {
        bool deep_ours = false, deep_theirs = false;
        const json ours = parse_bounded(text, deep_ours);
        // A callback that returns false drops the value concerned, which imitates the depth limit.
        // The last argument turns exceptions off, so bad input gives a discarded value instead of
        // a throw.
        const json theirs = json::parse(
            text,
            [&deep_theirs](int depth, json::parse_event_t, json&) {
                if (depth <= 64) return true;
                deep_theirs = true;
                return false;
            },
            false);
        EXPECT_EQ(ours.is_discarded(), theirs.is_discarded()) << text;
        // A rejected text has no value to compare, and its depth flag is left unchecked.
        if (!theirs.is_discarded()) {
            EXPECT_EQ(ours, theirs) << text;
            EXPECT_EQ(deep_ours, deep_theirs) << text;
        }
    }
}

TEST(WipingBuffer, KeepsItsBytesInOrderAndOverwritesWhatItDrops) {
    WipingBuffer buffer;
    std::string expected;
    // The pieces add up to 20 + 270 + 3600 + 5000 = 8890 bytes.
    for (int i = 0; i < 2000; ++i) {  // through several allocations
        const std::string piece = std::to_string(i) + ",";
        buffer.append(piece);
        expected += piece;
    }
    EXPECT_EQ(buffer.view(), expected);

    // Kept across consume() and clear() to look at the storage itself, so both have to leave the
    // allocation in place.
    const char* bytes = buffer.view().data();
    const std::size_t before = buffer.size();
    buffer.consume(100);
    EXPECT_EQ(buffer.view(), std::string_view(expected).substr(100));
    // What remains moves to the front, so the 100 bytes given up lie at the end of the old extent,
    // from 8790 to 8889.
    EXPECT_TRUE(all_zero(bytes + before - 100, 100)) << "the bytes left behind are overwritten";
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(all_zero(bytes, before));

    // The storage goes to another owner, which must be able to append as usual.
    WipingBuffer moved = std::move(buffer);
    moved.append("after");
    EXPECT_EQ(moved.view(), "after");
}

TEST(WipeStrings, OverwritesEveryStringValueWhereItLives) {
    json value = {{"long", std::string(100, 'p')}, {"nested", {"short", 1, {{"in", "deep"}}}}};
    // get_ref returns the string inside the JSON value and not a copy, so these pointers see the
    // bytes that wipe_strings overwrites.
    const char* long_bytes = value["long"].get_ref<const std::string&>().data();
    const char* short_bytes = value["nested"][0].get_ref<const std::string&>().data();
    wipe_strings(value);
    // Keys, numbers and the nesting stay; the string values alone become empty.
    EXPECT_EQ(value, json({{"long", ""}, {"nested", {"", 1, {{"in", ""}}}}}));
    EXPECT_TRUE(all_zero(long_bytes, 100));
    EXPECT_TRUE(all_zero(short_bytes, 5));
}

TEST(AppendJsonString, QuotesEscapesAndRepairs) {
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
        {"line\nbreak\x01", R"("line\u000abreak\u0001")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"bad \xFF byte \xE2\x82", R"("bad \ufffd byte \ufffd\ufffd")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        // A new buffer for each case, because the function appends to what is there.
        WipingBuffer out;
        append_json_string(out, c.text);
        EXPECT_EQ(out.view(), c.written) << c.text;
        // Exceptions are off, so unreadable output fails the assertion below with its text shown.
        const json read = json::parse(out.view(), nullptr, false);
        ASSERT_TRUE(read.is_string()) << c.written;
    }
    WipingBuffer out;
    append_json_string(out, "tab\there \"quoted\" \x1b[0m");
    EXPECT_EQ(json::parse(out.view()), "tab\there \"quoted\" \x1b[0m");
}

}  // namespace
}  // namespace mavo_ui::automation
