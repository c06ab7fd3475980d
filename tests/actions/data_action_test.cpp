#include "actions/data_action.hpp"

#include <gtest/gtest.h>

#include "actions/encoding.hpp"
#include "app/launch.hpp"
#include "library/connection_document.hpp"

namespace remote {
namespace {

const Uuid id_a = *Uuid::parse("11111111-1111-4111-8111-111111111111");

TEST(DataAction, TheRegisteredHandlerDecodesAndAppliesOrNamesTheKind) {
    actions::Registry registry;
    register_data_action_handler(registry);
    const actions::ActionHandler* handler = registry.find("remote.action");
    ASSERT_NE(handler, nullptr);

    const auto refused = handler->decode(R"({"DeleteConnection":{"id":"router"}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "remote.action");
    EXPECT_NE(refused.error().message.find("UUID parsing failed: "), std::string::npos);

    doc::Document document;
    const RemoteAction upsert = action::UpsertConnection{
        id_a, "Box", "box.test", 22, "me", ConnectionKind::Ssh, AuthMethod::Password, ""};
    ASSERT_TRUE(actions::executor::dispatch_by(
        registry, document, RemoteDataAction(upsert).encode(), document.actor()));
    ASSERT_EQ(load_connections(document).size(), 1u);
    EXPECT_EQ(load_connections(document)[0].host, "box.test");
}

TEST(DataAction, InvocationRecordsAreLabelledByVariant) {
    const auto record =
        invocation_record(app_id, RemoteDataAction(action::SetFavorite{id_a, true}));
    EXPECT_EQ(record.app_id, "org.remote.app");
    EXPECT_EQ(record.display_name, "Remote");
    EXPECT_EQ(record.label, "Set favorite");

    class Anonymous final : public actions::TypedAction {
      public:
        std::string_view kind() const override { return "x"; }
        actions::EncodedAction encode() const override { return {"x", "{}"}; }
        actions::Result<void> apply(doc::Document&) const override { return {}; }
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
    ASSERT_EQ(ui::apply_dispatched_actions(*app, &document), 1u);
    ASSERT_EQ(app->connections.size(), 1u);
    EXPECT_EQ(app->connections[0].name, "Box");
    EXPECT_EQ(app->selected, id_a);

    const auto before = document.heads();
    dispatch_remote_action(app->action_host(), app_id, action::SetFavorite{id_a, true});
    ui::apply_dispatched_actions(*app, &document);
    EXPECT_TRUE(app->connections[0].favorite);
    const auto& report = app->action_host().reports().recent().back();
    EXPECT_EQ(report.heads_before, before);
    EXPECT_EQ(report.heads_after, document.heads());
    EXPECT_NE(report.heads_after, before);
    EXPECT_EQ(report.invocations.back().label, "Set favorite");
}

}  // namespace
}  // namespace remote
