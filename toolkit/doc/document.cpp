/*
 * Keeps a document of nested maps and texts that several replicas edit apart and merge to the same
 * state. A local edit becomes an operation that takes effect at once and waits in open_ until
 * commit seals the batch into a change, encoded, hashed and added to the history. Incoming changes
 * go through the same apply_op, but only after everything they depend on; until then they wait in
 * pending_. A change is known by the hash of its bytes, so the encoding must give one form per
 * change and the decoder refuses others. Saving writes the history, and loading replays it.
 */
#include "toolkit/doc/document.hpp"

#include <glib.h>
#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mavo_ui::doc {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// High half of each byte first: 0x3A becomes "3a".
template <std::size_t N>
std::string bytes_hex(const std::array<std::uint8_t, N>& bytes) {
    std::string out;
    out.reserve(2 * N);
    for (std::uint8_t byte : bytes) {
        out.push_back(hex_digits[byte >> 4]);
        out.push_back(hex_digits[byte & 0x0F]);
    }
    return out;
}

// sodium_init gives 1 when the library was already initialised, which is as good as 0; only a
// negative result is a failure. The static local makes the call happen once, even with several
// threads. The hashing functions have no way to report an error, so a failure ends the process.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        std::fputs("mavo_ui::doc: libsodium failed to initialise\n", stderr);
        std::abort();
    }
}

// Operation kinds in the encoding.
enum class OpKind : std::uint8_t { Put = 0, Delete = 1, Insert = 2, Remove = 3 };
// Value tags in the encoding.
enum class Tag : std::uint8_t {
    // These numbers go into the hashed and saved bytes: changing one would change hashes and make
    // saved documents unreadable. A new kind of value needs a new number, and a branch in both
    // write_value and read_value.
    Null = 0,
    Bool = 1,
    Int = 2,
    Uint = 3,
    Float = 4,
    String = 5,
    Counter = 6,
    Timestamp = 7,
    Object = 8,
};

// Builds the byte form that Reader takes apart. Fixed-size arrays go in bare, since the reader
// knows their size; texts carry their length in front. take() moves the bytes out, so it comes
// last.
class Writer {
  public:
    void byte(std::uint8_t value) { out_.push_back(value); }
    // Seven bits a byte, lowest first, with the top bit set on every byte but the last: 300
    // becomes AC 02, and 0 is a single zero byte. This is the shortest form, the one
    // Reader::varint insists on.
    void varint(std::uint64_t value) {
        while (value >= 0x80) {
            out_.push_back(static_cast<std::uint8_t>(value | 0x80));
            value >>= 7;
        }
        out_.push_back(static_cast<std::uint8_t>(value));
    }
    // Maps 0, -1, 1, -2 to 0, 1, 2, 3, so that small negative numbers stay short too. The shift by
    // 63 yields all ones for a negative value and zero otherwise.
    void signed_varint(std::int64_t value) {  // zigzag
        varint((static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
    }
    template <std::size_t N>
    void bytes(const std::array<std::uint8_t, N>& value) {
        out_.insert(out_.end(), value.begin(), value.end());
    }
    void text(std::string_view value) {
        varint(value.size());
        out_.insert(out_.end(), value.begin(), value.end());
    }
    // At least 17 bytes: one or more for the counter and 16 for the actor. Change::decode relies
    // on that minimum when it checks counts.
    void op_id(const OpId& id) {
        varint(id.counter);
        bytes(id.actor.bytes);
    }
    std::vector<std::uint8_t> take() { return std::move(out_); }

  private:
    std::vector<std::uint8_t> out_;
};

// Reads what Writer wrote, from bytes it does not own and which must outlive it. at_ never passes
// the end, so left() cannot wrap. A failed read may already have moved at_, so callers give up at
// the first error instead of trying again.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    bool done() const { return at_ == in_.size(); }
    std::size_t left() const { return in_.size() - at_; }

    Result<std::uint8_t> byte() {
        if (at_ >= in_.size()) return truncated();
        return in_[at_++];
    }
    Result<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ >= in_.size()) return truncated();
            const std::uint8_t byte = in_[at_++];
            // Nine bytes have supplied 63 bits, so the tenth has room for one. Anything above 1
            // would overflow 64 bits or ask for an eleventh byte.
            if (shift == 63 && byte > 1) return std::unexpected(std::string("integer too large"));
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) {
                // Only the shortest form: one encoding per change, so one hash per change.
                if (byte == 0 && shift > 0)
                    return std::unexpected(std::string("integer not in its shortest form"));
                return value;
            }
        }
        return std::unexpected(std::string("integer too long"));
    }
    Result<std::int64_t> signed_varint() {
        auto raw = varint();
        if (!raw) return std::unexpected(raw.error());
        // Undoes the zigzag: the low bit becomes a mask of all zeros or all ones. For 3, the half
        // is 1, and 1 with all bits flipped is -2.
        return static_cast<std::int64_t>((*raw >> 1) ^ (~(*raw & 1) + 1));
    }
    void skip(std::size_t count) { at_ += std::min(count, left()); }

    template <std::size_t N>
    Result<std::array<std::uint8_t, N>> bytes() {
        // Compares with what is left, not at_ + N with the size, so that no sum can overflow.
        if (left() < N) return truncated();
        std::array<std::uint8_t, N> out{};
        std::memcpy(out.data(), in_.data() + at_, N);
        at_ += N;
        return out;
    }
    Result<std::string> text(std::size_t limit) {
        auto length = varint();
        if (!length) return std::unexpected(length.error());
        // Both length checks come before the string is built, so a claimed length of billions
        // allocates nothing.
        if (*length > limit) return std::unexpected(std::string("text longer than its limit"));
        if (*length > left()) return truncated();
        std::string out(reinterpret_cast<const char*>(in_.data() + at_),
                        static_cast<std::size_t>(*length));
        at_ += static_cast<std::size_t>(*length);
        return out;
    }
    Result<OpId> op_id() {
        auto counter = varint();
        if (!counter) return std::unexpected(counter.error());
        auto actor = bytes<16>();
        if (!actor) return std::unexpected(actor.error());
        return OpId{*counter, ActorId{*actor}};
    }
    // A count of items each at least `item_bytes` long: more than the bytes left is refused
    // before anything is reserved for them.
    Result<std::size_t> count(std::size_t item_bytes) {
        auto value = varint();
        if (!value) return std::unexpected(value.error());
        // Dividing avoids the overflow that multiplying the count could bring. With 70 bytes left
        // and 32-byte items, 70 / 32 is 2, so a count of 3 is refused.
        if (*value > left() / std::max<std::size_t>(item_bytes, 1)) {
            return std::unexpected(std::string("count larger than the data"));
        }
        return static_cast<std::size_t>(*value);
    }

  private:
    static std::unexpected<std::string> truncated() {
        return std::unexpected(std::string("truncated change"));
    }
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
};

