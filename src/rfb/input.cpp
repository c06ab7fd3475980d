/*
 * Turns key and pointer events of the user interface into what an RFB server expects: X11 keysyms
 * going down and up, framebuffer coordinates and a button mask. `vnc_keysym` chooses the keysym
 * for a press, and `VncKeyboard` remembers it in `held_` under the key's identity, so that the
 * release sends the same one whatever the modifiers have become. `release_all` lets go of what is
 * still held. The pointer functions keep no state; the caller holds the mask and passes it in each
 * time.
 */
#include "rfb/input.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace remote {
namespace {

namespace ui = platform::ui;

// The Unicode scalars of UTF-8 text; ill-formed bytes end it.
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[at]);
        // The lead byte gives the length. 0 marks bytes that cannot start a character:
        // continuation bytes, 0xC0 and 0xC1 (which could only begin overlong forms), and 0xF5
        // upwards, past U+10FFFF.
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xC2 ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF5 ? 4
                                                 : 0;
        if (length == 0 || at + length > text.size()) break;
        // Shifting the mask drops the length bits: two bytes keep 0x1F, three 0x0F, four 0x07. C3
        // A9 gives 3, then 3 << 6 | 0x29 = 0xE9, "é".
        char32_t value = length == 1 ? lead : lead & (0x7Fu >> length);
        bool ok = true;
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<std::uint8_t>(text[at + i]);
            ok = ok && (next & 0xC0) == 0x80;
            value = (value << 6) | (next & 0x3Fu);
        }
        // The smallest value that needs this length. E0 80 80 decodes to 0, below 0x800, and is
        // refused as overlong; surrogates are refused too.
        const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (!ok || (length > 1 && value < least) || value > 0x10FFFF ||
            (value >= 0xD800 && value <= 0xDFFF))
            break;
        out.push_back(value);
        at += length;
    }
    return out;
}

// Keys whose place on the keyboard decides what they send: the keypad, with or without Num Lock
// (a press that typed something had it).
std::optional<std::uint32_t> keypad_keysym(const ui::KeyEvent& key) {
    const std::string_view code = key.code;
    if (!code.starts_with("Numpad")) return std::nullopt;
    const std::string_view which = code.substr(6);
    struct Operator {
        std::string_view name;
        std::uint32_t keysym;
    };
    static constexpr Operator operators[] = {
        {"Enter", 0xFF8D},  {"Add", 0xFFAB},   {"Subtract", 0xFFAD}, {"Multiply", 0xFFAA},
        {"Divide", 0xFFAF}, {"Equal", 0xFFBD}, {"Comma", 0xFFAC},
    };
    for (const Operator& item : operators)
        if (which == item.name) return item.keysym;
    // Text is the sign of Num Lock: Numpad7 with text gives 0xFFB7 (KP_7), without it 0xFF95
    // (KP_Home).
    const bool typed = !key.text.empty();
    if (which == "Decimal") return typed ? 0xFFAE : 0xFF9F;  // KP_Decimal, KP_Delete
    // Other keypad keys give nothing here, and `vnc_keysym` goes on to their name or text.
    if (which.size() != 1 || which[0] < '0' || which[0] > '9') return std::nullopt;
    const int digit = which[0] - '0';
    // KP_Insert, KP_End, KP_Down, KP_Next, KP_Left, KP_Begin, KP_Right, KP_Home, KP_Up, KP_Prior
    static constexpr std::uint32_t navigation[] = {0xFF9E, 0xFF9C, 0xFF99, 0xFF9B, 0xFF96,
                                                   0xFF9D, 0xFF98, 0xFF95, 0xFF97, 0xFF9A};
    return typed ? 0xFFB0 + static_cast<std::uint32_t>(digit) : navigation[digit];
}

