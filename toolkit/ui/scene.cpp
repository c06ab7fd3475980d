/*
 * Each recording call appends at most one command to a single vector, so paint order is call
 * order. Pushes and pops share a depth counter that keeps a pop from being recorded with no layer
 * open, while the text queries scan the same vector without changing it.
 */
#include "toolkit/ui/scene.hpp"

namespace mavo_ui {

void Scene::fill_rect(Rect rect, Color color) {
    commands_.emplace_back(draw::Fill{rect, color});
}

void Scene::fill_rounded(Rect rect, float radius, Color color) {
    commands_.emplace_back(draw::RoundedFill{rect, radius, color});
}

void Scene::stroke_rounded(Rect rect, float radius, float width, Color color) {
    commands_.emplace_back(draw::Stroke{rect, radius, width, color});
}

void Scene::text(std::string text, Point origin, TextStyle style) {
    if (text.empty()) return;
    commands_.emplace_back(draw::Text{std::move(text), origin, style});
}

void Scene::grid_text(std::string text, std::vector<GridCluster> cells, Point origin,
                      float cell_width, TextStyle style) {
    if (text.empty()) return;
    commands_.emplace_back(
        draw::Text{std::move(text), origin, style, std::move(cells), cell_width});
}

void Scene::image(std::shared_ptr<const RgbaImage> image, Rect dest) {
    // A null picture would make a scene compare unequal even to its own copy, since draw::Image
    // equality needs both pointers set.
    if (!image || dest.empty()) return;
    commands_.emplace_back(draw::Image{std::move(image), dest});
}

void Scene::push_clip(Rect rect, float radius) {
    commands_.emplace_back(draw::PushClip{rect, radius});
    ++depth_;
}

void Scene::push_opacity(Rect bounds, float opacity) {
    commands_.emplace_back(draw::PushOpacity{bounds, opacity});
    ++depth_;
}

void Scene::pop() {
    // After one push, the first pop brings the depth back to 0 and a second one records nothing.
    if (depth_ == 0) return;
    commands_.emplace_back(draw::Pop{});
    --depth_;
}

// The pointers lead into the command vector, so recording more or clearing the scene can leave
// them dangling.
std::vector<const draw::Text*> Scene::texts() const {
    std::vector<const draw::Text*> found;
    for (const DrawCommand& command : commands_) {
        if (const auto* text = std::get_if<draw::Text>(&command)) found.push_back(text);
    }
    return found;
}

const draw::Text* Scene::find_text(std::string_view text) const {
    for (const DrawCommand& command : commands_) {
        const auto* run = std::get_if<draw::Text>(&command);
        if (run && run->text == text) return run;
    }
    return nullptr;
}

}  // namespace mavo_ui
