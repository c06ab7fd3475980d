/*
 * Checks how connection profiles are stored in a mergeable document, how odd stored values are
 * read, and how the list in memory is brought into line with the document. The tests write through
 * the profile functions and actions, or through raw puts that stand for another writer, and then
 * read back with load_connections or look at the stored scalars. To prove that a call writes
 * nothing they commit first, make the call, and expect the next commit to report false. The
 * synchronisation tests hand over their list, selection and adopted flag by reference, and these
 * carry the state from one call to the next.
 */
#include "library/connection_document.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace remote {
namespace {

// The text of id_a sorts before that of id_b, and profiles are listed in key order, so with both
// stored the tests can take loaded[0] as id_a and loaded[1] as id_b.
const Uuid id_a = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid id_b = *Uuid::parse("22222222-2222-4222-8222-222222222222");

// Favourite, "Yesterday" and Online differ from what a newly added connection gets (not favourite,
// "Never", Unknown), so a write that resets one of them shows up in a comparison. The gateway and
// the time of last use stay unset.
ConnectionProfile profile(const Uuid& id, std::string name) {
    ConnectionProfile out;
    out.id = id;
    out.name = std::move(name);
    out.host = "build.example.com";
    out.port = 2222;
    out.user = "ci";
    out.kind = ConnectionKind::Vnc;
    out.auth = AuthMethod::Password;
    out.group = "Lab";
    out.favorite = true;
    out.last_used = "Yesterday";
    out.presence = Presence::Online;
    return out;
}

// The connection map of `key`, made by hand as another writer might have left it.
doc::ObjId raw_connection(doc::Document& document, std::string_view key) {
    // The connections map has to exist before an entry can be put in it. The new entry starts
    // without fields, and each test adds just the stored values it is about.
    const doc::ObjId connections = ensure_connections_map(document);
    return *document.put_object(connections, key, doc::ObjType::Map);
}

TEST(ConnectionDocument, StoresAndLoadsEveryFieldInKeyOrder) {
    doc::Document document;
    EXPECT_TRUE(load_connections(document).empty());
    EXPECT_FALSE(document.get(doc::ObjId::root(), "connections")) << "reading creates nothing";

    // Stored second but listed first: id_a wins by key. Insertion order would put "Zeta" first,
    // and so would a bytewise sort by name, since the UTF-8 form of "Ä" starts above "Z".
    const ConnectionProfile b = profile(id_b, "Zeta");
    ConnectionProfile a = profile(id_a, "Ärger Box");
    a.kind = ConnectionKind::Mavo;
    a.auth = AuthMethod::DeviceIdentity;
    a.presence = Presence::Offline;
    a.favorite = false;
    upsert_connection(document, b);
    upsert_connection(document, a);
    EXPECT_EQ(load_connections(document), (std::vector{a, b}));

    // The stored form: a text object for the name, labels for kind and auth, a signed port.
    const doc::ObjId map = doc::Document::object_id(ensure_connections_map(document),
                                                    id_a.to_string(), doc::ObjType::Map);
    // The stored words are the short label of the kind, the label of the auth method and the
    // lowercase presence word. They are part of the data format: changing a label also changes
    // what is written and what older documents read as.
    EXPECT_EQ(std::get<doc::Scalar>(*document.get(map, "kind")), doc::Scalar(std::string("Mavo")));
    EXPECT_EQ(std::get<doc::Scalar>(*document.get(map, "auth")),
              doc::Scalar(std::string("Device identity")));
    EXPECT_EQ(std::get<doc::Scalar>(*document.get(map, "port")), doc::Scalar(std::int64_t{2222}));
    EXPECT_EQ(std::get<doc::Scalar>(*document.get(map, "presence")),
              doc::Scalar(std::string("offline")));
    // Being a text object is what lets two concurrent renames merge character by character; a
    // string scalar could keep just one of them.
    EXPECT_EQ(std::get<doc::ObjectRef>(*document.get(map, "name")).type, doc::ObjType::Text);
}

TEST(ConnectionDocument, AnUnchangedUpsertWritesNothing) {
    doc::Document document;
    upsert_connection(document, profile(id_a, "Box"));
    document.commit();
    // Taken after the commit, so that whatever differs later was caused by the second upsert.
    const auto heads = document.heads();
    const auto changes = document.change_count();

    upsert_connection(document, profile(id_a, "Box"));
    EXPECT_FALSE(document.commit()) << "no operation was made";
    EXPECT_EQ(document.heads(), heads);
    EXPECT_EQ(document.change_count(), changes);

    // A port stored as another scalar kind with the same number is rewritten as signed.
    const doc::ObjId map = raw_connection(document, id_a.to_string());
    (void)document.put(map, "port", doc::Scalar(std::uint64_t{2222}));
    // Closes the hand-made edit, so the commit after the upsert reports the upsert's own
    // operations.
    document.commit();
    upsert_connection(document, profile(id_a, "Box"));
    EXPECT_TRUE(document.commit());
    EXPECT_EQ(std::get<doc::Scalar>(*document.get(map, "port")), doc::Scalar(std::int64_t{2222}));
}

TEST(ConnectionDocument, ReadsStoredValuesByTheSchemaRules) {
    struct Case {
        std::string key;
        doc::Scalar stored;
        std::uint16_t port;
    };
    // Integers keep their low 16 bits: 65558 is 65536 + 22 and gives 22, and -65514 is -65536 + 22
    // and gives 22 too. Floats become a wide integer first: -1.5 turns into -1, whose low 16 bits
    // are 65535, and 1e300 is clamped to a maximum that ends in sixteen one bits. Strings,
    // booleans and null are not converted, so "22" reads as 0.
    const std::vector<Case> ports = {
        {"unsigned wraps to the low 16 bits", std::uint64_t{65558}, 22},
        {"float truncates", 5900.9, 5900},
        {"negative float truncates toward zero", -1.5, 65535},
        {"huge float saturates", 1e300, 65535},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 0},
        {"signed", std::int64_t{-65514}, 22},
        {"counter", doc::Counter{5901}, 5901},
        {"timestamp", doc::Timestamp{65536 + 80}, 80},
        {"string", std::string("22"), 0},
        {"boolean", true, 0},
        {"null", std::monostate{}, 0},
    };
    // Each case gets a document of its own. A map under a valid id counts as a profile even when a
    // port is all it holds.
    for (const Case& item : ports) {
        doc::Document document;
        const doc::ObjId map = raw_connection(document, id_a.to_string());
        (void)document.put(map, "port", item.stored);
        const auto loaded = load_connections(document);
        // An ASSERT, because loaded[0] on the next line would be out of range for an empty list.
        ASSERT_EQ(loaded.size(), 1u) << item.key;
        EXPECT_EQ(loaded[0].port, item.port) << item.key;
    }

