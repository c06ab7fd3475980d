// Agents' requests: each line of the input is one request as the automation endpoint reads it,
// answered by a small application as the window answers it. Reading must make of any line a call
// or a protocol error, answering must make of any call a JSON-RPC response and never throw, and
// the reader that keeps string values out of the JSON library's buffers must read exactly what
// the library reads.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/fake_resources.hpp"
#include "toolkit/ui/automation.hpp"

namespace {

using nlohmann::json;
using namespace mavo_ui;
using mavo_actions::Resource;

class FuzzApp final : public App {
  public:
    std::string_view type_name() const override { return "FuzzApp"; }
    void layout(Rect) override {}
    void paint(Frame&) override {}
    std::vector<Resource> build_resources(const doc::Document*) const override {
        return testing::fake_resources();
    }
    a11y::AccessNode accessibility() const override {
        using a11y::Role;
        return a11y::AccessNode{.role = Role::Window}.with_children({
            {.role = Role::TextField, .label = "Name", .id = "field"},
            {.role = Role::Password, .label = "Password", .id = "secret"},
            {.role = Role::Button, .label = "Go", .id = "go"},
            {.role = Role::Toggle, .label = "Keep", .id = "keep", .states = {.toggled = false}},
            {.role = Role::ListItem, .label = "Row", .id = "row"},
        });
    }
    bool semantic_action(const widget::WidgetEvent& event) override {
        return event.id != "go" || event.kind == widget::ActionKind::Activate;
    }
    OperationReply perform_operation(const OperationRequest&) override {
        return OperationReply::completed();
    }
    OperationReply begin_operation(OperationId, const OperationRequest& request) override {
        return request.payload_json.ends_with("wait") ? OperationReply::pending()
                                                      : OperationReply::completed();
    }
    OperationReply poll_operation(OperationId, bool cancel) override {
        return cancel ? OperationReply::cancelled("given up") : OperationReply::no_outcome();
    }
};

bool is_response(const json& response) {
    return response.is_object() && response.value("jsonrpc", json()) == "2.0" &&
           response.contains("id") && response.contains("result") != response.contains("error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    bool deep_ours = false, deep_theirs = false;
    const json ours = automation::parse_bounded(text, deep_ours);
    const json theirs = json::parse(
        text,
        [&deep_theirs](int depth, json::parse_event_t, json&) {
            if (depth <= 64) return true;
            deep_theirs = true;
            return false;
        },
        false);
    // Depth matters only for what was read: text that is not JSON may be found out sooner here.
    if (ours.is_discarded() != theirs.is_discarded()) std::abort();
    if (!ours.is_discarded() && (ours != theirs || deep_ours != deep_theirs)) std::abort();

    static FuzzApp app;
    automation::Context context{app, nullptr, "org.example.fake", {}};
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        auto call = automation::Endpoint::parse_line(1, text.substr(at, end - at));
        json response = call ? automation::answer(context, *call) : call.error();
        if (!is_response(response)) std::abort();
        (void)response.dump(-1, ' ', false, json::error_handler_t::replace);
        if (call) automation::wipe_strings(call->params);
        at = end + 1;
    }
    return 0;
}
