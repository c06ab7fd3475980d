// What agents see: the saved connections and the live session as resources with actions, rebuilt
// from the document and the session at every request, each action with its contract and, when
// it cannot run now, the reason why.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "actions/encoding.hpp"
#include "app/remote_app.hpp"
#include "app/view.hpp"
#include "base/unicode.hpp"
#include "library/connection_document.hpp"
#include "platform/actions.hpp"

namespace remote {

namespace {

namespace actions = platform::actions;
using actions::ActionArgs;
using actions::ActionContract;
using actions::ActionSpec;
using actions::Availability;
using actions::EncodedAction;
using actions::Resource;
using ContractClass = actions::ContractClass;

// Payloads under this kind come from encode_operation and those under the next one from
// encode_action; operation_kinds() reports this one alone.
constexpr std::string_view operation_kind = "remote.operation";
constexpr std::string_view data_kind = "remote.action";

// Built on the first call and returned by reference, so checking each spec against it costs no new
// vector.
const std::vector<std::string>& our_operation_kinds() {
    static const std::vector<std::string> kinds{std::string(operation_kind)};
    return kinds;
}

// The overload picks the kind from the argument's type, so an operation cannot end up labelled as
// a data action or the reverse.
EncodedAction encoded(const RemoteOperation& operation) {
    return {std::string(operation_kind), encode_operation(operation)};
}

EncodedAction encoded(const RemoteAction& action) {
    return {std::string(data_kind), encode_action(action)};
}

// An operation's spec; its payload is checked against the class it declares.
ActionSpec operation_spec(std::string name, std::string title, const RemoteOperation& operation,
                          ActionContract contract) {
    // Encoded once, then captured by value, because the spec outlives the operation reference. The
    // lambda ignores its arguments, so this helper suits actions without parameters; the others
    // encode inside their own lambda when they are called.
    const EncodedAction payload = encoded(operation);
    // Checked while the tree is built, before contract is moved into the spec below. A View
    // contract on a Live operation, for example, stops the process at the first build that reaches
    // it.
    if (auto fits =
            actions::enforce_operation_type(payload, contract.contract, our_operation_kinds());
        !fits) {
        std::fprintf(stderr, "remote: %s\n", fits.error().c_str());
        std::abort();  // a contract table that contradicts itself
    }
    return ActionSpec(std::move(name), std::move(title),
                      [payload](const ActionArgs&) { return payload; })
        .with_contract(std::move(contract));
}

// The contract is fixed to Data here and callers cannot vary it. There is no check like the one in
// operation_spec, since that one tests against the operation kinds and this payload has the other
// kind.
ActionSpec data_spec(std::string name, std::string title, const RemoteAction& action) {
    const EncodedAction payload = encoded(action);
    return ActionSpec(std::move(name), std::move(title),
                      [payload](const ActionArgs&) { return payload; })
        .with_contract({ContractClass::Data, {}, false});
}

// The scrollback argument of read-screen: digits, clamped to what the operation carries; anything
// else reads as none.
std::uint16_t scrollback_lines(std::string_view text) {
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        // Clamping after each digit keeps the sum small: the next step is at most 65535 * 10 + 9 =
        // 655359, so no length of input can overflow 32 bits. "70000" goes 7, 70, 700, 7000,
        // 65535. An empty text gives 0, and "12x" gives 0 because a bad character anywhere
        // discards the digits before it.
        value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65535);
    }
    return static_cast<std::uint16_t>(value);
}

// Trimming serves the test alone: a name of blanks falls back to the host, while " lab " is
// returned with its spaces.
std::string connection_label(const ConnectionProfile& profile) {
    return trim(profile.name).empty() ? profile.host : profile.name;
}