    // Everything of the wrong kind reads as its default.
    doc::Document document;
    // Near misses on purpose: "ssh" and "Online" have the wrong case, "PublicKey" is the enum name
    // and not the stored label "Public key", and "true" is a string, not a boolean. An unknown key
    // such as "settings" is ignored.
    const doc::ObjId map = raw_connection(document, id_a.to_string());
    (void)document.put(map, "name", doc::Scalar(std::string("not a text object")));
    (void)document.put(map, "host", doc::Scalar(std::int64_t{1}));
    (void)document.put(map, "kind", doc::Scalar(std::string("ssh")));
    (void)document.put(map, "auth", doc::Scalar(std::string("PublicKey")));
    (void)document.put(map, "presence", doc::Scalar(std::string("Online")));
    (void)document.put(map, "favorite", doc::Scalar(std::string("true")));
    (void)document.put(map, "settings", doc::Scalar(std::string("kept")));
    const auto loaded = load_connections(document);
    ASSERT_EQ(loaded.size(), 1u);
    // A default profile with the id filled in. The empty last_used is set by hand because a stored
    // map without that key reads as empty text, not as the "Never" of a new connection.
    ConnectionProfile expected;
    expected.id = id_a;
    expected.last_used = "";
    EXPECT_EQ(loaded[0], expected);
}