// Writes a tag byte and then the payload; read_value must mirror every branch. An object reference
// holds just its type and id: the object's contents come from operations of their own.
void write_value(Writer& out, const Value& value) {
    if (const auto* object = std::get_if<ObjectRef>(&value)) {
        out.byte(static_cast<std::uint8_t>(Tag::Object));
        out.byte(static_cast<std::uint8_t>(object->type));
        out.bytes(object->id.bytes);
        return;
    }
    std::visit(
        [&](const auto& scalar) {
            using T = std::decay_t<decltype(scalar)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out.byte(static_cast<std::uint8_t>(Tag::Null));
            } else if constexpr (std::is_same_v<T, bool>) {
                out.byte(static_cast<std::uint8_t>(Tag::Bool));
                out.byte(scalar ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out.byte(static_cast<std::uint8_t>(Tag::Int));
                out.signed_varint(scalar);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                out.byte(static_cast<std::uint8_t>(Tag::Uint));
                out.varint(scalar);
            } else if constexpr (std::is_same_v<T, double>) {
                out.byte(static_cast<std::uint8_t>(Tag::Float));
                // The double's bit pattern is stored as an integer, so the value comes back bit
                // for bit, negative zero included, and the machine's byte order does not show in
                // the encoding.
                std::uint64_t bits = 0;
                std::memcpy(&bits, &scalar, sizeof bits);
                out.varint(bits);
            } else if constexpr (std::is_same_v<T, std::string>) {
                out.byte(static_cast<std::uint8_t>(Tag::String));
                out.text(scalar);
            } else if constexpr (std::is_same_v<T, Counter>) {
                out.byte(static_cast<std::uint8_t>(Tag::Counter));
                out.signed_varint(scalar.value);
            } else {
                out.byte(static_cast<std::uint8_t>(Tag::Timestamp));
                out.signed_varint(scalar.millis);
            }
        },
        std::get<Scalar>(value));
}

// A byte that is no known tag matches no case and ends in the error after the switch.
Result<Value> read_value(Reader& in) {
    auto tag = in.byte();
    if (!tag) return std::unexpected(tag.error());
    switch (static_cast<Tag>(*tag)) {
        case Tag::Null:
            return Value{Scalar{}};
        case Tag::Bool: {
            auto byte = in.byte();
            if (!byte) return std::unexpected(byte.error());
            // Taking 2 as true would let two byte strings mean the same value: encoding it again
            // would write 1, and the hash would differ.
            if (*byte > 1) return std::unexpected(std::string("boolean neither 0 nor 1"));
            return Value{Scalar{*byte == 1}};
        }
        case Tag::Int: {
            auto value = in.signed_varint();
            if (!value) return std::unexpected(value.error());
            return Value{Scalar{*value}};
        }
        case Tag::Uint: {
            auto value = in.varint();
            if (!value) return std::unexpected(value.error());
            return Value{Scalar{*value}};
        }
        case Tag::Float: {
            auto bits = in.varint();
            if (!bits) return std::unexpected(bits.error());
            double value = 0;
            std::memcpy(&value, &*bits, sizeof value);
            return Value{Scalar{value}};
        }
        case Tag::String: {
            auto value = in.text(max_change_bytes);
            if (!value) return std::unexpected(value.error());
            return Value{Scalar{std::move(*value)}};
        }
        case Tag::Counter: {
            auto value = in.signed_varint();
            if (!value) return std::unexpected(value.error());
            return Value{Scalar{Counter{*value}}};
        }
        case Tag::Timestamp: {
            auto value = in.signed_varint();
            if (!value) return std::unexpected(value.error());
            return Value{Scalar{Timestamp{*value}}};
        }
        case Tag::Object: {
            auto type = in.byte();
            if (!type) return std::unexpected(type.error());
            // Checked before the cast, so that no ObjType outside the two accepted numbers gets
            // into the document.
            if (*type > 1) return std::unexpected(std::string("unknown object type"));
            auto id = in.bytes<16>();
            if (!id) return std::unexpected(id.error());
            return Value{ObjectRef{ObjId{*id}, static_cast<ObjType>(*type)}};
        }
    }
    return std::unexpected(std::string("unknown value tag"));
}

