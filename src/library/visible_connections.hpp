// The connection list as shown: the profiles matching the search text, favourites first, then
// by lower-cased name. Used by the list view and by selection renewal (its first entry).
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "library/connection_profile.hpp"

namespace remote {

// A profile's lower-cased search and sort keys.
struct SearchKeys {
    std::string_view name;
    std::string_view host;
    std::string_view user;
    std::string_view group;
};

// Pointers into `profiles`, valid while it is unchanged.
std::vector<const ConnectionProfile*> visible_connections(
    std::span<const ConnectionProfile> profiles, std::string_view search);

// The same with keys the caller keeps (cached per profile, say); each must stay valid until the
// call returns.
std::vector<const ConnectionProfile*> visible_connections(
    std::span<const ConnectionProfile> profiles, std::string_view search,
    const std::function<SearchKeys(const ConnectionProfile&)>& keys);

}  // namespace remote
