/*
 * Fixes the rules of a single connection profile: its exact texts and enum numbers, how names and
 * ports are parsed, what a form must contain, when a profile may connect, and the signature of its
 * target. Most tests are tables of inputs and expected results, run in a loop that names the
 * failing row. Form data passes from validate_fields, which judges the raw text, to
 * profile_from_fields, and fields_from_profile turns a profile back into a form. Readiness depends
 * on REMOTE_LIVE_SESSIONS, which ScopedEnv changes for one scope, and for a profile with a gateway
 * also on the list of saved profiles given to the call.
 */
#include "library/connection_profile.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "platform/endpoint_id.hpp"

namespace remote {
namespace {

using Kind = ConnectionKind;
using Auth = AuthMethod;
using Readiness = TransportReadiness;

// A valid device endpoint id: the public key of a fixed seed.
std::string device_endpoint() {
    platform::EndpointId::SecretSeed seed{};
    // A constant seed gives the same id in each run. A made-up string would not do, because Mavo
    // hosts are validated: the same id without its first character is already refused.
    seed.fill(7);
    return platform::EndpointId::from_secret_seed(seed).to_string();
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
  public:
    // The old value is copied into a string before the variable is changed, because a later setenv
    // or unsetenv may invalidate the pointer from getenv.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        apply(value);
    }
    // A variable that was unset before is unset again, not left empty. The difference matters
    // here, since an empty REMOTE_LIVE_SESSIONS counts as enabled.
    ~ScopedEnv() { apply(previous_); }
    // No copies: a second object would restore the old value once more, perhaps in the middle of
    // another scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Not owned. The name must outlive the object because the destructor uses it again; the tests
    // pass string literals.
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(ConnectionProfile, KindAndAuthTablesHoldTheExactTexts) {
    struct KindRow {
        Kind kind;
        std::string_view name, short_label, long_label;
        std::uint16_t port;
        std::vector<Auth> allowed;
        std::string_view incompatibility;
    };
    // Each row holds what belongs to one kind, in enum order. The name is for strict parsing, the
    // short label is also the stored text, and the long label differs from it just for Mavo. Port
    // 0 for Mavo means that no port applies, as its host is an endpoint id.
    const KindRow kinds[] = {
        {Kind::Ssh,
         "Ssh",
         "SSH",
         "SSH",
         22,
         {Auth::Password, Auth::PublicKey},
         "SSH profiles support password or public-key authentication."},
        {Kind::Vnc,
         "Vnc",
         "VNC",
         "VNC",
         5900,
         {Auth::Password},
         "VNC profiles support password authentication only."},
        {Kind::Rdp,
         "Rdp",
         "RDP",
         "RDP",
         3389,
         {Auth::Password},
         "RDP profiles support password authentication only."},
        {Kind::Mavo,
         "Mavo",
         "Mavo",
         "Mavo device",
         0,
         {Auth::DeviceIdentity},
         "Mavo device profiles must use Mavo device identity."},
    };
    // Checked first because the loop uses one index for both arrays; it also fails when a kind is
    // added without a row here.
    ASSERT_EQ(std::size(kinds), std::size(all_connection_kinds));
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const KindRow& row = kinds[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(all_connection_kinds[i], row.kind);  // declaration order is significant
        EXPECT_EQ(static_cast<int>(row.kind), static_cast<int>(i));
        EXPECT_EQ(kind_name(row.kind), row.name);
        EXPECT_EQ(short_label(row.kind), row.short_label);
        EXPECT_EQ(long_label(row.kind), row.long_label);
        EXPECT_EQ(default_port(row.kind), row.port);
        const auto allowed = allowed_auth_methods(row.kind);
        EXPECT_EQ(std::vector<Auth>(allowed.begin(), allowed.end()), row.allowed);
        EXPECT_EQ(incompatibility_message(row.kind), row.incompatibility);
        // value() throws if the strict parser refuses the name, so a refusal fails the test just
        // as a wrong kind does.
        EXPECT_EQ(parse_kind_name(row.name).value(), row.kind);
        EXPECT_EQ(kind_from_short_label(row.short_label), row.kind);
    }

    // Three spellings for one method, and they are not interchangeable: PublicKey is "PublicKey"
    // as a name, "Public key" as a label and "public-key" as a slug. Each has a parser of its own.
    struct AuthRow {
        Auth auth;
        std::string_view name, label, slug;
    };
    const AuthRow auths[] = {
        {Auth::Password, "Password", "Password", "password"},
        {Auth::PublicKey, "PublicKey", "Public key", "public-key"},
        {Auth::DeviceIdentity, "DeviceIdentity", "Device identity", "device-identity"},
    };
    ASSERT_EQ(std::size(auths), std::size(all_auth_methods));
    for (std::size_t i = 0; i < std::size(auths); ++i) {
        const AuthRow& row = auths[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(all_auth_methods[i], row.auth);
        EXPECT_EQ(static_cast<int>(row.auth), static_cast<int>(i));
        EXPECT_EQ(auth_name(row.auth), row.name);
        EXPECT_EQ(auth_label(row.auth), row.label);
        EXPECT_EQ(auth_slug(row.auth), row.slug);
        EXPECT_EQ(parse_auth_name(row.name).value(), row.auth);
        EXPECT_EQ(auth_from_label(row.label), row.auth);
        EXPECT_EQ(auth_from_slug(row.slug), row.auth);
    }

    const std::pair<Presence, std::string_view> presences[] = {{Presence::Online, "online"},
                                                               {Presence::Offline, "offline"},
                                                               {Presence::Unknown, "unknown"}};
    for (const auto& [presence, word] : presences) {
        EXPECT_EQ(presence_word(presence), word);
        EXPECT_EQ(presence_from_word(word), presence);
    }
    // The numbers are fixed as well as the words, so inserting or reordering a value fails here.
    EXPECT_EQ(static_cast<int>(Presence::Online), 0);
    EXPECT_EQ(static_cast<int>(Presence::Offline), 1);
    EXPECT_EQ(static_cast<int>(Presence::Unknown), 2);
}

TEST(ConnectionProfile, ReadinessTableHoldsTheExactCodesLabelsAndMessages) {
    struct Row {
        Readiness readiness;
        std::optional<std::string_view> code, label;
        Kind kind;
        std::string_view message;
    };
    // The code and the short label depend on the readiness alone, the message on the kind as well.
    // Ready has neither code nor label. Rdp and Mavo have no message of their own for
    // CapabilityRequired and share the general one.
    const Row rows[] = {
        {Readiness::Ready, std::nullopt, std::nullopt, Kind::Ssh,
         "This transport is ready to connect."},
        {Readiness::CapabilityRequired, "live_session_capability_required", "Needs access",
         Kind::Ssh, "SSH is installed, but this build has not been granted live network access."},
        {Readiness::CapabilityRequired, "live_session_capability_required", "Needs access",
         Kind::Vnc, "VNC is installed, but this build has not been granted live network access."},
        {Readiness::CapabilityRequired, "live_session_capability_required", "Needs access",
         Kind::Rdp, "This transport needs a capability before it can connect."},
        {Readiness::CapabilityRequired, "live_session_capability_required", "Needs access",
         Kind::Mavo, "This transport needs a capability before it can connect."},
        {Readiness::BackendUnavailable, "transport_backend_unavailable", "Not supported", Kind::Rdp,
         "RDP profiles are preserved, but this Mavo build has no RDP client backend."},
        {Readiness::InvalidProfile, "invalid_connection_profile", "Fix profile", Kind::Vnc,
         "This saved connection has incompatible target or authentication settings."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(readiness_code(row.readiness), row.code);
        EXPECT_EQ(readiness_short_label(row.readiness), row.label);
        EXPECT_EQ(readiness_message(row.readiness, row.kind), row.message);
    }
    EXPECT_EQ(static_cast<int>(Readiness::Ready), 0);
    EXPECT_EQ(static_cast<int>(Readiness::CapabilityRequired), 1);
    EXPECT_EQ(static_cast<int>(Readiness::BackendUnavailable), 2);
    EXPECT_EQ(static_cast<int>(Readiness::InvalidProfile), 3);
}

TEST(ConnectionProfile, StrictNamesRefuseOtherSpellingsAndListTheDeclaredOnes) {
    // The name must match exactly: a different case, a trailing space, the label "SSH" and the
    // empty text are all refused. The error lists the accepted names in declaration order, which
    // the search below relies on.
    for (std::string_view text : {"ssh", "SSH", "", "Ssh ", "Telnet"}) {
        const auto kind = parse_kind_name(text);
        ASSERT_FALSE(kind.has_value()) << text;
        EXPECT_NE(kind.error().find("Ssh, Vnc, Rdp, Mavo"), std::string::npos) << kind.error();
    }
    // "Public key" is a valid label but not a name, so the strict parser refuses it.
    for (std::string_view text : {"password", "Public key", "Key"}) {
        const auto auth = parse_auth_name(text);
        ASSERT_FALSE(auth.has_value()) << text;
        EXPECT_NE(auth.error().find("Password, PublicKey, DeviceIdentity"), std::string::npos)
            << auth.error();
    }
}

TEST(ConnectionProfile, LenientParsesFallBackOnAnythingButExactText) {
    // Labels must match exactly here too. "Vnc" is the name of that kind, but its label is "VNC",
    // so it falls back to Ssh. "SSH" is the one real match in the list and gives the same result.
    for (std::string_view text : {"ssh", "vnc", "Vnc", "SSH", "", "MAVO", "RDP "}) {
        EXPECT_EQ(kind_from_short_label(text), Kind::Ssh) << text;
    }
    for (std::string_view text : {"public key", "PublicKey", "", "Device Identity"}) {
        EXPECT_EQ(auth_from_label(text), Auth::Password) << text;
    }
    // The slug parser does not accept labels or other spellings: "public key" with a space gives
    // Password and not PublicKey.
    for (std::string_view text : {"Public-Key", "public key", "", "publickey"}) {
        EXPECT_EQ(auth_from_slug(text), Auth::Password) << text;
    }
    // Presence falls back to Unknown, so an unreadable word never claims that a device is online
    // or offline.
    for (std::string_view text : {"Online", "OFFLINE", "", "away"}) {
        EXPECT_EQ(presence_from_word(text), Presence::Unknown) << text;
    }
}

TEST(ConnectionProfile, PortTextGrammar) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
    };
    // The grammar is optional white space, which includes U+00A0 and U+3000, then at most one plus
    // sign, then ASCII digits. Leading zeros do not count against the length, so twenty digits
    // ending in 22 give 22. The limit applies to the value: 65535 passes and 65536 gives nothing.
    // 0 is a number here, and refusing it as a port is left to validation.
    const Case cases[] = {
        {"22", 22},
        {" 22 ", 22},
        {"\u00A022\u3000", 22},
        {"+22", 22},
        {"65535", 65535},
        {"0", 0},
        {"0022", 22},
        {"00000000000000000022", 22},
        {"65536", {}},
        {"99999999999", {}},
        {"4294967318", {}},  // 2^32 + 22: wraps to 22 in 32 bits
        {"-1", {}},
        {"+", {}},
        {"++22", {}},
        {"22a", {}},
        {"2 2", {}},
        {"", {}},
        {"   ", {}},
        {"0x16", {}},
        {"٢٢", {}},  // Arabic-Indic digits are not ASCII digits
        {"22.0", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_port_text(c.text), c.port) << c.text;
}

TEST(ConnectionProfile, ValidationMessagesInOrder) {
    const std::string device = device_endpoint();
    struct Case {
        ConnectionFields fields;
        std::vector<std::string> messages;
    };
    const std::string port_message = "Port must be 1–65535";
    const std::string mavo_identity = "Mavo device profiles must use Mavo device identity.";
    const std::string endpoint_message = "Mavo device node must be an exact certified endpoint id.";
    // Messages come in a fixed order: name, host, port, then authentication. A VNC form with no
    // host, port "x" and a public key gets three, in that order. A blank host gives "Host is
    // required" alone, even for Mavo, where the endpoint check would fail too. White space around
    // a Mavo host is ignored.
    const Case cases[] = {
        {{.name = "", .host = "", .port = "", .user = "", .group = ""},
         {"Name is required", "Host is required", port_message}},
        {{.name = " \t", .host = "\u3000", .port = "0"},
         {"Name is required", "Host is required", port_message}},
        {{.name = "Box", .host = "box.test", .port = " 22 "}, {}},
        {{.name = "Box", .host = "box.test", .port = "+22"}, {}},
        {{.name = "Box", .host = "box.test", .port = "65536"}, {port_message}},
        {{.name = "Box", .host = "box.test", .port = "22a"}, {port_message}},
        {{.name = "Box", .host = "box.test", .port = "22", .auth = Auth::PublicKey}, {}},
        {{.name = "Box", .host = "box.test", .port = "22", .auth = Auth::DeviceIdentity},
         {"SSH profiles support password or public-key authentication."}},
        {{.name = "Box", .host = "", .port = "x", .auth = Auth::PublicKey, .kind = Kind::Vnc},
         {"Host is required", port_message, "VNC profiles support password authentication only."}},
        {{.name = "Old",
          .host = "old.test",
          .port = "3389",
          .auth = Auth::PublicKey,
          .kind = Kind::Rdp},
         {"RDP profiles support password authentication only."}},
        // Mavo: the port text is never looked at.
        {{.name = "Tablet",
          .host = device,
          .port = "not a port",
          .auth = Auth::DeviceIdentity,
          .kind = Kind::Mavo},
         {}},
        {{.name = "Tablet",
          .host = "  " + device + "\n",
          .port = "",
          .auth = Auth::DeviceIdentity,
          .kind = Kind::Mavo},
         {}},
        // The identity rule comes first and skips the endpoint check.
        {{.name = "Tablet", .host = "not-a-key", .auth = Auth::Password, .kind = Kind::Mavo},
         {mavo_identity}},
        {{.name = "Tablet", .host = "not-a-key", .auth = Auth::DeviceIdentity, .kind = Kind::Mavo},
         {endpoint_message}},
        {{.name = "", .host = "  ", .auth = Auth::DeviceIdentity, .kind = Kind::Mavo},
         {"Name is required", "Host is required"}},
        {{.name = "Tablet",
          .host = device.substr(1),
          .auth = Auth::DeviceIdentity,
          .kind = Kind::Mavo},
         {endpoint_message}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_fields(c.fields), c.messages)
            << "name=" << c.fields.name << " host=" << c.fields.host << " port=" << c.fields.port
            << " kind=" << kind_name(c.fields.kind) << " auth=" << auth_name(c.fields.auth);
    }
    // The default form already has a port and an auth method that pass, so the name and the host
    // are all that is left to ask for.
    EXPECT_EQ(validate_fields(ConnectionFields{}),
              (std::vector<std::string>{"Name is required", "Host is required"}));
}

TEST(ConnectionProfile, ProfileFromFieldsTrimsAndAppliesTheKindRules) {
    const Uuid id = Uuid::new_v4();
    struct Case {
        ConnectionFields fields;
        std::uint16_t port;
        std::string user;
    };
    // A port that does not parse becomes the default of its kind: "oops" gives 22 for SSH, an
    // empty text 5900 for VNC, "x" 3389 for RDP. VNC and Mavo drop the user, while RDP keeps it.
    // Mavo gets port 0 even though "5900" would parse.
    const Case cases[] = {
        {{.name = " Media ",
          .host = " 10.0.0.20\t",
          .port = " 2222 ",
          .user = " media ",
          .group = " Home "},
         2222,
         "media"},
        {{.name = "A", .host = "a.test", .port = "oops", .user = "root"}, 22, "root"},
        {{.name = "A", .host = "a.test", .port = "", .user = "kept", .kind = Kind::Vnc}, 5900, ""},
        {{.name = "A", .host = "a.test", .port = "x", .user = "admin", .kind = Kind::Rdp},
         3389,
         "admin"},
        {{.name = "A",
          .host = "k",
          .port = "5900",
          .user = "gone",
          .auth = Auth::DeviceIdentity,
          .kind = Kind::Mavo},
         0,
         ""},
    };
    for (const auto& c : cases) {
        // The conversion does not report errors; it returns a profile even for a port like "oops".
        // Refusing bad input is the task of validate_fields, which has to see the raw fields
        // first.
        const ConnectionProfile profile = profile_from_fields(c.fields, id);
        SCOPED_TRACE(c.fields.name + "/" + std::string(kind_name(c.fields.kind)));
        EXPECT_EQ(profile.id, id);
        EXPECT_EQ(profile.name, std::string(trim(c.fields.name)));
        EXPECT_EQ(profile.port, c.port);
        EXPECT_EQ(profile.user, c.user);
        EXPECT_EQ(profile.kind, c.fields.kind);
        EXPECT_EQ(profile.auth, c.fields.auth);
        // A form carries no favourite, last use or presence, so the result has the values of a new
        // connection. Saving it whole over an existing profile would reset these three.
        EXPECT_FALSE(profile.favorite);
        EXPECT_EQ(profile.last_used, "Never");
        EXPECT_EQ(profile.presence, Presence::Unknown);
    }
    const ConnectionProfile media = profile_from_fields(cases[0].fields, id);
    EXPECT_EQ(media.host, "10.0.0.20");
    EXPECT_EQ(media.group, "Home");
    // The way back gives the trimmed texts and the port as plain decimal digits, so " 2222 "
    // returns as "2222".
    EXPECT_EQ(fields_from_profile(media), (ConnectionFields{.name = "Media",
                                                            .host = "10.0.0.20",
                                                            .port = "2222",
                                                            .user = "media",
                                                            .group = "Home"}));
}

TEST(ConnectionProfile, LiveSessionsFollowTheVariableAtEveryCall) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    // Being set is what counts, not the value: an empty text, "0" and "no" all enable live
    // sessions. Bytes that are not valid text count as unset.
    const Case cases[] = {
        {std::nullopt, false}, {"", true},   {"1", true},
        {"0", true},           {"no", true}, {"\xFF\xFE", false},  // present but not text
    };
    for (const auto& c : cases) {
        ScopedEnv env("REMOTE_LIVE_SESSIONS", c.value);
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EXPECT_EQ(live_sessions_enabled(), c.enabled);
        // The variable decides for SSH and VNC. RDP has no backend in either case, and Mavo is
        // ready without it.
        const Readiness network = c.enabled ? Readiness::Ready : Readiness::CapabilityRequired;
        EXPECT_EQ(kind_readiness(Kind::Ssh), network);
        EXPECT_EQ(kind_readiness(Kind::Vnc), network);
        EXPECT_EQ(kind_readiness(Kind::Rdp), Readiness::BackendUnavailable);
        EXPECT_EQ(kind_readiness(Kind::Mavo), Readiness::Ready);
    }
}

TEST(ConnectionProfile, ProfileReadinessAndItsReason) {
    const std::string device = device_endpoint();
    auto profile = [](Kind kind, Auth auth, std::string host) {
        ConnectionProfile p;
        p.id = Uuid::new_v4();
        p.name = "P";
        p.host = std::move(host);
        p.kind = kind;
        p.auth = auth;
        return p;
    };
    struct Case {
        std::optional<std::string> live;
        ConnectionProfile profile;
        Readiness readiness;
        std::string_view reason;
    };
    // The readiness of the kind is decided before the profile is looked at. VNC with a public key
    // reports CapabilityRequired while live sessions are off and InvalidProfile once they are on,
    // and RDP reports its lacking backend whatever its auth method. Mavo is ready as a kind, so
    // faults in the profile show even with the variable unset.
    const Case cases[] = {
        {std::nullopt, profile(Kind::Ssh, Auth::Password, "a.test"), Readiness::CapabilityRequired,
         "SSH is installed, but this build has not been granted live network access."},
        {std::nullopt, profile(Kind::Vnc, Auth::PublicKey, "a.test"), Readiness::CapabilityRequired,
         "VNC is installed, but this build has not been granted live network access."},
        {"", profile(Kind::Ssh, Auth::PublicKey, "a.test"), Readiness::Ready,
         "This transport is ready to connect."},
        {"", profile(Kind::Vnc, Auth::PublicKey, "a.test"), Readiness::InvalidProfile,
         "VNC profiles support password authentication only."},
        {"", profile(Kind::Rdp, Auth::DeviceIdentity, "a.test"), Readiness::BackendUnavailable,
         "RDP profiles are preserved, but this Mavo build has no RDP client backend."},
        {std::nullopt, profile(Kind::Mavo, Auth::DeviceIdentity, device), Readiness::Ready,
         "This transport is ready to connect."},
        {std::nullopt, profile(Kind::Mavo, Auth::DeviceIdentity, "10.0.0.9"),
         Readiness::InvalidProfile, "Mavo device node must be an exact certified endpoint id."},
        {std::nullopt, profile(Kind::Mavo, Auth::Password, device), Readiness::InvalidProfile,
         "Mavo device profiles must use Mavo device identity."},
    };
    for (const auto& c : cases) {
        ScopedEnv env("REMOTE_LIVE_SESSIONS", c.live);
        SCOPED_TRACE(target_signature(c.profile));
        EXPECT_EQ(profile_readiness(c.profile), c.readiness);
        // For an invalid profile the reason is the exact rule that failed, such as "VNC profiles
        // support password authentication only.", and not the general message that
        // readiness_message has for InvalidProfile.
        EXPECT_EQ(readiness_reason(c.profile), c.reason);
    }
}

// A VNC profile through a gateway is ready only while its gateway is a saved SSH profile that
// could connect itself; anything else leaves it unable to connect, never connecting directly.
TEST(ConnectionProfile, AGatewayMustBeASavedSshProfile) {
    // Live sessions are on, so SSH and VNC pass the check of their kind and the result depends on
    // the gateway.
    ScopedEnv env("REMOTE_LIVE_SESSIONS", "");
    auto make = [](Kind kind, Auth auth) {
        ConnectionProfile p;
        p.id = Uuid::new_v4();
        p.name = "P";
        p.host = "localhost";
        p.port = kind == Kind::Vnc ? 5901 : 22;
        p.kind = kind;
        p.auth = auth;
        return p;
    };
    const ConnectionProfile ssh = make(Kind::Ssh, Auth::PublicKey);
    // An SSH profile that is invalid itself, because SSH does not allow device identity. It is
    // saved and of the right kind, yet nothing can connect through it.
    const ConnectionProfile broken_ssh = make(Kind::Ssh, Auth::DeviceIdentity);
    const ConnectionProfile other_vnc = make(Kind::Vnc, Auth::Password);
    const std::vector<ConnectionProfile> library = {ssh, broken_ssh, other_vnc};
    const std::string_view ready = "This transport is ready to connect.";
    struct Case {
        std::string_view what;
        Kind kind;
        std::optional<Uuid> gateway;
        Readiness readiness;
        std::string_view reason;
    };
    // Each way of failing has its own reason. The nil id is what load_connections gives for a
    // gateway value it cannot read, and it is treated like a deleted one. An SSH profile is
    // refused even when its gateway is a working SSH connection.
    const Case cases[] = {
        {"direct", Kind::Vnc, std::nullopt, Readiness::Ready, ready},
        {"through SSH", Kind::Vnc, ssh.id, Readiness::Ready, ready},
        {"deleted gateway", Kind::Vnc, Uuid::new_v4(), Readiness::InvalidProfile,
         "The SSH connection this profile goes through no longer exists."},
        {"unreadable gateway", Kind::Vnc, Uuid{}, Readiness::InvalidProfile,
         "The SSH connection this profile goes through no longer exists."},
        {"gateway is VNC", Kind::Vnc, other_vnc.id, Readiness::InvalidProfile,
         "The connection this profile goes through is not an SSH connection."},
        {"gateway cannot connect", Kind::Vnc, broken_ssh.id, Readiness::InvalidProfile,
         "The SSH connection this profile goes through has incompatible target or "
         "authentication settings."},
        {"SSH through SSH", Kind::Ssh, ssh.id, Readiness::InvalidProfile,
         "Only VNC profiles can reach their server through an SSH connection."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionProfile profile = make(c.kind, Auth::Password);
        profile.gateway = c.gateway;
        EXPECT_EQ(profile_readiness(profile, library), c.readiness);
        EXPECT_EQ(readiness_reason(profile, library), c.reason);
        // Holds because the profiles in this loop are valid apart from the gateway: Password is
        // allowed for both VNC and SSH, so a gateway error is the one thing that can stop them.
        EXPECT_EQ(gateway_error(profile.kind, profile.gateway, library).has_value(),
                  c.readiness != Readiness::Ready);
    }
    // Without the library the gateway cannot be found: not ready, rather than direct.
    ConnectionProfile through = make(Kind::Vnc, Auth::Password);
    through.gateway = ssh.id;
    EXPECT_EQ(profile_readiness(through), Readiness::InvalidProfile);
    // The result points into the given list and is no copy, so it lasts only as long as the list
    // is neither changed nor destroyed.
    EXPECT_EQ(find_gateway(library, ssh.id), &library[0]);
    EXPECT_EQ(find_gateway(library, other_vnc.id), nullptr);

    // The form keeps a gateway only for VNC, and a changed gateway changes the target.
    ConnectionFields fields = fields_from_profile(through);
    EXPECT_EQ(fields.gateway, ssh.id);
    EXPECT_EQ(profile_from_fields(fields, through.id).gateway, ssh.id);
    // The fields still hold the gateway after the kind changes. It is dropped on conversion, so a
    // form switched from VNC to SSH does not save a gateway that its kind may not have.
    fields.kind = Kind::Ssh;
    EXPECT_EQ(profile_from_fields(fields, through.id).gateway, std::nullopt);
    ConnectionProfile stray = through;  // stored by someone else on a kind that has no gateway
    stray.kind = Kind::Ssh;
    EXPECT_EQ(fields_from_profile(stray).gateway, std::nullopt) << "saving it again clears it";
    ConnectionProfile direct = through;
    direct.gateway.reset();
    // The gateway adds a sixth part at the end. Without one nothing is added, not even a bar, so
    // direct profiles have the same signature as if gateways did not exist.
    EXPECT_EQ(target_signature(through), target_signature(direct) + "|" + ssh.id.to_string());
    ConnectionProfile elsewhere = through;
    elsewhere.gateway = broken_ssh.id;
    EXPECT_NE(target_signature(elsewhere), target_signature(through));
}

TEST(ConnectionProfile, TargetSignatureJoinsTheFiveTargetValues) {
    ConnectionProfile media;
    media.id = Uuid::new_v4();
    media.name = "Media";
    media.host = "10.0.0.20";
    media.port = 22;
    media.user = "media";
    EXPECT_EQ(target_signature(media), "SSH|10.0.0.20|22|media|Password");

    // Name, favourite and group describe the entry and not where it leads, so editing them leaves
    // the signature alone.
    ConnectionProfile renamed = media;
    renamed.name = "Other";
    renamed.favorite = true;
    renamed.group = "Lab";
    EXPECT_EQ(target_signature(renamed), target_signature(media));  // not part of the target

    ConnectionProfile device;
    device.host = "abc";
    device.kind = Kind::Mavo;
    device.auth = Auth::DeviceIdentity;
    // An empty user keeps its place, which gives two bars in a row, so the later parts do not move
    // up.
    EXPECT_EQ(target_signature(device), "Mavo|abc|0||Device identity");

    // Bars moved between host and user must not yield the signature of another target.
    ConnectionProfile left = media, right = media;
    // Joined without escaping, both would read SSH|a|1|2|u|Password: host "a|1" with port 2 on one
    // side, host "a" with port 1 and user "2|u" on the other. A backslash before a bar inside a
    // value tells them apart.
    left.host = "a|1";
    left.port = 2;
    left.user = "u";
    right.host = "a";
    right.port = 1;
    right.user = "2|u";
    EXPECT_EQ(target_signature(left), "SSH|a\\|1|2|u|Password");
    EXPECT_NE(target_signature(left), target_signature(right));
    // A host that ends in a backslash puts it right before the separator, where "a\" and port 1
    // could read like the escaped bar in the left signature. These two targets must stay distinct
    // as well.
    right.host = "a\\";
    right.user = "|1|2|u";
    EXPECT_NE(target_signature(left), target_signature(right));
}

}  // namespace
}  // namespace remote