// g_unichar_to_utf8 writes at most six bytes and no terminator, hence the string is built from the
// returned length.
std::string utf8_of(char32_t character) {
    gchar buffer[8] = {};
    const gint length = g_unichar_to_utf8(static_cast<gunichar>(character), buffer);
    return std::string(buffer, static_cast<std::size_t>(length));
}

// The Unicode scalar values of UTF-8 text (ill-formed bytes become U+FFFD).
std::u32string scalars_of(std::string_view text) {
    // The result is a new string that has to go back to g_free. Nul bytes inside the given length
    // count as ill-formed and are replaced as well, so the loop below stops only at the real end.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::u32string out;
    for (const gchar* at = valid; *at; at = g_utf8_next_char(at))
        out.push_back(g_utf8_get_char(at));
    g_free(valid);
    return out;
}

}  // namespace

// Compares unsigned bytes from the first on, which gives the same order on every machine; replicas
// must agree on it wherever ids are ordered.
bool ActorId::operator<(const ActorId& other) const {
    return std::memcmp(bytes.data(), other.bytes.data(), bytes.size()) < 0;
}

bool ObjId::operator<(const ObjId& other) const {
    return std::memcmp(bytes.data(), other.bytes.data(), bytes.size()) < 0;
}

// Fills all 16 bytes from the operating system. getrandom may deliver fewer bytes than asked or be
// interrupted by a signal, so the loop goes on from what it has. There is no weaker fallback: two
// replicas with the same actor would hand out the same operation ids.
ActorId ActorId::random() {
    ActorId actor;
    std::size_t filled = 0;
    while (filled < actor.bytes.size()) {
        const ssize_t got = getrandom(actor.bytes.data() + filled, actor.bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fputs("mavo_ui::doc: the operating system's random source is unavailable\n",
                       stderr);
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    return actor;
}

std::string ActorId::to_hex() const {
    return bytes_hex(bytes);
}

std::optional<ActorId> ActorId::from_hex(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    ActorId actor;
    for (std::size_t i = 0; i < 32; ++i) {
        const int value = g_ascii_xdigit_value(hex[i]);
        if (value < 0) return std::nullopt;
        // Two digits make one byte, the first in the high half: "3a" gives 3 and then 0x3A.
        // Whatever the byte held before is shifted out by the second digit. Upper-case digits are
        // accepted too.
        actor.bytes[i / 2] = static_cast<std::uint8_t>((actor.bytes[i / 2] << 4) | value);
    }
    return actor;
}

std::string ObjId::to_hex() const {
    return bytes_hex(bytes);
}

std::string to_hex(const Hash& hash) {
    return bytes_hex(hash);
}

// Writes actor, sequence number, dependencies and operations, in the order Change::decode reads
// them. The hash covers these bytes, so reordering a field or the lists gives the change another
// identity.
std::vector<std::uint8_t> Change::encode() const {
    Writer out;
    out.bytes(actor.bytes);
    out.varint(seq);
    out.varint(deps.size());
    for (const Hash& dep : deps)
        out.bytes(dep);
    out.varint(ops.size());
    for (const Op& op : ops) {
        out.varint(op.id.counter);  // the actor is the change's
        std::visit(
            [&](const auto& body) {
                using T = std::decay_t<decltype(body)>;
                if constexpr (std::is_same_v<T, PutOp>) {
                    out.byte(static_cast<std::uint8_t>(OpKind::Put));
                    out.bytes(body.obj.bytes);
                    out.text(body.key);
                    write_value(out, body.value);
                    out.varint(body.pred.size());
                    for (const OpId& id : body.pred)
                        out.op_id(id);
                } else if constexpr (std::is_same_v<T, DeleteOp>) {
                    out.byte(static_cast<std::uint8_t>(OpKind::Delete));
                    out.bytes(body.obj.bytes);
                    out.text(body.key);
                    out.varint(body.pred.size());
                    for (const OpId& id : body.pred)
                        out.op_id(id);
                } else if constexpr (std::is_same_v<T, InsertOp>) {
                    out.byte(static_cast<std::uint8_t>(OpKind::Insert));
                    out.bytes(body.obj.bytes);
                    out.byte(body.after ? 1 : 0);
                    // The flag written before tells the reader whether an id follows; without one
                    // the character goes to the start of the text.
                    if (body.after) out.op_id(*body.after);
                    out.varint(body.character);
                } else {
                    out.byte(static_cast<std::uint8_t>(OpKind::Remove));
                    out.bytes(body.obj.bytes);
                    out.op_id(body.element);
                }
            },
            op.body);
    }
    return out.take();
}

// The strict inverse of encode: it stops at the first fault and returns no partial change. It
// checks form only. Whether the objects and elements named exist is settled in apply_op, since
// that depends on the document.
Result<Change> Change::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_change_bytes)
        return std::unexpected(std::string("change larger than its limit"));
    Reader in(bytes);
    const auto fail = [](std::string why) { return std::unexpected("malformed change: " + why); };
    Change change;
    auto actor = in.bytes<16>();
    if (!actor) return fail(actor.error());
    change.actor.bytes = *actor;
    auto seq = in.varint();
    if (!seq) return fail(seq.error());
    change.seq = *seq;
    auto dep_count = in.count(32);
    if (!dep_count) return fail(dep_count.error());
    for (std::size_t i = 0; i < *dep_count; ++i) {
        auto dep = in.bytes<32>();
        if (!dep) return fail(dep.error());
        change.deps.push_back(*dep);
    }
    // Two bytes, for counter and kind, are a low floor for an operation, but enough to keep the
    // reserve below in proportion to the input.
    auto op_count = in.count(2);
    if (!op_count) return fail(op_count.error());
    change.ops.reserve(*op_count);
    for (std::size_t i = 0; i < *op_count; ++i) {
        Op op;
        auto counter = in.varint();
        if (!counter) return fail(counter.error());
        // Operations carry no actor in the encoding, so a change can only hold operations of its
        // own actor.
        op.id = OpId{*counter, change.actor};
        auto kind = in.byte();
        if (!kind) return fail(kind.error());
        auto obj = in.bytes<16>();
        if (!obj) return fail(obj.error());
        const ObjId target{*obj};
        const auto read_pred = [&](std::vector<OpId>& pred) -> Result<void> {
            // 17 bytes is the shortest operation id: a one-byte counter and the 16-byte actor.
            auto count = in.count(17);
            if (!count) return std::unexpected(count.error());
            for (std::size_t j = 0; j < *count; ++j) {
                auto id = in.op_id();
                if (!id) return std::unexpected(id.error());
                pred.push_back(*id);
            }
            return {};
        };
        switch (static_cast<OpKind>(*kind)) {
            case OpKind::Put: {
                PutOp put{.obj = target};
                auto key = in.text(max_key_bytes);
                if (!key) return fail(key.error());
                put.key = std::move(*key);
                auto value = read_value(in);
                if (!value) return fail(value.error());
                put.value = std::move(*value);
                if (auto pred = read_pred(put.pred); !pred) return fail(pred.error());
                op.body = std::move(put);
                break;
            }
            case OpKind::Delete: {
                DeleteOp remove{.obj = target};
                auto key = in.text(max_key_bytes);
                if (!key) return fail(key.error());
                remove.key = std::move(*key);
                if (auto pred = read_pred(remove.pred); !pred) return fail(pred.error());
                op.body = std::move(remove);
                break;
            }
            case OpKind::Insert: {
                InsertOp insert{.obj = target};
                auto has_after = in.byte();
                if (!has_after) return fail(has_after.error());
                if (*has_after > 1) return fail("insert position flag neither 0 nor 1");
                if (*has_after == 1) {
                    auto after = in.op_id();
                    if (!after) return fail(after.error());
                    insert.after = *after;
                }
                auto character = in.varint();
                if (!character) return fail(character.error());
                // Tested while still 64 bits wide, so a huge number cannot wrap into the valid
                // range when it is narrowed. Surrogates are refused because UTF-8 has no form for
                // them, and text() later turns each character into UTF-8.
                if (*character > 0x10FFFF || (*character >= 0xD800 && *character <= 0xDFFF)) {
                    return fail("character not a Unicode scalar value");
                }
                insert.character = static_cast<char32_t>(*character);
                op.body = insert;
                break;
            }
            case OpKind::Remove: {
                auto element = in.op_id();
                if (!element) return fail(element.error());
                op.body = RemoveOp{target, *element};
                break;
            }
            default:
                return fail("unknown operation kind");
        }
        change.ops.push_back(std::move(op));
    }
    // Ignoring a tail would let many byte strings decode to the same change, each with its own
    // hash.
    if (!in.done()) return fail("bytes after the last operation");
    return change;
}

