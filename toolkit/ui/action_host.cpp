#include "toolkit/ui/action_host.hpp"

#include <cstdio>
#include <utility>

#include "toolkit/ui/app.hpp"

namespace mavo_ui {

void ActionHost::dispatch_with_context(const mavo_actions::TypedAction& action,
                                       mavo_actions::InvocationRecord invoker,
                                       std::optional<mavo_actions::ActionContext> context) {
    queue_.push_back({action.encode(), std::move(invoker), std::move(context)});
}

std::size_t ActionHost::run_queued(const mavo_actions::Registry& registry,
                                   doc::Document* document) {
    std::vector<Queued> queue = std::exchange(queue_, {});
    std::size_t applied = 0;
    for (Queued& item : queue) {
        mavo_actions::Applied result = mavo_actions::refuse("no document is open");
        std::vector<doc::Hash> before;
        std::vector<mavo_actions::InvocationRecord> invocations;
        if (document) {
            mavo_actions::bound_dispatch::typed_action_before(*document, item.action);
            before = document->heads();
            const doc::ActorId attribution = document->actor();
            if (item.context) {
                const auto context = item.context->enriched_by(item.invoker);
                invocations = context.invocations;
                result = mavo_actions::executor::dispatch_by_with_context(
                    registry, *document, item.action, attribution, context);
            } else {
                invocations = {item.invoker};
                result = mavo_actions::executor::dispatch_by(registry, *document, item.action,
                                                             attribution);
            }
        }
        if (!result) {
            std::fprintf(stderr, "mavo_ui: action dispatch failed: %s (%s)\n",
                         result.error().message.c_str(), item.action.kind.c_str());
            last_failure_ = result.error();
            continue;
        }
        ++applied;
        mavo_actions::bound_dispatch::report_typed_action(reports_,
                                                          {.action = std::move(item.action),
                                                           .attribution = document->actor(),
                                                           .invocations = std::move(invocations),
                                                           .heads_before = std::move(before),
                                                           .heads_after = document->heads()});
    }
    return applied;
}

std::size_t apply_dispatched_actions(App& app, doc::Document* document) {
    std::size_t applied = 0;
    // An application may dispatch again when told of the change; a few rounds settle it.
    for (int round = 0; round < 8 && app.action_host().has_queued(); ++round) {
        const std::size_t now = app.action_host().run_queued(app.action_registry(), document);
        applied += now;
        if (now > 0 && document) app.document_changed(*document);
    }
    return applied;
}

}  // namespace mavo_ui
