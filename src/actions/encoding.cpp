/*
 * Converts RemoteAction and RemoteOperation to and from JSON, driven in both directions by one
 * compile-time Shape table per struct. Writing goes from the variant to its fields and then to an
 * overload of write chosen by each field's type; reading goes from the parsed text to the
 * alternative with the matching name, then field by field through Read. Because both directions
 * and variant_name use the same tables, a name or field changed in a Shape changes everywhere at
 * once, including in payloads already written elsewhere. Reading failures travel back as text in a
 * Result, each level adding where it happened.
 */
#include "actions/encoding.hpp"

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "base/unicode.hpp"

namespace remote {
namespace {

using json::Value;

// One field of a struct: its written name and where it lives.
template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
};
// Deduces both the struct and the member type, so a table entry needs only the name and the member
// pointer.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
    return {name, member};
}

// What each variant is called and which fields it has, in their declared order.
template <class T>
struct Shape;

// The general Shape has no definition, so a variant alternative without its own table fails to
// compile. The order of the fields is part of the format, since the array form is read by
// position. Here gateway is the only optional field and must stay last: an array of 8 elements
// leaves it out, one of 9 includes it, and an optional field in the middle would shift those after
// it.
template <>
struct Shape<action::UpsertConnection> {
    static constexpr std::string_view type = "RemoteAction";
    static constexpr std::string_view name = "UpsertConnection";
    using T = action::UpsertConnection;
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("name", &T::name), field("host", &T::host),
        field("port", &T::port), field("user", &T::user), field("kind", &T::kind),
        field("auth", &T::auth), field("group", &T::group), field("gateway", &T::gateway));
};

template <>
struct Shape<action::RenameConnection> {
    static constexpr std::string_view type = "RemoteAction";
    static constexpr std::string_view name = "RenameConnection";
    using T = action::RenameConnection;
    static constexpr auto fields = std::make_tuple(field("id", &T::id), field("name", &T::name));
};
template <>
struct Shape<action::SetFavorite> {
    static constexpr std::string_view type = "RemoteAction";
    static constexpr std::string_view name = "SetFavorite";
    using T = action::SetFavorite;
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("favorite", &T::favorite));
};
template <>
struct Shape<action::DeleteConnection> {
    static constexpr std::string_view type = "RemoteAction";
    static constexpr std::string_view name = "DeleteConnection";
    using T = action::DeleteConnection;
    static constexpr auto fields = std::make_tuple(field("id", &T::id));
};
// An empty tuple makes field_count 0, which is what selects the bare string form in write_variant
// and the unit branch in read_alternative.
template <>
struct Shape<operation::ShowConnections> {
    static constexpr std::string_view type = "RemoteOperation";
    static constexpr std::string_view name = "ShowConnections";
    static constexpr auto fields = std::tuple<>{};
};
template <>
struct Shape<operation::NewConnectionForm> {
    static constexpr std::string_view type = "RemoteOperation";
    static constexpr std::string_view name = "NewConnectionForm";
    static constexpr auto fields = std::tuple<>{};
};
template <>
struct Shape<operation::EditConnection> {
    static constexpr std::string_view type = "RemoteOperation";
    static constexpr std::string_view name = "EditConnection";
    using T = operation::EditConnection;
    static constexpr auto fields = std::make_tuple(field("connection_id", &T::connection_id));
};
template <>
struct Shape<operation::Connect> {
    static constexpr std::string_view type = "RemoteOperation";
    static constexpr std::string_view name = "Connect";
    using T = operation::Connect;
    static constexpr auto fields = std::make_tuple(field("connection_id", &T::connection_id));
};
template <>
struct Shape<operation::Disconnect> {
    static constexpr std::string_view type = "RemoteOperation";
    static constexpr std::string_view name = "Disconnect";
    using T = operation::Disconnect;
    static constexpr auto fields = std::make_tuple(field("connection_id", &T::connection_id));
};
template <>
struct Shape<operation::SendText> {
    static constexpr std::string_view type = "RemoteOperation";
    static constexpr std::string_view name = "SendText";
    using T = operation::SendText;
    static constexpr auto fields =
        std::make_tuple(field("connection_id", &T::connection_id), field("text", &T::text));
};
template <>
struct Shape<operation::TrustSshHostKey> {
    static constexpr std::string_view type = "RemoteOperation";
    static constexpr std::string_view name = "TrustSshHostKey";
    using T = operation::TrustSshHostKey;
    static constexpr auto fields =
        std::make_tuple(field("connection_id", &T::connection_id), field("observed", &T::observed));
};
template <>
struct Shape<operation::ForgetSshHostKey> {
    static constexpr std::string_view type = "RemoteOperation";
    static constexpr std::string_view name = "ForgetSshHostKey";
    using T = operation::ForgetSshHostKey;
    static constexpr auto fields = std::make_tuple(field("connection_id", &T::connection_id));
};
template <>
struct Shape<operation::ReadScreen> {
    static constexpr std::string_view type = "RemoteOperation";
    static constexpr std::string_view name = "ReadScreen";
    using T = operation::ReadScreen;
    static constexpr auto fields = std::make_tuple(field("connection_id", &T::connection_id),
                                                   field("scrollback", &T::scrollback));
};
// A plain struct nested in a variant.
template <>
struct Shape<HostKeyIdentity> {
    using T = HostKeyIdentity;
    // No type or name is given because this struct is not an alternative of either variant: it is
    // read through read_struct directly, with its description passed in by Read.
    static constexpr auto fields =
        std::make_tuple(field("algorithm", &T::algorithm), field("fingerprint", &T::fingerprint));
};

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(Shape<T>::fields)>>;