// Encodes the whole change on every call; where the bytes are at hand, hash_of on them saves that
// work.
Hash Change::hash() const {
    return hash_of(encode());
}

// BLAKE2b without a key, at the length of Hash. It must be given the exact encoding, as the result
// names the change in deps, heads_ and applied_.
Hash hash_of(std::span<const std::uint8_t> encoded) {
    ensure_sodium();
    Hash out{};
    crypto_generichash(out.data(), out.size(), encoded.data(), encoded.size(), nullptr, 0);
    return out;
}

// Derives the id from the parent, the type and the key instead of drawing it at random. Two
// replicas that each create a text under the same key thus get the same object, and their edits
// merge instead of one hiding the other. A map and a text under one key get separate ids, because
// the type is hashed too.
ObjId Document::object_id(const ObjId& parent, std::string_view key, ObjType type) {
    ensure_sodium();
    Writer in;
    in.bytes(parent.bytes);
    in.byte(static_cast<std::uint8_t>(type));
    in.text(key);
    const std::vector<std::uint8_t> bytes = in.take();
    ObjId id;
    crypto_generichash(id.bytes.data(), id.bytes.size(), bytes.data(), bytes.size(), nullptr, 0);
    if (id.is_root()) id.bytes[0] = 1;  // never the root's id
    return id;
}

Document::Document(ActorId actor) : actor_(actor) {
    // The root map needs no operation to create it, so replicas have a common place to start from.
    objects_.emplace(ObjId::root(), MapObject{});
}

