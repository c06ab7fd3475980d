// Data actions as typed actions: "remote.action" carries a RemoteAction, whose application to the
// connection document is apply_action. The interface and agents take the same path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/remote_action.hpp"
#include "platform/actions.hpp"

namespace remote {

namespace actions = platform::actions;

class RemoteDataAction final : public actions::TypedAction {
  public:
    explicit RemoteDataAction(RemoteAction action) : action_(std::move(action)) {}

    const RemoteAction& action() const { return action_; }

    std::string_view kind() const override;
    std::optional<std::string> variant_name() const override;
    actions::EncodedAction encode() const override;
    // Refuses, without writing, what action_problem refuses.
    actions::Applied apply(platform::doc::Document& document) const override;

  private:
    RemoteAction action_;
};

// Registers the handler under "remote.action": it decodes payloads with decode_action, and a
// payload that does not decode is refused with the action kind and the reader's text.
void register_data_action_handler(actions::Registry& registry);

// Who dispatched: the application, "Remote", and a label from the action's variant name
// ("Set favorite"), or "Update" when it has none.
actions::InvocationRecord invocation_record(std::string_view app_id,
                                            const actions::TypedAction& action);

// Hands the action to the host; it is applied after the current hook returns.
void dispatch_remote_action(platform::ActionHost& host, std::string_view app_id,
                            const RemoteAction& action);

}  // namespace remote
