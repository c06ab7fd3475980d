// Points, sizes, rectangles and colours in logical pixels (physical pixels divided by the
// window's scale factor). Every painting and input call of the toolkit speaks in these units.
#pragma once

#include <algorithm>
#include <cstdint>

namespace mavo_ui {

struct Point {
    float x = 0;
    float y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    float width = 0;
    float height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    static Rect from_edges(float left, float top, float right, float bottom) {
        return {left, top, right - left, bottom - top};
    }

    float left() const { return x; }
    float top() const { return y; }
    float right() const { return x + width; }
    float bottom() const { return y + height; }
    Point center() const { return {x + width / 2, y + height / 2}; }
    bool empty() const { return width <= 0 || height <= 0; }

    // Left and top edges inclusive, right and bottom exclusive.
    bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < right() && p.y < bottom(); }

    Rect inset(float by) const { return inset(by, by); }
    Rect inset(float dx, float dy) const {
        return {x + dx, y + dy, std::max(0.0f, width - 2 * dx), std::max(0.0f, height - 2 * dy)};
    }
    Rect intersect(const Rect& other) const {
        const float l = std::max(x, other.x), t = std::max(y, other.y);
        const float r = std::min(right(), other.right()), b = std::min(bottom(), other.bottom());
        return r > l && b > t ? from_edges(l, t, r, b) : Rect{l, t, 0, 0};
    }

    bool operator==(const Rect&) const = default;
};

// Straight (not premultiplied) RGBA, each channel 0–1.
struct Color {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 1;

    static constexpr Color rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                               float alpha = 1) {
        return {red / 255.0f, green / 255.0f, blue / 255.0f, alpha};
    }
    // From 0xRRGGBB.
    static constexpr Color hex(std::uint32_t rgb_value, float alpha = 1) {
        return rgb(static_cast<std::uint8_t>(rgb_value >> 16),
                   static_cast<std::uint8_t>(rgb_value >> 8), static_cast<std::uint8_t>(rgb_value),
                   alpha);
    }
    constexpr Color with_alpha(float alpha) const { return {r, g, b, alpha}; }

    bool operator==(const Color&) const = default;
};

}  // namespace mavo_ui
