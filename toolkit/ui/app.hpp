// What the toolkit hosts: the application's hooks, the descriptor handed to the launcher and the
// launch context given to the application's builder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/actions/action.hpp"
#include "toolkit/actions/resource.hpp"
#include "toolkit/doc/document.hpp"
#include "toolkit/doc/store.hpp"
#include "toolkit/relay/workspace.hpp"
#include "toolkit/ui/accessibility.hpp"
#include "toolkit/ui/action_host.hpp"
#include "toolkit/ui/input.hpp"
#include "toolkit/ui/scene.hpp"
#include "toolkit/ui/text.hpp"

namespace mavo_ui {

// What one paint call gets: the scene to record into, the two text faces, the clock.
struct Frame {
    Scene& scene;
    const TextRenderer& text;       // the proportional UI face
    const TextRenderer& monospace;  // the terminal's face
    double now;                     // seconds on a monotonic clock
    float scale;                    // physical pixels per logical pixel
    float text_scale = 1;           // the desktop's text size preference (1 = as designed)
};

using mavo_actions::ContractClass;

// An operation an agent asks the application to run: the contract class it was declared with,
// the typed action's name and its encoded payload.
struct OperationRequest {
    ContractClass contract = ContractClass::None;
    std::string kind;          // e.g. "remote.operation"
    std::string payload_json;  // the encoded operation
};

struct OperationReply {
    enum class Status : std::uint8_t {
        NotHandled,
        NoOutcome,
        Failed,
        Completed,
        Pending,
        Cancelled
    };
    Status status = Status::NotHandled;
    std::string code;     // failed polls: "remote.<what>"
    std::string message;  // Failed and Cancelled: why
    std::string outcome;  // Completed: what the operation found, as a JSON object, or empty

    static OperationReply not_handled() { return {}; }
    static OperationReply no_outcome() { return {Status::NoOutcome, {}, {}}; }
    static OperationReply completed() { return {Status::Completed, {}, {}}; }
    static OperationReply completed_with(std::string outcome_json) {
        return {Status::Completed, {}, {}, std::move(outcome_json)};
    }
    static OperationReply pending() { return {Status::Pending, {}, {}}; }
    static OperationReply failed(std::string why, std::string code = {}) {
        return {Status::Failed, std::move(code), std::move(why)};
    }
    static OperationReply cancelled(std::string why) {
        return {Status::Cancelled, {}, std::move(why)};
    }
    bool operator==(const OperationReply&) const = default;
};

using OperationId = std::uint64_t;

// The pointer's shape over what it points at.
// Hidden hides the desktop's pointer: the application draws one of its own there.
enum class PointerShape : std::uint8_t { Arrow, Hand, Text, Hidden };

// The application's side of the toolkit. Every hook runs on the UI thread.
class App {
  public:
    virtual ~App() = default;

    virtual std::string_view type_name() const = 0;

    // The persisted document arrived, or changed under the application (another device's edits
    // merged in). Edits the application makes to it are saved by the toolkit.
    virtual void document_changed(doc::Document&) {}
    // The content rectangle, logical pixels.
    virtual void layout(Rect content) = 0;
    virtual void paint(Frame& frame) = 0;
    virtual void input(const InputEvent&, double /*now*/) {}
    virtual a11y::AccessNode accessibility() const { return {.role = a11y::Role::Window}; }
    // A semantic action on a widget; true when handled.
    virtual bool semantic_action(const widget::WidgetEvent&) { return false; }
    virtual bool redraw_needed() const { return false; }
    virtual void reset_redraw() {}
    virtual bool animation_pending() const { return false; }
    // When something will change without input (a tooltip's hover delay running out), in
    // seconds on the frame clock; the loop wakes then and paints a frame.
    virtual std::optional<double> next_deadline(double /*now*/) const { return std::nullopt; }
    virtual void set_animations_off(bool) {}
    // The pointer's shape at its last position.
    virtual PointerShape cursor() const { return PointerShape::Arrow; }
    // The window's title now; empty for the descriptor's.
    virtual std::string window_title() const { return {}; }
    // True once the application asks to end (a Quit command): the loop ends as when the window
    // is closed.
    virtual bool quit_requested() const { return false; }
    virtual Rect content_rect() const { return {}; }

    // Runs an operation at once.
    virtual OperationReply perform_operation(const OperationRequest&) { return {}; }
    // Starts a long-running operation; Pending when its outcome comes from a later poll.
    virtual OperationReply begin_operation(OperationId, const OperationRequest&) { return {}; }
    // The outcome of a pending operation (NoOutcome while it runs, or for an unknown id);
    // `cancel` asks for it to be given up.
    virtual OperationReply poll_operation(OperationId, bool /*cancel*/) { return {}; }

    // The platform's services: the application's requests to the relay, taken all at once
    // (leaving none), and the relay's stream events, one by one.
    // What agents may do now: the resource tree, built afresh from the document and the live
    // state at each request. `document` is none when the application runs without one.
    virtual std::vector<mavo_actions::Resource> build_resources(
        const doc::Document* /*document*/) const {
        return {};
    }
    // The action kinds the application runs as operations (perform, begin, poll).
    virtual std::vector<std::string> operation_kinds() const { return {}; }

    virtual std::vector<mavo_relay::RelayRequest> take_platform_requests() { return {}; }
    virtual void handle_platform_event(mavo_relay::WorkspaceStreamEvent) {}

    // The typed actions this application decodes, by kind.
    mavo_actions::Registry& action_registry_mut() { return registry_; }
    const mavo_actions::Registry& action_registry() const { return registry_; }
    // Where the application dispatches its actions; they run after the current hook returns.
    ActionHost& action_host() { return action_host_; }
    const ActionHost& action_host() const { return action_host_; }

  private:
    mavo_actions::Registry registry_;
    ActionHost action_host_;
};

// Runs what the application dispatched on `document`, then tells the application once that its
// document changed. Returns how many actions were applied. The launcher calls this after every
// hook that may dispatch.
std::size_t apply_dispatched_actions(App& app, doc::Document* document);

// Runs a semantic action (from an agent or assistive technology) when the application's current
// accessibility tree offers that action on that id; false when it does not, or when the
// application did not handle it.
inline bool perform_semantic_action(App& app, const widget::WidgetEvent& event) {
    const auto bindings = widget::semantic_action_bindings(app.accessibility());
    return widget::offers(bindings, event.id, event.kind) && app.semantic_action(event);
}

struct LaunchContext {
    std::optional<std::string> review_state;
    // Only a picture is rendered: nothing is read from or written to the person's own files.
    bool snapshot = false;
};

// The launcher's settings for an application: a window, a persisted document, an action registry.
struct LaunchFlags {
    bool windowed = true;
    bool persisted = true;
    bool actions = true;
};

struct AppDescriptor {
    std::string app_id;                      // reverse-domain application identifier
    std::string title;                       // window title
    std::vector<std::string> review_states;  // names a review may start in
    std::function<std::unique_ptr<App>()> construct;
    std::function<std::unique_ptr<App>(const LaunchContext&)> build;
    std::function<void(App&)> register_actions;
    // Opens the application's persisted document (persist::open); none: no document.
    std::function<doc::Result<std::unique_ptr<persist::Store>>(std::string_view app_id)>
        open_document;
    Size default_size{1280, 800};
    LaunchFlags flags;
    // Device sessions reach simulated devices unless MAVO_RELAY says otherwise (a sample
    // library's devices are all simulated); else real ones through the network.
    bool simulated_devices = false;
};

}  // namespace mavo_ui