std::optional<std::uint32_t> named_keysym(ui::NamedKey named, std::string_view code) {
    using ui::NamedKey;
    // Only modifiers differ by side. A code such as "ShiftRight" picks the right-hand keysym; an
    // empty or unknown code counts as left.
    const bool right = code.ends_with("Right");
    switch (named) {
        case NamedKey::Enter:
            return 0xFF0D;
        case NamedKey::Tab:
            return 0xFF09;
        case NamedKey::Space:
            return 0x20;
        case NamedKey::Backspace:
            return 0xFF08;
        case NamedKey::Delete:
            return 0xFFFF;
        case NamedKey::Escape:
            return 0xFF1B;
        case NamedKey::Insert:
            return 0xFF63;
        case NamedKey::ArrowUp:
            return 0xFF52;
        case NamedKey::ArrowDown:
            return 0xFF54;
        case NamedKey::ArrowLeft:
            return 0xFF51;
        case NamedKey::ArrowRight:
            return 0xFF53;
        case NamedKey::Home:
            return 0xFF50;
        case NamedKey::End:
            return 0xFF57;
        case NamedKey::PageUp:
            return 0xFF55;
        case NamedKey::PageDown:
            return 0xFF56;
        case NamedKey::Shift:
            return right ? 0xFFE2 : 0xFFE1;
        case NamedKey::Control:
            return right ? 0xFFE4 : 0xFFE3;
        case NamedKey::Alt:
            return right ? 0xFFEA : 0xFFE9;
        case NamedKey::AltGraph:
            return 0xFE03;  // ISO_Level3_Shift
        case NamedKey::Super:
            return right ? 0xFFEC : 0xFFEB;
        case NamedKey::CapsLock:
            return 0xFFE5;
        case NamedKey::NumLock:
            return 0xFF7F;
        case NamedKey::ScrollLock:
            return 0xFF14;
        case NamedKey::PrintScreen:
            return 0xFF61;
        case NamedKey::Pause:
            return 0xFF13;
        case NamedKey::ContextMenu:
            return 0xFF67;
        default:
            break;
    }
    // The arithmetic needs F1 to F12, and F13 to F24, to be consecutive in the enum. F5 is 0xFFBE
    // + 4 = 0xFFC2, and F13 carries on at 0xFFCA.
    const auto index = static_cast<std::uint32_t>(named);
    if (named >= NamedKey::F1 && named <= NamedKey::F12)
        return 0xFFBE + index - static_cast<std::uint32_t>(NamedKey::F1);
    if (named >= NamedKey::F13 && named <= NamedKey::F24)
        return 0xFFCA + index - static_cast<std::uint32_t>(NamedKey::F13);
    return std::nullopt;
}

// What identifies the physical key of an event, for matching its release to its press.
std::string key_identity(const ui::KeyEvent& key) {
    // The physical code comes first because it stays the same when Shift or the layout changes the
    // character. The "#" and "'" prefixes keep the fallbacks from matching a code or each other.
    if (!key.code.empty()) return key.code;
    if (const ui::NamedKey* named = key.named())
        return "#" + std::to_string(static_cast<int>(*named));
    if (const std::string* character = key.character()) return "'" + *character;
    return {};
}

}  // namespace

std::uint32_t unicode_keysym(char32_t character) {
    // Printable Latin-1 characters are their own keysyms; others get the X11 Unicode flag, so "é"
    // is 0xE9 and "€" (U+20AC) is 0x010020AC.
    if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF))
        return static_cast<std::uint32_t>(character);
    return 0x01000000u | static_cast<std::uint32_t>(character);
}

std::optional<std::uint32_t> vnc_keysym(const ui::KeyEvent& key) {
    // The keypad goes first, or its Enter would be sent as the main Return (0xFF0D) instead of
    // KP_Enter (0xFF8D).
    if (auto keypad = keypad_keysym(key)) return keypad;
    // Ends the search even when the name has no keysym, so any text that comes with a named key is
    // not used.
    if (const ui::NamedKey* named = key.named()) return named_keysym(*named, key.code);
    // One key carries one keysym, so only the first character of the text counts. Without text, as
    // with many shortcuts, the key's own character is used below.
    if (const auto typed = scalars(key.text); !typed.empty()) return unicode_keysym(typed.front());
    const std::string* character = key.character();
    if (!character) return std::nullopt;
    const auto own = scalars(*character);
    if (own.empty()) return std::nullopt;
    char32_t value = own.front();
    // A shortcut's Shift still makes a capital, as the layout would.
    if (key.modifiers.shift && value >= U'a' && value <= U'z') value -= U'a' - U'A';
    return unicode_keysym(value);
}

