#include "app/launch.hpp"

#include "actions/data_action.hpp"

#include <cstdlib>
#include <string>

namespace remote {

bool sample_mode_requested() {
    const char* value = std::getenv("MAVO_REMOTE_SAMPLE");
    return value != nullptr && std::string_view(value) == "1";
}

std::unique_ptr<RemoteApp> build_remote_app(std::string_view review_state) {
    auto app = std::make_unique<RemoteApp>();
    app->sample_library = sample_mode_requested();
    if (review_state == "narrow") app->layout_override = NavigationSetting::Closed;
    if (review_state == "narrow-open") app->layout_override = NavigationSetting::Open;
    return app;
}

ui::AppDescriptor remote_descriptor() {
    ui::AppDescriptor descriptor;
    descriptor.app_id = std::string(app_id);
    descriptor.title = std::string(app_title);
    for (std::string_view name : review_state_names)
        descriptor.review_states.emplace_back(name);
    descriptor.construct = [] { return std::make_unique<RemoteApp>(); };
    descriptor.build = [](const ui::LaunchContext& context) -> std::unique_ptr<ui::App> {
        return build_remote_app(context.review_state.value_or(""));
    };
    descriptor.register_actions = [](ui::App& app) {
        register_data_action_handler(app.action_registry_mut());
    };
    descriptor.default_size = {1280, 800};
    descriptor.open_document = [](std::string_view id) { return ui::persist::open(id); };
    return descriptor;
}

}  // namespace remote
