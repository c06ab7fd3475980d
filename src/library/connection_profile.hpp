// Connection profiles: one saved remote machine, its transport and authentication, the form's
// text fields with their validation, and the readiness of a profile to open a live session.
// Pure and synchronous; the only outside input is the REMOTE_LIVE_SESSIONS variable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"

namespace remote {

// Order matters: the values index the tables in connection_profile.cpp.
enum class ConnectionKind : std::uint8_t { Ssh = 0, Vnc = 1, Rdp = 2, Mavo = 3 };
enum class AuthMethod : std::uint8_t { Password = 0, PublicKey = 1, DeviceIdentity = 2 };
enum class Presence : std::uint8_t { Online = 0, Offline = 1, Unknown = 2 };
enum class TransportReadiness : std::uint8_t {
    Ready = 0,
    CapabilityRequired = 1,
    BackendUnavailable = 2,
    InvalidProfile = 3,
};

inline constexpr ConnectionKind all_connection_kinds[] = {
    ConnectionKind::Ssh, ConnectionKind::Vnc, ConnectionKind::Rdp, ConnectionKind::Mavo};
inline constexpr AuthMethod all_auth_methods[] = {AuthMethod::Password, AuthMethod::PublicKey,
                                                  AuthMethod::DeviceIdentity};

struct ConnectionProfile {
    Uuid id;
    std::string name;
    std::string host;  // for Mavo: the peer device's endpoint id
    std::uint16_t port = 0;
    std::string user;
    ConnectionKind kind = ConnectionKind::Ssh;
    AuthMethod auth = AuthMethod::Password;
    std::string group;
    bool favorite = false;
    std::string last_used = "Never";  // free text, as older readers show it
    // When a session to the profile last started, in seconds since 1970 (UTC); none when it
    // never did, or only older writers recorded it (as text).
    std::optional<std::int64_t> last_used_at;
    Presence presence = Presence::Unknown;
    // VNC only: the saved SSH connection the server is reached through; its host and port are
    // then as seen from that SSH server. None connects directly.
    std::optional<Uuid> gateway;

    bool operator==(const ConnectionProfile&) const = default;
};

// The form's working copy, every text as typed. Defaults are those of a new form.
struct ConnectionFields {
    std::string name;
    std::string host;
    std::string port = "22";
    std::string user;
    std::string group;
    AuthMethod auth = AuthMethod::Password;
    ConnectionKind kind = ConnectionKind::Ssh;
    std::optional<Uuid> gateway;  // "Through SSH", offered for VNC

    bool operator==(const ConnectionFields&) const = default;
};

// Labels and names of the kinds and methods.
std::string_view kind_name(ConnectionKind kind);    // serialized: "Ssh"
std::string_view short_label(ConnectionKind kind);  // stored and in ids: "SSH"
std::string_view long_label(ConnectionKind kind);   // displayed: "Mavo device"
std::uint16_t default_port(ConnectionKind kind);    // 0 for Mavo, which has no port
std::span<const AuthMethod> allowed_auth_methods(ConnectionKind kind);
std::string_view incompatibility_message(ConnectionKind kind);

std::string_view auth_name(AuthMethod auth);   // serialized: "PublicKey"
std::string_view auth_label(AuthMethod auth);  // stored and displayed: "Public key"
std::string_view auth_slug(AuthMethod auth);   // in ids: "public-key"

// A time as RFC 3339 in UTC ("2026-12-14T02:30:00Z"), and back: any offset is taken, fractions
// of a second are dropped; nothing for text that is not such a time.
std::string rfc3339_utc(std::int64_t seconds);
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
// The same time as people read it, for readers that show the stored text: "14 Dec 2026, 02:30 UTC".
std::string readable_utc(std::int64_t seconds);

std::string_view presence_word(Presence presence);  // stored: "online"

// Strict parses of the serialized names; the error names the accepted ones.
Result<ConnectionKind> parse_kind_name(std::string_view text);
Result<AuthMethod> parse_auth_name(std::string_view text);

// Lenient parses of stored texts and id suffixes: exact, case-sensitive matches; anything else
// (a missing value is passed as empty) gives Ssh, Password and Unknown.
ConnectionKind kind_from_short_label(std::string_view text);
AuthMethod auth_from_label(std::string_view text);
AuthMethod auth_from_slug(std::string_view text);
Presence presence_from_word(std::string_view text);

// Validation.
inline constexpr std::string_view name_required = "Name is required";
inline constexpr std::string_view host_required = "Host is required";
inline constexpr std::string_view port_invalid = "Port must be 1–65535";
inline constexpr std::string_view endpoint_id_invalid =
    "Mavo device node must be an exact certified endpoint id.";

// A port text after trimming: an optional "+", then ASCII digits only, at most 65535. Zero
// parses; validation refuses it.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

std::optional<std::string_view> compatibility_error(ConnectionKind kind, std::string_view host,
                                                    AuthMethod auth);
std::vector<std::string> validate_fields(const ConnectionFields& fields);
ConnectionProfile profile_from_fields(const ConnectionFields& fields, const Uuid& id);
// The form's starting point when editing a saved profile.
ConnectionFields fields_from_profile(const ConnectionProfile& profile);

// Gateways. Only a VNC profile goes through one, and only through a saved SSH profile that could
// connect itself; a gateway that was deleted (or is no longer SSH) leaves the profile unable to
// connect rather than connecting directly.
inline constexpr std::string_view gateway_only_vnc =
    "Only VNC profiles can reach their server through an SSH connection.";
inline constexpr std::string_view gateway_missing =
    "The SSH connection this profile goes through no longer exists.";
inline constexpr std::string_view gateway_not_ssh =
    "The connection this profile goes through is not an SSH connection.";
inline constexpr std::string_view gateway_invalid =
    "The SSH connection this profile goes through has incompatible target or authentication "
    "settings.";
// The saved SSH profile `gateway` names in `library`, if it is one.
const ConnectionProfile* find_gateway(std::span<const ConnectionProfile> library,
                                      const Uuid& gateway);
// Why `kind` cannot go through `gateway` as `library` holds it; nothing without a gateway.
std::optional<std::string_view> gateway_error(ConnectionKind kind,
                                              const std::optional<Uuid>& gateway,
                                              std::span<const ConnectionProfile> library);

// Readiness.
bool live_sessions_enabled();
TransportReadiness kind_readiness(ConnectionKind kind);
// With the library the profile lives in, so that its gateway is judged too (without, a profile
// that names a gateway is judged as if its gateway were gone).
TransportReadiness profile_readiness(const ConnectionProfile& profile,
                                     std::span<const ConnectionProfile> library = {});
std::optional<std::string_view> readiness_code(TransportReadiness readiness);
std::optional<std::string_view> readiness_short_label(TransportReadiness readiness);
std::string_view readiness_message(TransportReadiness readiness, ConnectionKind kind);
// Why the profile cannot connect, or the ready message: for an invalid profile the specific
// compatibility or gateway message.
std::string_view readiness_reason(const ConnectionProfile& profile,
                                  std::span<const ConnectionProfile> library = {});

// "SSH|10.0.0.20|22|media|Password": what a confirmation compares to notice a changed target;
// a profile that goes through a gateway adds the gateway's id as a sixth value.
// A "|" or "\" inside a value is preceded by "\".
std::string target_signature(const ConnectionProfile& profile);

}  // namespace remote
