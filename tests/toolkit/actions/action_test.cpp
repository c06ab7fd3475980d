/*
 * Checks how an action gets from an encoded kind and payload to a change in a document. On one
 * path executor::dispatch_by looks the kind up in a Registry, and the handler found there decodes
 * the payload into a TypedAction. On the other, an app's action host queues what
 * dispatch_with_context is given, and mavo_ui::apply_dispatched_actions later runs the queue as
 * one batch, with a report for each success and a single document_changed call. NoteAction writes
 * its text to the root key "note", so the final value shows which action ran last.
 */
#include "toolkit/actions/action.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/ui/app.hpp"

namespace mavo_actions {
namespace {

namespace doc = mavo_ui::doc;

// Writes its payload as the value of root key "note".
class NoteAction final : public TypedAction {
  public:
    explicit NoteAction(std::string text) : text_(std::move(text)) {}
    std::string_view kind() const override { return "test.note"; }
    std::optional<std::string> variant_name() const override { return "WriteNote"; }
    EncodedAction encode() const override { return {"test.note", text_}; }
    Applied apply(doc::Document& document) const override {
        // Refuses before touching the document, so its heads stay as they were; the host test
        // relies on this when it compares the reports.
        if (text_ == "refuse") return refuse("refused", "test.refused");
        if (auto put = document.put(doc::ObjId::root(), "note", doc::Scalar(text_)); !put)
            return refuse(put.error());
        return {};
    }

  private:
    std::string text_;
};

class NoteHandler final : public ActionHandler {
  public:
    std::expected<std::unique_ptr<TypedAction>, DecodeError> decode(
        std::string_view payload) const override {
        if (payload.empty()) return std::unexpected(DecodeError{"test.note", "empty payload"});
        return std::make_unique<NoteAction>(std::string(payload));
    }
};

// Decodes nothing. The word "replaced" in its error shows that this handler answered and not
// NoteHandler.
class RefuseAll final : public ActionHandler {
  public:
    std::expected<std::unique_ptr<TypedAction>, DecodeError> decode(
        std::string_view) const override {
        return std::unexpected(DecodeError{"test.note", "replaced"});
    }
};

// Reads back what NoteAction wrote, or nullopt while the key is absent. The value must be a string
// scalar, since std::get throws on another alternative.
std::optional<std::string> note(const doc::Document& document) {
    const auto value = document.get(doc::ObjId::root(), "note");
    if (!value) return std::nullopt;
    return std::get<std::string>(std::get<doc::Scalar>(*value));
}

TEST(ActionRegistry, ASecondInsertUnderTheSameKindReplacesTheFirst) {
    Registry registry;
    EXPECT_EQ(registry.find("test.note"), nullptr);
    registry.insert("test.note", std::make_shared<NoteHandler>());
    registry.insert("test.note", std::make_shared<RefuseAll>());
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.kinds(), std::vector<std::string>{"test.note"});

    // NoteHandler would decode the payload "x", so a failure here proves that the second handler
    // is in use.
    doc::Document document;
    const auto result =
        executor::dispatch_by(registry, document, {"test.note", "x"}, document.actor());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "could not decode test.note: replaced");
    const auto unknown =
        executor::dispatch_by(registry, document, {"test.other", "x"}, document.actor());
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message.find("test.other"), std::string::npos);
}

// A capital after a small letter starts a word, and so does the last capital of a run when a small
// letter follows: "SSHKey" splits into SSH and Key. A word in capitals keeps its case, as in "Open
// URL", while other words after the first are lowered.
TEST(ActionRegistry, HumanizesIdentifiers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SetFavorite", "Set favorite"},
        {"UpsertConnection", "Upsert connection"},
        {"DeleteConnection", "Delete connection"},
        {"TrustSshHostKey", "Trust ssh host key"},
        {"send_text", "Send text"},
        {"forget-host-key", "Forget host key"},
        {"SSHKey", "SSH key"},
        {"OpenURL", "Open URL"},
        {"x", "X"},
        {"", ""},
    };
    for (const auto& [identifier, label] : cases)
        EXPECT_EQ(humanize_identifier(identifier), label) << identifier;
}

