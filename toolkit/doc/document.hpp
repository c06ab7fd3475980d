// A replicated document: maps, collaborative texts and scalars, changed through operations that
// are grouped into changes and exchanged between replicas. Replicas that have applied the same
// changes hold the same state, whatever order the changes arrived in.
//
// Every operation has an id (Lamport counter, actor). A map key keeps the values written
// concurrently and shows the one with the highest id; a text is an ordered sequence of Unicode
// scalar values where each insert names the element it follows, and removals leave tombstones.
// An object created at a map key gets an id derived from (parent, key, type), so two replicas
// that create "the same" object concurrently end with one object holding both sides' edits.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace mavo_ui::doc {

template <class T>
using Result = std::expected<T, std::string>;

struct ActorId {
    std::array<std::uint8_t, 16> bytes{};

    // 16 bytes from the operating system's random source.
    static ActorId random();
    std::string to_hex() const;
    static std::optional<ActorId> from_hex(std::string_view hex);

    bool operator==(const ActorId&) const = default;
    bool operator<(const ActorId& other) const;
};

// Ordered by counter, then actor: the order that decides between concurrent writes.
struct OpId {
    std::uint64_t counter = 0;
    ActorId actor;

    bool operator==(const OpId&) const = default;
    bool operator<(const OpId& other) const {
        return counter != other.counter ? counter < other.counter : actor < other.actor;
    }
};

struct ObjId {
    std::array<std::uint8_t, 16> bytes{};  // all zero: the root map

    static ObjId root() { return {}; }
    bool is_root() const { return *this == ObjId{}; }
    std::string to_hex() const;

    bool operator==(const ObjId&) const = default;
    bool operator<(const ObjId& other) const;
};

enum class ObjType : std::uint8_t { Map = 0, Text = 1 };

struct Counter {
    std::int64_t value = 0;
    bool operator==(const Counter&) const = default;
};
struct Timestamp {
    std::int64_t millis = 0;  // since the Unix epoch
    bool operator==(const Timestamp&) const = default;
};

// null, boolean, signed, unsigned, float, string, counter, timestamp
using Scalar = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                            Counter, Timestamp>;

struct ObjectRef {
    ObjId id;
    ObjType type = ObjType::Map;
    bool operator==(const ObjectRef&) const = default;
};

using Value = std::variant<Scalar, ObjectRef>;

using Hash = std::array<std::uint8_t, 32>;
std::string to_hex(const Hash& hash);

// Hashes and object ids are already uniformly random: their first bytes make a good key.
struct RandomBytesHash {
    template <std::size_t N>
    std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const noexcept {
        static_assert(N >= sizeof(std::size_t));
        std::size_t value = 0;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
    std::size_t operator()(const ObjId& id) const noexcept { return (*this)(id.bytes); }
};

// Operations. `pred` lists the values at the key that the write replaces.
struct PutOp {
    ObjId obj;
    std::string key;
    Value value;
    std::vector<OpId> pred;
};
struct DeleteOp {
    ObjId obj;
    std::string key;
    std::vector<OpId> pred;
};
// Inserts one character after `after` (at the start when empty); the element's id is the op's.
struct InsertOp {
    ObjId obj;
    std::optional<OpId> after;
    char32_t character = 0;
};
struct RemoveOp {
    ObjId obj;
    OpId element;
};
using OpBody = std::variant<PutOp, DeleteOp, InsertOp, RemoveOp>;

struct Op {
    OpId id;
    OpBody body;
};

// What one transaction did: the operations of one actor, numbered `seq` among that actor's
// changes, after the changes named by `deps`. Its hash is the hash of its encoding.
struct Change {
    ActorId actor;
    std::uint64_t seq = 0;
    std::vector<Hash> deps;
    std::vector<Op> ops;

    std::vector<std::uint8_t> encode() const;
    static Result<Change> decode(std::span<const std::uint8_t> bytes);
    Hash hash() const;
};

// The hash of an encoded change.
Hash hash_of(std::span<const std::uint8_t> encoded);

// Limits on what a change may claim, checked before anything is allocated for it.
inline constexpr std::size_t max_change_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t max_key_bytes = 64 * 1024;
// The first bytes of a saved document.
inline constexpr std::string_view save_magic = "MAVODOC1";

class Document {
  public:
    explicit Document(ActorId actor = ActorId::random());

    const ActorId& actor() const { return actor_; }

