#include "library/visible_connections.hpp"

#include <algorithm>
#include <string>

#include "base/unicode.hpp"

namespace remote {

namespace {

bool matches(const ConnectionProfile& profile, const std::string& lowered_name,
             std::string_view query) {
    if (query.empty()) return true;
    if (lowered_name.find(query) != std::string::npos) return true;
    for (std::string_view field : {std::string_view(profile.host), std::string_view(profile.user),
                                   std::string_view(profile.group), short_label(profile.kind)}) {
        if (to_lower(field).find(query) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::vector<const ConnectionProfile*> visible_connections(
    std::span<const ConnectionProfile> profiles, std::string_view search) {
    const std::string query = to_lower(trim(search));

    struct Entry {
        const ConnectionProfile* profile;
        std::string lowered_name;  // the sort key, computed once
    };
    std::vector<Entry> entries;
    for (const ConnectionProfile& profile : profiles) {
        std::string lowered_name = to_lower(profile.name);
        if (matches(profile, lowered_name, query))
            entries.push_back({&profile, std::move(lowered_name)});
    }

    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.profile->favorite != b.profile->favorite) return a.profile->favorite;
        return a.lowered_name < b.lowered_name;  // byte order: a prefix sorts first
    });

    std::vector<const ConnectionProfile*> visible;
    visible.reserve(entries.size());
    for (const Entry& entry : entries)
        visible.push_back(entry.profile);
    return visible;
}

}  // namespace remote
