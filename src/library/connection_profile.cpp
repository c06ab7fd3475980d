/*
 * Holds fixed tables of names, labels, ports and messages for connection kinds, authentication
 * methods and readiness states, with the checks and conversions built on them. Form texts go
 * through validate_fields for their problems, while profile_from_fields turns them into a profile
 * without refusing anything, so validation has to come first. A stored profile is judged by
 * profile_readiness, which looks at its kind, then its host and authentication, then its gateway
 * in the given library; readiness_reason repeats those checks to find the text to show. Time
 * conversion and the signature of a connection target stand apart from that path. No state is kept
 * between calls, but the live-session switch is read from the environment.
 */
#include "library/connection_profile.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/unicode.hpp"
#include "platform/endpoint_id.hpp"

namespace remote {

namespace {

// One row per kind, so a new kind needs a row at its enum position as well as an entry in
// all_connection_kinds. The views and the span refer to static storage, which is why the accessors
// can return them without copying.
struct KindRow {
    std::string_view name;
    std::string_view short_label;
    std::string_view long_label;
    std::uint16_t default_port;
    std::span<const AuthMethod> allowed;
    std::string_view incompatibility;
    std::string_view capability_message;
};

// These arrays live at namespace scope because the table rows hold only spans over them.
constexpr AuthMethod ssh_auth[] = {AuthMethod::Password, AuthMethod::PublicKey};
constexpr AuthMethod password_only[] = {AuthMethod::Password};
constexpr AuthMethod device_identity_only[] = {AuthMethod::DeviceIdentity};

constexpr std::string_view generic_capability_message =
    "This transport needs a capability before it can connect.";

// Indexed by ConnectionKind.
constexpr std::array<KindRow, 4> kinds = {{
    {"Ssh", "SSH", "SSH", 22, ssh_auth,
     "SSH profiles support password or public-key authentication.",
     "SSH is installed, but this build has not been granted live network access."},
    {"Vnc", "VNC", "VNC", 5900, password_only, "VNC profiles support password authentication only.",
     "VNC is installed, but this build has not been granted live network access."},
    {"Rdp", "RDP", "RDP", 3389, password_only, "RDP profiles support password authentication only.",
     generic_capability_message},
    {"Mavo", "Mavo", "Mavo device", 0, device_identity_only,
     "Mavo device profiles must use Mavo device identity.", generic_capability_message},
}};

struct AuthRow {
    std::string_view name;
    std::string_view label;
    std::string_view slug;
};

// Indexed by AuthMethod.
constexpr std::array<AuthRow, 3> auths = {{
    {"Password", "Password", "password"},
    {"PublicKey", "Public key", "public-key"},
    {"DeviceIdentity", "Device identity", "device-identity"},
}};

// Indexed by Presence.
constexpr std::array<std::string_view, 3> presence_words = {"online", "offline", "unknown"};

// The code and short label are absent for Ready, so callers can tell "nothing to report" from an
// empty text.
struct ReadinessRow {
    std::optional<std::string_view> code;
    std::optional<std::string_view> short_label;
    std::string_view message;  // for CapabilityRequired the kind decides
};

// Indexed by TransportReadiness.
constexpr std::array<ReadinessRow, 4> readiness_rows = {{
    {std::nullopt, std::nullopt, "This transport is ready to connect."},
    {"live_session_capability_required", "Needs access", ""},
    {"transport_backend_unavailable", "Not supported",
     "RDP profiles are preserved, but this Mavo build has no RDP client backend."},
    {"invalid_connection_profile", "Fix profile",
     "This saved connection has incompatible target or authentication settings."},
}};

constexpr char live_sessions_variable[] = "REMOTE_LIVE_SESSIONS";

// The enum value is the index and is not range-checked: a number cast to the enum from outside
// must be checked before it gets here.
const KindRow& row(ConnectionKind kind) {
    return kinds[static_cast<std::size_t>(kind)];
}
const AuthRow& row(AuthMethod auth) {
    return auths[static_cast<std::size_t>(auth)];
}
const ReadinessRow& row(TransportReadiness readiness) {
    return readiness_rows[static_cast<std::size_t>(readiness)];
}

// The value whose row holds `text` in `field`, comparing exactly.
template <class Enum, std::size_t N, class Rows, class Field>
std::optional<Enum> find_row(const Enum (&all)[N], const Rows& rows, Field field,
                             std::string_view text) {
    // Only values listed in `all` can be found, even if the table has a row for them. The member
    // pointer lets one search serve names, labels and slugs.
    for (Enum value : all) {
        if (rows[static_cast<std::size_t>(value)].*field == text) return value;
    }
    return std::nullopt;
}

// Matching is exact, so "ssh" fails with: unknown connection kind "ssh"; expected one of Ssh, Vnc,
// Rdp, Mavo. The list is built from the table and follows the order of `all`.
template <class Enum, std::size_t N, class Rows>
Result<Enum> parse_name(std::string_view text, const Enum (&all)[N], const Rows& rows,
                        std::string_view what) {
    if (auto value = find_row(all, rows, &Rows::value_type::name, text)) return *value;
    std::string expected;
    for (Enum value : all) {
        expected += expected.empty() ? "" : ", ";
        expected += rows[static_cast<std::size_t>(value)].name;
    }
    return failure("unknown " + std::string(what) + " \"" + std::string(text) +
                   "\"; expected one of " + expected);
}

}  // namespace

std::string_view kind_name(ConnectionKind kind) {
    return row(kind).name;
}
std::string_view short_label(ConnectionKind kind) {
    return row(kind).short_label;
}
std::string_view long_label(ConnectionKind kind) {
    return row(kind).long_label;
}
std::uint16_t default_port(ConnectionKind kind) {
    return row(kind).default_port;
}
std::span<const AuthMethod> allowed_auth_methods(ConnectionKind kind) {
    return row(kind).allowed;
}
std::string_view incompatibility_message(ConnectionKind kind) {
    return row(kind).incompatibility;
}

std::string_view auth_name(AuthMethod auth) {
    return row(auth).name;
}
std::string_view auth_label(AuthMethod auth) {
    return row(auth).label;
}
std::string_view auth_slug(AuthMethod auth) {
    return row(auth).slug;
}

namespace {

constexpr std::string_view month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Uses gmtime_r, which fills the caller's own struct, rather than gmtime, whose shared static
// result another thread could overwrite.
std::tm utc_parts(std::int64_t seconds) {
    const auto when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    (void)gmtime_r(&when, &parts);
    return parts;
}

}  // namespace

std::string rfc3339_utc(std::int64_t seconds) {
    const std::tm parts = utc_parts(seconds);
    // Large enough for six integers of full int width plus the separators, so an extreme year is
    // not cut off.
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// Reads from left to right with `at` as the shared cursor, checks the ranges once the whole text
// has been consumed, then computes the seconds without the C library's time zone functions. The
// offset is subtracted, so 02:30:00+02:00 and 00:30:00Z give the same result.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
    std::size_t at = 0;
    // Takes exactly `digits` ASCII digits and moves the cursor only on success. Signs and spaces
    // are refused, and a short field such as "7" for a month fails because its second character is
    // no digit.
    const auto number = [&](std::size_t digits) -> std::optional<int> {
        if (at + digits > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        at += digits;
        return value;
    };
    // Consumes one character if it is among `any_of`. On a mismatch the cursor stays put, which
    // lets the zone step below try "Z" first and then look at the same character for a sign.
    const auto expect = [&](std::string_view any_of) {
        if (at >= text.size() || any_of.find(text[at]) == std::string_view::npos) return false;
        ++at;
        return true;
    };
    const auto year = number(4);
    if (!year || !expect("-")) return std::nullopt;
    const auto month = number(2);
    if (!month || !expect("-")) return std::nullopt;
    const auto day = number(2);
    if (!day || !expect("Tt ")) return std::nullopt;
    const auto hour = number(2);
    if (!hour || !expect(":")) return std::nullopt;
    const auto minute = number(2);
    if (!minute || !expect(":")) return std::nullopt;
    const auto second = number(2);
    if (!second) return std::nullopt;
    // The fraction may have any length and its digits are passed over without being converted, so
    // a long one cannot overflow. A dot with no digit after it is refused.
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t digits = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at == digits) return std::nullopt;
    }
    // Seconds the written time is ahead of UTC. The zone is mandatory: a text that ends after the
    // seconds is refused instead of being taken as UTC.
    int offset = 0;
    if (expect("Zz")) {
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        const auto hours = number(2);
        if (!hours || !expect(":")) return std::nullopt;
        const auto minutes = number(2);
        if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
        offset = sign * (*hours * 3600 + *minutes * 60);
    } else {
        return std::nullopt;
    }
    // Anything after the zone, even a space, makes the text invalid.
    if (at != text.size()) return std::nullopt;
    static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes month_days, so the order of these conditions matters.
    // A second of 60 is let through for leap seconds.
    if (*month < 1 || *month > 12 || *day < 1 || *day > month_days[*month - 1] || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    // Days from the civil date (proleptic Gregorian), then the time of day.
    const int y = *year - (*month <= 2 ? 1 : 0);
    // Years here begin in March, which puts the leap day at the end of the year; January and
    // February therefore count to the year before. An era is 400 such years, or 146097 days, after
    // which the calendar repeats.
    const int era = y / 400;
    const int year_of_era = y - era * 400;
    // March becomes 0 and February 11, so December is 9.
    const int shifted_month = *month + (*month > 2 ? -3 : 9);
    // The division gives the days before the shifted month: 0 for March, 31 for April, 61 for May,
    // 275 for December. The 14th of December is thus day 275 + 13 = 288, counted from zero.
    const int day_of_year = (153 * shifted_month + 2) / 5 + *day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // The subtraction makes 1970-01-01 day 0. For 2026-12-14, era 5 and year 26 give day_of_era
    // 9490 + 6 - 0 + 288 = 9784, and 730485 + 9784 - 719468 = 20801 days.
    const std::int64_t days = std::int64_t{era} * 146097 + day_of_era - 719468;
    // The 64-bit `days` keeps the product from overflowing an int. A leap second counts as second
    // 59, so 23:59:60 stays within its own day.
    return days * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59) - offset;
}

