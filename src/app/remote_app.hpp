// The application object: the saved connections in memory and the shell's layout state. The
// toolkit owns it and drives it through its hooks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "library/connection_profile.hpp"
#include "platform/ui.hpp"

namespace remote {

namespace ui = platform::ui;

// The navigation rail's open setting.
enum class NavigationSetting : std::uint8_t { Closed, Open, Automatic };

class RemoteApp final : public ui::App {
  public:
    // Content narrower than this uses the narrow layout.
    static constexpr float narrow_below = 720;

    RemoteApp() = default;

    // Library: the in-memory copy of the saved connections, replaced by the document's whenever
    // the two differ.
    std::vector<ConnectionProfile> connections;
    std::optional<Uuid> selected_id;
    std::string search;
    bool sample_library = false;
    bool document_adopted = false;

    // Session: the profile of the current or last started session.
    std::optional<Uuid> session_target;

    // Layout.
    ui::Rect content;
    bool narrow = false;
    NavigationSetting navigation = NavigationSetting::Automatic;
    std::optional<NavigationSetting> layout_override;  // from a review state, for the next layout
    std::optional<bool> last_seen_narrow;
    ui::nav_split::FlapState flap;
    bool animations_off = false;
    bool needs_repaint = true;

    // Open or closed, with Automatic resolved by the layout.
    bool navigation_open() const;

    // Hooks.
    std::string_view type_name() const override { return "RemoteApp"; }
    void document_changed(ui::doc::Document& document) override;
    void layout(ui::Rect content_rect) override;
    void paint(ui::Frame& frame) override;
    ui::a11y::AccessNode accessibility() const override;
    bool redraw_needed() const override { return needs_repaint; }
    void reset_redraw() override { needs_repaint = false; }
    bool animation_pending() const override;
    void set_animations_off(bool off) override;
    ui::Rect content_rect() const override { return content; }
};

}  // namespace remote
