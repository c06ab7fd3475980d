// Input for another device's workspace: pointer positions in remote pixels, buttons and physical
// keys as Linux input event codes. Pure functions; the session page decides when input reaches
// the device at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/relay.hpp"
#include "platform/ui.hpp"

namespace remote {

namespace device_input = platform::relay::input;
using DeviceInputEvent = platform::relay::InputEvent;

// Where the remote picture is on screen (logical pixels), as the page last painted it.
struct DeviceImageRect {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
};

// A logical position in remote pixels, clamped to [0, size − 1] and not truncated, when it lies
// on the picture (left and top edges inclusive, right and bottom exclusive).
std::optional<std::pair<double, double>> device_pointer_position(platform::ui::Point position,
                                                                 const DeviceImageRect& image,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height);

// A button change as the events it becomes: primary 272, secondary 273, middle 274; a primary
// press is preceded by the primary-press marker.
std::vector<DeviceInputEvent> device_button_events(platform::ui::PointerButton button,
                                                   bool pressed);

// The Linux key code of a physical key, by its W3C `code` value; nothing outside the table.
std::optional<std::uint32_t> linux_key_code(std::string_view code);

// A key press or release as the event it becomes; nothing for keys outside the table and for
// events that carry the platform's key marker.
std::optional<DeviceInputEvent> device_key_event(const platform::ui::KeyEvent& key);

}  // namespace remote