std::string readable_utc(std::int64_t seconds) {
    const std::tm parts = utc_parts(seconds);
    char text[96];
    // The month goes through a std::string because %s needs a terminated text, which a string_view
    // does not promise; the temporary lives until snprintf returns.
    std::snprintf(text, sizeof text, "%d %s %04d, %02d:%02d UTC", parts.tm_mday,
                  std::string(month_names[static_cast<std::size_t>(parts.tm_mon)]).c_str(),
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min);
    return text;
}

std::string_view presence_word(Presence presence) {
    return presence_words[static_cast<std::size_t>(presence)];
}

Result<ConnectionKind> parse_kind_name(std::string_view text) {
    return parse_name(text, all_connection_kinds, kinds, "connection kind");
}

Result<AuthMethod> parse_auth_name(std::string_view text) {
    return parse_name(text, all_auth_methods, auths, "authentication method");
}

// Expects the short label, not the serialized name: "VNC" gives Vnc, but "Vnc" matches no label
// and falls back to Ssh. Use parse_kind_name where a wrong text must be noticed.
ConnectionKind kind_from_short_label(std::string_view text) {
    return find_row(all_connection_kinds, kinds, &KindRow::short_label, text)
        .value_or(ConnectionKind::Ssh);
}

AuthMethod auth_from_label(std::string_view text) {
    return find_row(all_auth_methods, auths, &AuthRow::label, text).value_or(AuthMethod::Password);
}

