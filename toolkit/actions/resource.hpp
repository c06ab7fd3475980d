// What an application offers agents: a tree of resources, each with named actions. An action
// spec carries its title, description, text parameters, contract (class and tags), whether it
// destroys something, whether it is available now (and if not, why, as a code and a sentence),
// and how to turn arguments into the encoded action that runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolkit/actions/action.hpp"

namespace mavo_actions {

// What running an action does: changes only what is shown, starts or changes live work, or
// changes saved data.
enum class ContractClass : std::uint8_t { None, View, Live, Data };

std::string_view class_name(ContractClass contract);  // "view", "live", "data", "none"

enum class RiskLevel : std::uint8_t { Low, Medium, High };

struct ActionContract {
    ContractClass contract = ContractClass::None;
    std::vector<std::string> tags;
    // Runs as a long-running operation (begin, then polls) rather than at once.
    bool long_running = false;
};

// One named argument. Arguments travel as text; an integer one is offered to agents as a JSON
// integer (at least 0) and may be given as one.
struct Parameter {
    enum class Type : std::uint8_t { Text, Integer };
    std::string name;
    std::string label;
    std::string description;
    std::string hint;  // an example of what to type
    bool required = false;
    Type type = Type::Text;
};

// The arguments an invocation carries, by name.
class ActionArgs {
  public:
    ActionArgs() = default;
    explicit ActionArgs(std::map<std::string, std::string, std::less<>> texts)
        : texts_(std::move(texts)) {}
    // The named text argument, or nothing.
    std::optional<std::string> text(std::string_view name) const;

  private:
    std::map<std::string, std::string, std::less<>> texts_;
};

struct Availability {
    bool available = true;
    std::string code;    // machine-readable, when unavailable
    std::string reason;  // for people, when unavailable
    static Availability unavailable(std::string code, std::string reason) {
        return {false, std::move(code), std::move(reason)};
    }
};

class ActionSpec {
  public:
    ActionSpec(std::string name, std::string title,
               std::function<EncodedAction(const ActionArgs&)> encode);

    ActionSpec& with_contract(ActionContract contract);
    ActionSpec& with_description(std::string description);
    ActionSpec& with_parameter(Parameter parameter);
    ActionSpec& with_availability(Availability availability);
    ActionSpec& with_risk(std::function<RiskLevel(const ActionArgs&)> risk);
    ActionSpec& destructive();
    // Not listed to agents, yet still run when invoked by name: the counterpart of an action the
    // tree shows, for an agent that read the tree before the state changed.
    ActionSpec& unlisted();

    const std::string& name() const { return name_; }
    const std::string& title() const { return title_; }
    const std::string& description() const { return description_; }
    const std::vector<Parameter>& parameters() const { return parameters_; }
    const ActionContract& contract() const { return contract_; }
    bool is_destructive() const { return destructive_; }
    bool is_listed() const { return listed_; }
    const Availability& availability() const { return availability_; }
    EncodedAction encode(const ActionArgs& args) const { return encode_(args); }
    RiskLevel risk(const ActionArgs& args) const;

  private:
    std::string name_;
    std::string title_;
    std::string description_;
    std::vector<Parameter> parameters_;
    ActionContract contract_;
    bool destructive_ = false;
    bool listed_ = true;
    Availability availability_;
    std::function<EncodedAction(const ActionArgs&)> encode_;
    std::function<RiskLevel(const ActionArgs&)> risk_;
};

struct Resource {
    std::string kind;
    std::string id;
    std::string label;
    // What an agent may want to know of it beyond its label, by name ("kind": "SSH").
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<ActionSpec> actions;
    std::vector<Resource> children;

    Resource& with_action(ActionSpec action);
    // This resource or a descendant with `id`.
    const Resource* find(std::string_view resource_id) const;
    const ActionSpec* action(std::string_view name) const;
};

// The JSON Schema of an action's arguments: an object of string properties.
nlohmann::json derive_input(const ActionSpec& action);

// Checks that an encoded action fits the class its contract declares: operations (kinds in
// `operation_kinds`) are view or live, anything else is data.
Result<void> enforce_operation_type(const EncodedAction& action, ContractClass declared,
                                    std::span<const std::string> operation_kinds);

// The tree as agents read it.
nlohmann::json describe_resources(std::span<const Resource> resources);

}  // namespace mavo_actions
