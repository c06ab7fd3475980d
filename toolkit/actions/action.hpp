// Typed actions: named kinds of change whose payloads travel as JSON, a registry of the handlers
// that decode them, and dispatch that applies a decoded action to the document as one change.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/doc/document.hpp"

namespace mavo_actions {

template <class T>
using Result = std::expected<T, std::string>;

// An action as it travels: its kind ("remote.action") and its JSON payload.
struct EncodedAction {
    std::string kind;
    std::string payload_json;
    bool operator==(const EncodedAction&) const = default;
};

// Why an action was not applied: a sentence for people and, when the application gives one, a
// machine-readable code ("remote.connection_missing").
struct Refusal {
    std::string message;
    std::string code;  // empty when there is none
    bool operator==(const Refusal&) const = default;
};

// What applying an action came to.
using Applied = std::expected<void, Refusal>;

inline std::unexpected<Refusal> refuse(std::string message, std::string code = {}) {
    return std::unexpected(Refusal{std::move(message), std::move(code)});
}

// A decoded action, ready to run on the document.
class TypedAction {
  public:
    virtual ~TypedAction() = default;
    virtual std::string_view kind() const = 0;
    // The name of the variant the action is ("SetFavorite"), when it has one.
    virtual std::optional<std::string> variant_name() const { return std::nullopt; }
    virtual EncodedAction encode() const = 0;
    // Makes the action's edits in the document's open transaction, or refuses without editing.
    virtual Applied apply(mavo_ui::doc::Document& document) const = 0;
};

struct DecodeError {
    std::string kind;
    std::string message;
    // "could not decode remote.action: <message>"
    std::string describe() const;
};

class ActionHandler {
  public:
    virtual ~ActionHandler() = default;
    virtual std::expected<std::unique_ptr<TypedAction>, DecodeError> decode(
        std::string_view payload_json) const = 0;
};

// Action kind → handler. Inserting under a name already present replaces its handler.
class Registry {
  public:
    void insert(std::string kind, std::shared_ptr<const ActionHandler> handler);
    const ActionHandler* find(std::string_view kind) const;
    std::vector<std::string> kinds() const;
    std::size_t size() const { return handlers_.size(); }

  private:
    std::map<std::string, std::shared_ptr<const ActionHandler>, std::less<>> handlers_;
};

// "SetFavorite" → "Set favorite", "send_text" → "Send text".
std::string humanize_identifier(std::string_view identifier);

// Who asked for an action: the application and a label people read in the history.
struct InvocationRecord {
    std::string app_id;
    std::string display_name;
    std::string label;
    bool operator==(const InvocationRecord&) const = default;
};

// The chain of invocations an action was made through (an agent's request, then the application
// that carried it out), outermost first.
struct ActionContext {
    std::vector<InvocationRecord> invocations;
    // This context with `record` appended.
    ActionContext enriched_by(InvocationRecord record) const;
};

// What a dispatched action did to the document.
struct DispatchReport {
    EncodedAction action;
    mavo_ui::doc::ActorId attribution;
    std::vector<InvocationRecord> invocations;
    std::vector<mavo_ui::doc::Hash> heads_before;
    std::vector<mavo_ui::doc::Hash> heads_after;
};

// The most recent reports, oldest first.
class ReportLog {
  public:
    static constexpr std::size_t capacity = 256;
    void push(DispatchReport report);
    const std::deque<DispatchReport>& recent() const { return reports_; }

  private:
    std::deque<DispatchReport> reports_;
};

namespace bound_dispatch {
// Before an action runs: edits still open in the document are closed into their own change, so
// the action's change holds the action's edits alone.
void typed_action_before(mavo_ui::doc::Document& document, const EncodedAction& action);
void report_typed_action(ReportLog& log, DispatchReport report);
}  // namespace bound_dispatch

namespace executor {
// Decodes `action` with its kind's handler, applies it to the document and closes the change.
// `attribution` is the actor the change is credited to.
Applied dispatch_by(const Registry& registry, mavo_ui::doc::Document& document,
                    const EncodedAction& action, const mavo_ui::doc::ActorId& attribution);
Applied dispatch_by_with_context(const Registry& registry, mavo_ui::doc::Document& document,
                                 const EncodedAction& action,
                                 const mavo_ui::doc::ActorId& attribution,
                                 const ActionContext& context);
}  // namespace executor

}  // namespace mavo_actions
