// The resource tree agents see: its resources and their order, every action's title, class,
// tags, parameters and payload, availability with its codes, and the session resource that
// follows the live session.
#include <gtest/gtest.h>

#include "actions/encoding.hpp"
#include "app/app_fixture.hpp"
#include "library/sample_library.hpp"
#include "support/scoped_env.hpp"
#include "toolkit/ui/automation.hpp"

namespace remote {
namespace {

namespace actions = platform::actions;
using actions::ContractClass;

// The parts of an action the tests compare, flattened into one value so a whole list of actions
// can be checked in a single EXPECT_EQ. Expected rows are brace-initialised by position, so a
// change in the order of these fields changes what every row below means.
struct Listed {
    std::string name;
    std::string title;
    ContractClass contract;
    bool available;
    std::string code;
};

// The actions agents are shown (unlisted ones still run when invoked by name).
std::vector<Listed> listed(const actions::Resource& resource) {
    std::vector<Listed> out;
    // Tree order is kept, so the expected vectors pin the order of the actions as well as their
    // content. The values are copied out, and the result does not depend on the tree staying
    // alive.
    for (const auto& action : resource.actions)
        if (action.is_listed())
            out.push_back({action.name(), action.title(), action.contract().contract,
                           action.availability().available, action.availability().code});
    return out;
}

// The vector comparisons find this through argument-dependent lookup. A field added to Listed has
// to be added here too, or a difference in it would pass unnoticed.
bool operator==(const Listed& a, const Listed& b) {
    return a.name == b.name && a.title == b.title && a.contract == b.contract &&
           a.available == b.available && a.code == b.code;
}

// GoogleTest finds this overload by its name and argument type and uses it in failure messages.
// The contract class is not printed, so if two rows look alike in a failure, compare that field
// first.
void PrintTo(const Listed& item, std::ostream* out) {
    *out << item.name << "/" << item.title << "/" << item.available << "/" << item.code;
}

// Builds the arguments of an action that takes a single parameter. The transparent comparator
// std::less<> is part of the map's type, so the map has to be spelled this way here and in the
// refusal test below.
actions::ActionArgs text_args(const std::string& name, const std::string& value) {
    return actions::ActionArgs(std::map<std::string, std::string, std::less<>>{{name, value}});
}

// The Fixture base is constructed before the body unsets the variable, so nothing built by the
// base may have settled the grant for good. The first test sets the variable midway and expects
// the next tree to show it.
struct ResourceFixture : Fixture {
    testing::ScopedEnv env;
    ResourceFixture() { env.unset("REMOTE_LIVE_SESSIONS"); }
    actions::Resource root() {
        // Builds a new tree at each call. A test that changes state calls root() again, and one
        // that needs the agent's older view keeps the earlier value.
        auto tree = app->build_resources(&document);
        // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function
        // returning a Resource cannot do.
        EXPECT_EQ(tree.size(), 1u);
        return tree.front();
    }
};

TEST(Resources, ListConnectionsInDocumentOrderWithTheirActions) {
    ResourceFixture f;
    ConnectionProfile blank = profile(id_b, "   ", ConnectionKind::Vnc);
    blank.host = "10.0.0.20";
    // Public-key authentication is not valid for VNC. The profile can still be stored and listed,
    // and the rule shows in its connect action once the grant is no longer the first obstacle.
    blank.auth = AuthMethod::PublicKey;
    f.store(blank);
    ConnectionProfile device = profile(id_a, "Bench device", ConnectionKind::Mavo);
    device.host = sample_endpoint_ids()[0];
    // A device profile is addressed by the endpoint id in its host field, and it can connect below
    // with port 0.
    device.port = 0;
    f.store(device);

    const actions::Resource root = f.root();
    EXPECT_EQ(root.kind, "remote.connections");
    EXPECT_EQ(root.id, "remote.connection-list");
    EXPECT_EQ(root.label, "Remote connections");
    EXPECT_EQ(listed(root),
              (std::vector<Listed>{{"open", "Show connections", ContractClass::View, true, ""},
                                   {"new", "New connection", ContractClass::View, true, ""}}));
    // The expected order is read from the document, not written down, so the test does not depend
    // on how storing id_b before id_a arranges them. The size check is fatal because the loop
    // indexes children by the same count.
    const auto stored = load_connections(f.document);
    ASSERT_EQ(root.children.size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(root.children[i].id, "remote.connection:" + stored[i].id.to_string());

    const actions::Resource* vnc = root.find("remote.connection:" + id_b.to_string());
    ASSERT_NE(vnc, nullptr);
    EXPECT_EQ(vnc->label, "10.0.0.20") << "a blank name is labelled by the host";
    // One of the two favourite actions is listed at a time. This profile is not a favourite, so
    // "favorite" appears and "unfavorite" does not.
    EXPECT_EQ(
        listed(*vnc),
        (std::vector<Listed>{
            {"open", "Open connection settings", ContractClass::View, true, ""},
            {"connect", "Connect", ContractClass::Live, false, "live_session_capability_required"},
            {"rename", "Rename connection", ContractClass::Data, true, ""},
            {"favorite", "Add to favourites", ContractClass::Data, true, ""},
            {"delete", "Delete connection", ContractClass::Data, true, ""}}));
    EXPECT_TRUE(vnc->action("delete")->is_destructive());
    EXPECT_EQ(vnc->action("connect")->contract().tags,
              (std::vector<std::string>{"network", "session"}));

    // With live sessions granted the VNC profile is still refused: it asks for a public key.
    f.env.set("REMOTE_LIVE_SESSIONS", "");
    // The refusal moves from live_session_capability_required to invalid_connection_profile, so
    // the grant is checked before the profile's own rules. The tree is kept in a named variable
    // because the references below point into it.
    const actions::Resource granted = f.root();
    const auto& connect = *granted.find("remote.connection:" + id_b.to_string())->action("connect");
    EXPECT_EQ(connect.availability().code, "invalid_connection_profile");
    EXPECT_EQ(connect.availability().reason, "VNC profiles support password authentication only.");
    const auto& device_connect =
        *granted.find("remote.connection:" + id_a.to_string())->action("connect");
    EXPECT_TRUE(device_connect.availability().available);
    // The second half comes from readiness_message, so rewording that text does not break this
    // check; the fixed first sentence has to be changed here by hand.
    EXPECT_EQ(device_connect.description(),
              "Open a live session to this saved connection. " +
                  std::string(readiness_message(TransportReadiness::Ready, ConnectionKind::Mavo)));
}

TEST(Resources, DataActionsCarryTheirPayloads) {
    ResourceFixture f;
    f.store(profile(id_a, "Alpha"));
    const actions::Resource before = f.root();
    const actions::Resource* alpha = before.find("remote.connection:" + id_a.to_string());
    ASSERT_NE(alpha, nullptr);
    const auto& rename = *alpha->action("rename");
    ASSERT_EQ(rename.parameters().size(), 1u);
    EXPECT_EQ(rename.parameters()[0].name, "value");
    EXPECT_EQ(rename.parameters()[0].label, "New name");
    // The argument called "value" ends up as the name in RenameConnection, while the id comes from
    // the resource. The agent therefore passes the new name and no id.
    EXPECT_EQ(rename.encode(text_args("value", "Renamed")),
              (actions::EncodedAction{"remote.action",
                                      encode_action(action::RenameConnection{id_a, "Renamed"})}));
    EXPECT_EQ(rename.encode({}).payload_json, encode_action(action::RenameConnection{id_a, ""}))
        << "no argument: the empty name, applied unchanged";
    // The payload holds the wanted state, true, and not a request to flip it. That is what makes
    // repeating the action harmless in the next test.
    EXPECT_EQ(alpha->action("favorite")->encode({}).payload_json,
              encode_action(action::SetFavorite{id_a, true}));

    // The favourite flag changes which of the two the next tree lists; each keeps its payload.
    set_favorite(f.document, id_a, true);
    // The flag was written straight into the document, so the change has to be committed and the
    // app told by hand before a new tree is built.
    f.document.commit();
    f.app->document_changed(f.document);
    const actions::Resource after = f.root();
    const actions::Resource* favourite = after.find("remote.connection:" + id_a.to_string());
    // Index 3 is the favourite slot, after open, connect and rename. The swap changes the entry in
    // that place and leaves the order alone.
    EXPECT_EQ(listed(*favourite)[3],
              (Listed{"unfavorite", "Remove from favourites", ContractClass::Data, true, ""}));
    EXPECT_EQ(favourite->action("unfavorite")->encode({}).payload_json,
              encode_action(action::SetFavorite{id_a, false}));
    // "favorite" is no longer listed but is still found by name and still sets true, so an agent
    // acting on an older tree gets what its title said.
    EXPECT_EQ(favourite->action("favorite")->encode({}).payload_json,
              encode_action(action::SetFavorite{id_a, true}));
}

// What an agent's request through the automation endpoint answers.
nlohmann::json invoke(Fixture& f, const std::string& resource, const std::string& action,
                      nlohmann::json arguments = nlohmann::json::object()) {
    ui::automation::Context context{*f.app, &f.document, std::string(app_id), {}};
    // actions.invoke names the resource and the action and leaves the encoding to the endpoint.
    // The refusal test below uses actions.dispatch instead, which takes a payload that is already
    // encoded. The tests read the result or error of a reply, not its connection or id.
    return ui::automation::answer(
        context,
        {.connection = 1,
         .id = 7,
         .method = "actions.invoke",
         .params = {{"resource", resource}, {"action", action}, {"arguments", arguments}}});
}

TEST(Resources, AFavouriteActionSetsTheStateItsTitleNamesWhateverTheStateIsByThen) {
    ResourceFixture f;
    f.store(profile(id_a, "Alpha"));
    const std::string resource = "remote.connection:" + id_a.to_string();
    // The agent reads "Add to favourites"; before it acts, the person favourites the row.
    EXPECT_EQ(f.root().find(resource)->action("favorite")->title(), "Add to favourites");
    // The person's message is a toggle, unlike the agent's actions. The document is read after
    // settle(), once the change has been carried through.
    f.app->update(message::ToggleFavorite{id_a});
    f.settle();
    ASSERT_TRUE(load_connections(f.document)[0].favorite);

    // The row is already a favourite when the first pass starts. An action that flipped the flag
    // would clear it on that pass and fail; one that sets it gives true both times.
    for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(invoke(f, resource, "favorite")["result"]["status"], "completed");
        EXPECT_TRUE(load_connections(f.document)[0].favorite) << "set, never flipped";
        // The app's own list must agree with the document as soon as the call returns; no settle()
        // comes between.
        EXPECT_TRUE(f.app->connections[0].favorite);
    }
    // The first pass changes true to false and the second finds false already there. Both must
    // report completed, so an action with nothing left to change is not an error.
    for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(invoke(f, resource, "unfavorite")["result"]["status"], "completed");
        EXPECT_FALSE(load_connections(f.document)[0].favorite);
    }
}

TEST(Resources, AgentsChangesToMissingOrInvalidConnectionsAreRefusedWithACode) {
    ResourceFixture f;
    f.store(profile(id_a, "Alpha"));
    const std::string resource = "remote.connection:" + id_a.to_string();
    // The agent read the tree; the row is deleted elsewhere before its rename arrives.
    const actions::Resource seen = f.root();
    delete_connection(f.document, id_a);
    f.document.commit();
    f.app->document_changed(f.document);
    // All three payloads are encoded from the tree read before the delete, so they name a
    // connection that is gone by the time they arrive.
    for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"rename", {{"value", "New"}}}, {"favorite", {}}, {"delete", {}}}) {
        const auto spec = seen.find(resource)->action(name);
        ui::automation::Context context{*f.app, &f.document, std::string(app_id), {}};
        // The rows written with {} hold a JSON null, not an empty object. Converting null to a map
        // throws in nlohmann::json, so those rows get an empty map instead.
        const auto encoded = spec->encode(actions::ActionArgs(
            args.is_object() ? args.get<std::map<std::string, std::string, std::less<>>>()
                             : std::map<std::string, std::string, std::less<>>{}));
        const auto reply = ui::automation::answer(
            context, {.connection = 1,
                      .id = 8,
                      .method = "actions.dispatch",
                      .params = {{"kind", encoded.kind}, {"payload", encoded.payload_json}}});
        // Fatal because reply is const: indexing a const nlohmann::json with a key it lacks is
        // undefined behaviour, so the next lines may run only when "error" is there.
        ASSERT_TRUE(reply.contains("error")) << name;
        EXPECT_EQ(reply["error"]["message"], "saved connection no longer exists") << name;
        EXPECT_EQ(reply["error"]["data"]["code"], "remote.connection_missing") << name;
    }
    // A refused rename or favourite must not bring the row back by writing a new one under the old
    // id.
    EXPECT_TRUE(load_connections(f.document).empty());

    // An upsert is checked with the form's rules and refused with the form's texts.
    ui::automation::Context context{*f.app, &f.document, std::string(app_id), {}};
    const auto reply = ui::automation::answer(
        context, {.connection = 1,
                  .id = 9,
                  .method = "actions.dispatch",
                  .params = {{"kind", "remote.action"},
                             {"payload", encode_action(action::UpsertConnection{
                                             id_b, "", "box.test", 0, "", ConnectionKind::Ssh,
                                             AuthMethod::Password, ""})}}});
    // Two rules are broken at once, the empty name and port 0 for SSH. Both texts come back in one
    // message, joined by "; ", in this order.
    EXPECT_EQ(reply["error"]["message"], "Name is required; Port must be 1–65535");
    EXPECT_EQ(reply["error"]["data"]["code"], "remote.invalid_connection");
    EXPECT_TRUE(load_connections(f.document).empty());
}

