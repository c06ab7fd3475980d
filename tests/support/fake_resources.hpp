// The resource tree of the small applications that stand in for the window where the automation
// endpoint is tested and fuzzed: one resource ("fake") with an action of each contract class, a
// long-running one that takes text, one that fails ("fail") and one that cannot run now.
#pragma once

#include <string>
#include <vector>

#include "toolkit/actions/resource.hpp"

namespace mavo_ui::testing {

inline std::vector<mavo_actions::Resource> fake_resources() {
    using mavo_actions::ActionSpec;
    using mavo_actions::ContractClass;
    mavo_actions::Resource root{.kind = "fake.root", .id = "fake", .label = "Fake"};
    const auto op = [](std::string payload) {
        return [payload](const mavo_actions::ActionArgs& args) {
            return mavo_actions::EncodedAction{"fake.operation",
                                               payload + args.text("text").value_or("")};
        };
    };
    root.with_action(
        ActionSpec("show", "Show", op("show")).with_contract({ContractClass::View, {}, false}));
    root.with_action(
        ActionSpec("stop", "Stop", op("stop")).with_contract({ContractClass::Live, {}, false}));
    root.with_action(ActionSpec("start", "Start", op("start:"))
                         .with_contract({ContractClass::Live, {"network"}, true})
                         .with_parameter({.name = "text", .required = true}));
    root.with_action(
        ActionSpec("fail", "Fail", op("fail")).with_contract({ContractClass::View, {}, false}));
    root.with_action(
        ActionSpec("save", "Save", op("save")).with_contract({ContractClass::Data, {}, false}));
    root.with_action(
        ActionSpec("blocked", "Blocked", op("blocked"))
            .with_contract({ContractClass::Live, {}, false})
            .with_availability(mavo_actions::Availability::unavailable("not_now", "Not now.")));
    return {root};
}

}  // namespace mavo_ui::testing
