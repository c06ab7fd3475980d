// Texts and geometry the pages share: how a profile is described, the list's summary line, text
// wrapping and where a remote picture goes in its area.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/connection_profile.hpp"
#include "platform/ui.hpp"

namespace remote::view {

namespace ui = platform::ui;

// "online", "offline", "status unknown".
std::string_view presence_text(Presence presence);
// "Mavo device 0123456789ab…", "host", "host:port", "user@host:port".
std::string target_text(const ConnectionProfile& profile);
// "via Jump host" for a profile that goes through a saved SSH connection (its name, or its host
// when it has none); empty otherwise.
std::string gateway_text(const ConnectionProfile& profile,
                         std::span<const ConnectionProfile> library);
// "ready to connect", the first validation message of an invalid profile, or why it cannot
// connect.
std::string readiness_text(const ConnectionProfile& profile,
                           std::span<const ConnectionProfile> library);
// "{saved} saved · {online} online[ · {connectable} connectable here]".
std::string summary_line(std::size_t saved, std::size_t online, std::size_t connectable);

// Splits `text` at spaces into lines no wider than `width` (a word wider than that gets a line of
// its own); at most `max_lines`, the last one ending in "…" when text was left out.
std::vector<std::string> wrap_text(const ui::TextRenderer& text, std::string_view words, float size,
                                   float width, std::size_t max_lines = 64);
// `text` cut to `width`, ending in "…" when it was cut.
std::string elide(const ui::TextRenderer& text, std::string_view line, float size, int weight,
                  float width);

// Where an image of `width` × `height` goes in `area`: scaled to fit (aspect kept, may grow), or
// at 1:1 (each side at most the area's, squeezed on its own), centred either way.
ui::Rect place_image(int width, int height, ui::Rect area, bool fit);

}  // namespace remote::view
