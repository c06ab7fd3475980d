// Device endpoint ids as the application sees them. The relay's own parser and printer decide
// what a valid id is; the application only asks.
#pragma once

#include "toolkit/relay/endpoint_id.hpp"

namespace remote::platform {

using mavo_relay::EndpointId;

inline bool is_endpoint_id(std::string_view text) {
    return EndpointId::parse(text).has_value();
}

}  // namespace remote::platform
