// The connection list as shown: the profiles matching the search text, favourites first, then
// by lower-cased name. Used by the list view and by selection renewal (its first entry).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "library/connection_profile.hpp"

namespace remote {

// Pointers into `profiles`, valid while it is unchanged.
std::vector<const ConnectionProfile*> visible_connections(
    std::span<const ConnectionProfile> profiles, std::string_view search);

}  // namespace remote