// The whole library comes along because readiness is worked out from the profile together with the
// other saved connections, among them a possible gateway.
Resource connection_resource(const ConnectionProfile& profile,
                             std::span<const ConnectionProfile> library) {
    // A copy of the id, since the rename lambda below captures it and runs after the profile,
    // which belongs to a local list in build_resources, is gone.
    const Uuid id = profile.id;
    Resource resource{.kind = "remote.connection",
                      .id = "remote.connection:" + id.to_string(),
                      .label = connection_label(profile),
                      .properties = {{"name", profile.name},
                                     {"kind", std::string(kind_name(profile.kind))},
                                     {"target", view::target_text(profile)},
                                     {"host", profile.host},
                                     {"port", std::to_string(profile.port)},
                                     {"user", profile.user},
                                     {"auth", std::string(auth_name(profile.auth))},
                                     {"group", profile.group},
                                     {"favorite", profile.favorite ? "true" : "false"}}};
    // Present only when a gateway is set, and then holds the gateway's id, not its name.
    if (profile.gateway) resource.properties.emplace_back("gateway", profile.gateway->to_string());
    resource.with_action(operation_spec("open", "Open connection settings",
                                        operation::EditConnection{id},
                                        {ContractClass::View, {}, false}));

    // Worked out once and used twice: the description carries its message even when the connection
    // is ready, and the availability below follows from it.
    const TransportReadiness readiness = profile_readiness(profile, library);
    ActionSpec connect =
        operation_spec("connect", "Connect", operation::Connect{id},
                       {ContractClass::Live, {"network", "session"}, true})
            .with_description("Open a live session to this saved connection. " +
                              std::string(readiness_message(readiness, profile.kind)));
    // A connection that is not ready keeps its connect action in the tree, marked unavailable with
    // a code and a reason. begin_operation repeats the readiness check, so an agent that ignores
    // the mark is refused there with the same readiness_reason text.
    if (readiness != TransportReadiness::Ready) {
        connect.with_availability(
            Availability::unavailable(std::string(readiness_code(readiness).value_or("")),
                                      std::string(readiness_reason(profile, library))));
    }
    resource.with_action(std::move(connect));

    resource.with_action(
        ActionSpec(
            "rename", "Rename connection",
            [id](const ActionArgs& args) {
                // Encoded at the call, because the name is known only then. The parameter is
                // optional and a missing value becomes an empty name, for which connection_label
                // shows the host.
                return encoded(action::RenameConnection{id, args.text("value").value_or("")});
            })
            .with_contract({ContractClass::Data, {}, false})
            .with_parameter({.name = "value",
                             .label = "New name",
                             .description = "connection name",
                             .hint = {},
                             .required = false}));
    // Each title names the state it sets, whatever the state is by the time it runs: the tree
    // lists the one that changes something, and the other still runs for an agent that read an
    // earlier tree.
    ActionSpec add = data_spec("favorite", "Add to favourites", action::SetFavorite{id, true});
    ActionSpec remove =
        data_spec("unfavorite", "Remove from favourites", action::SetFavorite{id, false});
    (profile.favorite ? add : remove).unlisted();
    // Both specs go in whatever the state is; unlisted() above has marked the one that would
    // change nothing.
    resource.with_action(std::move(add));
    resource.with_action(std::move(remove));
    // Of the actions on a connection, this is the one marked destructive.
    resource.with_action(
        data_spec("delete", "Delete connection", action::DeleteConnection{id}).destructive());
    return resource;
}

}  // namespace

// Covers operations alone; rename, favourite and delete travel under the data kind and are absent
// here.
std::vector<std::string> RemoteApp::operation_kinds() const {
    return our_operation_kinds();
}

