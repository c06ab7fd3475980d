#include "toolkit/ui/accessibility.hpp"

#include <algorithm>

#include <array>
#include <nlohmann/json.hpp>

namespace mavo_ui {

namespace a11y {

namespace {

constexpr std::array<const char*, 13> role_names = {
    "window", "group",  "button", "toggle", "text_field", "list",     "list_item",
    "dialog", "status", "text",   "image",  "terminal",   "password",
};

nlohmann::ordered_json node_json(const AccessNode& node) {
    nlohmann::ordered_json out;
    out["role"] = role_names[static_cast<std::size_t>(node.role)];
    out["label"] = node.label;
    if (!node.description.empty()) out["description"] = node.description;
    if (!node.value.empty() && node.role != Role::Password) out["value"] = node.value;
    if (!node.id.empty()) out["id"] = node.id;
    if (node.bounds) {
        out["bounds"] = {{"x", node.bounds->x},
                         {"y", node.bounds->y},
                         {"width", node.bounds->width},
                         {"height", node.bounds->height}};
    }
    if (node.states.focused) out["focused"] = true;
    if (node.states.selected) out["selected"] = true;
    if (node.states.toggled) out["toggled"] = *node.states.toggled;
    if (node.grid) {
        out["grid"] = {
            {"columns", node.grid->columns},
            {"rows", node.grid->rows},
            {"cursor", {{"row", node.grid->cursor_row}, {"col", node.grid->cursor_column}}}};
    }
    if (!node.children.empty()) {
        auto& children = out["children"] = nlohmann::ordered_json::array();
        for (const AccessNode& child : node.children)
            children.push_back(node_json(child));
    }
    return out;
}

}  // namespace

const AccessNode* find(const AccessNode& root, std::string_view id) {
    if (!id.empty() && root.id == id) return &root;
    for (const AccessNode& child : root.children) {
        if (const AccessNode* found = find(child, id)) return found;
    }
    return nullptr;
}

bool focus_is_hidden(const AccessNode& root) {
    if (root.states.focused && root.role == Role::Password) return true;
    return std::ranges::any_of(root.children, focus_is_hidden);
}

std::string to_json(const AccessNode& root) {
    return node_json(root).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace a11y

namespace widget {

namespace {

void collect(const a11y::AccessNode& node, std::vector<Binding>& out) {
    using a11y::Role;
    if (!node.id.empty()) {
        std::vector<ActionKind> actions;
        switch (node.role) {
            case Role::Button:
                actions = {ActionKind::Activate};
                break;
            case Role::ListItem:
                actions = {ActionKind::Activate, ActionKind::Navigate};
                break;
            case Role::Toggle:
                actions = {ActionKind::Toggle};
                break;
            case Role::TextField:
            case Role::Password:
                actions = {ActionKind::Focus, ActionKind::SetText};
                break;
            default:
                break;
        }
        if (!actions.empty()) out.push_back({node.id, std::move(actions)});
    }
    for (const a11y::AccessNode& child : node.children)
        collect(child, out);
}

}  // namespace

std::vector<Binding> semantic_action_bindings(const a11y::AccessNode& root) {
    std::vector<Binding> bindings;
    collect(root, bindings);
    return bindings;
}

bool offers(const std::vector<Binding>& bindings, std::string_view id, ActionKind kind) {
    for (const Binding& binding : bindings) {
        if (binding.id != id) continue;
        for (ActionKind action : binding.actions) {
            if (action == kind) return true;
        }
    }
    return false;
}

}  // namespace widget

}  // namespace mavo_ui