// The two foreign entries fail for different reasons: "settings" is a map under a key that is no
// id, and id_b is a proper id whose value is not a map.
TEST(ConnectionDocument, SkipsEntriesThatAreNotProfilesAndLeavesThemInPlace) {
    doc::Document document;
    const doc::ObjId connections = ensure_connections_map(document);
    const doc::ObjId settings = *document.put_object(connections, "settings", doc::ObjType::Map);
    (void)document.put(settings, "theme", doc::Scalar(std::string("dark")));
    (void)document.put(connections, id_b.to_string(), doc::Scalar(std::string("a scalar")));
    upsert_connection(document, profile(id_a, "Box"));

    EXPECT_EQ(load_connections(document), std::vector{profile(id_a, "Box")});
    delete_connection(document, id_a);
    EXPECT_TRUE(load_connections(document).empty());
    // Deleting removes the one entry of its id. The other two stay, in key order, because digits
    // sort before letters.
    EXPECT_EQ(document.keys(connections), (std::vector<std::string>{id_b.to_string(), "settings"}));
    EXPECT_EQ(std::get<doc::Scalar>(*document.get(settings, "theme")),
              doc::Scalar(std::string("dark")));
}

// A number sits where the map belongs. Reading treats that as no connections, and the first upsert
// puts a map in its place.
TEST(ConnectionDocument, ReplacesAConnectionsValueThatIsNotAMap) {
    doc::Document document;
    (void)document.put(doc::ObjId::root(), "connections", doc::Scalar(std::int64_t{3}));
    EXPECT_TRUE(load_connections(document).empty());
    upsert_connection(document, profile(id_a, "Box"));
    EXPECT_EQ(load_connections(document), std::vector{profile(id_a, "Box")});
}

// Covers an id that was deleted and one that was never stored, each through the direct functions
// or an action. If a rename or a favourite created its entry, an edit arriving after a deletion
// would bring back a profile with hardly any fields.
TEST(ConnectionDocument, ChangesToAMissingIdWriteNothing) {
    doc::Document document;
    upsert_connection(document, profile(id_a, "Box"));
    delete_connection(document, id_a);
    // Ends the setup, so the next commit can report false only if none of the four edits made an
    // operation.
    document.commit();
    const auto heads = document.heads();

    rename_connection(document, id_a, "Ghost");
    set_favorite(document, id_a, true);
    apply_action(document, action::RenameConnection{id_b, "Ghost"});
    apply_action(document, action::SetFavorite{id_b, false});
    EXPECT_FALSE(document.commit());
    EXPECT_EQ(document.heads(), heads);
    EXPECT_TRUE(load_connections(document).empty());
}

TEST(ConnectionDocument, AProfileStoredUnderAnotherSpellingOfItsIdIsEditedInPlace) {
    // Braced, canonical, URN in capitals, and without hyphens: all four parse to id_a. Writers
    // therefore have to find an entry by its parsed id, because a lookup by id.to_string() would
    // match just the second spelling.
    for (const std::string& key : {std::string("{11111111-1111-4111-8111-111111111111}"),
                                   std::string("11111111-1111-4111-8111-111111111111"),
                                   std::string("URN:UUID:11111111-1111-4111-8111-111111111111"),
                                   std::string("11111111111141118111111111111111")}) {
        doc::Document document;
        const doc::ObjId connections = ensure_connections_map(document);
        const doc::ObjId map = raw_connection(document, key);
        (void)document.put(map, "host", doc::Scalar(std::string("old.test")));
        (void)document.put(map, "favorite", doc::Scalar(true));

        ASSERT_EQ(load_connections(document).size(), 1u) << key;
        EXPECT_EQ(load_connections(document)[0].id, id_a) << key;

        // The entry holds no more than a host and a favourite so far; the upsert has to fill in
        // the rest under the existing key.
        apply_action(document,
                     action::UpsertConnection{id_a, "Box", "new.test", 22, "me",
                                              ConnectionKind::Ssh, AuthMethod::PublicKey, ""});
        rename_connection(document, id_a, "Renamed");
        set_favorite(document, id_a, false);
        EXPECT_EQ(document.keys(connections), std::vector{key}) << "no second entry";
        const auto loaded = load_connections(document);
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded[0].name, "Renamed");
        EXPECT_EQ(loaded[0].host, "new.test");
        EXPECT_FALSE(loaded[0].favorite);

        // Deletion has to match by parsed id as well, or the entry would survive under its other
        // spelling.
        delete_connection(document, id_a);
        EXPECT_TRUE(document.keys(connections).empty()) << key;
    }
}

