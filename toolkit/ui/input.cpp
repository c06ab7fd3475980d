/*
 * Turns one input event into a single line of text by trying the variant's alternatives in turn,
 * with the wheel as what is left.
 */
#include "toolkit/ui/input.hpp"

#include <cstdio>

namespace mavo_ui {

namespace {

// Each name brings its own leading space, so the result can be appended as it is, and is empty
// when nothing is held.
std::string modifier_names(const Modifiers& mods) {
    std::string out;
    if (mods.control) out += " ctrl";
    if (mods.shift) out += " shift";
    if (mods.alt) out += " alt";
    if (mods.alt_graph) out += " altgr";
    if (mods.super) out += " super";
    return out;
}

std::string point(Point p) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%g,%g", static_cast<double>(p.x),
                  static_cast<double>(p.y));
    return buffer;
}

}  // namespace

std::string describe(const InputEvent& event, bool hidden) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) {
        std::string out = key->pressed ? "key press" : "key release";
        // Returns before the repeat flag, code, text and modifiers are added.
        if (hidden) return out + " into a hidden field";
        if (key->repeat) out += " repeat";
        out += " " + (key->code.empty() ? std::string("-") : key->code);
        if (!key->text.empty()) out += " text=" + key->text;
        return out + modifier_names(key->modifiers);
    }
    if (const auto* pointer = std::get_if<PointerEvent>(&event)) {
        // Both tables are indexed by the enum's value, so their order must follow Kind and
        // PointerButton.
        static constexpr const char* kinds[] = {"move", "press", "release"};
        static constexpr const char* buttons[] = {"primary", "secondary", "middle"};
        std::string out = std::string("pointer ") + kinds[static_cast<int>(pointer->kind)] + " " +
                          point(pointer->position);
        if (pointer->kind != PointerEvent::Kind::Move)
            out += std::string(" ") + buttons[static_cast<int>(pointer->button)];
        return out + modifier_names(pointer->modifiers);
    }
    if (const auto* focus = std::get_if<FocusEvent>(&event))
        return focus->focused ? "focus in" : "focus out";
    // Throws if the variant gains an alternative that has no branch above.
    const auto& wheel = std::get<WheelEvent>(event);
    return "wheel " + point({wheel.lines_x, wheel.lines_y}) + " at " + point(wheel.position) +
           modifier_names(wheel.modifiers);
}

}  // namespace mavo_ui