// Null both for an unknown id and for one that names a text, so callers handle the two cases
// alike.
Document::MapObject* Document::map_object(const ObjId& obj) {
    auto found = objects_.find(obj);
    return found == objects_.end() ? nullptr : std::get_if<MapObject>(&found->second);
}
const Document::MapObject* Document::map_object(const ObjId& obj) const {
    auto found = objects_.find(obj);
    return found == objects_.end() ? nullptr : std::get_if<MapObject>(&found->second);
}
Document::TextObject* Document::text_object(const ObjId& obj) {
    auto found = objects_.find(obj);
    return found == objects_.end() ? nullptr : std::get_if<TextObject>(&found->second);
}
const Document::TextObject* Document::text_object(const ObjId& obj) const {
    auto found = objects_.find(obj);
    return found == objects_.end() ? nullptr : std::get_if<TextObject>(&found->second);
}

// Entries are kept with the highest operation id first, so the front one wins, and replicas
// holding the same entries choose the same value.
std::optional<Value> Document::get(const ObjId& map, std::string_view key) const {
    const MapObject* object = map_object(map);
    if (!object) return std::nullopt;
    auto found = object->entries.find(key);
    // An empty list can remain where apply_op made the slot and then dropped a malformed put; it
    // counts as no key.
    if (found == object->entries.end() || found->second.empty()) return std::nullopt;
    return found->second.front().value;
}

// Returns every value that concurrent puts left under the key, the one get() would choose first.
// An unknown map and a missing key both give an empty list.
std::vector<Value> Document::get_all(const ObjId& map, std::string_view key) const {
    std::vector<Value> values;
    const MapObject* object = map_object(map);
    if (!object) return values;
    auto found = object->entries.find(key);
    if (found == object->entries.end()) return values;
    for (const Entry& entry : found->second)
        values.push_back(entry.value);
    return values;
}

std::vector<std::string> Document::keys(const ObjId& map) const {
    std::vector<std::string> out;
    if (const MapObject* object = map_object(map)) {
        for (const auto& [key, entries] : object->entries) {
            if (!entries.empty()) out.push_back(key);
        }
    }
    return out;
}

// The views point into the keys held by the map's entries, so use them before the document is
// edited. The loop binds by reference for the same reason: views of copies would dangle.
std::vector<std::string_view> Document::key_views(const ObjId& map) const {
    std::vector<std::string_view> out;
    if (const MapObject* object = map_object(map)) {
        out.reserve(object->entries.size());
        for (const auto& [key, entries] : object->entries) {
            if (!entries.empty()) out.push_back(key);
        }
    }
    return out;
}

// Objects stay in objects_ when their key is deleted or overwritten, so this can still name the
// type of one that no map shows.
std::optional<ObjType> Document::object_type(const ObjId& obj) const {
    auto found = objects_.find(obj);
    if (found == objects_.end()) return std::nullopt;
    return std::holds_alternative<MapObject>(found->second) ? ObjType::Map : ObjType::Text;
}

std::optional<std::string> Document::text(const ObjId& text) const {
    const TextObject* object = text_object(text);
    if (!object) return std::nullopt;
    std::string out;
    // Elements already stand in reading order; removed ones are kept as markers and skipped here.
    for (const Element& element : object->elements) {
        if (!element.removed) out += utf8_of(element.character);
    }
    return out;
}

// Counts Unicode scalar values, not bytes, which is the unit of positions in splice_text: "é" as a
// single character counts 1 although it takes two bytes.
std::optional<std::size_t> Document::text_length(const ObjId& text) const {
    const TextObject* object = text_object(text);
    if (!object) return std::nullopt;
    return static_cast<std::size_t>(
        std::count_if(object->elements.begin(), object->elements.end(),
                      [](const Element& element) { return !element.removed; }));
}

// max_counter_ also follows operations from other replicas, so a new id has a higher counter than
// any operation applied here. After a remote operation with counter 41, the next local one gets
// 42.
OpId Document::next_id() {
    return OpId{++max_counter_, actor_};
}

Result<void> Document::put(const ObjId& map, std::string_view key, Scalar value) {
    const MapObject* object = map_object(map);
    if (!object) return std::unexpected(std::string("put: not a map object"));
    if (key.size() > max_key_bytes)
        return std::unexpected(std::string("put: key longer than its limit"));
    // pred names the entries this put has seen and therefore replaces. A value put elsewhere at
    // the same time is not among them and stays beside the new one.
    PutOp put{.obj = map, .key = std::string(key), .value = std::move(value)};
    if (auto found = object->entries.find(key); found != object->entries.end()) {
        for (const Entry& entry : found->second)
            put.pred.push_back(entry.id);
    }
    Op op{next_id(), std::move(put)};
    // apply_op empties the operation it is given, so it gets a copy and the original goes to open_
    // afterwards.
    apply_op(op);
    open_.push_back(std::move(op));
    return {};
}

Result<ObjId> Document::put_object(const ObjId& map, std::string_view key, ObjType type) {
    const MapObject* object = map_object(map);
    if (!object) return std::unexpected(std::string("put_object: not a map object"));
    if (key.size() > max_key_bytes)
        return std::unexpected(std::string("put_object: key longer than its limit"));
    const ObjId id = object_id(map, key, type);
    // If the key already shows this very object, nothing is recorded, so repeated calls do not
    // lengthen the history. A plain value or an object of the other type in front leads to a new
    // put over it.
    if (auto current = get(map, key)) {
        const auto* existing = std::get_if<ObjectRef>(&*current);
        if (existing && existing->id == id && object_type(id) == type) return id;
    }
    PutOp put{.obj = map, .key = std::string(key), .value = ObjectRef{id, type}};
    if (auto found = object->entries.find(key); found != object->entries.end()) {
        for (const Entry& entry : found->second)
            put.pred.push_back(entry.id);
    }
    Op op{next_id(), std::move(put)};
    apply_op(op);
    open_.push_back(std::move(op));
    return id;
}

