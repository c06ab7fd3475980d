/*
 * Turns a launch into one RemoteApp. remote_descriptor gives the toolkit its callbacks, and the
 * build callback goes through build_remote_app, which fills the app in one of two ways: with
 * made-up connections and devices when sample mode is on, or with this device's own key and
 * keyring. A review state is then played into the sample library, mostly as the messages the app
 * handles anyway, so the library has to be in place first. Sample mode is read from the
 * environment both here and in the builder, and nothing is cached between the two.
 */
#include "app/launch.hpp"

#include "actions/data_action.hpp"
#include "keyring/desktop_keyring.hpp"
#include "library/visible_connections.hpp"
#include "platform/relay.hpp"

#include <cstdlib>
#include <string>

namespace remote {

bool sample_mode_requested() {
    // getenv gives null for an unset variable, and a string_view must not be made from null, so
    // the null test comes first.
    const char* value = std::getenv("MAVO_REMOTE_SAMPLE");
    return value != nullptr && std::string_view(value) == "1";
}

namespace {

// The first profile of `kind` in list order.
std::optional<Uuid> first_of(const RemoteApp& app, ConnectionKind kind) {
    // An id is handed back rather than the pointer, so callers can change the app without holding
    // on to a profile inside its list.
    for (const ConnectionProfile* profile : visible_connections(app.connections, ""))
        if (profile->kind == kind) return profile->id;
    return std::nullopt;
}

// The review states that drive the sample library through ordinary messages.
void apply_review_state(RemoteApp& app, std::string_view state) {
    using enum ConnectionKind;
    // Does nothing when the library has no profile of that kind, so a review state then leaves the
    // list page as it was.
    const auto simulate = [&](ConnectionKind kind, SessionStatus status) {
        if (const auto id = first_of(app, kind)) app.show_simulated_session(*id, std::move(status));
    };
    // A name that matches no branch changes nothing here. "narrow" and "narrow-open" are such
    // names: build_remote_app handles them through the layout.
    if (state == "form") {
        app.update(message::NewConnection{});
    } else if (state == "form-mavo") {
        // The form has to be open before a kind can be chosen in it, so the two messages keep this
        // order.
        app.update(message::NewConnection{});
        app.update(message::SelectKind{Mavo});
    } else if (state == "session-ssh") {
        if (const auto id = first_of(app, Ssh)) app.update(message::Connect{*id});
    } else if (state == "session-vnc") {
        if (const auto id = first_of(app, Vnc)) app.update(message::Connect{*id});
    } else if (state == "session-rdp") {
        simulate(Rdp, SessionStatus::unavailable(std::string(
                          readiness_message(TransportReadiness::BackendUnavailable, Rdp))));
    } else if (state == "session-mavo") {
        simulate(Mavo, SessionStatus::connecting());
    } else if (state == "session-connecting") {
        simulate(Ssh, SessionStatus::connecting());
    } else if (state == "session-failed") {
        simulate(Vnc, SessionStatus::failed("Connection refused"));
    } else if (state == "confirm-connect") {
        if (const auto id = first_of(app, Mavo)) app.update(message::RequestConnect{*id});
    } else if (state == "confirm-delete") {
        const auto rows = visible_connections(app.connections, "");
        if (!rows.empty()) app.update(message::RequestDelete{rows.front()->id});
    } else if (state == "confirm-ssh-trust") {
        if (const auto id = first_of(app, Ssh)) {
            // The id was taken from the app's own connections a line earlier, which is why the
            // lookup is dereferenced without a test.
            const ConnectionProfile& profile = *app.find_connection(*id);
            // The question is set directly, with a made-up fingerprint, so it shows without any
            // host being contacted.
            app.confirmation =
                ConfirmTrust{*id,
                             target_signature(profile),
                             {"ssh-ed25519", "SHA256:DemoFingerprintForVisualReviewOnly"},
                             {profile.host, profile.port}};
        }
    }
}

}  // namespace

std::unique_ptr<RemoteApp> build_remote_app(std::string_view review_state, bool device_key) {
    auto app = std::make_unique<RemoteApp>();
    app->sample_library = sample_mode_requested();
    // Three outcomes: sample data, a real key, or neither. In the last case the id and the problem
    // both stay empty, and the list page then leaves out its foot.
    if (app->sample_library) {
        app->connections = sample_connections();
        app->devices = sample_devices();
        // A made-up device shows a made-up id.
        platform::relay::EndpointId::SecretSeed seed{};
        // A fixed seed gives the same id at each launch, so pictures of the sample library can be
        // compared.
        seed.fill(0x5a);
        app->own_device_id = platform::relay::EndpointId::from_secret_seed(seed).to_string();
        apply_review_state(*app, review_state);
    } else if (device_key) {
        // This device's key, made on first use: the same one remote-share uses.
        const auto path = platform::relay::DeviceKey::default_path();
        // Both arms give the same expected type, so a missing path and a failed load reach the
        // person through the same error branch below.
        const auto key =
            path ? platform::relay::DeviceKey::load_or_create(*path)
                 : std::expected<platform::relay::DeviceKey, std::string>(std::unexpected(
                       std::string("there is nowhere to keep it (set XDG_STATE_HOME or "
                                   "HOME)")));
        if (key) {
            app->own_device_id = key->id().to_string();
            // With a rendezvous and the person's leave to reach the network, this device says
            // it is here and hears which of the others are.
            const char* rendezvous = std::getenv("REMOTE_RENDEZVOUS");
            // A variable that is set but empty counts as no rendezvous.
            if (rendezvous && *rendezvous && live_sessions_enabled())
                app->start_presence(rendezvous, *key);
        } else {
            // A missing key does not stop the launch: the reason is kept and shown in the foot of
            // the list page.
            app->own_device_problem = key.error();
        }
    }
    // A device's own keyring, for passwords a person asks to be remembered; review states show
    // the sample library only.
    if (!app->sample_library) app->keyring = open_desktop_keyring();
    // Unlike the other review states, these two also work outside sample mode.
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
    // A bare app with none of the start-up work: no library, key or keyring. The build callback
    // below is the one that does that work.
    descriptor.construct = [] { return std::make_unique<RemoteApp>(); };
    descriptor.build = [](const ui::LaunchContext& context) -> std::unique_ptr<ui::App> {
        // With no review state the name is empty and matches no branch. A snapshot passes false
        // for the key, so taking one neither reads nor creates a key file.
        return build_remote_app(context.review_state.value_or(""), !context.snapshot);
    };
    descriptor.register_actions = [](ui::App& app) {
        register_data_action_handler(app.action_registry_mut());
    };
    descriptor.default_size = {1280, 800};
    // The sample library's devices are made up: they are reached on a simulated relay.
    descriptor.simulated_devices = sample_mode_requested();
    descriptor.open_document = [](std::string_view id) { return ui::persist::open(id); };
    return descriptor;
}

}  // namespace remote
