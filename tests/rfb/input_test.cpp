#include "rfb/input.hpp"

#include <gtest/gtest.h>

namespace remote {
namespace {

namespace ui = platform::ui;

TEST(VncKeys, PressesBecomeKeysymsDownThenUp) {
    struct Case {
        std::string label;
        ui::KeyEvent key;
        std::optional<std::uint32_t> keysym;
    };
    const auto named = [](ui::NamedKey key, std::string text = {}) {
        return ui::KeyEvent{.key = key, .text = std::move(text)};
    };
    const auto typed = [](std::string key, std::string text) {
        return ui::KeyEvent{.key = std::move(key), .text = std::move(text)};
    };
    const std::vector<Case> cases = {
        {"Enter", named(ui::NamedKey::Enter), 0xFF0D},
        {"Tab", named(ui::NamedKey::Tab), 0xFF09},
        {"Space", named(ui::NamedKey::Space, " "), 0x20},
        {"Down", named(ui::NamedKey::ArrowDown), 0xFF54},
        {"Left", named(ui::NamedKey::ArrowLeft), 0xFF51},
        {"Right", named(ui::NamedKey::ArrowRight), 0xFF53},
        {"Up", named(ui::NamedKey::ArrowUp), 0xFF52},
        {"Backspace", named(ui::NamedKey::Backspace), 0xFF08},
        {"Delete", named(ui::NamedKey::Delete), 0xFFFF},
        {"Escape", named(ui::NamedKey::Escape), 0xFF1B},
        {"Home sends nothing", named(ui::NamedKey::Home), std::nullopt},
        {"F1 sends nothing", named(ui::NamedKey::F1), std::nullopt},
        {"shifted letter", typed("a", "A"), 0x41},
        {"e acute", typed("é", "é"), 0xE9},
        {"euro", typed("e", "€"), 0x20AC},
        {"emoji", ui::KeyEvent{.text = "😀x"}, 0x1F600},
        {"no text", typed("a", ""), std::nullopt},
        {"release", ui::KeyEvent{.pressed = false, .key = ui::NamedKey::Enter}, std::nullopt},
    };
    for (const Case& item : cases)
        EXPECT_EQ(vnc_keysym(item.key), item.keysym) << item.label;
    EXPECT_EQ(vnc_key_events(named(ui::NamedKey::Enter)),
              (std::vector<VncInput>{vnc::Key{true, 0xFF0D}, vnc::Key{false, 0xFF0D}}));
    EXPECT_TRUE(vnc_key_events(named(ui::NamedKey::PageUp)).empty());
}

TEST(VncPointer, MapsOntoTheImageWithItsEdges) {
    const ImagePlacement image{100, 50, 500, 350};  // 400 × 300 on screen
    struct Case {
        ui::Point at;
        std::optional<std::pair<std::uint16_t, std::uint16_t>> expected;
    };
    const std::vector<Case> cases = {
        {{100, 50}, std::pair<std::uint16_t, std::uint16_t>{0, 0}},
        {{499.9f, 349.9f}, std::pair<std::uint16_t, std::uint16_t>{799, 599}},
        {{300, 200}, std::pair<std::uint16_t, std::uint16_t>{400, 300}},
        {{500, 200}, std::nullopt},  // the right edge is outside
        {{300, 350}, std::nullopt},
        {{99.9f, 200}, std::nullopt},
    };
    for (const Case& item : cases)
        EXPECT_EQ(vnc_pointer_position(item.at, image, 800, 600), item.expected)
            << item.at.x << "," << item.at.y;
    EXPECT_EQ(vnc_pointer_position({100, 50}, {100, 50, 100, 350}, 800, 600), std::nullopt)
        << "no width";
    EXPECT_EQ(vnc_pointer_position({100.5f, 50.5f}, {100, 50, 101, 51}, 1, 1),
              (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
}

TEST(VncPointer, ButtonsSetAndClearTheirBits) {
    std::uint8_t mask = 0;
    mask = vnc_button_mask(mask, ui::PointerButton::Secondary, true);
    EXPECT_EQ(mask, 4);
    mask = vnc_button_mask(mask, ui::PointerButton::Primary, true);
    EXPECT_EQ(mask, 5);
    mask = vnc_button_mask(mask, ui::PointerButton::Middle, true);
    EXPECT_EQ(mask, 7);
    mask = vnc_button_mask(mask, ui::PointerButton::Primary, false);
    EXPECT_EQ(mask, 6);
}

}  // namespace
}  // namespace remote
