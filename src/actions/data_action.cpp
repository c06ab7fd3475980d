/*
 * Wraps a RemoteAction as a typed action and connects it to the JSON encoding. The registered
 * handler turns a payload into a RemoteDataAction, and encode() gives back the same kind and JSON
 * form, so the two must stay in step. Applying first asks action_problem about the document and
 * writes through apply_action only when it reports nothing. Dispatching wraps an action the same
 * way and adds a record of who sent it.
 */
#include "actions/data_action.hpp"

#include "actions/encoding.hpp"
#include "library/connection_document.hpp"

namespace remote {
namespace {

class DataActionHandler final : public actions::ActionHandler {
  public:
    std::expected<std::unique_ptr<actions::TypedAction>, actions::DecodeError> decode(
        std::string_view payload_json) const override {
        auto action = decode_action(payload_json);
        if (!action) {
            return std::unexpected(
                actions::DecodeError{std::string(remote_action_kind), action.error()});
        }
        return std::make_unique<RemoteDataAction>(std::move(*action));
    }
};

}  // namespace

std::string_view RemoteDataAction::kind() const {
    return remote_action_kind;
}

std::optional<std::string> RemoteDataAction::variant_name() const {
    // Qualified because the member of the same name hides the free function inside this class.
    return std::string(remote::variant_name(action_));
}

actions::EncodedAction RemoteDataAction::encode() const {
    return {std::string(remote_action_kind), encode_action(action_)};
}

actions::Applied RemoteDataAction::apply(platform::doc::Document& document) const {
    // The check must come before the write, on the same document and action, so a refusal leaves
    // the document as it was.
    if (auto problem = action_problem(document, action_))
        return actions::refuse(std::move(problem->message), std::move(problem->code));
    apply_action(document, action_);
    return {};
}

void register_data_action_handler(actions::Registry& registry) {
    registry.insert(std::string(remote_action_kind), std::make_shared<DataActionHandler>());
}

actions::InvocationRecord invocation_record(std::string_view app_id,
                                            const actions::TypedAction& action) {
    const auto variant = action.variant_name();
    return {.app_id = std::string(app_id),
            .display_name = "Remote",
            .label = variant ? actions::humanize_identifier(*variant) : "Update"};
}

void dispatch_remote_action(platform::ActionHost& host, std::string_view app_id,
                            const RemoteAction& action) {
    const RemoteDataAction typed(action);
    host.dispatch_with_context(typed, invocation_record(app_id, typed));
}

}  // namespace remote
