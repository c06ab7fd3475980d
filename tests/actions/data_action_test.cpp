/*
 * Runs connection changes through the registered "remote.action" handler and checks what ends up
 * in the document. An action is encoded, dispatched by way of the registry and applied to a
 * doc::Document, and load_connections reads the stored result back. Refusals are compared by
 * message and code, and the document's heads show that a refused change wrote nothing. The last
 * test takes the longer path through the app, where a dispatched action waits until it is applied
 * and then shows up in the app's own connection list. The handler has to be registered before
 * anything is dispatched.
 */
#include "actions/data_action.hpp"

#include <gtest/gtest.h>

#include "actions/encoding.hpp"
#include "app/launch.hpp"
#include "library/connection_document.hpp"
#include "library/sample_library.hpp"

namespace remote {
namespace {

const Uuid id_a = *Uuid::parse("11111111-1111-4111-8111-111111111111");

TEST(DataAction, TheRegisteredHandlerDecodesAndAppliesOrNamesTheKind) {
    actions::Registry registry;
    register_data_action_handler(registry);
    const actions::ActionHandler* handler = registry.find("remote.action");
    // An assertion rather than an expectation, because the handler is dereferenced next.
    ASSERT_NE(handler, nullptr);

    // "router" is not a UUID, so the payload is refused while decoding, before any document is
    // involved.
    const auto refused = handler->decode(R"({"DeleteConnection":{"id":"router"}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "remote.action");
    EXPECT_NE(refused.error().message.find("UUID parsing failed: "), std::string::npos);

    doc::Document document;
    // Held as the variant type, since RemoteDataAction wraps a RemoteAction and not one particular
    // alternative.
    const RemoteAction upsert = action::UpsertConnection{
        id_a, "Box", "box.test", 22, "me", ConnectionKind::Ssh, AuthMethod::Password, ""};
    ASSERT_TRUE(actions::executor::dispatch_by(
        registry, document, RemoteDataAction(upsert).encode(), document.actor()));
    ASSERT_EQ(load_connections(document).size(), 1u);
    EXPECT_EQ(load_connections(document)[0].host, "box.test");
}

TEST(DataAction, AChangeThatFindsNothingOrBreaksTheFormsRulesIsRefusedWithACode) {
    actions::Registry registry;
    register_data_action_handler(registry);
    doc::Document document;
    upsert_connection(document, {.id = id_a,
                                 .name = "Box",
                                 .host = "box.test",
                                 .port = 22,
                                 .kind = ConnectionKind::Ssh,
                                 .auth = AuthMethod::Password});
    // Commits the setup write before the loop compares heads, so that a difference there can come
    // only from the dispatched action.
    document.commit();
    const Uuid missing = *Uuid::parse("33333333-3333-4333-8333-333333333333");
    struct Case {
        RemoteAction action;
        actions::Refusal refusal;
    };
    // Rename, favourite and delete need a stored id, so the unknown one is refused as missing. An
    // upsert may bring a new id and is judged by its fields instead: the blank name " " counts as
    // absent, and the three faults are joined in one message. The last case has port 0 too, yet
    // only its host is reported.
    const Case cases[] = {
        {action::RenameConnection{missing, "New"},
         {"saved connection no longer exists", "remote.connection_missing"}},
        {action::SetFavorite{missing, true},
         {"saved connection no longer exists", "remote.connection_missing"}},
        {action::DeleteConnection{missing},
         {"saved connection no longer exists", "remote.connection_missing"}},
        {action::UpsertConnection{missing, " ", "", 0, "", ConnectionKind::Ssh,
                                  AuthMethod::Password, ""},
         {"Name is required; Host is required; Port must be 1–65535", "remote.invalid_connection"}},
        {action::UpsertConnection{id_a, "Box", "box.test", 5900, "", ConnectionKind::Vnc,
                                  AuthMethod::PublicKey, ""},
         {"VNC profiles support password authentication only.", "remote.invalid_connection"}},
        {action::UpsertConnection{missing, "Device", "not-an-endpoint", 0, "", ConnectionKind::Mavo,
                                  AuthMethod::DeviceIdentity, ""},
         {"Mavo device node must be an exact certified endpoint id.", "remote.invalid_connection"}},
    };
    for (const Case& c : cases) {
        // Taken afresh for each case, so a failure points at the action that wrote.
        const auto heads = document.heads();
        const auto applied = actions::executor::dispatch_by(
            registry, document, RemoteDataAction(c.action).encode(), document.actor());
        ASSERT_FALSE(applied) << encode_action(c.action);
        EXPECT_EQ(applied.error(), c.refusal) << encode_action(c.action);
        EXPECT_EQ(document.heads(), heads) << "nothing written for " << encode_action(c.action);
    }
    // One case tried to turn id_a into a Vnc profile and others used an unknown id; the count and
    // the kind show that neither left a trace.
    ASSERT_EQ(load_connections(document).size(), 1u);
    EXPECT_EQ(load_connections(document)[0].kind, ConnectionKind::Ssh);

    // The same changes of a stored profile go through; a device profile has no port to check.
    EXPECT_TRUE(actions::executor::dispatch_by(
        registry, document, RemoteDataAction(action::SetFavorite{id_a, true}).encode(),
        document.actor()));
    // The stored Ssh profile is sent again under its own id as a Mavo one, this time with a real
    // endpoint id as host.
    EXPECT_TRUE(actions::executor::dispatch_by(
        registry, document,
        RemoteDataAction(action::UpsertConnection{id_a, "Box", sample_endpoint_ids()[0], 0, "",
                                                  ConnectionKind::Mavo, AuthMethod::DeviceIdentity,
                                                  ""})
            .encode(),
        document.actor()))
        << "a device profile has no port to check";
}

TEST(DataAction, InvocationRecordsAreLabelledByVariant) {
    const auto record =
        invocation_record(app_id, RemoteDataAction(action::SetFavorite{id_a, true}));
    EXPECT_EQ(record.app_id, "org.remote.app");
    EXPECT_EQ(record.display_name, "Remote");
    EXPECT_EQ(record.label, "Set favorite");

    // An action type that is not RemoteDataAction, so there is no variant to take a label from and
    // the record falls back to "Update".
    class Anonymous final : public actions::TypedAction {
      public:
        std::string_view kind() const override { return "x"; }
        actions::EncodedAction encode() const override { return {"x", "{}"}; }
        actions::Applied apply(doc::Document&) const override { return {}; }
    };
    EXPECT_EQ(invocation_record(app_id, Anonymous()).label, "Update");
}

TEST(DataAction, TheApplicationsDispatchReachesTheDocumentAndComesBackBySynchronisation) {
    auto app = build_remote_app("");
    remote_descriptor().register_actions(*app);
    doc::Document document;
    app->document_changed(document);  // the first synchronisation adopts the empty document

    dispatch_remote_action(app->action_host(), app_id,
                           action::UpsertConnection{id_a, "Box", "box.test", 22, "me",
                                                    ConnectionKind::Ssh, AuthMethod::Password, ""});
    EXPECT_TRUE(app->connections.empty()) << "applied only after the hook returns";
    // The return value counts the applied actions. The app's list is filled by this call too, with
    // no further document_changed from the test.
    ASSERT_EQ(ui::apply_dispatched_actions(*app, &document), 1u);
    ASSERT_EQ(app->connections.size(), 1u);
    EXPECT_EQ(app->connections[0].name, "Box");
    EXPECT_EQ(app->selected, id_a);

    // Read between the two applied actions, so it must equal the second report's heads_before.
    const auto before = document.heads();
    dispatch_remote_action(app->action_host(), app_id, action::SetFavorite{id_a, true});
    ui::apply_dispatched_actions(*app, &document);
    EXPECT_TRUE(app->connections[0].favorite);
    // The newest report is last, so this is the one for the favourite change and not for the
    // upsert.
    const auto& report = app->action_host().reports().recent().back();
    EXPECT_EQ(report.heads_before, before);
    EXPECT_EQ(report.heads_after, document.heads());
    EXPECT_NE(report.heads_after, before);
    EXPECT_EQ(report.invocations.back().label, "Set favorite");
}

}  // namespace
}  // namespace remote
