// The replicated document as the application sees it: maps, collaborative texts and scalars.
#pragma once

#include "toolkit/doc/document.hpp"

namespace remote::platform {

namespace doc = ::mavo_ui::doc;

}  // namespace remote::platform
