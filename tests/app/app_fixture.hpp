// An application as the launcher builds it, with a document handed over, and a few profiles.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "actions/data_action.hpp"
#include "app/launch.hpp"
#include "app/remote_app.hpp"
#include "library/connection_document.hpp"

namespace mavo_ui {

// A reply as a failed expectation shows it: its status, then what it carries.
inline void PrintTo(const OperationReply& reply, std::ostream* out) {
    static constexpr const char* names[] = {"NotHandled", "NoOutcome", "Failed",
                                            "Completed",  "Pending",   "Cancelled"};
    *out << names[static_cast<int>(reply.status)];
    if (!reply.code.empty()) *out << " " << reply.code;
    if (!reply.message.empty()) *out << " \"" << reply.message << "\"";
    if (!reply.outcome.empty()) *out << " " << reply.outcome;
}

}  // namespace mavo_ui

namespace remote {

using ui::widget::ActionKind;
using ui::widget::WidgetEvent;

inline const Uuid id_a = *Uuid::parse("11111111-1111-4111-8111-111111111111");
inline const Uuid id_b = *Uuid::parse("22222222-2222-4222-8222-222222222222");

inline ConnectionProfile profile(const Uuid& id, std::string name,
                                 ConnectionKind kind = ConnectionKind::Ssh) {
    ConnectionProfile out;
    out.id = id;
    out.name = std::move(name);
    out.host = "box.example.com";
    out.port = default_port(kind);
    out.kind = kind;
    out.auth = allowed_auth_methods(kind).front();
    return out;
}

// An application as the launcher builds it, with a document that has been handed over.
struct Fixture {
    std::unique_ptr<RemoteApp> app = build_remote_app("");
    doc::Document document;

    Fixture() {
        remote_descriptor().register_actions(*app);
        app->document_changed(document);
    }
    bool widget(std::string id, ActionKind kind = ActionKind::Activate, std::string text = {}) {
        return app->route_widget_event(
            {.id = std::move(id), .kind = kind, .text = std::move(text)});
    }
    // Runs what was dispatched, as the launcher does after every hook.
    std::vector<actions::EncodedAction> settle() {
        const std::size_t before = app->action_host().reports().recent().size();
        ui::apply_dispatched_actions(*app, &document);
        std::vector<actions::EncodedAction> ran;
        const auto& reports = app->action_host().reports().recent();
        for (std::size_t i = before; i < reports.size(); ++i)
            ran.push_back(reports[i].action);
        return ran;
    }
    void store(const ConnectionProfile& stored) {
        upsert_connection(document, stored);
        document.commit();
        app->document_changed(document);
    }
    std::string connection_id(const Uuid& id, std::string_view verb) {
        return "remote.connection:" + id.to_string() + ":" + std::string(verb);
    }
};

}  // namespace remote