std::vector<VncInput> VncKeyboard::key(const ui::KeyEvent& key) {
    // Text with no key behind it: each character is pressed and released at once and never enters
    // `held_`, so there is nothing left to let go of.
    if (key.text_only()) {
        std::vector<VncInput> out;
        for (const char32_t character : scalars(key.text)) {
            // Control characters are skipped; `unicode_keysym` would turn them into Unicode
            // keysyms that stand for no key.
            if (character < 0x20 || (character >= 0x7F && character < 0xA0)) continue;
            out.push_back(vnc::Key{true, unicode_keysym(character)});
            out.push_back(vnc::Key{false, unicode_keysym(character)});
        }
        // Only the press types, or the text would arrive a second time with the release.
        return key.pressed ? out : std::vector<VncInput>{};
    }
    const std::string identity = key_identity(key);
    const auto held = std::find_if(held_.begin(), held_.end(),
                                   [&](const Held& item) { return item.key == identity; });
    if (!key.pressed) {
        // The press was never sent, or `release_all` has already let go of it, so the server is
        // told nothing.
        if (held == held_.end()) return {};
        // Copied before `erase`, which ends the life of the entry. If Shift+A went down as 0x41
        // and Shift is let go first, the release still sends 0x41, not 0x61, which would leave the
        // capital stuck down on the server.
        const std::uint32_t keysym = held->keysym;
        held_.erase(held);
        return {vnc::Key{false, keysym}};
    }
    // A repeat, or a press whose release never came: down again, as it went down first.
    if (held != held_.end()) return {vnc::Key{true, held->keysym}};
    const auto keysym = vnc_keysym(key);
    // Not recorded either, so the release of such a key is silent too.
    if (!keysym) return {};
    held_.push_back({identity, *keysym});
    return {vnc::Key{true, *keysym}};
}

std::vector<VncInput> VncKeyboard::release_all() {
    std::vector<VncInput> out;
    // Last pressed, first released: in Ctrl+C the C goes up before Ctrl, and the server never sees
    // C held without its modifier.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
        out.push_back(vnc::Key{false, it->keysym});
    held_.clear();
    return out;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> vnc_pointer_position(
    ui::Point position, const ImagePlacement& image, std::uint16_t width, std::uint16_t height) {
    const double span_x = double{image.right} - image.left;
    const double span_y = double{image.bottom} - image.top;
    // An image with no area would mean dividing by zero below, and an empty framebuffer has no
    // pixel to point at.
    if (span_x <= 0 || span_y <= 0 || width == 0 || height == 0) return std::nullopt;
    // The left and top edges belong to the image, the right and bottom ones do not. Outside it
    // there is no position, rather than the nearest edge.
    if (position.x < image.left || position.x >= image.right || position.y < image.top ||
        position.y >= image.bottom) {
        return std::nullopt;
    }
    // Scales from the image on screen to framebuffer pixels: with the image from 100 to 500 and a
    // width of 800, x = 300 gives 200 / 400 * 800 = 400. The clamp keeps the result at 799 or
    // less, since x = 499.9 would give 799.8.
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
    // No bit, so a button not listed above leaves the mask as it was.
    return 0;
}

// The mask is the full set of buttons held, as RFB pointer events carry it: with Primary down (1),
// pressing Secondary gives 5, and letting go of Primary then gives 4. Repeating a press or a
// release changes nothing.
std::uint8_t vnc_button_mask(std::uint8_t mask, ui::PointerButton button, bool pressed) {
    const std::uint8_t bit = vnc_button_bit(button);
    return pressed ? static_cast<std::uint8_t>(mask | bit) : static_cast<std::uint8_t>(mask & ~bit);
}

}  // namespace remote
