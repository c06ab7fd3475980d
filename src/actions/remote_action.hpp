// The two things agents and the interface ask for: changes to saved connections (RemoteAction,
// applied to the connection document) and view changes or live work (RemoteOperation, run by the
// application). Both travel as JSON; see encoding.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/host_key_identity.hpp"
#include "base/uuid.hpp"
#include "library/connection_profile.hpp"

namespace remote {

namespace action {

// Carries neither the favourite flag, the presence nor the last-used text: applying it keeps the
// stored ones.
struct UpsertConnection {
    Uuid id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    ConnectionKind kind = ConnectionKind::Ssh;
    AuthMethod auth = AuthMethod::Password;
    std::string group;
    // The SSH profile a VNC profile goes through; absent when none (and then not written).
    std::optional<Uuid> gateway;
    bool operator==(const UpsertConnection&) const = default;
};
struct RenameConnection {
    Uuid id;
    std::string name;
    bool operator==(const RenameConnection&) const = default;
};
struct SetFavorite {
    Uuid id;
    bool favorite = false;
    bool operator==(const SetFavorite&) const = default;
};
struct DeleteConnection {
    Uuid id;
    bool operator==(const DeleteConnection&) const = default;
};

}  // namespace action

// Variants in their declared order.
using RemoteAction = std::variant<action::UpsertConnection, action::RenameConnection,
                                  action::SetFavorite, action::DeleteConnection>;

namespace operation {

struct ShowConnections {
    bool operator==(const ShowConnections&) const = default;
};
struct NewConnectionForm {
    bool operator==(const NewConnectionForm&) const = default;
};
struct EditConnection {
    Uuid connection_id;
    bool operator==(const EditConnection&) const = default;
};
struct Connect {
    Uuid connection_id;
    bool operator==(const Connect&) const = default;
};
struct Disconnect {
    Uuid connection_id;
    bool operator==(const Disconnect&) const = default;
};
struct SendText {
    Uuid connection_id;
    std::string text;
    bool operator==(const SendText&) const = default;
};
struct TrustSshHostKey {
    Uuid connection_id;
    HostKeyIdentity observed;
    bool operator==(const TrustSshHostKey&) const = default;
};
struct ForgetSshHostKey {
    Uuid connection_id;
    bool operator==(const ForgetSshHostKey&) const = default;
};
// The terminal's text: the screen, after up to `scrollback` lines of history.
struct ReadScreen {
    Uuid connection_id;
    std::uint16_t scrollback = 0;
    bool operator==(const ReadScreen&) const = default;
};

}  // namespace operation

using RemoteOperation =
    std::variant<operation::ShowConnections, operation::NewConnectionForm,
                 operation::EditConnection, operation::Connect, operation::Disconnect,
                 operation::SendText, operation::TrustSshHostKey, operation::ForgetSshHostKey,
                 operation::ReadScreen>;

// The variant's name as it is written: "SetFavorite", "ShowConnections".
std::string_view variant_name(const RemoteAction& action);
std::string_view variant_name(const RemoteOperation& operation);

}  // namespace remote