Result<void> Document::delete_key(const ObjId& map, std::string_view key) {
    const MapObject* object = map_object(map);
    if (!object) return std::unexpected(std::string("delete: not a map object"));
    auto found = object->entries.find(key);
    // Deleting an absent key is an error and makes no operation.
    if (found == object->entries.end() || found->second.empty()) {
        return std::unexpected(std::string("delete: no such key"));
    }
    // As with a put, only the entries seen here are named, so a value put concurrently on another
    // replica survives the delete.
    DeleteOp remove{.obj = map, .key = std::string(key)};
    for (const Entry& entry : found->second)
        remove.pred.push_back(entry.id);
    Op op{next_id(), std::move(remove)};
    apply_op(op);
    open_.push_back(std::move(op));
    return {};
}

// Replaces a range of visible characters, counted in scalar values, by one remove operation per
// character deleted and one insert per character added. The range is checked before the first
// operation, so a refused call changes nothing.
Result<void> Document::splice_text(const ObjId& text, std::size_t position,
                                   std::size_t delete_count, std::string_view insert) {
    const TextObject* object = text_object(text);
    if (!object) return std::unexpected(std::string("splice: not a text object"));
    // Visible elements, by index.
    std::vector<OpId> visible;
    // A copy of the ids, taken before any change, because the operations below alter the elements.
    // The indexes therefore stay fixed: deleting 2 at position 3 removes visible[3] and
    // visible[4].
    for (const Element& element : object->elements) {
        if (!element.removed) visible.push_back(element.id);
    }
    // The first test keeps the subtraction in the second from wrapping, and subtracting avoids an
    // overflow in position + delete_count.
    if (position > visible.size() || delete_count > visible.size() - position) {
        return std::unexpected(std::string("splice: range outside the text"));
    }
    for (std::size_t i = 0; i < delete_count; ++i) {
        Op op{next_id(), RemoveOp{text, visible[position + i]}};
        apply_op(op);
        open_.push_back(std::move(op));
    }
    std::optional<OpId> after;
    // The left neighbour lies outside the deleted range. With no neighbour, at position 0, the
    // insert goes to the start of the text.
    if (position > 0) after = visible[position - 1];
    for (char32_t character : scalars_of(insert)) {
        Op op{next_id(), InsertOp{text, after, character}};
        // Each character is anchored to the one before it, so a typed run hangs together when
        // others insert at the same spot.
        after = op.id;
        apply_op(op);
        open_.push_back(std::move(op));
    }
    return {};
}

// The one way operations change the document, for local and remote edits alike. An operation that
// names a missing object or one of the wrong kind is dropped without an error. It takes the
// operation by value and moves key and value out of it.
void Document::apply_op(Op op) {
    // Comes before any check, so even a dropped operation raises the counter.
    max_counter_ = std::max(max_counter_, op.id.counter);
    std::visit(
        [&](auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, PutOp> || std::is_same_v<T, DeleteOp>) {
                MapObject* object = map_object(body.obj);
                if (!object) return;  // a malformed change: every replica ignores it alike
                // Makes the slot even for a delete; the end of this branch takes it away again if
                // no entry is left.
                const auto slot = object->entries.try_emplace(std::move(body.key)).first;
                auto& entries = slot->second;
                // Removes just the entries the author had seen. If the slot holds ids 5 and 7 and
                // pred lists 5, then 7 was put concurrently and stays.
                std::erase_if(entries, [&](const Entry& entry) {
                    return std::find(body.pred.begin(), body.pred.end(), entry.id) !=
                           body.pred.end();
                });
                if constexpr (std::is_same_v<T, PutOp>) {
                    if (const auto* created = std::get_if<ObjectRef>(&body.value)) {
                        if (created->id.is_root()) return;
                        // An object that already exists is kept with its contents. That merges two
                        // replicas' puts of the same object, and it also means that deleting a key
                        // and putting the same type there again brings the old contents back.
                        if (!objects_.contains(created->id)) {
                            if (created->type == ObjType::Map) {
                                objects_.emplace(created->id, MapObject{});
                            } else {
                                objects_.emplace(created->id, TextObject{});
                            }
                        } else if (object_type(created->id) != created->type) {
                            return;  // an id claimed for another type: malformed
                        }
                    }
                    // Keeps the highest id first, whatever order changes arrive in: 4 goes between
                    // 5 and 3. get() relies on this.
                    const auto place =
                        std::find_if(entries.begin(), entries.end(),
                                     [&](const Entry& entry) { return entry.id < op.id; });
                    entries.insert(place, Entry{op.id, std::move(body.value)});
                }
                if (entries.empty()) object->entries.erase(slot);
            } else if constexpr (std::is_same_v<T, InsertOp>) {
                TextObject* object = text_object(body.obj);
                if (!object) return;
                auto& elements = object->elements;
                // Example: 7 and 9 are both inserted after X. If 9 came first, 7 steps over it; if
                // 7 came first, 9 stops right behind X. Either way the text reads X, 9, 7.
                std::size_t at = 0;
                if (body.after) {
                    auto found = std::find_if(
                        elements.begin(), elements.end(),
                        [&](const Element& element) { return element.id == *body.after; });
                    // Removed elements are still found as anchors; only an element this text never
                    // held ends the insert here.
                    if (found == elements.end()) return;
                    at = static_cast<std::size_t>(found - elements.begin()) + 1;
                }
                // Concurrent inserts at the same place: the higher id comes first, and so do
                // all elements inserted after it (they all have higher ids still).
                while (at < elements.size() && op.id < elements[at].id)
                    ++at;
                if (at > 0 && elements[at - 1].id == op.id) return;  // already here
                elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(at),
                                Element{op.id, body.character, false});
            } else {
                TextObject* object = text_object(body.obj);
                if (!object) return;
                for (Element& element : object->elements) {
                    // Only marked, never erased: another replica may have inserted after this
                    // element without knowing of the removal, and its operation needs the anchor.
                    // Marking twice does no harm.
                    if (element.id == body.element) element.removed = true;
                }
            }
        },
        op.body);
}

