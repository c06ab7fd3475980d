// The saved connections in the replicated document: one map per profile under the root key
// "connections", keyed by the profile id. Names are collaborative texts changed by minimal
// splices; every other field is a scalar written only when its value changes, so concurrent edits
// on several devices merge field by field and re-saving an unchanged profile writes nothing.
//
// Reading never fails: entries that are not profiles are skipped and left in place, and fields of
// an unexpected kind read as their defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/remote_action.hpp"
#include "base/uuid.hpp"
#include "library/connection_profile.hpp"
#include "platform/document.hpp"

namespace remote {

namespace doc = platform::doc;

inline constexpr std::string_view connections_key = "connections";
// A VNC profile's gateway: the SSH profile's id text. Absent when there is none; readers that do
// not know the key pass over it, and their writes leave it in place.
inline constexpr std::string_view gateway_key = "gateway";

// When a session to the profile last started, RFC 3339 in UTC; "last_used" keeps a readable
// text of the same time for readers that do not know this key (they pass over it and keep it).
inline constexpr std::string_view last_used_at_key = "last_used_at";

// The "connections" map, created on the root when it is missing or holds something else.
doc::ObjId ensure_connections_map(doc::Document& document);

// Every stored profile, in the map's key order.
std::vector<ConnectionProfile> load_connections(const doc::Document& document);

void upsert_connection(doc::Document& document, const ConnectionProfile& profile);
// Nothing is written for an id that is not stored.
void rename_connection(doc::Document& document, const Uuid& id, std::string_view name);
void set_favorite(doc::Document& document, const Uuid& id, bool favorite);
// What the application learnt while connecting: a session started at `seconds` (UTC), and the
// host's presence. Nothing is written for an id that is not stored, or a value already there.
void record_use(doc::Document& document, const Uuid& id, std::int64_t seconds);
void record_presence(doc::Document& document, const Uuid& id, Presence presence);
void delete_connection(doc::Document& document, const Uuid& id);

// The data action's effect on the document. An upsert keeps the stored favourite flag, presence
// and last use (for a new id: false, Unknown, "Never" and no time).
void apply_action(doc::Document& document, const RemoteAction& action);

// Why a data action must not be applied: a rename, favourite change or delete of an id that is
// not stored, or an upsert the form's rules refuse (its problem texts, joined by "; ").
// Profiles that are already stored are read and shown whatever they hold.
struct ActionProblem {
    std::string code;  // "remote.connection_missing", "remote.invalid_connection"
    std::string message;
    bool operator==(const ActionProblem&) const = default;
};
inline constexpr std::string_view connection_missing_code = "remote.connection_missing";
inline constexpr std::string_view connection_missing = "saved connection no longer exists";
inline constexpr std::string_view invalid_connection_code = "remote.invalid_connection";
std::optional<ActionProblem> action_problem(const doc::Document& document,
                                            const RemoteAction& action);

// Keeps `selected` when it is still in `connections`; otherwise the first profile the list shows
// for `search`, or nothing.
void renew_selection(const std::vector<ConnectionProfile>& connections,
                     std::optional<Uuid>& selected, std::string_view search);

// The in-memory side of the saved connections, kept in step with the document each time the
// document arrives or changes.
struct ConnectionMirror {
    std::vector<ConnectionProfile>& connections;
    std::optional<Uuid>& selected;
    std::string_view search;
    std::optional<Uuid> session_target;  // the profile of the current or last session
    bool& adopted;                       // the document has been taken over once
};

struct SyncOutcome {
    bool repaint = false;     // what is shown changed
    bool disconnect = false;  // the session's profile is gone: end the session
};

// The first time: an empty document receives the profiles held in memory (the sample rows in
// sample mode), a non-empty one replaces them. Afterwards the document's list replaces the
// in-memory one whenever the two differ in any field, and a session whose profile is in neither
// is to be ended.
SyncOutcome synchronize_connections(doc::Document& document, ConnectionMirror mirror);

}  // namespace remote
