#include "toolkit/actions/action.hpp"

#include <utility>

namespace mavo_actions {

std::string DecodeError::describe() const {
    return "could not decode " + kind + ": " + message;
}

void Registry::insert(std::string kind, std::shared_ptr<const ActionHandler> handler) {
    handlers_.insert_or_assign(std::move(kind), std::move(handler));
}

const ActionHandler* Registry::find(std::string_view kind) const {
    const auto found = handlers_.find(kind);
    return found == handlers_.end() ? nullptr : found->second.get();
}

std::vector<std::string> Registry::kinds() const {
    std::vector<std::string> names;
    names.reserve(handlers_.size());
    for (const auto& [name, handler] : handlers_)
        names.push_back(name);
    return names;
}

std::string humanize_identifier(std::string_view identifier) {
    std::string out;
    const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
    for (std::size_t i = 0; i < identifier.size(); ++i) {
        const char c = identifier[i];
        if (c == '_' || c == '-' || c == ' ') {
            if (!out.empty() && out.back() != ' ') out += ' ';
            continue;
        }
        // A word starts at an upper-case letter after a lower-case one, or at the last capital
        // of an acronym followed by a lower-case letter ("SSHKey" → "SSH key").
        const bool starts_word = is_upper(c) && i > 0 &&
                                 (is_lower(identifier[i - 1]) ||
                                  (is_upper(identifier[i - 1]) && i + 1 < identifier.size() &&
                                   is_lower(identifier[i + 1])));
        if (starts_word && !out.empty() && out.back() != ' ') out += ' ';
        // Words after the first are lower-cased unless they are acronyms.
        const bool next_upper = i + 1 < identifier.size() && is_upper(identifier[i + 1]);
        const bool last_of_trailing_acronym =
            i + 1 == identifier.size() && i > 0 && is_upper(identifier[i - 1]);
        const bool acronym = is_upper(c) && (next_upper || last_of_trailing_acronym);
        if (out.empty()) {
            out += is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
        } else {
            out += (is_upper(c) && !acronym) ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

ActionContext ActionContext::enriched_by(InvocationRecord record) const {
    ActionContext out = *this;
    out.invocations.push_back(std::move(record));
    return out;
}

void ReportLog::push(DispatchReport report) {
    if (reports_.size() == capacity) reports_.pop_front();
    reports_.push_back(std::move(report));
}

namespace bound_dispatch {

void typed_action_before(mavo_ui::doc::Document& document, const EncodedAction&) {
    document.commit();
}

void report_typed_action(ReportLog& log, DispatchReport report) {
    log.push(std::move(report));
}

}  // namespace bound_dispatch

namespace executor {

Applied dispatch_by(const Registry& registry, mavo_ui::doc::Document& document,
                    const EncodedAction& action, const mavo_ui::doc::ActorId& attribution) {
    return dispatch_by_with_context(registry, document, action, attribution, {});
}

Applied dispatch_by_with_context(const Registry& registry, mavo_ui::doc::Document& document,
                                 const EncodedAction& action,
                                 const mavo_ui::doc::ActorId& attribution, const ActionContext&) {
    // Changes are made as the document's own actor; attribution names who asked, for the report.
    (void)attribution;
    const ActionHandler* handler = registry.find(action.kind);
    if (!handler) return refuse("no handler for action kind \"" + action.kind + "\"");
    auto typed = handler->decode(action.payload_json);
    if (!typed) return refuse(typed.error().describe());
    auto applied = (*typed)->apply(document);
    // Whatever was written is one change, applied or not: the document never keeps a
    // half-open transaction behind an action.
    document.commit();
    return applied;
}

}  // namespace executor

}  // namespace mavo_actions