TEST(Resources, TheSessionResourceFollowsTheLiveSession) {
    ResourceFixture f;
    ConnectionProfile device = profile(id_a, "Bench device", ConnectionKind::Mavo);
    device.host = sample_endpoint_ids()[0];
    device.port = 0;
    f.store(device);
    EXPECT_EQ(f.root().find("remote.session:" + id_a.to_string()), nullptr) << "no session yet";

    f.app->start_session(id_a);
    const actions::Resource root = f.root();
    // One child for the saved connection and one for the session. The session comes after the
    // connections, so back() is the session.
    ASSERT_EQ(root.children.size(), 2u);
    const actions::Resource& session = root.children.back();
    EXPECT_EQ(session.kind, "remote.session");
    EXPECT_EQ(session.id, "remote.session:" + id_a.to_string());
    EXPECT_EQ(session.label, "Bench device session");
    // A device session has no SSH terminal, so the two terminal actions are listed as unavailable
    // with a code instead of being left out. Disconnect needs no terminal.
    EXPECT_EQ(
        listed(session),
        (std::vector<Listed>{{"disconnect", "Disconnect session", ContractClass::Live, true, ""},
                             {"send-text", "Send text to session", ContractClass::Live, false,
                              "terminal_not_connected"},
                             {"read-screen", "Read terminal screen", ContractClass::View, false,
                              "terminal_not_connected"}}));
    // An unavailable action still gives its input schema and encodes its payload, so both can be
    // checked here without a real SSH session.
    const auto& send = *session.action("send-text");
    EXPECT_EQ(send.availability().reason, "Text input requires a connected SSH terminal");
    EXPECT_EQ(actions::derive_input(send),
              nlohmann::json::parse(R"({"type":"object","additionalProperties":false,
                 "required":["text"],"properties":{"text":{"type":"string","title":"Text",
                 "description":"Text to deliver to the connected SSH terminal",
                 "examples":["command or text"]}}})"));
    EXPECT_EQ(send.encode(text_args("text", "ls\n")).payload_json,
              encode_operation(operation::SendText{id_a, "ls\n"}));
    // The history argument: digits, clamped to what the operation carries; anything else is none.
    const auto& read = *session.action("read-screen");
    EXPECT_EQ(actions::derive_input(read)["properties"]["scrollback"]["type"], "integer");
    // "25" is carried as 25. The twenty-digit number does not fit in 64 bits either, yet it must
    // clamp to 65535 and not count as invalid. "-3" and "12a" contain something other than digits
    // and give 0.
    for (const auto& [given, lines] :
         std::vector<std::pair<std::string, std::uint16_t>>{{"", 0},
                                                            {"25", 25},
                                                            {"65535", 65535},
                                                            {"99999999999999999999", 65535},
                                                            {"-3", 0},
                                                            {"12a", 0}}) {
        EXPECT_EQ(read.encode(text_args("scrollback", given)).payload_json,
                  encode_operation(operation::ReadScreen{id_a, lines}))
            << given;
    }

    f.app->disconnect();
    EXPECT_EQ(f.root().children.size(), 1u) << "gone after the disconnect";
}

TEST(Resources, OperationsMustFitTheirDeclaredClass) {
    // The kind names that count as operations. Both payloads are "{}", so the verdicts below
    // follow from kind and class: a listed kind fits View and Live but not Data, and a kind
    // outside the list fits Data but not Live.
    const std::vector<std::string> kinds{"remote.operation"};
    const actions::EncodedAction operation{"remote.operation", "{}"};
    const actions::EncodedAction data{"remote.action", "{}"};
    EXPECT_TRUE(actions::enforce_operation_type(operation, ContractClass::View, kinds));
    EXPECT_TRUE(actions::enforce_operation_type(operation, ContractClass::Live, kinds));
    EXPECT_FALSE(actions::enforce_operation_type(operation, ContractClass::Data, kinds));
    EXPECT_TRUE(actions::enforce_operation_type(data, ContractClass::Data, kinds));
    EXPECT_FALSE(actions::enforce_operation_type(data, ContractClass::Live, kinds));
    // Ties the list used above to the one the app really declares, so the checks cannot drift to a
    // name the app does not use.
    EXPECT_EQ(RemoteApp().operation_kinds(), kinds);
}

}  // namespace
}  // namespace remote
