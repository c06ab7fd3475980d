// The UI toolkit as the application sees it: hosting, hooks, painting, text, widgets,
// accessibility and input. Everything in src/ reaches the toolkit through this name.
#pragma once

#include "toolkit/doc/document.hpp"
#include "toolkit/doc/store.hpp"
#include "toolkit/ui/accessibility.hpp"
#include "toolkit/ui/app.hpp"
#include "toolkit/ui/input.hpp"
#include "toolkit/ui/launcher.hpp"
#include "toolkit/ui/scene.hpp"
#include "toolkit/ui/style.hpp"
#include "toolkit/ui/text.hpp"
#include "toolkit/ui/widgets/clipboard.hpp"
#include "toolkit/ui/widgets/controls.hpp"
#include "toolkit/ui/widgets/nav_split.hpp"
#include "toolkit/ui/widgets/text_input.hpp"
#include "toolkit/ui/widgets/tooltip.hpp"

namespace remote::platform {

namespace ui = ::mavo_ui;

}  // namespace remote::platform
