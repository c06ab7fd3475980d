#include "library/connection_document.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include "base/unicode.hpp"

#include "library/visible_connections.hpp"

namespace remote {
namespace {

// A container the document must be able to create: failing means the document is broken.
doc::ObjId must(doc::Result<doc::ObjId> created, const char* invariant) {
    if (!created) {
        std::fprintf(stderr, "%s: %s\n", invariant, created.error().c_str());
        std::abort();
    }
    return *created;
}

std::optional<doc::ObjectRef> object_at(const doc::Document& document, const doc::ObjId& map,
                                        std::string_view key, doc::ObjType type) {
    const auto value = document.get(map, key);
    if (!value) return std::nullopt;
    const auto* object = std::get_if<doc::ObjectRef>(&*value);
    if (!object || object->type != type) return std::nullopt;
    return *object;
}

// The scalar at `key`, when the key holds one.
std::optional<doc::Scalar> scalar_at(const doc::Document& document, const doc::ObjId& map,
                                     std::string_view key) {
    auto value = document.get(map, key);
    if (!value) return std::nullopt;
    auto* scalar = std::get_if<doc::Scalar>(&*value);
    if (!scalar) return std::nullopt;
    return std::move(*scalar);
}

std::optional<doc::ObjId> find_connections(const doc::Document& document) {
    const auto map = object_at(document, doc::ObjId::root(), connections_key, doc::ObjType::Map);
    if (!map) return std::nullopt;
    return map->id;
}

// A key that is the canonical text of some id: lower-case hyphenated, 36 characters.
bool canonical_form(std::string_view key) {
    if (key.size() != 36) return false;
    return std::ranges::none_of(key, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The key under which `id`'s connection map is stored: its canonical text when that holds a map,
// otherwise another spelling of the same id written by someone else ("{...}", upper case,
// "urn:uuid:..."), so that edits go to that entry and never create a second one.
std::optional<std::string> stored_key(const doc::Document& document, const doc::ObjId& connections,
                                      const Uuid& id) {
    std::string canonical = id.to_string();
    if (object_at(document, connections, canonical, doc::ObjType::Map)) return canonical;
    for (std::string_view key : document.key_views(connections)) {
        if (canonical_form(key)) continue;  // another id's canonical text
        const auto parsed = Uuid::parse(key);
        if (parsed && *parsed == id && object_at(document, connections, key, doc::ObjType::Map))
            return std::string(key);
    }
    return std::nullopt;
}

// The connection map stored for `id`, under whichever key writes go to.
std::optional<doc::ObjId> connection_map(const doc::Document& document,
                                         const doc::ObjId& connections, const Uuid& id) {
    const auto key = stored_key(document, connections, id);
    if (!key) return std::nullopt;
    return object_at(document, connections, *key, doc::ObjType::Map)->id;
}

// Writes the scalar unless the key already holds one of the same kind and value. A failed write
// is passed over: the remaining fields are still written.
void put_if_changed(doc::Document& document, const doc::ObjId& map, std::string_view key,
                    doc::Scalar value) {
    if (const auto current = scalar_at(document, map, key); current && *current == value) return;
    (void)document.put(map, key, std::move(value));
}

std::string read_string(const doc::Document& document, const doc::ObjId& map,
                        std::string_view key) {
    auto value = scalar_at(document, map, key);
    auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
    if (!text) return {};
    // Another device may have stored bytes that are not text: show what the text would be.
    if (!is_valid_utf8(*text)) return make_valid_utf8(*text);
    return std::move(*text);
}

// Toward zero, clamped to the signed range; not-a-number reads as zero.
std::int64_t saturating_integer(double value) {
    if (std::isnan(value)) return 0;
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(value));
}

std::uint16_t read_port(const doc::Document& document, const doc::ObjId& map) {
    const auto value = scalar_at(document, map, "port");
    if (!value) return 0;
    const std::uint64_t bits = std::visit(
        [](const auto& item) -> std::uint64_t {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
                return static_cast<std::uint64_t>(item);
            else if constexpr (std::is_same_v<T, double>)
                return static_cast<std::uint64_t>(saturating_integer(item));
            else if constexpr (std::is_same_v<T, doc::Counter>)
                return static_cast<std::uint64_t>(item.value);
            else if constexpr (std::is_same_v<T, doc::Timestamp>)
                return static_cast<std::uint64_t>(item.millis);
            else
                return 0;
        },
        *value);
    return static_cast<std::uint16_t>(bits & 0xFFFF);
}

// A gateway key that holds anything but an id's text still names a gateway, one that matches no
// profile: the profile then waits to be fixed instead of connecting directly.
std::optional<Uuid> read_gateway(const doc::Document& document, const doc::ObjId& map) {
    if (!document.get(map, gateway_key)) return std::nullopt;
    const auto value = scalar_at(document, map, gateway_key);
    const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
    if (!text) return Uuid{};
    return Uuid::parse(*text).value_or(Uuid{});
}

ConnectionProfile read_profile(const doc::Document& document, const doc::ObjId& map,
                               const Uuid& id) {
    ConnectionProfile profile;
    profile.id = id;
    if (const auto name = object_at(document, map, "name", doc::ObjType::Text))
        profile.name = document.text(name->id).value_or("");
    profile.host = read_string(document, map, "host");
    profile.port = read_port(document, map);
    profile.user = read_string(document, map, "user");
    profile.kind = kind_from_short_label(read_string(document, map, "kind"));
    profile.auth = auth_from_label(read_string(document, map, "auth"));
    profile.last_used = read_string(document, map, "last_used");
    if (const auto at = scalar_at(document, map, last_used_at_key)) {
        if (const auto* text = std::get_if<std::string>(&*at))
            profile.last_used_at = parse_rfc3339(*text);
    }
    profile.presence = presence_from_word(read_string(document, map, "presence"));
    profile.group = read_string(document, map, "group");
    const auto favorite = scalar_at(document, map, "favorite");
    const bool* flag = favorite ? std::get_if<bool>(&*favorite) : nullptr;
    profile.favorite = flag && *flag;
    profile.gateway = read_gateway(document, map);
    return profile;
}

doc::ObjId name_text(doc::Document& document, const doc::ObjId& map) {
    if (const auto name = object_at(document, map, "name", doc::ObjType::Text)) return name->id;
    return must(document.put_object(map, "name", doc::ObjType::Text),
                "put_object name never fails");
}

}  // namespace

doc::ObjId ensure_connections_map(doc::Document& document) {
    if (auto existing = find_connections(document)) return *existing;
    return must(document.put_object(doc::ObjId::root(), connections_key, doc::ObjType::Map),
                "put_object connections on root never fails");
}

std::vector<ConnectionProfile> load_connections(const doc::Document& document) {
    std::vector<ConnectionProfile> profiles;
    const auto connections = find_connections(document);
    if (!connections) return profiles;
    const auto keys = document.key_views(*connections);
    profiles.reserve(keys.size());
    std::vector<std::pair<std::size_t, bool>> spelled;  // (row, canonical) of other spellings
    bool other_spellings = false;
    for (std::string_view key : keys) {
        const auto id = Uuid::parse(key);
        if (!id) continue;
        const auto map = object_at(document, *connections, key, doc::ObjType::Map);
        if (!map) continue;
        const bool canonical = canonical_form(key);
        other_spellings = other_spellings || !canonical;
        spelled.emplace_back(profiles.size(), canonical);
        profiles.push_back(read_profile(document, map->id, *id));
    }
    if (!other_spellings) return profiles;

    // One row per id, as writes see it: the canonical key's entry, else the first spelling.
    std::unordered_map<Uuid, std::size_t> first_row;
    std::vector<bool> keep(profiles.size(), true);
    for (const auto& [row, canonical] : spelled) {
        const auto [found, inserted] = first_row.try_emplace(profiles[row].id, row);
        if (inserted) continue;
        if (canonical) {
            profiles[found->second] = profiles[row];  // keeps the first one's place in the list
        }
        keep[row] = false;
    }
    std::vector<ConnectionProfile> unique;
    unique.reserve(profiles.size());
    for (std::size_t row = 0; row < profiles.size(); ++row) {
        if (keep[row]) unique.push_back(std::move(profiles[row]));
    }
    return unique;
}

namespace {

// The profile's fields into its connection map: the name spliced, the rest put if changed.
void write_profile(doc::Document& document, const doc::ObjId& map,
                   const ConnectionProfile& profile) {
    (void)doc::splice_text_diffed(document, name_text(document, map), profile.name);
    put_if_changed(document, map, "host", profile.host);
    put_if_changed(document, map, "port", static_cast<std::int64_t>(profile.port));
    put_if_changed(document, map, "user", profile.user);
    put_if_changed(document, map, "kind", std::string(short_label(profile.kind)));
    put_if_changed(document, map, "auth", std::string(auth_label(profile.auth)));
    put_if_changed(document, map, "last_used", profile.last_used);
    // Written only when known; a stored time the profile could not read stays as it is.
    if (profile.last_used_at)
        put_if_changed(document, map, last_used_at_key, rfc3339_utc(*profile.last_used_at));
    put_if_changed(document, map, "presence", std::string(presence_word(profile.presence)));
    put_if_changed(document, map, "group", profile.group);
    put_if_changed(document, map, "favorite", profile.favorite);
    // Written only when there is one, so that profiles without stay as they were.
    if (profile.gateway) {
        put_if_changed(document, map, gateway_key, profile.gateway->to_string());
    } else if (document.get(map, gateway_key)) {
        (void)document.delete_key(map, gateway_key);
    }
}

doc::ObjId new_connection_map(doc::Document& document, const doc::ObjId& connections,
                              const Uuid& id) {
    return must(document.put_object(connections, id.to_string(), doc::ObjType::Map),
                "put_object connection map never fails");
}

}  // namespace

void upsert_connection(doc::Document& document, const ConnectionProfile& profile) {
    const doc::ObjId connections = ensure_connections_map(document);
    const auto stored = connection_map(document, connections, profile.id);
    const doc::ObjId map = stored ? *stored : new_connection_map(document, connections, profile.id);
    write_profile(document, map, profile);
}

void rename_connection(doc::Document& document, const Uuid& id, std::string_view name) {
    const doc::ObjId connections = ensure_connections_map(document);
    if (const auto map = connection_map(document, connections, id))
        (void)doc::splice_text_diffed(document, name_text(document, *map), name);
}

void set_favorite(doc::Document& document, const Uuid& id, bool favorite) {
    const doc::ObjId connections = ensure_connections_map(document);
    if (const auto map = connection_map(document, connections, id))
        put_if_changed(document, *map, "favorite", favorite);
}

void record_use(doc::Document& document, const Uuid& id, std::int64_t seconds) {
    const doc::ObjId connections = ensure_connections_map(document);
    const auto map = connection_map(document, connections, id);
    if (!map) return;
    put_if_changed(document, *map, last_used_at_key, rfc3339_utc(seconds));
    put_if_changed(document, *map, "last_used", readable_utc(seconds));
}

void record_presence(doc::Document& document, const Uuid& id, Presence presence) {
    const doc::ObjId connections = ensure_connections_map(document);
    if (const auto map = connection_map(document, connections, id))
        put_if_changed(document, *map, "presence", std::string(presence_word(presence)));
}

void delete_connection(doc::Document& document, const Uuid& id) {
    const doc::ObjId connections = ensure_connections_map(document);
    // Every spelling of the id that holds a profile, so that the profile is gone from the list.
    while (const auto key = stored_key(document, connections, id)) {
        if (!document.delete_key(connections, *key)) break;
    }
    (void)document.delete_key(connections, id.to_string());
}

void apply_action(doc::Document& document, const RemoteAction& action) {
    std::visit(
        [&](const auto& item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, action::UpsertConnection>) {
                // One look-up: the stored entry gives both what the action keeps and where
                // it writes.
                const doc::ObjId connections = ensure_connections_map(document);
                const auto stored = connection_map(document, connections, item.id);
                ConnectionProfile profile;
                if (stored) profile = read_profile(document, *stored, item.id);
                profile.id = item.id;
                profile.name = item.name;
                profile.host = item.host;
                profile.port = item.port;
                profile.user = item.user;
                profile.kind = item.kind;
                profile.auth = item.auth;
                profile.group = item.group;
                profile.gateway = item.gateway;
                write_profile(document,
                              stored ? *stored : new_connection_map(document, connections, item.id),
                              profile);
            } else if constexpr (std::is_same_v<T, action::RenameConnection>) {
                rename_connection(document, item.id, item.name);
            } else if constexpr (std::is_same_v<T, action::SetFavorite>) {
                set_favorite(document, item.id, item.favorite);
            } else {
                delete_connection(document, item.id);
            }
        },
        action);
}

std::optional<ActionProblem> action_problem(const doc::Document& document,
                                            const RemoteAction& action) {
    if (const auto* upsert = std::get_if<action::UpsertConnection>(&action)) {
        const ConnectionFields fields{.name = upsert->name,
                                      .host = upsert->host,
                                      .port = std::to_string(upsert->port),
                                      .user = upsert->user,
                                      .group = upsert->group,
                                      .auth = upsert->auth,
                                      .kind = upsert->kind};
        std::vector<std::string> problems = validate_fields(fields);
        if (upsert->gateway) {
            // Judged against what is stored now; one deleted later leaves the profile not ready.
            if (auto problem =
                    gateway_error(upsert->kind, upsert->gateway, load_connections(document)))
                problems.emplace_back(*problem);
        }
        if (problems.empty()) return std::nullopt;
        std::string message;
        for (const std::string& problem : problems)
            message += (message.empty() ? "" : "; ") + problem;
        return ActionProblem{std::string(invalid_connection_code), std::move(message)};
    }
    const Uuid id = std::visit([](const auto& item) { return item.id; }, action);
    const auto connections = find_connections(document);
    if (connections && connection_map(document, *connections, id)) return std::nullopt;
    return ActionProblem{std::string(connection_missing_code), std::string(connection_missing)};
}

void renew_selection(const std::vector<ConnectionProfile>& connections,
                     std::optional<Uuid>& selected, std::string_view search) {
    if (selected && std::ranges::any_of(connections, [&](const ConnectionProfile& profile) {
            return profile.id == *selected;
        })) {
        return;
    }
    const auto visible = visible_connections(connections, search);
    selected = visible.empty() ? std::nullopt : std::optional<Uuid>(visible.front()->id);
}

SyncOutcome synchronize_connections(doc::Document& document, ConnectionMirror mirror) {
    std::vector<ConnectionProfile> loaded = load_connections(document);
    if (!mirror.adopted) {
        if (loaded.empty()) {
            for (const ConnectionProfile& profile : mirror.connections)
                upsert_connection(document, profile);
        } else {
            mirror.connections = std::move(loaded);
            renew_selection(mirror.connections, mirror.selected, mirror.search);
        }
        mirror.adopted = true;
        return {.repaint = true};
    }
    const bool changed = loaded != mirror.connections;
    if (changed) {
        mirror.connections = std::move(loaded);
        renew_selection(mirror.connections, mirror.selected, mirror.search);
    }
    // Also when the in-memory list already matched: a delete made here removed the profile from
    // memory before the document did.
    const bool gone =
        mirror.session_target &&
        std::ranges::none_of(mirror.connections, [&](const ConnectionProfile& profile) {
            return profile.id == *mirror.session_target;
        });
    return {.repaint = changed || gone, .disconnect = gone};
}

}  // namespace remote