    // Reading. Values of a map key: the winner, or all concurrent values (winner first).
    std::optional<Value> get(const ObjId& map, std::string_view key) const;
    std::vector<Value> get_all(const ObjId& map, std::string_view key) const;
    // Keys with a value, in ascending (byte) order.
    std::vector<std::string> keys(const ObjId& map) const;
    // The same keys without copying them; valid until the document next changes.
    std::vector<std::string_view> key_views(const ObjId& map) const;
    std::optional<ObjType> object_type(const ObjId& obj) const;
    // The text's content as UTF-8, and its length in Unicode scalar values.
    std::optional<std::string> text(const ObjId& text) const;
    std::optional<std::size_t> text_length(const ObjId& text) const;

    // Writing, into the open transaction.
    Result<void> put(const ObjId& map, std::string_view key, Scalar value);
    // A map or text at `key`; an existing object of that type there is kept (and returned).
    Result<ObjId> put_object(const ObjId& map, std::string_view key, ObjType type);
    Result<void> delete_key(const ObjId& map, std::string_view key);
    // Replaces `delete_count` scalars at `position` with `insert` (UTF-8).
    Result<void> splice_text(const ObjId& text, std::size_t position, std::size_t delete_count,
                             std::string_view insert);

    // Closes the open transaction into a change; nothing when it holds no operation.
    std::optional<Hash> commit();

    // The changes no other change depends on, sorted.
    std::vector<Hash> heads() const;
    // Every applied change, in the order this replica applied them.
    std::vector<Change> changes() const;
    std::size_t change_count() const { return history_.size(); }
    // The encoding of the `index`-th applied change (its first 16 bytes are its actor).
    std::span<const std::uint8_t> encoded_change(std::size_t index) const {
        return history_.at(index);
    }
    const Hash& change_hash(std::size_t index) const { return hashes_.at(index); }
    // The applied changes whose hashes are not in `have`.
    std::vector<Change> changes_missing_from(const std::set<Hash>& have) const;
    bool has_change(const Hash& hash) const { return applied_.contains(hash); }

    // Applies changes from another replica. A change whose dependencies are not all here yet is
    // held and applied once they are. Returns how many changes were applied.
    std::size_t apply_changes(std::vector<Change> changes);
    // The same for changes read from storage with their exact bytes (as Change::decode took
    // them), which saves encoding them again.
    struct EncodedChange {
        Change change;
        std::vector<std::uint8_t> bytes;
        std::optional<Hash> hash;  // when already known (checked against the bytes)
    };
    std::size_t apply_changes(std::vector<EncodedChange> changes);
    std::size_t pending_changes() const { return pending_.size(); }

    // The whole history as bytes, and back. Loading refuses (with the reason) bytes that are
    // not a well-formed history.
    std::vector<std::uint8_t> save() const;
    static Result<Document> load(std::span<const std::uint8_t> bytes,
                                 ActorId actor = ActorId::random());

    // The derived id of an object of `type` created at `key` of `parent`.
    static ObjId object_id(const ObjId& parent, std::string_view key, ObjType type);

  private:
    struct Entry {
        OpId id;
        Value value;
    };
    struct MapObject {
        std::map<std::string, std::vector<Entry>, std::less<>> entries;  // each: winner first
    };
    struct Element {
        OpId id;
        char32_t character;
        bool removed;
    };
    struct TextObject {
        std::vector<Element> elements;
    };
    using Object = std::variant<MapObject, TextObject>;

    MapObject* map_object(const ObjId& obj);
    const MapObject* map_object(const ObjId& obj) const;
    TextObject* text_object(const ObjId& obj);
    const TextObject* text_object(const ObjId& obj) const;
    OpId next_id();
    void apply_op(Op op);
    void record(const Change& change, std::vector<std::uint8_t> encoded, const Hash& hash);
    bool try_apply(Change& change, const Hash& hash, std::vector<std::uint8_t>& encoded);
    struct Waiting {
        Change change;
        Hash id;
        std::vector<std::uint8_t> encoded;
    };
    std::size_t apply_encoded(std::vector<Waiting> incoming);

    ActorId actor_;
    std::unordered_map<ObjId, Object, RandomBytesHash> objects_;
    std::uint64_t max_counter_ = 0;
    std::uint64_t seq_ = 0;                           // this actor's last change number
    std::vector<Op> open_;                            // the open transaction
    std::vector<std::vector<std::uint8_t>> history_;  // every applied change, encoded
    std::vector<Hash> hashes_;                        // of history_, index by index
    std::unordered_set<Hash, RandomBytesHash> applied_;
    std::set<Hash> heads_;  // few, kept sorted
    std::vector<Waiting> pending_;
};

// Makes the text object read exactly `desired` by splicing only the middle that differs
// (common prefix and suffix by Unicode scalar kept), so concurrent edits merge by character.
Result<void> splice_text_diffed(Document& document, const ObjId& text, std::string_view desired);

}  // namespace mavo_ui::doc
