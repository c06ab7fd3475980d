// The action framework as the application sees it: typed actions, their registry, dispatch
// through the host, invocation records.
#pragma once

#include "platform/document.hpp"
#include "toolkit/actions/action.hpp"
#include "toolkit/actions/resource.hpp"
#include "toolkit/ui/action_host.hpp"

namespace remote::platform {

namespace actions = ::mavo_actions;
using ActionHost = ::mavo_ui::ActionHost;

}  // namespace remote::platform
