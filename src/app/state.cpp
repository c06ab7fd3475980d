/*
 * Answers the questions the rest of the application asks about its own state: what a text field is
 * called, which fields a form shows for a kind of connection, and what status the live session
 * has. The two name lookups share one table, read by index in one direction and searched in the
 * other. session_status visits the live variant and builds a status from whichever alternative it
 * holds, asking the SSH or VNC session itself when there is one.
 */
#include "app/state.hpp"

#include <array>

namespace remote {
namespace {

// Indexed by the number of each Field, so the order must stay that of the enum.
constexpr std::array<std::string_view, field_count> field_names = {"search", "name", "host",
                                                                   "port",   "user", "group"};

}  // namespace

std::string_view field_name(Field field) {
    return field_names[static_cast<std::size_t>(field)];
}

// The match is exact, case included: "port" is found at index 3 and becomes Field::Port, while
// "Port" gives nullopt.
std::optional<Field> field_from_name(std::string_view name) {
    for (std::size_t i = 0; i < field_names.size(); ++i) {
        if (field_names[i] == name) return static_cast<Field>(i);
    }
    return std::nullopt;
}

// The spans view static arrays, so callers may keep them after the call.
std::span<const Field> form_fields(ConnectionKind kind) {
    static constexpr Field device[] = {Field::Name, Field::Host};
    static constexpr Field vnc[] = {Field::Name, Field::Host, Field::Port, Field::Group};
    static constexpr Field other[] = {Field::Name, Field::Host, Field::Port, Field::User,
                                      Field::Group};
    switch (kind) {
        case ConnectionKind::Mavo:
            return device;
        case ConnectionKind::Vnc:
            return vnc;
        case ConnectionKind::Ssh:
        case ConnectionKind::Rdp:
            break;
    }
    return other;
}

bool is_form(const RemoteRoute& route) {
    return std::holds_alternative<route::NewForm>(route) ||
           std::holds_alternative<route::EditForm>(route);
}

std::optional<SessionStatus> session_status(const LiveSession& session) {
    return std::visit(
        [](const auto& item) -> std::optional<SessionStatus> {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, live::Idle>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, live::StartFailed>) {
                return SessionStatus::failed(item.message);
            } else if constexpr (std::is_same_v<T, live::NotReady>) {
                std::string message(readiness_message(item.readiness, item.kind));
                if (!item.detail.empty()) message += " " + item.detail;
                return SessionStatus::unavailable(std::move(message));
            } else if constexpr (std::is_same_v<T, live::Simulated>) {
                return item.status;
            } else if constexpr (std::is_same_v<T, live::Device>) {
                return item.session.status;
            } else if constexpr (std::is_same_v<T, live::Ssh>) {
                return ssh_status(*item.session);
            } else {
                // What remains here is live::Vnc. A new alternative of LiveSession needs its own
                // branch above, or it is treated as a VNC session.
                return vnc_status(*item.session);
            }
        },
        session);
}

}  // namespace remote
