// The host's side of typed actions: what the application dispatches is encoded at once and run
// on the document after the hook that dispatched it has returned, so that applying an action
// never re-enters the application.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/actions/action.hpp"
#include "toolkit/doc/document.hpp"

namespace mavo_ui {

class ActionHost {
  public:
    // Queues the action. `context` is the invocation the action is part of (an agent's request),
    // when there is one.
    void dispatch_with_context(const mavo_actions::TypedAction& action,
                               mavo_actions::InvocationRecord invoker,
                               std::optional<mavo_actions::ActionContext> context = std::nullopt);
    bool has_queued() const { return !queue_.empty(); }

    // Runs the queued actions in order, each as its own change: edits still open are closed
    // first, then the heads are read, the action is applied and reported with the heads before
    // and after. A failure is logged ("action dispatch failed") and the next one runs. Without a
    // document every queued action fails. Returns how many were applied.
    std::size_t run_queued(const mavo_actions::Registry& registry, doc::Document* document);

    const mavo_actions::ReportLog& reports() const { return reports_; }
    // Why the most recent failed action was not applied.
    const std::optional<mavo_actions::Refusal>& last_failure() const { return last_failure_; }

  private:
    struct Queued {
        mavo_actions::EncodedAction action;
        mavo_actions::InvocationRecord invoker;
        std::optional<mavo_actions::ActionContext> context;
    };
    std::vector<Queued> queue_;
    mavo_actions::ReportLog reports_;
    std::optional<mavo_actions::Refusal> last_failure_;
};

}  // namespace mavo_ui
