#include "vt/terminal_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace remote {
namespace {

namespace ui = platform::ui;

// Paints `screen` into a fresh scene with the real monospace face.
struct Painted {
    ui::TextShaper shaper;
    ui::TextRenderer monospace{shaper, ui::FontFamily::Mono};
    ui::Scene scene{ui::Size{800, 600}};

    explicit Painted(const TerminalScreen* screen, ui::Rect area = {100, 50, 700, 540}) {
        paint_terminal(scene, monospace, area, screen);
    }
    std::vector<const ui::draw::Text*> texts() const { return scene.texts(); }
};

TEST(TerminalView, SplitsRowsIntoMaximalRunsOfOneStyle) {
    TerminalScreen screen(80, 2);
    screen.feed("\x1b[31mab\x1b[0m");
    const auto runs = terminal_runs(screen.row(0));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], (TerminalRun{0, 2, TermColor::indexed(1), false, "ab"}));
    EXPECT_EQ(runs[1],
              (TerminalRun{2, 78, TermColor::default_color(), false, std::string(78, ' ')}));

    screen.feed("\r\nx\x1b[1my\x1b[22mz\x1b[1;39m\xC3\xA9");
    const auto mixed = terminal_runs(screen.row(1));
    ASSERT_EQ(mixed.size(), 5u) << "a bold cell between two regular ones splits the row";
    EXPECT_EQ(mixed[0].text, "x");
    EXPECT_TRUE(mixed[1].bold);
    EXPECT_EQ(mixed[2].text, "z");
    EXPECT_EQ(mixed[3].text, "\xC3\xA9");
    EXPECT_EQ(mixed[4].length, 76u);
}

TEST(TerminalView, PaintsRunsAtTheirCellsAndTheCursorBlock) {
    TerminalScreen screen(80, 24);
    screen.feed("\x1b[31mab\x1b[0m\r\n\x1b[1mbold");
    const Painted painted(&screen);
    const auto texts = painted.texts();
    // Two runs on row 0, two on row 1, one on each of the other 22.
    ASSERT_EQ(texts.size(), 2u + 2u + 22u);
    const ui::TerminalPalette& palette = ui::TerminalPalette::dark();
    EXPECT_EQ(texts[0]->text, "ab");
    EXPECT_EQ(texts[0]->origin, (ui::Point{116, 66}));
    EXPECT_EQ(texts[0]->style.color, palette.indexed[1]);
    EXPECT_EQ(texts[0]->style.size, 14);
    EXPECT_EQ(texts[1]->origin.x, 116 + 16.8f);
    EXPECT_EQ(texts[1]->style.color, palette.foreground);
    EXPECT_EQ(texts[2]->text, "bold");
    EXPECT_EQ(texts[2]->origin, (ui::Point{116, 66 + 21}));
    EXPECT_EQ(texts[2]->style.weight, 3);
    EXPECT_EQ(texts[3]->style.weight, 0);

    const auto& commands = painted.scene.commands();
    ASSERT_TRUE(std::holds_alternative<ui::draw::Fill>(commands.front()));
    EXPECT_EQ(std::get<ui::draw::Fill>(commands.front()).color, palette.background);
    const auto cursor = std::get<ui::draw::Fill>(commands[commands.size() - 2]);
    EXPECT_EQ(cursor.rect, (ui::Rect{116 + 8.4f * 4, 66 + 21, 8.4f, 16.8f}));
    EXPECT_FLOAT_EQ(cursor.color.a, 0.6f * palette.foreground.a);
    EXPECT_TRUE(std::holds_alternative<ui::draw::Pop>(commands.back()));
}

TEST(TerminalView, DrawsTheCursorAtThePendingWrapColumn) {
    TerminalScreen screen(80, 24);
    screen.feed(std::string(80, 'x'));
    const Painted painted(&screen, {0, 0, 800, 600});
    const auto& commands = painted.scene.commands();
    const auto cursor = std::get<ui::draw::Fill>(commands[commands.size() - 2]);
    EXPECT_FLOAT_EQ(cursor.rect.x, 16 + 672);
    EXPECT_FLOAT_EQ(cursor.rect.y, 16);
}

TEST(TerminalView, WithoutAScreenOnlyTheBackground) {
    const Painted painted(nullptr);
    ASSERT_EQ(painted.scene.commands().size(), 1u);
    EXPECT_TRUE(painted.texts().empty());
}

TEST(TerminalView, EncodesKeyPresses) {
    using ui::NamedKey;
    struct Case {
        std::string label;
        ui::KeyEvent key;
        std::optional<std::string> bytes;
    };
    const auto named = [](NamedKey key, ui::Modifiers modifiers = {}, std::string text = {}) {
        return ui::KeyEvent{.key = key, .text = std::move(text), .modifiers = modifiers};
    };
    const auto character = [](std::string key, std::string text, ui::Modifiers modifiers = {}) {
        return ui::KeyEvent{.key = std::move(key), .text = std::move(text), .modifiers = modifiers};
    };
    const ui::Modifiers control{.control = true};
    const ui::Modifiers shift{.shift = true};
    const std::vector<Case> cases = {
        {"Enter", named(NamedKey::Enter), "\r"},
        {"Tab", named(NamedKey::Tab), "\t"},
        {"Shift+Tab", named(NamedKey::Tab, shift), "\t"},
        {"Space", named(NamedKey::Space, {}, " "), " "},
        {"Up", named(NamedKey::ArrowUp), "\x1b[A"},
        {"Down", named(NamedKey::ArrowDown), "\x1b[B"},
        {"Right", named(NamedKey::ArrowRight), "\x1b[C"},
        {"Left", named(NamedKey::ArrowLeft), "\x1b[D"},
        {"Home", named(NamedKey::Home), "\x1b[H"},
        {"End", named(NamedKey::End), "\x1b[F"},
        {"Backspace", named(NamedKey::Backspace), "\x7f"},
        {"Shift+Delete", named(NamedKey::Delete, shift), "\x1b[3~"},
        {"Escape", named(NamedKey::Escape), "\x1b"},
        {"Page up", named(NamedKey::PageUp), std::nullopt},
        {"F5", named(NamedKey::F5), std::nullopt},
        {"a named key with text", named(NamedKey::Insert, {}, "x"), "x"},
        {"Control+A", character("a", "", control), "\x01"},
        {"Control+C", character("c", "", control), "\x03"},
        {"Control+Shift+Z", character("Z", "", {.shift = true, .control = true}), "\x1a"},
        {"Control+1 with text", character("1", "1", control), "1"},
        {"Control+1 without text", character("1", "", control), "1"},
        {"a letter", character("a", "a"), "a"},
        {"shifted", character("a", "A", shift), "A"},
        {"Alt adds nothing", character("x", "x", {.alt = true}), "x"},
        {"a character without text", character("é", ""), "é"},
        {"input-method text", ui::KeyEvent{.text = "日本"}, "日本"},
        {"a release", ui::KeyEvent{.pressed = false, .key = std::string("a")}, std::nullopt},
    };
    for (const Case& item : cases)
        EXPECT_EQ(terminal_key_bytes(item.key), item.bytes) << item.label;
}

}  // namespace
}  // namespace remote