// Builds one root with a child for each stored connection, then at most one child for the session.
// A null document leaves out the connections, but the session can still appear, because it is
// found through find_connection and not through the document.
std::vector<platform::actions::Resource> RemoteApp::build_resources(
    const doc::Document* document) const {
    Resource root{.kind = "remote.connections",
                  .id = "remote.connection-list",
                  .label = "Remote connections"};
    root.with_action(operation_spec("open", "Show connections", operation::ShowConnections{},
                                    {ContractClass::View, {}, false}));
    root.with_action(operation_spec("new", "New connection", operation::NewConnectionForm{},
                                    {ContractClass::View, {}, false}));
    if (document) {
        // The list just loaded is also passed as the library, so each profile and its gateway are
        // judged from the same snapshot.
        const std::vector<ConnectionProfile> stored = load_connections(*document);
        for (const ConnectionProfile& profile : stored)
            root.children.push_back(connection_resource(profile, stored));
    }

    // This needs a target whose profile still exists, not a working connection. A start that
    // failed keeps session_target, so its node stays and can be disconnected; deleting the profile
    // makes the node go.
    if (session_target) {
        if (const ConnectionProfile* profile = find_connection(*session_target)) {
            const Uuid id = profile->id;
            const auto* ssh = std::get_if<live::Ssh>(&live);
            // Two thresholds follow from here: send-text needs a connected terminal, while
            // read-screen is content with any SSH session, so the last screen of a closed one can
            // still be read. run_operation applies the same two tests when the action runs.
            const bool connected =
                ssh && ssh_status(*ssh->session).kind == SessionStatus::Kind::Connected;
            Resource session{.kind = "remote.session",
                             .id = "remote.session:" + id.to_string(),
                             .label = profile->name + " session"};
            // A device session adds its path, and only once that path is not empty.
            if (const auto* device = std::get_if<live::Device>(&live);
                device && !device->session.path.empty())
                session.properties.emplace_back("path", device->session.path);
            // No availability condition is needed, because the runner asks only that
            // session_target still equals this id.
            session.with_action(
                operation_spec("disconnect", "Disconnect session", operation::Disconnect{id},
                               {ContractClass::Live, {"network", "session"}, false}));
            ActionSpec send =
                ActionSpec(
                    "send-text", "Send text to session",
                    [id](const ActionArgs& args) {
                        // The id is fixed when the tree is built and the text is read at the call.
                        // If the session has moved to another connection in between, the runner
                        // sees a different target and refuses, so the text does not land in the
                        // wrong terminal.
                        return encoded(operation::SendText{id, args.text("text").value_or("")});
                    })
                    .with_contract({ContractClass::Live, {"remote-input", "session"}, true})
                    .with_parameter({.name = "text",
                                     .label = "Text",
                                     .description = "Text to deliver to the connected SSH terminal",
                                     .hint = "command or text",
                                     .required = true});
            if (!connected) {
                send.with_availability(Availability::unavailable(
                    "terminal_not_connected", "Text input requires a connected SSH terminal"));
            }
            session.with_action(std::move(send));
            ActionSpec read =
                ActionSpec("read-screen", "Read terminal screen",
                           [id](const ActionArgs& args) {
                               // The count is limited twice: scrollback_lines caps it at 65535 and
                               // turns bad text into 0, and the runner then lowers it to the
                               // history that exists.
                               return encoded(operation::ReadScreen{
                                   id, scrollback_lines(args.text("scrollback").value_or(""))});
                           })
                    .with_contract({ContractClass::View, {"session"}, false})
                    .with_description(
                        "The terminal's text as shown (rows joined by newlines, trailing blanks "
                        "trimmed), its size and the cursor; optionally preceded by lines of "
                        "history.")
                    .with_parameter({.name = "scrollback",
                                     .label = "Lines of history",
                                     .description = "How many lines that left the top of the "
                                                    "screen to include before it (default 0)",
                                     .hint = "100",
                                     .required = false,
                                     .type = actions::Parameter::Type::Integer});
            // Tests for an SSH session of any status, not for connected as send-text does.
            if (!ssh) {
                read.with_availability(Availability::unavailable(
                    "terminal_not_connected", "Reading the screen requires an SSH terminal"));
            }
            session.with_action(std::move(read));
            // At most one of the two host-key actions appears: an unknown key can be trusted, any
            // other recorded problem offers to forget the pin. The problem may also come from the
            // SSH gateway of a VNC session.
            if (const auto problem = recorded_host_key_problem(id)) {
                if (const auto* unknown = std::get_if<UnknownKey>(&*problem)) {
                    // The agent names the fingerprint it verified; only that key is trusted.
                    const std::string algorithm = unknown->observed.algorithm;
                    // The algorithm is captured from the key seen now and the fingerprint comes
                    // from the caller. The runner compares the pair with the key recorded at that
                    // moment, so if a different key has been observed since, the call fails
                    // instead of trusting it.
                    ActionSpec trust =
                        ActionSpec("trust-host-key", "Trust SSH host key",
                                   [id, algorithm](const ActionArgs& args) {
                                       return encoded(operation::TrustSshHostKey{
                                           id, {algorithm, args.text("fingerprint").value_or("")}});
                                   })
                            .with_contract(
                                {ContractClass::Live, {"ssh", "host-key", "device-private"}, false})
                            .with_description("Explicitly trust " + algorithm + " " +
                                              unknown->observed.fingerprint +
                                              " for this device only after out-of-band "
                                              "verification.")
                            .with_parameter(
                                {.name = "fingerprint",
                                 .label = "Fingerprint",
                                 .description = "The SHA256: fingerprint this action's description "
                                                "shows, after verifying it out of band",
                                 .hint = "SHA256:…",
                                 .required = true});
                    session.with_action(std::move(trust));
                } else {
                    // Takes no parameter: the runner looks up the recorded problem itself and goes
                    // on only if it is a changed key.
                    session.with_action(
                        operation_spec(
                            "forget-host-key", "Forget SSH host key",
                            operation::ForgetSshHostKey{id},
                            {ContractClass::Live, {"ssh", "host-key", "device-private"}, false})
                            .with_description("Remove this device's stale SSH host-key pin; "
                                              "reconnect to inspect a replacement key."));
                }
            }
            root.children.push_back(std::move(session));
        }
    }
    // Filled with push_back because an initializer list would copy the whole tree instead of
    // moving it.
    std::vector<Resource> out;
    out.push_back(std::move(root));
    return out;
}

}  // namespace remote
