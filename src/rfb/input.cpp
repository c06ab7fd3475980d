#include "rfb/input.hpp"

#include <algorithm>
#include <cmath>

namespace remote {
namespace {

namespace ui = platform::ui;

// The first Unicode scalar of UTF-8 text.
std::optional<std::uint32_t> first_scalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto lead = static_cast<std::uint8_t>(text[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (text.size() < length) return std::nullopt;
    std::uint32_t value = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 6) | (static_cast<std::uint8_t>(text[i]) & 0x3Fu);
    return value;
}

}  // namespace

std::optional<std::uint32_t> vnc_keysym(const ui::KeyEvent& key) {
    if (!key.pressed) return std::nullopt;
    if (const ui::NamedKey* named = key.named()) {
        switch (*named) {
            case ui::NamedKey::Enter:
                return 0xFF0D;
            case ui::NamedKey::Tab:
                return 0xFF09;
            case ui::NamedKey::Space:
                return 0x20;
            case ui::NamedKey::ArrowDown:
                return 0xFF54;
            case ui::NamedKey::ArrowLeft:
                return 0xFF51;
            case ui::NamedKey::ArrowRight:
                return 0xFF53;
            case ui::NamedKey::ArrowUp:
                return 0xFF52;
            case ui::NamedKey::Backspace:
                return 0xFF08;
            case ui::NamedKey::Delete:
                return 0xFFFF;
            case ui::NamedKey::Escape:
                return 0xFF1B;
            default:
                break;
        }
    }
    return first_scalar(key.text);
}

std::vector<VncInput> vnc_key_events(const ui::KeyEvent& key) {
    const auto keysym = vnc_keysym(key);
    if (!keysym) return {};
    return {vnc::Key{true, *keysym}, vnc::Key{false, *keysym}};
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> vnc_pointer_position(
    ui::Point position, const ImagePlacement& image, std::uint16_t width, std::uint16_t height) {
    const double span_x = double{image.right} - image.left;
    const double span_y = double{image.bottom} - image.top;
    if (span_x <= 0 || span_y <= 0 || width == 0 || height == 0) return std::nullopt;
    if (position.x < image.left || position.x >= image.right || position.y < image.top ||
        position.y >= image.bottom) {
        return std::nullopt;
    }
    const auto axis = [](double offset, double span, std::uint16_t size) {
        const double scaled = std::clamp(offset / span * size, 0.0, double(size - 1));
        return static_cast<std::uint16_t>(std::min(std::trunc(scaled), 65535.0));
    };
    return std::pair{axis(double{position.x} - image.left, span_x, width),
                     axis(double{position.y} - image.top, span_y, height)};
}

std::uint8_t vnc_button_bit(ui::PointerButton button) {
    switch (button) {
        case ui::PointerButton::Primary:
            return 1;
        case ui::PointerButton::Middle:
            return 2;
        case ui::PointerButton::Secondary:
            return 4;
    }
    return 0;
}

std::uint8_t vnc_button_mask(std::uint8_t mask, ui::PointerButton button, bool pressed) {
    const std::uint8_t bit = vnc_button_bit(button);
    return pressed ? static_cast<std::uint8_t>(mask | bit) : static_cast<std::uint8_t>(mask & ~bit);
}

}  // namespace remote