// An application that dispatches one action per input and counts document-changed calls.
class Dispatcher final : public mavo_ui::App {
  public:
    std::string_view type_name() const override { return "Dispatcher"; }
    void layout(mavo_ui::Rect) override {}
    void paint(mavo_ui::Frame&) override {}
    void document_changed(doc::Document& document) override {
        ++changed;
        seen_note = note(document);
    }
    int changed = 0;
    // Copied during the call, so it shows how far the batch had got when the app was told.
    std::optional<std::string> seen_note;
};

TEST(ActionHost, RunsDispatchedActionsAfterTheHookAndReportsHeadsBeforeAndAfter) {
    Dispatcher app;
    app.action_registry_mut().insert("test.note", std::make_shared<NoteHandler>());
    doc::Document document;
    // An edit left open by someone else is closed into its own change first.
    (void)document.put(doc::ObjId::root(), "other", doc::Scalar(true));

    const InvocationRecord invoker{"org.test.app", "Test", "Write note"};
    app.action_host().dispatch_with_context(NoteAction("first"), invoker);
    app.action_host().dispatch_with_context(NoteAction("refuse"), invoker);
    app.action_host().dispatch_with_context(NoteAction("second"), invoker,
                                            ActionContext{{{"org.agent", "Agent", "Tidy up"}}});
    EXPECT_FALSE(note(document)) << "nothing runs inside the hook that dispatched";
    EXPECT_EQ(document.change_count(), 0u);

    EXPECT_EQ(mavo_ui::apply_dispatched_actions(app, &document), 2u);
    EXPECT_EQ(app.changed, 1) << "one document-changed call for the batch";
    EXPECT_EQ(app.seen_note, "second");
    // The success of "second" comes after the refusal and does not clear it.
    EXPECT_EQ(app.action_host().last_failure(), (Refusal{"refused", "test.refused"}));
    EXPECT_EQ(document.change_count(), 3u) << "the open edit, then one change per action";

    const auto& reports = app.action_host().reports().recent();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].action, (EncodedAction{"test.note", "first"}));
    // Change 0 is the open edit of "other", change 1 is "first" and change 2 is "second".
    EXPECT_EQ(reports[0].heads_before, std::vector{document.change_hash(0)});
    EXPECT_EQ(reports[0].heads_after, std::vector{document.change_hash(1)});
    EXPECT_EQ(reports[1].heads_before, reports[0].heads_after) << "the refused one changed nothing";
    EXPECT_EQ(reports[1].heads_after, document.heads());
    EXPECT_EQ(reports[0].invocations, std::vector{invoker});
    ASSERT_EQ(reports[1].invocations.size(), 2u);
    // Invocations from the context come first, the direct invoker last.
    EXPECT_EQ(reports[1].invocations[0].app_id, "org.agent");
    EXPECT_EQ(reports[1].invocations[1], invoker);
    EXPECT_EQ(reports[0].attribution, document.actor());

    EXPECT_EQ(mavo_ui::apply_dispatched_actions(app, &document), 0u);
    EXPECT_EQ(app.changed, 1) << "nothing queued, nothing told";
}

TEST(ActionHost, WithoutADocumentEveryActionFails) {
    Dispatcher app;
    app.action_registry_mut().insert("test.note", std::make_shared<NoteHandler>());
    app.action_host().dispatch_with_context(NoteAction("lost"), {"a", "A", "L"});
    EXPECT_EQ(mavo_ui::apply_dispatched_actions(app, nullptr), 0u);
    // The action leaves the queue although it could not run, so a later call with a document does
    // not retry it.
    EXPECT_FALSE(app.action_host().has_queued());
    EXPECT_TRUE(app.action_host().last_failure());
    EXPECT_EQ(app.changed, 0);
}

}  // namespace
}  // namespace mavo_actions
