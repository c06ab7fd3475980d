#include "device/input.hpp"

#include <gtest/gtest.h>

namespace remote {
namespace {

namespace ui = platform::ui;

TEST(DevicePointer, MapsOntoThePictureWithoutTruncating) {
    const DeviceImageRect image{100, 50, 500, 350};  // 400 × 300 on screen
    using P = std::optional<std::pair<double, double>>;
    EXPECT_EQ(device_pointer_position({100, 50}, image, 1920, 1080), P({0.0, 0.0})) << "left edge";
    EXPECT_EQ(device_pointer_position({500, 200}, image, 1920, 1080), P())
        << "right edge is outside";
    EXPECT_EQ(device_pointer_position({300, 350}, image, 1920, 1080), P())
        << "bottom edge is outside";
    const auto middle = device_pointer_position({301, 200}, image, 1920, 1080);
    ASSERT_TRUE(middle);
    EXPECT_DOUBLE_EQ(middle->first, 201.0 / 400 * 1920) << "a fraction of a remote pixel is kept";
    EXPECT_DOUBLE_EQ(middle->second, 150.0 / 300 * 1080);
    const auto corner = device_pointer_position({499.99f, 349.99f}, image, 1920, 1080);
    ASSERT_TRUE(corner);
    EXPECT_LE(corner->first, 1919.0);
    EXPECT_EQ(device_pointer_position({400, 60}, image, 1, 1), P({0.0, 0.0})) << "one pixel wide";
    EXPECT_EQ(device_pointer_position({400, 60}, image, 0, 0), P({0.0, 0.0}));
    EXPECT_EQ(device_pointer_position({100, 50}, {100, 50, 100, 60}, 10, 10), P()) << "no width";
}

TEST(DevicePointer, ButtonsBecomeLinuxCodesWithAMarkerBeforeAPrimaryPress) {
    using namespace device_input;
    EXPECT_EQ(device_button_events(ui::PointerButton::Primary, true),
              (std::vector<DeviceInputEvent>{PrimaryPress{}, PointerButton{true, 272}}));
    EXPECT_EQ(device_button_events(ui::PointerButton::Primary, false),
              (std::vector<DeviceInputEvent>{PointerButton{false, 272}}));
    EXPECT_EQ(device_button_events(ui::PointerButton::Secondary, true),
              (std::vector<DeviceInputEvent>{PointerButton{true, 273}}));
    EXPECT_EQ(device_button_events(ui::PointerButton::Middle, false),
              (std::vector<DeviceInputEvent>{PointerButton{false, 274}}));
}

TEST(DeviceKeys, PhysicalKeysMapToLinuxCodes) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> table = {
        {"Digit1", 2},        {"Digit9", 10},         {"Digit0", 11},         {"KeyQ", 16},
        {"KeyP", 25},         {"KeyA", 30},           {"KeyL", 38},           {"KeyZ", 44},
        {"KeyM", 50},         {"Escape", 1},          {"Backspace", 14},      {"Tab", 15},
        {"Enter", 28},        {"Space", 57},          {"ControlLeft", 29},    {"ControlRight", 97},
        {"ShiftLeft", 42},    {"ShiftRight", 54},     {"AltLeft", 56},        {"AltRight", 100},
        {"ArrowUp", 103},     {"ArrowLeft", 105},     {"ArrowRight", 106},    {"ArrowDown", 108},
        {"F1", std::nullopt}, {"Home", std::nullopt}, {"keya", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [code, linux_code] : table)
        EXPECT_EQ(linux_key_code(code), linux_code) << code;

    ui::KeyEvent press{.key = std::string("a"), .code = "KeyA", .text = "a"};
    EXPECT_EQ(device_key_event(press), DeviceInputEvent(device_input::Key{true, 30}));
    ui::KeyEvent release{.pressed = false, .key = ui::NamedKey::Shift, .code = "ShiftLeft"};
    EXPECT_EQ(device_key_event(release), DeviceInputEvent(device_input::Key{false, 42}));
    press.marker = 7;
    EXPECT_FALSE(device_key_event(press)) << "a marked key event is not sent";
    EXPECT_FALSE(device_key_event(ui::KeyEvent{.key = ui::NamedKey::F5, .code = "F5"}));
}

}  // namespace
}  // namespace remote