// Optional fields come last: an absent member (or null) reads as none, none is not written, and
// the array form may leave them out.
template <class M>
constexpr bool is_optional = false;
template <class M>
constexpr bool is_optional<std::optional<M>> = true;

// Counts the fields an array must supply at the least. For UpsertConnection the nine fields add 1
// each except gateway, which adds 0, giving 8; for SetFavorite the result is 2, the same as
// field_count.
template <class T>
constexpr std::size_t required_count = std::apply(
    [](const auto&... fields) {
        // The member access yields a reference type, so without the decay is_optional would not
        // match its std::optional specialization and every field would count as required.
        return (std::size_t{0} + ... +
                (is_optional<std::decay_t<decltype(std::declval<T>().*fields.member)>> ? 0 : 1));
    },
    Shape<T>::fields);

using json::invalid_type;

std::string elements(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element" : " elements");
}

// Gives "`A`, `B`" for two names; the separator depends on whether anything has been written yet.
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
    std::string out;
    for (std::string_view name : names) {
        out += out.empty() ? "`" : ", `";
        out += name;
        out += '`';
    }
    return out;
}

// Field values.

void write(Value& out, const Uuid& id) {
    out = id.to_string();
}
void write(Value& out, const std::string& text) {
    out = text;
}
void write(Value& out, std::uint16_t number) {
    out = number;
}
void write(Value& out, bool flag) {
    out = flag;
}
// Writes the same text that read_name compares against, so a kind written here reads back as
// itself. The same holds for auth_name below.
void write(Value& out, ConnectionKind kind) {
    out = kind_name(kind);
}
void write(Value& out, AuthMethod auth) {
    out = auth_name(auth);
}
// Declared ahead because write_member must see this overload where it is defined, while the body
// needs write_fields, which itself calls write_member.
void write(Value& out, const HostKeyIdentity& identity);

template <class M>
void write_member(Value& out, std::string_view name, const M& value) {
    write(out[std::string(name)], value);
}
// More specialized than the overload above, so it is the one chosen for optional fields. The
// subscript creates the member, so it must run only when there is a value; otherwise an absent
// gateway would appear in the output.
template <class M>
void write_member(Value& out, std::string_view name, const std::optional<M>& value) {
    if (value) write(out[std::string(name)], *value);
}

template <class T>
Value write_fields(const T& item) {
    Value out = Value::object();
    // The comma fold runs left to right, so members are added in the order of the Shape table.
    std::apply(
        [&](const auto&... fields) { (write_member(out, fields.name, item.*fields.member), ...); },
        Shape<T>::fields);
    return out;
}

void write(Value& out, const HostKeyIdentity& identity) {
    out = write_fields(identity);
}

// A class template rather than overloads, because the choice depends on the wanted result type
// alone. A field whose type has no specialization fails to compile.
template <class M>
struct Read;

template <>
struct Read<Uuid> {
    static Result<Uuid> from(const Value& value) {
        // The type is checked before get_ref, which may only be asked for a string when the value
        // holds one.
        if (!value.is_string()) return failure(invalid_type(value, "a formatted UUID string"));
        auto id = Uuid::parse(value.get_ref<const std::string&>());
        if (!id) return failure("UUID parsing failed: " + quotable(id.error(), 160));
        return *id;
    }
};
template <>
struct Read<std::string> {
    static Result<std::string> from(const Value& value) { return json::read_string(value); }
};
template <>
struct Read<bool> {
    static Result<bool> from(const Value& value) {
        if (!value.is_boolean()) return failure(invalid_type(value, "a boolean"));
        return value.get<bool>();
    }
};
template <>
struct Read<std::uint16_t> {
    static Result<std::uint16_t> from(const Value& value) { return json::read_u16(value); }
};