AuthMethod auth_from_slug(std::string_view text) {
    return find_row(all_auth_methods, auths, &AuthRow::slug, text).value_or(AuthMethod::Password);
}

// "unknown" needs no test of its own, since it ends in the same result as an unrecognised or empty
// text.
Presence presence_from_word(std::string_view text) {
    if (text == presence_word(Presence::Online)) return Presence::Online;
    if (text == presence_word(Presence::Offline)) return Presence::Offline;
    return Presence::Unknown;
}

// One leading "+" is dropped, so "+22" gives 22 while "++22" and "+" alone give nothing. Leading
// zeros are accepted: "0022" is 22.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    std::string_view digits = trim(text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps `value` at 65535 or less before the next multiplication,
        // so no length of input can overflow it. "70000" fails at its fifth digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The authentication method is judged first, so a profile wrong in both respects reports that one.
std::optional<std::string_view> compatibility_error(ConnectionKind kind, std::string_view host,
                                                    AuthMethod auth) {
    bool allowed = false;
    for (AuthMethod method : allowed_auth_methods(kind))
        allowed = allowed || method == auth;
    if (!allowed) return incompatibility_message(kind);
    const std::string_view endpoint = trim(host);
    // A blank Mavo host passes here, because validate_fields already reports it as missing and a
    // second message about the same field would only add noise.
    if (kind == ConnectionKind::Mavo && !endpoint.empty() && !platform::is_endpoint_id(endpoint)) {
        return endpoint_id_invalid;
    }
    return std::nullopt;
}