// Enters a change whose operations have already taken effect. heads_ holds the changes no other
// applied change depends on: with heads A and B, a change on both leaves only itself, while a
// later one on A alone is added as a second head. history_ and hashes_ grow together, and index i
// must mean the same change in both.
void Document::record(const Change& change, std::vector<std::uint8_t> encoded, const Hash& hash) {
    for (const Hash& dep : change.deps)
        heads_.erase(dep);
    heads_.insert(hash);
    applied_.insert(hash);
    history_.push_back(std::move(encoded));
    hashes_.push_back(hash);
}

// Decodes the whole history anew on each call, in the order the changes were applied.
std::vector<Change> Document::changes() const {
    std::vector<Change> out;
    out.reserve(history_.size());
    for (const auto& encoded : history_)
        out.push_back(*Change::decode(encoded));  // written by us
    return out;
}

// Seals the open operations into one change. They already took effect when they were made, so
// nothing is applied here. With no open operations there is no change, and the sequence number
// does not move.
std::optional<Hash> Document::commit() {
    if (open_.empty()) return std::nullopt;
    // Depending on all current heads places the change after everything applied here so far;
    // another replica holds it back until it has that too.
    Change change{.actor = actor_, .seq = ++seq_, .deps = heads(), .ops = std::move(open_)};
    open_.clear();
    std::vector<std::uint8_t> encoded = change.encode();
    // Hashed first, because record takes the bytes over.
    const Hash hash = hash_of(encoded);
    record(change, std::move(encoded), hash);
    return hash;
}

std::vector<Hash> Document::heads() const {
    return {heads_.begin(), heads_.end()};
}

// Tests each change's own hash and does not follow dependencies: a caller that passes only its
// heads gets their ancestors as well. The result keeps history order, so a dependency comes before
// what needs it.
std::vector<Change> Document::changes_missing_from(const std::set<Hash>& have) const {
    std::vector<Change> missing;
    for (std::size_t i = 0; i < history_.size(); ++i) {
        if (!have.contains(hashes_[i])) missing.push_back(*Change::decode(history_[i]));
    }
    return missing;
}

// On false nothing has been touched, so the caller can still park the change; on true its
// operations and bytes have been moved away. A change without dependencies is always ready.
bool Document::try_apply(Change& change, const Hash& hash, std::vector<std::uint8_t>& encoded) {
    const bool ready = std::all_of(change.deps.begin(), change.deps.end(),
                                   [&](const Hash& dep) { return applied_.contains(dep); });
    if (!ready) return false;
    for (Op& op : change.ops)
        apply_op(std::move(op));
    // Meets our own earlier changes, as when a saved document is loaded under the same actor. If
    // the highest of them has number 8, the next commit is 9.
    if (change.actor == actor_) seq_ = std::max(seq_, change.seq);
    record(change, std::move(encoded), hash);
    return true;
}

std::size_t Document::apply_changes(std::vector<Change> incoming) {
    std::vector<Waiting> encoded;
    encoded.reserve(incoming.size());
    for (Change& change : incoming) {
        // The encoding serves twice, for the hash and as the history entry.
        std::vector<std::uint8_t> bytes = change.encode();
        const Hash hash = hash_of(bytes);
        encoded.push_back({std::move(change), hash, std::move(bytes)});
    }
    return apply_encoded(std::move(encoded));
}

std::size_t Document::apply_changes(std::vector<EncodedChange> incoming) {
    std::vector<Waiting> encoded;
    encoded.reserve(incoming.size());
    for (EncodedChange& item : incoming) {
        // A supplied hash saves computing it again. It must belong to these very bytes, since
        // duplicates and dependencies are recognised by it.
        const Hash hash = item.hash ? *item.hash : hash_of(item.bytes);
        encoded.push_back({std::move(item.change), hash, std::move(item.bytes)});
    }
    return apply_encoded(std::move(encoded));
}

