// How the encodings follow the link's measured speed.
#include "rfb/link_quality.hpp"

#include <gtest/gtest.h>

namespace remote::rfb {
namespace {

using namespace std::chrono_literals;

TEST(LinkQuality, LosslessWhenFastJpegThatFollowsTheRateWhenSlow) {
    struct Row {
        double rate;
        std::optional<std::uint8_t> quality;
    };
    for (const Row row : {Row{1e9, std::nullopt}, Row{40e6, std::nullopt}, Row{20e6, 8},
                          Row{8e6, 7}, Row{3e6, 5}, Row{0.5e6, 3}}) {
        EXPECT_EQ(LinkQuality::choice_for(row.rate).jpeg_quality, row.quality) << row.rate;
        EXPECT_EQ(LinkQuality::choice_for(row.rate).preferred, encoding::tight);
    }
}

TEST(LinkQuality, MovesOnlyOnLargeUpdatesPastTheMarginAndNotTooOften) {
    LinkQuality link;
    const auto start = LinkQuality::Clock::now();
    ASSERT_EQ(link.choice().jpeg_quality, 8) << "until measured";
    // Small updates say nothing.
    EXPECT_FALSE(link.record(1000, 1ms, start));
    EXPECT_FALSE(link.rate());
    // 1 MB in 10 ms is 800 Mbit/s: lossless.
    EXPECT_TRUE(link.record(1'000'000, 10ms, start));
    EXPECT_EQ(link.choice().jpeg_quality, std::nullopt);
    // Soon after, a slow update does not move it at once.
    EXPECT_FALSE(link.record(100'000, 400ms, start + 1s));
    // Later, slow updates bring the estimate down, a band at a time at most every 2 s, to
    // 2 Mbit/s: q5.
    int moves = 0;
    for (int i = 0; i < 40; ++i)
        moves += link.record(250'000, 1s, start + 3s + i * 1s) ? 1 : 0;
    EXPECT_GE(moves, 2);
    EXPECT_EQ(link.choice().jpeg_quality, 5);
    // A rate just above the next band's floor is not enough to move back up.
    LinkQuality near;
    ASSERT_TRUE(near.record(1'000'000, 1s, start));  // 8 Mbit/s: q7
    EXPECT_EQ(near.choice().jpeg_quality, 7);
    for (int i = 0; i < 20; ++i)
        near.record(1'000'000 * 17 / 8, 1s, start + 3s + i * 3s);  // 17 Mbit/s
    EXPECT_EQ(near.choice().jpeg_quality, 7) << "17 is within the margin of 16";
}

}  // namespace
}  // namespace remote::rfb
