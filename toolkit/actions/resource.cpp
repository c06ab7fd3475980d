/*
 * Builds and queries the tree of resources and actions offered to agents, and turns it into JSON.
 * An application fills each `ActionSpec` through chained setters and attaches it to a `Resource`;
 * nothing here checks or runs the action at that point. `describe_resources` later walks the tree,
 * deriving each listed action's risk and input schema as it goes. Lookup by id and name takes a
 * separate path over the same tree, and `enforce_operation_type` compares an encoded action with
 * the class its contract declared.
 */
#include "toolkit/actions/resource.hpp"

#include <algorithm>

namespace mavo_actions {

std::string_view class_name(ContractClass contract) {
    // With no default case, a compiler with switch warnings can flag a newly added class. `None`
    // and out-of-range values end at "none".
    switch (contract) {
        case ContractClass::View:
            return "view";
        case ContractClass::Live:
            return "live";
        case ContractClass::Data:
            return "data";
        case ContractClass::None:
            break;
    }
    return "none";
}

// A missing name gives nothing, while an argument sent as empty text gives an empty string, so
// callers can tell the two apart.
std::optional<std::string> ActionArgs::text(std::string_view name) const {
    const auto found = texts_.find(name);
    if (found == texts_.end()) return std::nullopt;
    return found->second;
}

ActionSpec::ActionSpec(std::string name, std::string title,
                       std::function<EncodedAction(const ActionArgs&)> encode)
    : name_(std::move(name)), title_(std::move(title)), encode_(std::move(encode)) {}

ActionSpec& ActionSpec::with_contract(ActionContract contract) {
    contract_ = std::move(contract);
    return *this;
}
ActionSpec& ActionSpec::with_description(std::string description) {
    description_ = std::move(description);
    return *this;
}
ActionSpec& ActionSpec::with_parameter(Parameter parameter) {
    parameters_.push_back(std::move(parameter));
    return *this;
}
ActionSpec& ActionSpec::with_availability(Availability availability) {
    availability_ = std::move(availability);
    return *this;
}
ActionSpec& ActionSpec::with_risk(std::function<RiskLevel(const ActionArgs&)> risk) {
    risk_ = std::move(risk);
    return *this;
}
ActionSpec& ActionSpec::destructive() {
    destructive_ = true;
    return *this;
}

ActionSpec& ActionSpec::unlisted() {
    listed_ = false;
    return *this;
}

// The order decides: a custom function wins even over `destructive()`, and the destructive flag
// wins over the contract. A destructive view action is therefore High, a plain view action Low,
// and live, data or undeclared ones Medium.
RiskLevel ActionSpec::risk(const ActionArgs& args) const {
    if (risk_) return risk_(args);
    if (destructive_) return RiskLevel::High;
    return contract_.contract == ContractClass::View ? RiskLevel::Low : RiskLevel::Medium;
}

// Adding may reallocate `actions`, so pointers obtained earlier from `action()` must not be kept
// across this call.
Resource& Resource::with_action(ActionSpec action) {
    actions.push_back(std::move(action));
    return *this;
}

// Searches depth first, the resource itself before its children, so the first match wins if an id
// occurs twice. The result points into the tree and lives no longer than that.
const Resource* Resource::find(std::string_view resource_id) const {
    if (id == resource_id) return this;
    for (const Resource& child : children)
        if (const Resource* found = child.find(resource_id)) return found;
    return nullptr;
}

// Looks at this resource's own actions, not its children's. Unlisted actions are found too, which
// keeps them callable by name.
const ActionSpec* Resource::action(std::string_view name) const {
    const auto found = std::ranges::find(actions, name, &ActionSpec::name);
    return found == actions.end() ? nullptr : &*found;
}

nlohmann::json derive_input(const ActionSpec& action) {
    nlohmann::json properties = nlohmann::json::object();
    nlohmann::json required = nlohmann::json::array();
    for (const Parameter& parameter : action.parameters()) {
        nlohmann::json property = {{"type", "string"}};
        // Replaces the whole property, so it has to come before the title, description and
        // examples are added.
        if (parameter.type == Parameter::Type::Integer)
            property = {{"type", "integer"}, {"minimum", 0}};
        if (!parameter.label.empty()) property["title"] = parameter.label;
        if (!parameter.description.empty()) property["description"] = parameter.description;
        if (!parameter.hint.empty()) property["examples"] = nlohmann::json::array({parameter.hint});
        properties[parameter.name] = std::move(property);
        if (parameter.required) required.push_back(parameter.name);
    }
    nlohmann::json schema = {
        {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    // Left out when no parameter is required. With a required "host" and an optional "port", the
    // schema gets "required": ["host"].
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

// `None` fits neither branch and is always refused. If "remote.action" is among the operation
// kinds but declared as data, the error reads "remote.action cannot run under a data contract".
Result<void> enforce_operation_type(const EncodedAction& action, ContractClass declared,
                                    std::span<const std::string> operation_kinds) {
    const bool operation = std::ranges::find(operation_kinds, action.kind) != operation_kinds.end();
    const bool fits = operation ? declared == ContractClass::View || declared == ContractClass::Live
                                : declared == ContractClass::Data;
    if (fits) return {};
    return std::unexpected(std::string(action.kind) + " cannot run under a " +
                           std::string(class_name(declared)) + " contract");
}

namespace {

std::string_view risk_name(RiskLevel risk) {
    switch (risk) {
        case RiskLevel::Low:
            return "low";
        case RiskLevel::Medium:
            return "medium";
        case RiskLevel::High:
            return "high";
    }
    return "medium";
}

nlohmann::json describe(const Resource& resource) {
    nlohmann::json actions = nlohmann::json::array();
    for (const ActionSpec& action : resource.actions) {
        if (!action.is_listed()) continue;
        // Risk is computed with no arguments here, so a custom risk function must cope with each
        // one being absent. The level shown can differ from the one for a real invocation.
        nlohmann::json entry = {
            {"name", action.name()},
            {"title", action.title()},
            {"description", action.description()},
            {"class", class_name(action.contract().contract)},
            {"tags", action.contract().tags},
            {"long_running", action.contract().long_running},
            {"destructive", action.is_destructive()},
            {"risk", risk_name(action.risk({}))},
            {"input_schema", derive_input(action)},
            {"available", action.availability().available},
        };
        if (!action.availability().available) {
            entry["unavailable"] = {{"code", action.availability().code},
                                    {"reason", action.availability().reason}};
        }
        actions.push_back(std::move(entry));
    }
    nlohmann::json children = nlohmann::json::array();
    for (const Resource& child : resource.children)
        children.push_back(describe(child));
    nlohmann::json described = {{"kind", resource.kind},
                                {"id", resource.id},
                                {"label", resource.label},
                                {"actions", std::move(actions)},
                                {"children", std::move(children)}};
    // The key appears just for resources that have properties, unlike "actions" and "children",
    // which are present even when empty. A repeated name keeps its last value.
    if (!resource.properties.empty()) {
        nlohmann::json properties = nlohmann::json::object();
        for (const auto& [name, value] : resource.properties)
            properties[name] = value;
        described["properties"] = std::move(properties);
    }
    return described;
}

}  // namespace

nlohmann::json describe_resources(std::span<const Resource> resources) {
    nlohmann::json out = nlohmann::json::array();
    for (const Resource& resource : resources)
        out.push_back(describe(resource));
    return out;
}

}  // namespace mavo_actions
