#include "toolkit/relay/link_pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "toolkit/relay/network_relay.hpp"

namespace mavo_relay {
namespace {

using namespace std::chrono_literals;

// A link of `capacity_kbps` with a queue of 150 ms at most (what does not fit is dropped, as a
// token bucket drops it) and `loss` of what it carries lost at random; the encoder sends at the
// pacer's bitrate, and the viewer reports what arrived four times a second.
struct Link {
    double capacity_kbps;
    double loss = 0;
    double queued = 0;  // bytes
    std::uint64_t delivered = 0;
    double lost_share = 0;  // carried toward the next lost byte

    void run(LinkPacer& pacer, LinkPacer::Clock::time_point& now, std::chrono::seconds how_long) {
        const auto end = now + how_long;
        int tick = 0;
        while (now < end) {
            now += 50ms;
            const double sent = pacer.pace().kbps * 1000.0 / 8 * 0.05;
            pacer.sent(static_cast<std::uint64_t>(sent), now);
            queued += sent;
            const double room = capacity_kbps * 1000 / 8 * 0.15;
            queued = std::min(queued, room);
            const double carried = std::min(queued, capacity_kbps * 1000 / 8 * 0.05);
            queued -= carried;
            lost_share += carried * loss;
            const double dropped = static_cast<double>(static_cast<std::uint64_t>(lost_share));
            lost_share -= dropped;
            delivered += static_cast<std::uint64_t>(carried - dropped);
            if (++tick % 5 == 0) pacer.received(delivered, now);
        }
    }
};

TEST(LinkPacer, SettlesBelowWhatTheLinkCarriesAndLowersTheFrameRateBelowAFloor) {
    struct Case {
        double capacity_kbps;
        unsigned max_frame_rate;
    };
    for (const Case c : {Case{2000, 30}, Case{800, 15}, Case{400, 10}, Case{8000, 30}}) {
        LinkPacer pacer({.start_kbps = 2000, .min_kbps = 250, .max_kbps = 12000});
        Link link{c.capacity_kbps};
        auto now = LinkPacer::Clock::now();
        link.run(pacer, now, 30s);
        // From here on the pace stays near the link: below it on average, above it only
        // briefly while it probes, and never far below.
        unsigned highest = 0, lowest = ~0u;
        double sum = 0;
        for (int i = 0; i < 40; ++i) {
            link.run(pacer, now, 1s);
            highest = std::max(highest, pacer.pace().kbps);
            lowest = std::min(lowest, pacer.pace().kbps);
            sum += pacer.pace().kbps;
        }
        EXPECT_LE(highest, c.capacity_kbps * 1.15) << c.capacity_kbps;
        EXPECT_LE(sum / 40, c.capacity_kbps) << c.capacity_kbps;
        EXPECT_GE(lowest, c.capacity_kbps * 0.6) << c.capacity_kbps;
        EXPECT_LE(pacer.pace().frame_rate, c.max_frame_rate) << c.capacity_kbps;
    }
}

TEST(LinkPacer, RandomLossIsNotAFullLinkAndAFasterLinkIsFound) {
    LinkPacer pacer({.start_kbps = 2000, .min_kbps = 250, .max_kbps = 12000});
    Link link{50000, 0.05};
    auto now = LinkPacer::Clock::now();
    link.run(pacer, now, 30s);
    EXPECT_EQ(pacer.pace().kbps, 12000u) << "5 % loss on a wide link cut the pace";
    EXPECT_EQ(pacer.pace().frame_rate, 30u);

    // The link narrows, then widens again: the pace follows both ways.
    link.capacity_kbps = 1500;
    link.loss = 0;
    link.run(pacer, now, 10s);
    EXPECT_LE(pacer.pace().kbps, 1650u);
    link.capacity_kbps = 20000;
    link.run(pacer, now, 30s);
    EXPECT_GE(pacer.pace().kbps, 8000u);
}

TEST(LinkPacer, AStillScreenSaysNothingAboutTheLink) {
    LinkPacer pacer({.start_kbps = 2000, .min_kbps = 250, .max_kbps = 12000});
    auto now = LinkPacer::Clock::now();
    for (int i = 0; i < 40; ++i) {
        now += 250ms;
        pacer.sent(100, now);  // a few bytes: nothing changed on screen
        EXPECT_EQ(pacer.received(static_cast<std::uint64_t>(i) * 50, now).kbps, 2000u);
    }
}

TEST(LinkPacer, ReportsAreReadOnlyInTheirOwnForm) {
    EXPECT_EQ(read_received_report(received_report(0)), 0u);
    EXPECT_EQ(read_received_report(received_report(18446744073709551615u)), 18446744073709551615u);
    for (const char* bad : {R"({"rx":})", R"({"rx":-1})", R"({"rx":1 })", R"({"rx":1)",
                            R"({"rx":18446744073709551616})", R"({"rx":0x10})", "", "{}"})
        EXPECT_FALSE(read_received_report(bad)) << bad;
}

}  // namespace
}  // namespace mavo_relay
