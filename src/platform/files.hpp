// The platform's file services as the application sees them.
#pragma once

#include "toolkit/fs/files.hpp"

namespace remote::platform {

namespace files = ::mavo_ui::files;

}  // namespace remote::platform
