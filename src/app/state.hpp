// The application's vocabulary: where it is (RemoteRoute), what it is asked to do
// (RemoteMessage), the live session and the pending operation and confirmation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
// The form's fields a kind shows, in Tab order: name, host for devices; name, host, port, group
// for VNC; name, host, port, user, group otherwise.
std::span<const Field> form_fields(ConnectionKind kind);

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
struct ShowList {
    bool operator==(const ShowList&) const = default;
};
struct NewConnection {
    bool operator==(const NewConnection&) const = default;
};
struct EditConnection {
    Uuid id;
    bool operator==(const EditConnection&) const = default;
};
struct Connect {
    Uuid id;
    bool operator==(const Connect&) const = default;
};
struct RequestConnect {
    Uuid id;
    bool operator==(const RequestConnect&) const = default;
};
// Shows the page of the session that is live now (connecting or connected); nothing starts.
struct OpenSession {
    bool operator==(const OpenSession&) const = default;
};
// Starts an ended SSH or VNC session to the same saved connection again, at once: the person
// just asked, so nothing is confirmed, and what the ended session showed stays until the new one
// shows something.
struct Reconnect {
    Uuid id;
    bool operator==(const Reconnect&) const = default;
};
struct Select {
    Uuid id;
    bool operator==(const Select&) const = default;
};
struct ToggleFavorite {
    Uuid id;
    bool operator==(const ToggleFavorite&) const = default;
};
struct RequestDelete {
    Uuid id;
    bool operator==(const RequestDelete&) const = default;
};
struct RequestTrustHostKey {
    Uuid id;
    bool operator==(const RequestTrustHostKey&) const = default;
};
struct RequestForgetHostKey {
    Uuid id;
    bool operator==(const RequestForgetHostKey&) const = default;
};
struct Confirm {
    bool operator==(const Confirm&) const = default;
};
struct Cancel {
    bool operator==(const Cancel&) const = default;
};
struct FocusField {
    std::size_t field;  // 0 search, 1–5 the form's fields
    bool operator==(const FocusField&) const = default;
};
struct SelectKind {
    ConnectionKind kind;
    bool operator==(const SelectKind&) const = default;
};
struct SelectAuth {
    AuthMethod auth;
    bool operator==(const SelectAuth&) const = default;
};
// The form's "Through SSH" choice: a saved SSH profile, or none.
struct SelectGateway {
    std::optional<Uuid> gateway;
    bool operator==(const SelectGateway&) const = default;
};
struct SaveForm {
    bool operator==(const SaveForm&) const = default;
};
struct CancelForm {
    bool operator==(const CancelForm&) const = default;
};
struct ToggleScale {
    bool operator==(const ToggleScale&) const = default;
};
struct ToggleFullscreen {
    bool operator==(const ToggleFullscreen&) const = default;
};
struct Disconnect {
    bool operator==(const Disconnect&) const = default;
};
struct PickDevice {
    std::size_t index;
    bool operator==(const PickDevice&) const = default;
};
// Lets the discovered device see and control this one: an entry in this device's own list.
struct AllowDevice {
    std::size_t index;
    bool operator==(const AllowDevice&) const = default;
};
struct ToggleNavigation {
    bool operator==(const ToggleNavigation&) const = default;
};
// The session page's sign-in question: answer it, and whether the answer is remembered.
struct SubmitSecret {
    bool operator==(const SubmitSecret&) const = default;
};
struct ToggleRemember {
    bool operator==(const ToggleRemember&) const = default;
};
// Puts this device's endpoint id on the clipboard.
struct CopyDeviceId {
    bool operator==(const CopyDeviceId&) const = default;
};
// Removes what the keyring keeps for a saved connection.
struct ForgetSavedSecret {
    Uuid id;
    bool operator==(const ForgetSavedSecret&) const = default;
};
}  // namespace message

using RemoteMessage =
    std::variant<message::ShowList, message::NewConnection, message::EditConnection,
                 message::Connect, message::RequestConnect, message::Reconnect,
                 message::OpenSession, message::Select, message::ToggleFavorite,
                 message::RequestDelete, message::RequestTrustHostKey,
                 message::RequestForgetHostKey, message::Confirm, message::Cancel,
                 message::FocusField, message::SelectKind, message::SelectAuth, message::SaveForm,
                 message::CancelForm, message::ToggleScale, message::ToggleFullscreen,
                 message::Disconnect, message::PickDevice, message::ToggleNavigation,
                 message::SubmitSecret, message::ToggleRemember, message::ForgetSavedSecret,
                 message::SelectGateway, message::CopyDeviceId, message::AllowDevice>;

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
    std::string detail;  // what is wrong beyond the readiness message (a gateway's problem)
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

// The one long-running operation an agent may have in flight. `asked` is when the agent last
// began or polled it: one left unpolled too long gives way to the next.
using OperationId = std::uint64_t;
namespace pending {
using Clock = std::chrono::steady_clock;
struct Connect {
    OperationId operation;
    Uuid connection_id;
    std::uint64_t identity;  // session_identity right after the start
    Clock::time_point asked = Clock::now();
};
struct SendText {
    OneshotReceiver<Result<void>> acknowledgement;
    OperationId operation;
    Uuid connection_id;
    std::uint64_t identity;  // session_identity when the text was sent
    Clock::time_point asked = Clock::now();
};
// An operation nobody has polled for this long no longer blocks the next one.
inline constexpr auto abandoned_after = std::chrono::seconds(30);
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
// Host-key questions carry where the key was seen: that target is pinned or forgotten.
struct ConfirmTrust {
    Uuid id;
    std::string signature;
    HostKeyIdentity observed;
    HostKeyTarget target;
    bool operator==(const ConfirmTrust&) const = default;
};
struct ConfirmForget {
    Uuid id;
    std::string signature;
    HostKeyTarget target;
    bool operator==(const ConfirmForget&) const = default;
};
// Text with line breaks, pasted while the remote program has not asked for pasted text to be
// marked: each line could run as a command the moment it arrives.
struct ConfirmPaste {
    Uuid id;
    std::string signature;
    std::string text;
    std::size_t lines = 0;
    bool operator==(const ConfirmPaste&) const = default;
};
using PendingConfirmation =
    std::variant<ConfirmConnect, ConfirmDelete, ConfirmTrust, ConfirmForget, ConfirmPaste>;

}  // namespace remote
