// Texts and geometry the pages share: how a profile is described, the list's summary line, text
// wrapping and where a remote picture goes in its area.
#pragma once

#include <cstdint>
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
// When the profile was last used, as of `now` (seconds since 1970): "just now", "12 min ago",
// "3 h ago" (earlier today), "yesterday", "12 Dec", "12 Dec 2025" (days in the local time zone);
// the stored text when no time was recorded ("Never").
std::string last_used_text(const ConnectionProfile& profile, std::int64_t now);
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

// Splits `text` at spaces into lines no wider than `width` (a word wider than that is broken
// between characters over lines of its own, never cut); at most `max_lines`, the last one ending
// in "…" when text was left out.
std::vector<std::string> wrap_text(const ui::TextRenderer& text, std::string_view words, float size,
                                   float width, std::size_t max_lines = 64);
// `text` cut to `width`, ending in "…" when it was cut.
std::string elide(const ui::TextRenderer& text, std::string_view line, float size, int weight,
                  float width);

// Where an image of `width` × `height` goes in `area`: scaled to fit, its aspect kept (it may
// grow), and centred.
ui::Rect fit_image(int width, int height, ui::Rect area);

// Where a remote picture goes in `area`: fitted, or at 1:1, one picture pixel to a physical
// pixel (`scale` physical pixels make a logical one). At 1:1 an axis the picture fits on is
// centred; on one it does not, the view shows the part `pan` (logical pixels from the picture's
// top left) points at, `pan` clamped to what there is.
struct PicturePlacement {
    ui::Rect dest;     // the whole picture, perhaps reaching beyond the area
    ui::Rect visible;  // the part of the area it covers
};
PicturePlacement place_picture(int width, int height, ui::Rect area, bool fit, float scale,
                               ui::Point& pan);

}  // namespace remote::view