std::size_t Document::apply_encoded(std::vector<Waiting> incoming) {
    // Local edits first become a change of their own, so remote ops never interleave with them.
    commit();
    // Counts parked changes released by this call as well as new ones, but not the commit of local
    // edits above.
    std::size_t applied = 0;
    bool progress = false;
    for (Waiting& item : incoming) {  // in order: a sender's changes usually come after their deps
        Change& change = item.change;
        std::vector<std::uint8_t>& encoded = item.encoded;
        const Hash hash = item.id;
        // Skips what is known already, including a second copy within the same batch, since
        // applying a change enters its hash at once.
        if (applied_.contains(hash)) continue;
        if (try_apply(change, hash, encoded)) {
            ++applied;
            progress = true;
        } else {
            // Some dependency has not been applied yet; the change waits here, across calls if
            // need be.
            pending_.push_back({std::move(change), hash, std::move(encoded)});
        }
    }
    // Then whatever waited for what just arrived, until nothing more can go.
    while (progress && !pending_.empty()) {
        // One pass may not be enough. If C waits for B, B waits for A, and C is stored first, the
        // arrival of A lets the first pass release B and only the second C. A pass that applies
        // nothing ends the loop.
        progress = false;
        for (auto it = pending_.begin(); it != pending_.end();) {
            // The same change may have been parked twice; the copy is dropped once the other has
            // been applied.
            if (applied_.contains(it->id)) {
                it = pending_.erase(it);
            } else if (try_apply(it->change, it->id, it->encoded)) {
                it = pending_.erase(it);
                ++applied;
                progress = true;
            } else {
                ++it;
            }
        }
    }
    return applied;
}

// Writes the mark and then each change with its length in front, dependencies before dependents.
// Only the history is saved: open edits need a commit first, and changes in pending_ are left out.
std::vector<std::uint8_t> Document::save() const {
    Writer out;
    for (char c : save_magic)
        out.byte(static_cast<std::uint8_t>(c));
    std::vector<std::uint8_t> bytes = out.take();
    for (const std::vector<std::uint8_t>& encoded : history_) {
        Writer length;
        length.varint(encoded.size());
        const std::vector<std::uint8_t> prefix = length.take();
        bytes.insert(bytes.end(), prefix.begin(), prefix.end());
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    return bytes;
}

// Rebuilds a document by replaying its changes, so the state comes from the same code as live
// edits. The first malformed change fails the whole load. The mark alone, with no changes after
// it, gives an empty document. The given actor is the one for new edits; it need not have taken
// part before.
Result<Document> Document::load(std::span<const std::uint8_t> bytes, ActorId actor) {
    if (bytes.size() < save_magic.size() ||
        std::memcmp(bytes.data(), save_magic.data(), save_magic.size()) != 0) {
        return std::unexpected(std::string("not a saved document"));
    }
    Reader in(bytes.subspan(save_magic.size()));
    std::vector<Waiting> changes;
    while (!in.done()) {
        // Besides reading the length, this refuses one that reaches past the end of the data, so
        // the subspan below stays in range.
        auto length = in.count(1);
        if (!length) return std::unexpected("saved document: " + length.error());
        if (*length > max_change_bytes)
            return std::unexpected(std::string("saved document: change larger than its limit"));
        // Counted back from the end, so the mark in front needs no special care: with 100 bytes in
        // all and 60 left, the change starts at 40.
        const std::size_t start = bytes.size() - in.left();
        const auto encoded = bytes.subspan(start, *length);
        auto change = Change::decode(encoded);
        if (!change) return std::unexpected("saved document: " + change.error());
        // Decoding takes only the shortest encodings, so these bytes are the change's own.
        changes.push_back({std::move(*change), hash_of(encoded), {encoded.begin(), encoded.end()}});
        // Change::decode used a reader of its own, so this one still has to step over the change.
        in.skip(*length);
    }
    Document document(actor);
    document.apply_encoded(std::move(changes));
    // save writes only applied changes, whose dependencies are in the same history, so anything
    // still waiting shows that the data is incomplete.
    if (document.pending_changes() != 0) {
        return std::unexpected(
            std::string("saved document: a change depends on one the document lacks"));
    }
    return document;
}

// Turns a whole new text into one splice of the part that differs, so unchanged characters at both
// ends keep their elements and concurrent edits there still merge. Two distant edits become one
// span: "abcd" to "xbcy" replaces all four characters.
Result<void> splice_text_diffed(Document& document, const ObjId& text, std::string_view desired) {
    const auto current_text = document.text(text);
    if (!current_text) return std::unexpected(std::string("splice: not a text object"));
    // Both texts are compared as scalar values, the unit splice_text counts in.
    const std::u32string current = scalars_of(*current_text);
    const std::u32string wanted = scalars_of(desired);
    std::size_t prefix = 0;
    while (prefix < current.size() && prefix < wanted.size() && current[prefix] == wanted[prefix])
        ++prefix;
    std::size_t suffix = 0;
    // The suffix may not reach into the prefix, or characters would count twice. From "aa" to
    // "aaa" the prefix takes 2, nothing is left for a suffix, and one "a" is inserted at 2.
    while (suffix < current.size() - prefix && suffix < wanted.size() - prefix &&
           current[current.size() - 1 - suffix] == wanted[wanted.size() - 1 - suffix]) {
        ++suffix;
    }
    // From "cat" to "cart" the prefix is 2 and the suffix 1, so nothing is removed and "r" is
    // inserted at 2.
    const std::size_t removed = current.size() - prefix - suffix;
    const std::u32string inserted = wanted.substr(prefix, wanted.size() - prefix - suffix);
    // Equal texts make no operation, so setting the same text again leaves no trace in the
    // history.
    if (removed == 0 && inserted.empty()) return {};
    std::string utf8;
    for (char32_t character : inserted)
        utf8 += utf8_of(character);
    return document.splice_text(text, prefix, removed, utf8);
}

}  // namespace mavo_ui::doc
