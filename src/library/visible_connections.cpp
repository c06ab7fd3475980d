/*
 * Filters the profiles by a search text, sorts what is left and returns pointers into the caller's
 * span. The first overload lower-cases the four text fields itself and hands them to the second
 * through a callback; the second does the matching and sorting on views, so the strings behind
 * them must live until it returns.
 */
#include "library/visible_connections.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/unicode.hpp"

namespace remote {

std::vector<const ConnectionProfile*> visible_connections(
    std::span<const ConnectionProfile> profiles, std::string_view search) {
    std::vector<std::array<std::string, 4>> lowered;
    lowered.reserve(profiles.size());
    for (const ConnectionProfile& profile : profiles) {
        lowered.push_back({to_lower(profile.name), to_lower(profile.host), to_lower(profile.user),
                           to_lower(profile.group)});
    }
    return visible_connections(profiles, search, [&](const ConnectionProfile& profile) {
        // The distance from the span's start gives the index, which works because the callback
        // receives a reference into that same span and not a copy.
        const auto& keys = lowered[static_cast<std::size_t>(&profile - profiles.data())];
        return SearchKeys{keys[0], keys[1], keys[2], keys[3]};
    });
}

std::vector<const ConnectionProfile*> visible_connections(
    std::span<const ConnectionProfile> profiles, std::string_view search,
    const std::function<SearchKeys(const ConnectionProfile&)>& keys) {
    const std::string query = to_lower(trim(search));
    // The kinds' search labels, lower-cased once.
    std::array<std::string, 4> kinds;
    // Slot i is the label of the kind with value i, so a kind with value 4 would need a longer
    // array.
    for (std::size_t kind = 0; kind < kinds.size(); ++kind)
        kinds[kind] = to_lower(short_label(static_cast<ConnectionKind>(kind)));

    struct Entry {
        const ConnectionProfile* profile;
        SearchKeys keys;
    };
    std::vector<Entry> entries;
    entries.reserve(profiles.size());
    for (const ConnectionProfile& profile : profiles) {
        const SearchKeys key = keys(profile);
        const auto has = [&](std::string_view field) {
            return field.find(query) != std::string_view::npos;
        };
        if (query.empty() || has(key.name) || has(key.host) || has(key.user) || has(key.group) ||
            has(kinds[static_cast<std::size_t>(profile.kind)]))
            entries.push_back({&profile, key});
    }

    // Stable, so entries that agree in favourite and name keep the order of `profiles`.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.profile->favorite != b.profile->favorite) return a.profile->favorite;
        return a.keys.name < b.keys.name;  // byte order: a prefix sorts first
    });

    std::vector<const ConnectionProfile*> visible;
    visible.reserve(entries.size());
    for (const Entry& entry : entries)
        visible.push_back(entry.profile);
    return visible;
}

}  // namespace remote
