// The accessibility tree the application builds on demand, the widget events routed by widget
// id, and the id → action bindings derived from the tree. The tree goes out as JSON (with
// snapshots now, to agents later); semantic actions come back as widget events through
// perform_semantic_action (app.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/ui/geometry.hpp"

namespace mavo_ui {

namespace a11y {

enum class Role : std::uint8_t {
    Window,
    Group,
    Button,
    Toggle,
    TextField,
    List,
    ListItem,
    Dialog,
    Status,
    Text,
    Image,
    Terminal,
    // A field for a secret: it takes text like a text field, and its value is never given.
    Password,
};

struct States {
    bool focused = false;
    bool selected = false;
    std::optional<bool> toggled;  // set for toggles only
    bool operator==(const States&) const = default;
};

// A text grid's geometry (a terminal's): its size in cells and its cursor's cell.
struct GridGeometry {
    std::size_t columns = 0;
    std::size_t rows = 0;
    std::size_t cursor_row = 0;
    std::size_t cursor_column = 0;
    bool operator==(const GridGeometry&) const = default;
};

struct AccessNode {
    Role role = Role::Group;
    std::string label;
    std::string description;
    std::string value;
    std::string id;  // the widget id: empty for nodes that do nothing
    std::optional<Rect> bounds;
    States states;
    std::optional<GridGeometry> grid;
    std::vector<AccessNode> children;

    AccessNode with_children(std::vector<AccessNode> nodes) && {
        children = std::move(nodes);
        return std::move(*this);
    }
    bool operator==(const AccessNode&) const = default;
};

// Depth-first search by id.
const AccessNode* find(const AccessNode& root, std::string_view id);

// Whether the focused node is a field for a secret: what is typed there is not to be shown.
bool focus_is_hidden(const AccessNode& root);

// The tree as JSON (role, label, description, value, id, bounds, states, children). A password
// field's value is left out whatever it holds.
std::string to_json(const AccessNode& root);

}  // namespace a11y

namespace widget {

// What a user or agent did to a widget, routed to the application by widget id.
enum class ActionKind : std::uint8_t {
    Activate,  // a button or row pressed
    Toggle,    // a toggle flipped
    Focus,     // a field focused
    SetText,   // a field's text replaced (carries the text)
    Navigate,  // keyboard navigation on a list row (carries the direction)
};

enum class Direction : std::uint8_t { Previous, Next };

struct WidgetEvent {
    std::string id;
    ActionKind kind = ActionKind::Activate;
    std::string text;                       // SetText
    Direction direction = Direction::Next;  // Navigate
};

struct Binding {
    std::string id;
    std::vector<ActionKind> actions;
    bool operator==(const Binding&) const = default;
};

// Every node with an id offers the actions its role allows: buttons and list items activate
// (list items also navigate), toggles toggle, text fields focus and take text. Tree order.
std::vector<Binding> semantic_action_bindings(const a11y::AccessNode& root);

// Whether `kind` is offered for `id` by these bindings.
bool offers(const std::vector<Binding>& bindings, std::string_view id, ActionKind kind);

}  // namespace widget

}  // namespace mavo_ui