// Collects every problem instead of stopping at the first, in the order name, host, port,
// compatibility. The port text is ignored for Mavo. The gateway is not judged, as that takes the
// library: see gateway_error.
std::vector<std::string> validate_fields(const ConnectionFields& fields) {
    std::vector<std::string> messages;
    if (trim(fields.name).empty()) messages.emplace_back(name_required);
    if (trim(fields.host).empty()) messages.emplace_back(host_required);
    if (fields.kind != ConnectionKind::Mavo) {
        const auto port = parse_port_text(fields.port);
        if (!port || *port == 0) messages.emplace_back(port_invalid);
    }
    if (auto message = compatibility_error(fields.kind, fields.host, fields.auth)) {
        messages.emplace_back(*message);
    }
    return messages;
}

// Always yields a profile. A port text that does not parse becomes the kind's default, so "abc"
// for SSH gives 22, whereas "0" parses and stays 0; only validate_fields turns either away.
ConnectionProfile profile_from_fields(const ConnectionFields& fields, const Uuid& id) {
    ConnectionProfile profile;
    profile.id = id;
    profile.name = trim(fields.name);
    profile.host = trim(fields.host);
    profile.port = fields.kind == ConnectionKind::Mavo
                       ? 0
                       : parse_port_text(fields.port).value_or(default_port(fields.kind));
    // VNC and Mavo profiles are stored without a user, so text left over from another kind in the
    // form does not survive the save. The gateway is likewise copied for VNC alone.
    const bool keeps_user =
        fields.kind != ConnectionKind::Vnc && fields.kind != ConnectionKind::Mavo;
    profile.user = keeps_user ? std::string(trim(fields.user)) : std::string();
    profile.kind = fields.kind;
    profile.auth = fields.auth;
    profile.group = trim(fields.group);
    if (fields.kind == ConnectionKind::Vnc) profile.gateway = fields.gateway;
    return profile;  // favourite, last use and presence at their new-profile values
}

// A Mavo profile's port 0 becomes the text "0", which validate_fields accepts because it skips the
// port for that kind.
ConnectionFields fields_from_profile(const ConnectionProfile& profile) {
    return ConnectionFields{
        .name = profile.name,
        .host = profile.host,
        .port = std::to_string(profile.port),
        .user = profile.user,
        .group = profile.group,
        .auth = profile.auth,
        .kind = profile.kind,
        // Only VNC offers the choice: a gateway stored on another kind goes with the next save.
        .gateway = profile.kind == ConnectionKind::Vnc ? profile.gateway : std::nullopt,
    };
}

// The result points into `library` and is valid only as long as that storage is. The first profile
// with the id decides: if it is not SSH, the search ends with null.
const ConnectionProfile* find_gateway(std::span<const ConnectionProfile> library,
                                      const Uuid& gateway) {
    for (const ConnectionProfile& profile : library) {
        if (profile.id == gateway) return profile.kind == ConnectionKind::Ssh ? &profile : nullptr;
    }
    return nullptr;
}

// The tests run from the general to the specific, and `named` may be dereferenced only after the
// comparison with end. The gateway is checked for its own host and authentication but not for a
// gateway of its own, so stored profiles that refer to each other cannot cause a loop.
std::optional<std::string_view> gateway_error(ConnectionKind kind,
                                              const std::optional<Uuid>& gateway,
                                              std::span<const ConnectionProfile> library) {
    if (!gateway) return std::nullopt;
    if (kind != ConnectionKind::Vnc) return gateway_only_vnc;
    const auto named = std::ranges::find(library, *gateway, &ConnectionProfile::id);
    if (named == library.end()) return gateway_missing;
    if (named->kind != ConnectionKind::Ssh) return gateway_not_ssh;
    if (compatibility_error(named->kind, named->host, named->auth)) return gateway_invalid;
    return std::nullopt;
}

