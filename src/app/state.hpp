// The application's vocabulary: where it is (RemoteRoute), what it is asked to do
// (RemoteMessage), the live session and the pending operation and confirmation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/concurrency.hpp"
#include "base/host_key_identity.hpp"
#include "base/result.hpp"
#include "base/session_status.hpp"
#include "base/uuid.hpp"
#include "device/session.hpp"
#include "library/connection_profile.hpp"
#include "rfb/session.hpp"
#include "ssh/session.hpp"

namespace remote {

// The six text fields, by number.
enum class Field : std::uint8_t { Search = 0, Name = 1, Host = 2, Port = 3, User = 4, Group = 5 };
inline constexpr std::size_t field_count = 6;
// "search", "name", "host", "port", "user", "group".
std::string_view field_name(Field field);
std::optional<Field> field_from_name(std::string_view name);

namespace route {
struct NewForm {
    bool operator==(const NewForm&) const = default;
};
struct EditForm {
    Uuid id;
    bool operator==(const EditForm&) const = default;
};
struct List {
    bool operator==(const List&) const = default;
};
struct Session {
    Uuid id;
    bool operator==(const Session&) const = default;
};
}  // namespace route

using RemoteRoute = std::variant<route::NewForm, route::EditForm, route::List, route::Session>;

bool is_form(const RemoteRoute& route);

// The update function's input, numbered by their position.
namespace message {
struct ShowList {};
struct NewConnection {};
struct EditConnection {
    Uuid id;
};
struct Connect {
    Uuid id;
};
struct RequestConnect {
    Uuid id;
};
struct Select {
    Uuid id;
};
struct ToggleFavorite {
    Uuid id;
};
struct RequestDelete {
    Uuid id;
};
struct RequestTrustHostKey {
    Uuid id;
};
struct RequestForgetHostKey {
    Uuid id;
};
struct Confirm {};
struct Cancel {};
struct FocusField {
    std::size_t field;  // 0 search, 1–5 the form's fields
};
struct SelectKind {
    ConnectionKind kind;
};
struct SelectAuth {
    AuthMethod auth;
};
struct SaveForm {};
struct CancelForm {};
struct ToggleScale {};
struct ToggleFullscreen {};
struct Disconnect {};
struct PickDevice {
    std::size_t index;
};
struct ToggleNavigation {};
}  // namespace message

using RemoteMessage =
    std::variant<message::ShowList, message::NewConnection, message::EditConnection,
                 message::Connect, message::RequestConnect, message::Select,
                 message::ToggleFavorite, message::RequestDelete, message::RequestTrustHostKey,
                 message::RequestForgetHostKey, message::Confirm, message::Cancel,
                 message::FocusField, message::SelectKind, message::SelectAuth, message::SaveForm,
                 message::CancelForm, message::ToggleScale, message::ToggleFullscreen,
                 message::Disconnect, message::PickDevice, message::ToggleNavigation>;

// The application's one live session. The worker-backed variants own their worker's handle;
// dropping the variant ends the worker.
namespace live {
struct Idle {};
// A workspace stream to another device over the relay.
struct Device {
    DeviceSession session;
};
// A terminal session; its handle owns the terminal screen.
struct Ssh {
    std::unique_ptr<SshSession> session;
};
// A remote framebuffer session.
struct Vnc {
    std::unique_ptr<VncSession> session;
};
struct StartFailed {
    std::string message;
};
struct NotReady {
    TransportReadiness readiness;
    ConnectionKind kind;
};
// Shown like a real session, with no worker behind it (review states).
struct Simulated {
    SessionStatus status;
};
}  // namespace live

using LiveSession = std::variant<live::Idle, live::Device, live::Ssh, live::Vnc, live::StartFailed,
                                 live::NotReady, live::Simulated>;

// None for Idle; for the others what the session page shows.
std::optional<SessionStatus> session_status(const LiveSession& session);

// The one long-running operation an agent may have in flight.
using OperationId = std::uint64_t;
namespace pending {
struct Connect {
    OperationId operation;
    Uuid connection_id;
    std::uint64_t identity;  // session_identity right after the start
};
struct SendText {
    OneshotReceiver<Result<void>> acknowledgement;
    OperationId operation;
    Uuid connection_id;
    std::uint64_t identity;  // session_identity when the text was sent
};
}  // namespace pending
using PendingOperation = std::variant<pending::Connect, pending::SendText>;

// What the user is asked to confirm, with the target's signature when the question opened.
struct ConfirmConnect {
    Uuid id;
    std::string signature;
    bool operator==(const ConfirmConnect&) const = default;
};
struct ConfirmDelete {
    Uuid id;
    std::string signature;
    bool operator==(const ConfirmDelete&) const = default;
};
struct ConfirmTrust {
    Uuid id;
    std::string signature;
    HostKeyIdentity observed;
    bool operator==(const ConfirmTrust&) const = default;
};
struct ConfirmForget {
    Uuid id;
    std::string signature;
    bool operator==(const ConfirmForget&) const = default;
};
using PendingConfirmation =
    std::variant<ConfirmConnect, ConfirmDelete, ConfirmTrust, ConfirmForget>;

}  // namespace remote