TEST(ConnectionDocument, AnUpsertActionKeepsWhatItDoesNotCarry) {
    doc::Document document;
    upsert_connection(document, profile(id_a, "Box"));
    // The action has no favourite, last use or presence. For id_a, which exists, these keep their
    // stored values; for id_b, which is new, they start as false, "Never" and Unknown.
    apply_action(document, action::UpsertConnection{id_a, "  Box 2 ", "h", 5901, "",
                                                    ConnectionKind::Vnc, AuthMethod::Password, ""});
    apply_action(document,
                 action::UpsertConnection{id_b, "New", "n.test", 22, "u", ConnectionKind::Ssh,
                                          AuthMethod::Password, "g"});
    const auto loaded = load_connections(document);
    ASSERT_EQ(loaded.size(), 2u);
    // Applying an action does not trim. Form text is trimmed earlier, in profile_from_fields, so
    // an action built another way must bring the name as it should be stored.
    EXPECT_EQ(loaded[0].name, "  Box 2 ") << "taken as it is";
    EXPECT_EQ(loaded[0].port, 5901);
    EXPECT_TRUE(loaded[0].favorite);
    EXPECT_EQ(loaded[0].last_used, "Yesterday");
    EXPECT_EQ(loaded[0].presence, Presence::Online);
    EXPECT_FALSE(loaded[1].favorite);
    EXPECT_EQ(loaded[1].last_used, "Never");
    EXPECT_EQ(loaded[1].presence, Presence::Unknown);

    apply_action(document, action::SetFavorite{id_b, true});
    apply_action(document, action::RenameConnection{id_b, "Newer"});
    EXPECT_TRUE(load_connections(document)[1].favorite);
    EXPECT_EQ(load_connections(document)[1].name, "Newer");
    apply_action(document, action::DeleteConnection{id_a});
    // Deleting the same id twice is allowed, and the second call changes nothing.
    apply_action(document, action::DeleteConnection{id_a});
    EXPECT_EQ(load_connections(document).size(), 1u);
}

// A gateway is one string scalar of its own, the SSH profile's id text, present only while
// there is one; an unchanged profile writes nothing, and one without a gateway stays as an
// older version wrote it.
TEST(ConnectionDocument, AGatewayIsStoredAsTheIdOfItsSshProfile) {
    doc::Document document;
    ConnectionProfile vnc = profile(id_a, "Desk");
    vnc.gateway = id_b;
    // profile() makes "Jump" a VNC profile, and it is still stored and loaded as a gateway.
    // Storage does not check the gateway's kind; action_problem and profile_readiness do.
    upsert_connection(document, profile(id_b, "Jump"));
    upsert_connection(document, vnc);
    const doc::ObjId map = doc::Document::object_id(ensure_connections_map(document),
                                                    id_a.to_string(), doc::ObjType::Map);
    EXPECT_EQ(std::get<doc::Scalar>(*document.get(map, gateway_key)),
              doc::Scalar(id_b.to_string()));
    EXPECT_EQ(load_connections(document)[0], vnc);

    document.commit();
    upsert_connection(document, vnc);
    EXPECT_FALSE(document.commit()) << "an unchanged gateway is not written again";

    // Other writers' edits (a rename, a favourite) leave it in place.
    rename_connection(document, id_a, "Desk 2");
    set_favorite(document, id_a, false);
    EXPECT_EQ(load_connections(document)[0].gateway, id_b);

    // The upsert action sets and clears it; cleared, the key is gone.
    apply_action(document,
                 action::UpsertConnection{id_a, "Desk", "localhost", 5901, "", ConnectionKind::Vnc,
                                          AuthMethod::Password, "", std::nullopt});
    EXPECT_FALSE(document.get(map, gateway_key));
    EXPECT_EQ(load_connections(document)[0].gateway, std::nullopt);
    // Committed with the gateway already gone, so the repeated upsert below would be caught if it
    // made even a delete operation for the absent key.
    document.commit();
    apply_action(document,
                 action::UpsertConnection{id_a, "Desk", "localhost", 5901, "", ConnectionKind::Vnc,
                                          AuthMethod::Password, "", std::nullopt});
    EXPECT_FALSE(document.commit()) << "no gateway, nothing to delete";
    apply_action(document,
                 action::UpsertConnection{id_a, "Desk", "localhost", 5901, "", ConnectionKind::Vnc,
                                          AuthMethod::Password, "", id_b});
    EXPECT_EQ(load_connections(document)[0].gateway, id_b);
}