// Asks the environment on each call, so readiness follows a change of the variable without a
// restart.
bool live_sessions_enabled() {
    // Presence grants, whatever the value, as long as it is text (the empty string included).
    const char* value = std::getenv(live_sessions_variable);
    return value != nullptr && is_valid_utf8(value);
}

// Only SSH and VNC depend on the environment switch; Mavo is ready without it and RDP is
// unavailable even with it.
TransportReadiness kind_readiness(ConnectionKind kind) {
    switch (kind) {
        case ConnectionKind::Ssh:
        case ConnectionKind::Vnc:
            return live_sessions_enabled() ? TransportReadiness::Ready
                                           : TransportReadiness::CapabilityRequired;
        case ConnectionKind::Rdp:
            return TransportReadiness::BackendUnavailable;
        case ConnectionKind::Mavo:
            return TransportReadiness::Ready;
    }
    return TransportReadiness::InvalidProfile;  // unreachable: every kind is handled above
}

// The kind's own state wins over faults in the profile: an SSH profile with device identity
// reports CapabilityRequired while live sessions are off, and InvalidProfile only once they are
// on.
TransportReadiness profile_readiness(const ConnectionProfile& profile,
                                     std::span<const ConnectionProfile> library) {
    const TransportReadiness readiness = kind_readiness(profile.kind);
    if (readiness != TransportReadiness::Ready) return readiness;
    if (compatibility_error(profile.kind, profile.host, profile.auth) ||
        gateway_error(profile.kind, profile.gateway, library)) {
        return TransportReadiness::InvalidProfile;
    }
    return TransportReadiness::Ready;
}

std::optional<std::string_view> readiness_code(TransportReadiness readiness) {
    return row(readiness).code;
}

std::optional<std::string_view> readiness_short_label(TransportReadiness readiness) {
    return row(readiness).short_label;
}

// The table's text for CapabilityRequired is empty, so that state has to be answered from the
// kind's row before the general lookup.
std::string_view readiness_message(TransportReadiness readiness, ConnectionKind kind) {
    if (readiness == TransportReadiness::CapabilityRequired) return row(kind).capability_message;
    return row(readiness).message;
}

// Checks compatibility before the gateway, in the same order as profile_readiness, and needs the
// same `library`; with the default empty one, a VNC profile that names a gateway is told that the
// gateway no longer exists.
std::string_view readiness_reason(const ConnectionProfile& profile,
                                  std::span<const ConnectionProfile> library) {
    const TransportReadiness readiness = profile_readiness(profile, library);
    if (readiness == TransportReadiness::InvalidProfile) {
        if (auto message = compatibility_error(profile.kind, profile.host, profile.auth)) {
            return *message;
        }
        if (auto message = gateway_error(profile.kind, profile.gateway, library)) return *message;
    }
    return readiness_message(readiness, profile.kind);
}

// Covers only what decides where and how to connect, so renaming a profile, moving it to another
// group or marking it as favourite leaves the signature unchanged.
std::string target_signature(const ConnectionProfile& profile) {
    // A bar or backslash inside a value is escaped, so that moving text between the host and
    // user fields can never produce the signature of a different target.
    std::string signature;
    const auto append = [&](std::string_view value) {
        // The kind's label comes first and is never empty, so every later value gets its bar even
        // when it is empty itself: an SSH profile without a host starts with "SSH||22".
        if (!signature.empty()) signature.push_back('|');
        for (char c : value) {
            if (c == '|' || c == '\\') signature.push_back('\\');
            signature.push_back(c);
        }
    };
    append(short_label(profile.kind));
    append(profile.host);
    append(std::to_string(profile.port));
    append(profile.user);
    append(auth_label(profile.auth));
    if (profile.gateway) append(profile.gateway->to_string());
    return signature;
}

}  // namespace remote