// Unit enumerations written by name.
template <class Enum, std::size_t N>
Result<Enum> read_name(const Value& value, const Enum (&all)[N], std::string_view (*name)(Enum)) {
    if (!value.is_string()) return failure(invalid_type(value, "variant identifier"));
    const auto& text = value.get_ref<const std::string&>();
    // Filled while searching. A match returns early with the later entries still empty; one_of is
    // reached only after a full pass, when all N names are set. The comparison is exact, including
    // case.
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) {
        names[i] = name(all[i]);
        if (names[i] == text) return all[i];
    }
    return failure("unknown variant `" + quotable(text, 64) + "`, expected one of " +
                   one_of(names));
}
template <>
struct Read<ConnectionKind> {
    static Result<ConnectionKind> from(const Value& value) {
        return read_name(value, all_connection_kinds, &kind_name);
    }
};
template <>
struct Read<AuthMethod> {
    static Result<AuthMethod> from(const Value& value) {
        return read_name(value, all_auth_methods, &auth_name);
    }
};

template <class M>
struct Read<std::optional<M>> {
    static Result<std::optional<M>> from(const Value& value) {
        // Null is a successful read of an empty optional, not a failure, so a null gateway gives
        // the same result as leaving it out.
        if (value.is_null()) return std::optional<M>();
        auto read = Read<M>::from(value);
        if (!read) return failure(read.error());
        return std::optional<M>(std::move(*read));
    }
};

// Declared ahead because reading a nested struct comes back here: read_struct calls Read for each
// field, and Read<HostKeyIdentity> calls read_struct.
template <class T>
Result<T> read_struct(const Value& value, std::string_view expecting);

template <>
struct Read<HostKeyIdentity> {
    static Result<HostKeyIdentity> from(const Value& value) {
        return read_struct<HostKeyIdentity>(value, "struct HostKeyIdentity");
    }
};

// A struct from an object (any order, unknown members ignored) or from an array in the declared
// order. `expecting` names it in errors: "struct variant RemoteAction::SetFavorite".
template <class T>
Result<T> read_struct(const Value& value, std::string_view expecting) {
    constexpr std::size_t count = field_count<T>;
    constexpr std::size_t required = required_count<T>;
    const std::string with = std::string(expecting) + " with " + elements(required);
    if (!value.is_object() && !value.is_array()) return failure(invalid_type(value, expecting));
    // Only arrays have their length checked; an object may have extra members, and its missing
    // ones are found field by field. For UpsertConnection, 7 elements give "invalid length 7,
    // expected struct variant RemoteAction::UpsertConnection with 8 elements", and 10 are refused
    // with the same ending.
    if (value.is_array() && (value.size() < required || value.size() > count))
        return failure("invalid length " + std::to_string(value.size()) + ", expected " + with);

    // Value-initialized, so an optional field skipped below stays empty.
    T item{};
    std::string error;
    std::size_t index = 0;
    const auto read_one = [&](const auto& field) {
        // The fold over the fields cannot be broken off, so a non-empty error makes the remaining
        // calls return at once. The error reported is therefore the first in declared order,
        // whatever the order in the payload.
        if (!error.empty()) return;
        using M = std::decay_t<decltype(item.*field.member)>;
        const Value* source = nullptr;
        if (value.is_array()) {
            // An array that passed the length check can still end before the optional fields;
            // those get no source.
            if (index < value.size()) source = &value[index];
        } else if (const auto found = value.find(std::string(field.name)); found != value.end()) {
            source = &*found;
        }
        // Advances for objects too, but only the array form uses it. It has to move before the
        // returns below so that each field keeps its own position.
        ++index;
        if (!source && is_optional<M>) return;
        if (!source) {
            error = "missing field `" + std::string(field.name) + "` (in " +
                    std::string(expecting) + ")";
            return;
        }
        if (auto read = Read<M>::from(*source)) {
            item.*field.member = std::move(*read);
        } else {
            // Each level appends its own place, innermost first. A host key without its algorithm
            // gives "missing field `algorithm` (in struct HostKeyIdentity) (field `observed` of
            // struct variant RemoteOperation::TrustSshHostKey)".
            error = read.error() + " (field `" + std::string(field.name) + "` of " +
                    std::string(expecting) + ")";
        }
    };
    std::apply([&](const auto&... fields) { (read_one(fields), ...); }, Shape<T>::fields);
    if (!error.empty()) return failure(error);
    return item;
}