// Readers that know no gateway pass over the key: every other field reads as it would without
// it. A gateway this version cannot read still names a gateway, one that matches no profile,
// so the profile waits to be fixed instead of connecting directly to a host meant to be seen
// from elsewhere.
TEST(ConnectionDocument, AGatewayKeyLeavesTheOtherFieldsAloneAndNeverReadsAsDirect) {
    doc::Document document;
    ConnectionProfile vnc = profile(id_a, "Desk");
    upsert_connection(document, vnc);
    const doc::ObjId map = doc::Document::object_id(ensure_connections_map(document),
                                                    id_a.to_string(), doc::ObjType::Map);
    (void)document.put(map, gateway_key, doc::Scalar(id_b.to_string()));
    (void)document.put(map, "gateway_options", doc::Scalar(std::string("from a later version")));
    ConnectionProfile loaded = load_connections(document).at(0);
    EXPECT_EQ(loaded.gateway, id_b);
    // With the gateway taken out, one comparison covers all the other fields, and shows that the
    // unknown "gateway_options" key disturbed none of them.
    loaded.gateway.reset();
    EXPECT_EQ(loaded, vnc) << "the gateway changes no other field";

    struct Case {
        std::string_view what;
        doc::Scalar stored;
    };
    // A wrong text, an empty text and two scalars of the wrong type all read as the nil id,
    // Uuid{}, and not as nullopt, which would mean a direct connection.
    const Case cases[] = {
        {"not an id", doc::Scalar(std::string("jump-host"))},
        {"empty", doc::Scalar(std::string())},
        {"a number", doc::Scalar(std::int64_t{7})},
        {"a flag", doc::Scalar(true)},
    };
    testing::ScopedEnv env;
    // Set but empty counts as enabled. Without it a VNC profile would report CapabilityRequired,
    // which is checked first, and the bad gateway would stay hidden.
    env.set("REMOTE_LIVE_SESSIONS", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)document.put(map, gateway_key, c.stored);
        const ConnectionProfile read = load_connections(document).at(0);
        EXPECT_EQ(read.gateway, Uuid{});
        EXPECT_EQ(profile_readiness(read, load_connections(document)),
                  TransportReadiness::InvalidProfile);
    }
}

