#include "library/visible_connections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_locale.hpp"

namespace remote {
namespace {

ConnectionProfile make(std::string name, std::string host, std::string user, std::string group,
                       ConnectionKind kind, bool favorite) {
    ConnectionProfile profile;
    profile.id = Uuid::new_v4();
    profile.name = std::move(name);
    profile.host = std::move(host);
    profile.user = std::move(user);
    profile.group = std::move(group);
    profile.kind = kind;
    profile.favorite = favorite;
    return profile;
}

std::vector<ConnectionProfile> library() {
    using K = ConnectionKind;
    return {
        make("Media Server", "10.0.0.20", "media", "Home", K::Ssh, false),
        make("beta", "beta.test", "", "", K::Ssh, true),
        make("aardvark", "zoo.test", "", "", K::Rdp, false),
        make("Alpha", "alpha.test", "", "", K::Vnc, true),
        make("Éclair", "pastry.test", "", "", K::Ssh, false),
        make("eclair", "bakery.test", "", "", K::Ssh, false),
        make("IŞIK", "light.test", "", "İstanbul", K::Ssh, false),
        make("Studio", "studio.test", "", "Lab", K::Vnc, false),
        make("Workshop", "k", "", "", K::Mavo, false),
        make("Gateway", "gw.test", "Vncadmin", "", K::Ssh, false),
    };
}

std::vector<std::string> names(const std::vector<const ConnectionProfile*>& visible) {
    std::vector<std::string> out;
    for (const ConnectionProfile* profile : visible)
        out.push_back(profile->name);
    return out;
}

struct SearchCase {
    std::string_view search;
    std::vector<std::string> names;
};

const std::vector<std::string> everything = {
    // Favourites first, then by lower-cased name in byte order: "é" sorts after every ASCII
    // letter, "işik" (the root lower case of IŞIK) after "gateway".
    "Alpha", "beta",         "aardvark", "eclair",   "Gateway",
    "IŞIK",  "Media Server", "Studio",   "Workshop", "Éclair",
};

const SearchCase search_cases[] = {
    {"", everything},
    {" \t\u00A0\u3000", everything},
    {"vnc", {"Alpha", "Gateway", "Studio"}},  // the kind label, or a user name
    {"VNC", {"Alpha", "Gateway", "Studio"}},
    {"  mavo ", {"Workshop"}},
    {"home", {"Media Server"}},    // group
    {"10.0.0", {"Media Server"}},  // host
    {"MEDIA", {"Media Server"}},   // name and user
    {"ÉCLAIR", {"Éclair"}},
    {"eclair", {"eclair"}},  // no accent folding
    {"işik", {"IŞIK"}},
    {"ışık", {}},            // only Turkish rules would lower IŞIK to this
    {"İSTANBUL", {"IŞIK"}},  // İ lowers to i + combining dot on both sides
    {"istanbul", {}},
    {"nothing like it", {}},
};

void expect_search_results() {
    const auto profiles = library();
    for (const auto& c : search_cases) {
        EXPECT_EQ(names(visible_connections(profiles, c.search)), c.names)
            << '"' << c.search << '"';
    }
}

TEST(VisibleConnections, FiltersAndOrdersAsListed) {
    expect_search_results();
}

TEST(VisibleConnections, IgnoresATurkishProcessLocale) {
    TurkishLocale turkish;
    ASSERT_TRUE(turkish.active()) << turkish.problem();
    expect_search_results();
}

TEST(VisibleConnections, SortIsStableAndAPrefixComesFirst) {
    // Enough equal keys that an unstable sort would reorder them (small ranges are sorted by
    // insertion, which happens to be stable).
    using K = ConnectionKind;
    std::vector<ConnectionProfile> profiles;
    for (int i = 0; i < 60; ++i) {
        const char* spelling[] = {"Same", "same", "SAME"};
        profiles.push_back(
            make(spelling[i % 3], "h" + std::to_string(i), "", "", K::Ssh, i % 2 == 0));
    }
    profiles.push_back(make("abc", "", "", "", K::Ssh, false));
    profiles.push_back(make("ab", "", "", "", K::Ssh, false));

    const auto visible = visible_connections(profiles, "");
    ASSERT_EQ(visible.size(), profiles.size());
    std::vector<std::string> expected_hosts;
    for (bool favorite : {true, false}) {
        if (!favorite) expected_hosts.insert(expected_hosts.end(), {"", ""});  // ab, abc
        for (int i = 0; i < 60; ++i) {
            if ((i % 2 == 0) == favorite) expected_hosts.push_back("h" + std::to_string(i));
        }
    }
    std::vector<std::string> hosts;
    for (const ConnectionProfile* profile : visible)
        hosts.push_back(profile->host);
    EXPECT_EQ(hosts, expected_hosts);  // equal keys keep their stored order
    EXPECT_EQ(visible[30]->name, "ab");
    EXPECT_EQ(visible[31]->name, "abc");
}

}  // namespace
}  // namespace remote