// Variants.

template <class Variant>
constexpr auto variant_names() {
    // The lambda exists only to turn the alternative indices into a pack; it is called at once,
    // and the names come out in the variant's declared order.
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, sizeof...(I)>{
            Shape<std::variant_alternative_t<I, Variant>>::name...};
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>());
}

template <class Variant>
Value write_variant(const Variant& item) {
    return std::visit(
        [](const auto& alternative) -> Value {
            using T = std::decay_t<decltype(alternative)>;
            // Decided at compile time for each alternative. The explicit Value return type lets
            // the two branches return from different expressions.
            if constexpr (field_count<T> == 0) {
                return Value(Shape<T>::name);
            } else {
                Value out = Value::object();
                out[Shape<T>::name] = write_fields(alternative);
                return out;
            }
        },
        item);
}

// The variant named `name`, read from `fields` (nothing when it was given as a bare string).
template <class Variant, std::size_t I = 0>
Result<Variant> read_alternative(std::string_view name, const Value* fields) {
    // Reached when no alternative matched: the recursion has stepped past the last index, and the
    // error lists every name the variant accepts.
    if constexpr (I == std::variant_size_v<Variant>) {
        return failure("unknown variant `" + quotable(name, 64) + "`, expected one of " +
                       one_of(variant_names<Variant>()));
    } else {
        using T = std::variant_alternative_t<I, Variant>;
        // Tries the alternatives one by one in declared order. For "Connect" in RemoteOperation,
        // indices 0, 1 and 2 differ and index 3 matches.
        if (Shape<T>::name != name) return read_alternative<Variant, I + 1>(name, fields);
        const std::string qualified =
            std::string(Shape<T>::type) + "::" + std::string(Shape<T>::name);
        if constexpr (field_count<T> == 0) {
            // A unit variant may come as a bare string or as an object whose member is null. Any
            // other content is refused, even an empty object.
            if (fields && !fields->is_null())
                return failure(invalid_type(*fields, "unit variant " + qualified));
            return Variant(T{});
        } else {
            // A bare "SetFavorite" ends here, since the name alone cannot supply the fields. This
            // must precede read_struct, which takes a reference and would dereference null.
            if (!fields)
                return failure("invalid type: unit variant, expected struct variant " + qualified);
            auto item = read_struct<T>(*fields, "struct variant " + qualified);
            if (!item) return failure(item.error());
            return Variant(std::move(*item));
        }
    }
}

template <class Variant>
Result<Variant> read_variant(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return failure(value.error());
    if (value->is_string())
        return read_alternative<Variant>(value->get_ref<const std::string&>(), nullptr);
    if (!value->is_object()) return failure(invalid_type(*value, "variant identifier"));
    // The single key is what chooses the variant, so both an empty object and one with two members
    // are refused instead of picking one.
    if (value->size() != 1) {
        return failure("invalid length " + std::to_string(value->size()) +
                       ", expected a map with a single variant identifier");
    }
    const auto member = value->begin();
    // The key and the field pointer refer into `value`, which lives until this returns; the
    // resulting variant owns its own strings.
    return read_alternative<Variant>(member.key(), &member.value());
}

}  // namespace

// The returned view refers to a string literal in the Shape table, so it stays valid after the
// action is gone.
std::string_view variant_name(const RemoteAction& action) {
    return std::visit([](const auto& item) { return Shape<std::decay_t<decltype(item)>>::name; },
                      action);
}

std::string_view variant_name(const RemoteOperation& operation) {
    return std::visit([](const auto& item) { return Shape<std::decay_t<decltype(item)>>::name; },
                      operation);
}

json::Value encode_action_value(const RemoteAction& action) {
    return write_variant(action);
}

std::string encode_action(const RemoteAction& action) {
    return json::dump(encode_action_value(action));
}

// The template argument fixes which names are accepted: an operation such as "ShowConnections"
// given here fails as an unknown variant.
Result<RemoteAction> decode_action(std::string_view json) {
    return read_variant<RemoteAction>(json);
}

std::string encode_operation(const RemoteOperation& operation) {
    return json::dump(write_variant(operation));
}

Result<RemoteOperation> decode_operation(std::string_view json) {
    return read_variant<RemoteOperation>(json);
}

std::optional<Result<RemoteOperation>> decode_operation(std::string_view kind,
                                                        std::string_view json) {
    // Another kind returns before its payload is parsed, so malformed JSON under a foreign kind is
    // no error here. The call below picks the overload that takes only the text.
    if (kind != remote_operation_kind) return std::nullopt;
    return decode_operation(json);
}

}  // namespace remote
