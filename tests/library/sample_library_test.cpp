/*
 * Checks the built-in sample connections and devices: the order in which they are shown, the
 * endpoint ids that tie the two lists together, the kinds of host they may name, and how an
 * environment variable changes their readiness. Several checks index rows by stored position,
 * which differs from the sorted order on screen, so reordering the samples means updating those
 * numbers.
 */
#include "library/sample_library.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "library/visible_connections.hpp"
#include "platform/endpoint_id.hpp"

namespace remote {
namespace {

TEST(SampleLibrary, ListsEightRowsFavouritesFirstThenByName) {
    const auto rows = sample_connections();
    ASSERT_EQ(rows.size(), 8u);
    std::vector<std::string> shown;
    for (const ConnectionProfile* profile : visible_connections(rows, ""))
        shown.push_back(profile->name);
    // "Backup Vault" would come before "Build Box" by name alone; its third place shows that the
    // two favourites lead.
    EXPECT_EQ(shown, (std::vector<std::string>{"Build Box", "Studio Node", "Backup Vault",
                                               "Edge Gateway", "Office NAS", "Pi Cluster Head",
                                               "Win Workstation", "Workshop Laptop"}));
    EXPECT_NE(sample_connections()[0].id, rows[0].id) << "fresh ids at every start";
}

TEST(SampleLibrary, DevicesShareTheirFixedEndpointIdsWithTheDeviceRows) {
    const auto ids = sample_endpoint_ids();
    EXPECT_EQ(ids, sample_endpoint_ids()) << "derived from fixed seeds";
    for (const std::string& id : ids)
        EXPECT_TRUE(platform::is_endpoint_id(id)) << id;
    const auto rows = sample_connections();
    const auto devices = sample_devices();
    // Stops the test on a wrong count, since the lines below index up to devices[3].
    ASSERT_EQ(devices.size(), 4u);
    // The same id in both lists is what links a saved connection to a discovered device.
    EXPECT_EQ(rows[1].host, devices[0].endpoint_id);
    EXPECT_EQ(rows[6].host, devices[1].endpoint_id);
    EXPECT_EQ(devices[2], (DiscoveredDevice{"Living Room TV", ids[2], true}));
    EXPECT_FALSE(devices[3].online);
}

TEST(SampleLibrary, NoRowNamesAHostThatResolves) {
    for (const ConnectionProfile& row : sample_connections()) {
        const std::string& host = row.host;
        // These endings belong to domains reserved for testing and documentation, so a sample
        // cannot point at somebody's real machine.
        const bool reserved = host.ends_with(".test") || host.ends_with(".example.com") ||
                              host.ends_with(".example.net");
        const bool private_address = host.starts_with("10.") || host.starts_with("192.168.");
        EXPECT_TRUE(reserved || private_address || platform::is_endpoint_id(host)) << host;
    }
}

TEST(SampleLibrary, ReadinessFollowsTheLiveSessionSwitch) {
    using enum TransportReadiness;
    // Entries follow the stored row order. Rows 1 and 6, whose hosts are device endpoint ids, are
    // ready even without the switch, and row 3 stays unavailable in both lists; the other five
    // change.
    const std::vector<TransportReadiness> without = {
        CapabilityRequired, Ready, CapabilityRequired, BackendUnavailable, CapabilityRequired,
        CapabilityRequired, Ready, CapabilityRequired};
    const std::vector<TransportReadiness> with = {Ready, Ready, Ready, BackendUnavailable,
                                                  Ready, Ready, Ready, Ready};
    const auto rows = sample_connections();
    // The rows are built once and only asked again, so readiness has to be worked out at each call
    // and not kept in the profile.
    const auto readiness = [&] {
        std::vector<TransportReadiness> out;
        for (const ConnectionProfile& row : rows)
            out.push_back(profile_readiness(row));
        return out;
    };
    ::unsetenv("REMOTE_LIVE_SESSIONS");
    EXPECT_EQ(readiness(), without);
    ::setenv("REMOTE_LIVE_SESSIONS", "", 1);
    EXPECT_EQ(readiness(), with);
    ::unsetenv("REMOTE_LIVE_SESSIONS");
}

}  // namespace
}  // namespace remote