// A session's start is kept as an RFC 3339 time beside the readable text older readers show.
// Writers that do not know the key (an upsert, a rename, a favourite, as an older version
// applies them) pass over it and keep it; text that is not such a time reads as none.
TEST(ConnectionDocument, ALastUseIsATimeThatOlderWritersKeep) {
    doc::Document document;
    upsert_connection(document, profile(id_a, "Desk"));
    const doc::ObjId map = doc::Document::object_id(ensure_connections_map(document),
                                                    id_a.to_string(), doc::ObjType::Map);
    // One instant is stored twice, as an exact time under last_used_at_key and as readable text
    // under "last_used". 1'797'213'000 seconds are 20801 whole days and 6600 seconds, so the time
    // of day is 01:50.
    record_use(document, id_a, 1'797'213'000);
    record_presence(document, id_a, Presence::Offline);
    (void)document.put(map, "pinned_note", doc::Scalar(std::string("from a later version")));
    // Gives "(none)" for an absent key, an object or a scalar that is not text. A failed
    // expectation then prints the difference, where std::get would throw.
    const auto stored_text = [&](std::string_view key) {
        const auto value = document.get(map, key);
        const auto* scalar = value ? std::get_if<doc::Scalar>(&*value) : nullptr;
        const auto* text = scalar ? std::get_if<std::string>(scalar) : nullptr;
        return text ? *text : std::string("(none)");
    };
    EXPECT_EQ(stored_text(last_used_at_key), "2026-12-14T01:50:00Z");
    EXPECT_EQ(stored_text("last_used"), "14 Dec 2026, 01:50 UTC");
    EXPECT_EQ(stored_text("presence"), "offline");

    // The action sets neither the last use nor the presence, and the upsert has to leave both of
    // them, and the unknown "pinned_note", as they are stored.
    apply_action(document, action::UpsertConnection{.id = id_a,
                                                    .name = "Desk 2",
                                                    .host = "desk.example.com",
                                                    .port = 5901,
                                                    .kind = ConnectionKind::Vnc});
    apply_action(document, action::RenameConnection{id_a, "Desk 3"});
    apply_action(document, action::SetFavorite{id_a, false});
    const ConnectionProfile loaded = load_connections(document).at(0);
    EXPECT_EQ(loaded.last_used_at, 1'797'213'000);
    EXPECT_EQ(loaded.last_used, "14 Dec 2026, 01:50 UTC");
    EXPECT_EQ(loaded.presence, Presence::Offline);
    EXPECT_EQ(stored_text(last_used_at_key), "2026-12-14T01:50:00Z");
    EXPECT_EQ(stored_text("pinned_note"), "from a later version");

    (void)document.put(map, last_used_at_key, doc::Scalar(std::string("yesterday")));
    EXPECT_EQ(load_connections(document).at(0).last_used_at, std::nullopt);
    (void)document.put(map, last_used_at_key, doc::Scalar(std::int64_t{7}));
    // A bare number is not taken as seconds since 1970; the value has to be RFC 3339 text.
    EXPECT_EQ(load_connections(document).at(0).last_used_at, std::nullopt);
}

TEST(ConnectionProfile, TimesReadAsRfc3339) {
    // Offsets are subtracted: 03:50 at +02:00 is 01:50 UTC, and 20:20 on the 13th at -05:30 is
    // 01:50 on the 14th. Fractions are dropped, not rounded, so .999 stays in the same second. The
    // letters T and Z may be lowercase, and 2000 is a leap year because it divides by 400.
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"2026-12-14T01:50:00Z", 1'797'213'000},
        {"2026-12-14t01:50:00z", 1'797'213'000},
        {"2026-12-14T01:50:00.999Z", 1'797'213'000},
        {"2026-12-14T03:50:00+02:00", 1'797'213'000},
        {"2026-12-13T20:20:00-05:30", 1'797'213'000},
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T12:00:00Z", 951'825'600},
        {"2026-12-14T01:50:00", std::nullopt},   // no offset
        {"2026-13-01T00:00:00Z", std::nullopt},  // no such month
        {"2026-02-30T00:00:00Z", std::nullopt},  // no such day
        {"2026-12-14T24:00:00Z", std::nullopt},
        {"2026-12-14T01:50:00Zjunk", std::nullopt},
        {"14 Dec 2026", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, seconds] : cases)
        EXPECT_EQ(parse_rfc3339(text), seconds) << text;
    EXPECT_EQ(rfc3339_utc(951'825'600), "2000-02-29T12:00:00Z");
    // What rfc3339_utc writes, parse_rfc3339 must read back as the same second, since the stored
    // time takes that path.
    EXPECT_EQ(parse_rfc3339(rfc3339_utc(1'797'213'000)), 1'797'213'000);
}

// An upsert naming a gateway is refused unless the gateway is a saved SSH profile now.
TEST(ConnectionDocument, AnUpsertThroughAGatewayNeedsASavedSshProfile) {
    doc::Document document;
    upsert_connection(document, profile(id_b, "Another VNC"));
    const Uuid ssh_id = *Uuid::parse("33333333-3333-4333-8333-333333333333");
    ConnectionProfile ssh = profile(ssh_id, "Jump");
    ssh.kind = ConnectionKind::Ssh;
    upsert_connection(document, ssh);
    // Builds the action without applying it. The document stays the same throughout, so the cases
    // do not depend on each other's order.
    const auto upsert = [&](ConnectionKind kind, std::optional<Uuid> gateway) {
        return RemoteAction(action::UpsertConnection{id_a, "Desk", "localhost", 5901, "", kind,
                                                     AuthMethod::Password, "", gateway});
    };
    EXPECT_EQ(action_problem(document, upsert(ConnectionKind::Vnc, ssh_id)), std::nullopt);
    EXPECT_EQ(action_problem(document, upsert(ConnectionKind::Vnc, std::nullopt)), std::nullopt);
    struct Case {
        ConnectionKind kind;
        Uuid gateway;
        std::string_view message;
    };
    // The refusals in turn: id_b is saved but is VNC, a fresh id matches no saved profile, and the
    // last one names a proper SSH gateway but is itself an SSH profile, which may not have one.
    // All three share one code and differ in the message.
    const Case cases[] = {
        {ConnectionKind::Vnc, id_b, gateway_not_ssh},
        {ConnectionKind::Vnc, Uuid::new_v4(), gateway_missing},
        {ConnectionKind::Ssh, ssh_id, gateway_only_vnc},
    };
    for (const Case& c : cases) {
        const auto problem = action_problem(document, upsert(c.kind, c.gateway));
        ASSERT_TRUE(problem) << c.message;
        EXPECT_EQ(problem->code, invalid_connection_code);
        EXPECT_EQ(problem->message, c.message);
    }
}

TEST(ConnectionDocument, ConcurrentEditsOnTwoDevicesMerge) {
    doc::Document laptop, phone;
    upsert_connection(laptop, profile(id_a, "Build box"));
    laptop.commit();
    // The phone starts from the laptop's history, so both devices go on to edit the same name
    // object. Two profiles created separately would not share a text to merge.
    phone.apply_changes(laptop.changes());

    rename_connection(laptop, id_a, "Build box (lab)");
    laptop.commit();
    // From "Build box" the laptop adds " (lab)" at the end and the phone changes the beginning.
    // The edits touch different characters, so both survive. This needs rename_connection to write
    // the difference; replacing the whole text would not merge like this.
    rename_connection(phone, id_a, "Old build box");
    set_favorite(phone, id_a, false);
    phone.commit();
    laptop.apply_changes(phone.changes());
    phone.apply_changes(laptop.changes());

    const auto merged = load_connections(laptop);
    EXPECT_EQ(merged, load_connections(phone));
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].name, "Old build box (lab)") << "both renames kept, character-wise";
    EXPECT_FALSE(merged[0].favorite);
}

// Capitals sort before small letters, so the "AAAAAAAA" entry comes first in key order, and a
// reader that kept the first match would show "upper.test". Reading has to choose the canonical
// key because the writers do.
TEST(ConnectionDocument, TwoSpellingsOfOneIdListOnceAsWritesSeeThem) {
    doc::Document document;
    const doc::ObjId upper = raw_connection(document, "AAAAAAAA-1111-4111-8111-111111111111");
    (void)document.put(upper, "host", doc::Scalar(std::string("upper.test")));
    const Uuid id = *Uuid::parse("aaaaaaaa-1111-4111-8111-111111111111");
    const doc::ObjId canonical = raw_connection(document, id.to_string());
    (void)document.put(canonical, "host", doc::Scalar(std::string("canonical.test")));
    upsert_connection(document, profile(id_b, "Other"));

    auto loaded = load_connections(document);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].id, id);
    EXPECT_EQ(loaded[1].host, "canonical.test") << "the entry writes go to";
    // If reading and writing chose different entries, this change would be stored but not show in
    // the list.
    set_favorite(document, id, true);
    EXPECT_TRUE(load_connections(document)[1].favorite);
}

TEST(ConnectionDocument, StoredBytesThatAreNotTextReadAsRepairedText) {
    doc::Document document;
    const doc::ObjId map = raw_connection(document, id_a.to_string());
    (void)document.put(map, "host", doc::Scalar(std::string("bad\xff.test")));
    // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD. The
    // bytes before and after it are kept.
    EXPECT_EQ(load_connections(document)[0].host, "bad\xEF\xBF\xBD.test");
}

TEST(ConnectionSync, TheFirstSynchronisationSeedsAnEmptyDocumentOrAdoptsAFilledOne) {
    // Memory holds rows (the sample library); the document is empty: the rows become stored data.
    {
        doc::Document document;
        std::vector<ConnectionProfile> memory = {profile(id_b, "Sample B"),
                                                 profile(id_a, "Sample A")};
        std::optional<Uuid> selected;
        // False marks the first synchronisation, when an empty document is filled from memory.
        // Once the flag is true, an empty document means that everything was deleted, and memory
        // is emptied instead.
        bool adopted = false;
        const auto outcome = synchronize_connections(document, {.connections = memory,
                                                                .selected = selected,
                                                                .search = "",
                                                                .session_target = {},
                                                                .adopted = adopted});
        EXPECT_TRUE(outcome.repaint);
        EXPECT_TRUE(adopted);
        EXPECT_EQ(load_connections(document),
                  (std::vector{profile(id_a, "Sample A"), profile(id_b, "Sample B")}));
        EXPECT_EQ(memory.size(), 2u) << "memory keeps its order";
    }
    // The document has profiles: they replace the rows in memory.
    {
        doc::Document document;
        upsert_connection(document, profile(id_a, "Stored"));
        std::vector<ConnectionProfile> memory = {profile(id_b, "Sample")};
        // The selected row is one that the stored list will push out, so the selection has to move
        // with it.
        std::optional<Uuid> selected = id_b;
        bool adopted = false;
        synchronize_connections(document, {.connections = memory,
                                           .selected = selected,
                                           .search = "",
                                           .session_target = {},
                                           .adopted = adopted});
        EXPECT_EQ(memory, std::vector{profile(id_a, "Stored")});
        EXPECT_EQ(selected, id_a) << "the selection moved to the first listed profile";
        EXPECT_EQ(load_connections(document).size(), 1u) << "the sample row was not written";
    }
}

TEST(ConnectionSync, LaterSynchronisationsFollowTheDocument) {
    doc::Document document;
    upsert_connection(document, profile(id_a, "Alpha"));
    upsert_connection(document, profile(id_b, "Beta"));
    std::vector<ConnectionProfile> memory;
    std::optional<Uuid> selected;
    bool adopted = false;
    std::optional<Uuid> target = id_b;
    // Passes the same variables each time, so a call starts from what the last one left. `target`
    // is read at each call, which is how the change further down takes effect.
    const auto sync = [&] {
        return synchronize_connections(document, {.connections = memory,
                                                  .selected = selected,
                                                  .search = "",
                                                  .session_target = target,
                                                  .adopted = adopted});
    };
    sync();
    selected = id_b;

    // Equal lists: nothing happens, even to an in-memory mark made since.
    auto outcome = sync();
    EXPECT_FALSE(outcome.repaint);

    // Changed in memory but not in the document, whose value wins at the next synchronisation.
    memory[0].last_used = "just now";
    outcome = sync();
    EXPECT_TRUE(outcome.repaint) << "an in-memory change is replaced by the stored value";
    EXPECT_EQ(memory[0].last_used, "Yesterday");

    rename_connection(document, id_a, "Alpha 2");
    outcome = sync();
    EXPECT_TRUE(outcome.repaint);
    // The session is tied to id_b, which still exists; renaming another profile must not end it.
    EXPECT_FALSE(outcome.disconnect);
    EXPECT_EQ(memory[0].name, "Alpha 2");
    EXPECT_EQ(selected, id_b) << "the selected profile still exists";

    // id_b is both the selected profile and the session's target, so a single deletion has to move
    // the selection and end the session.
    delete_connection(document, id_b);
    outcome = sync();
    EXPECT_TRUE(outcome.disconnect) << "the session's profile is gone";
    EXPECT_EQ(selected, id_a);

    // The last profile goes. Since the list was adopted before, the rows in memory are cleared and
    // not written back as if this were a first start, and no selection is left.
    delete_connection(document, id_a);
    outcome = sync();
    EXPECT_TRUE(memory.empty());
    EXPECT_FALSE(selected);

    // Deleted here first, in memory as in the document: the lists agree, the session still ends.
    upsert_connection(document, profile(id_a, "Alpha"));
    target = id_a;
    sync();
    ASSERT_EQ(memory.size(), 1u);
    // Memory and document are both empty now, so comparing the two lists finds no change. The
    // disconnect has to come from looking for the session's target.
    memory.clear();
    delete_connection(document, id_a);
    outcome = sync();
    EXPECT_TRUE(outcome.disconnect);
}

}  // namespace
}  // namespace remote
