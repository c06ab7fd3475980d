// Two replicas edit concurrently as the input dictates and exchange their changes, in any order
// and in pieces: afterwards they must hold exactly the same document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "toolkit/doc/document.hpp"

namespace {

using namespace mavo_ui::doc;

// Compares an object in both replicas by recursion from the given id: texts by their content,
// other objects key by key, descending wherever a value is itself an object. Equal key lists are
// settled first, so walking those of `a` covers `b` too.
bool same(const Document& a, const Document& b, const ObjId& obj) {
    if (a.object_type(obj) != b.object_type(obj)) return false;
    if (a.object_type(obj) == ObjType::Text) return a.text(obj) == b.text(obj);
    if (a.keys(obj) != b.keys(obj)) return false;
    for (const std::string& key : a.keys(obj)) {
        // All values held under the key are compared, not just one, and pairwise, so both replicas
        // must also list them in the same order.
        const auto left = a.get_all(obj, key), right = b.get_all(obj, key);
        if (left.size() != right.size()) return false;
        for (std::size_t i = 0; i < left.size(); ++i) {
            // The alternatives must match before the std::get calls below, which throw on a
            // mismatch.
            if (left[i].index() != right[i].index()) return false;
            if (const auto* object = std::get_if<ObjectRef>(&left[i])) {
                if (!(*object == std::get<ObjectRef>(right[i])) || !same(a, b, object->id))
                    return false;
            } else if (!(std::get<Scalar>(left[i]) == std::get<Scalar>(right[i]))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The two ids must differ, since they tell one replica's edits from the other's.
    ActorId first, second;
    first.bytes.fill(1);
    second.bytes.fill(2);
    Document replicas[2] = {Document(first), Document(second)};
    const char* keys[] = {"a", "b", "text", "map"};
    // Two bytes make a step, and an odd last byte is ignored. In the command, bit 0 picks the
    // replica, bits 1-2 the key and bits 3-5 the operation: 0x0B is replica 1, key "b", delete.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const std::uint8_t command = data[i], argument = data[i + 1];
        Document& doc = replicas[command & 1];
        const char* key = keys[(command >> 1) & 3];
        switch ((command >> 3) & 7) {
            case 0:
                (void)doc.put(ObjId::root(), key, Scalar{static_cast<std::int64_t>(argument)});
                break;
            case 1:
                (void)doc.delete_key(ObjId::root(), key);
                break;
            // The key bits are ignored here and for the map, but puts and deletes can still hit
            // "text" and "map".
            case 2: {
                const auto text = doc.put_object(ObjId::root(), "text", ObjType::Text);
                const std::size_t length = *doc.text_length(*text);
                // Keeps the splice inside the text: with length 3 and argument 201, it starts at
                // 1, deletes min(3, 2) = 2 characters and inserts "t".
                const std::size_t at = length == 0 ? 0 : argument % (length + 1);
                (void)doc.splice_text(*text, at, std::min<std::size_t>(argument >> 6, length - at),
                                      std::string(1, static_cast<char>('a' + argument % 26)));
                break;
            }
            case 3: {
                const auto map = doc.put_object(ObjId::root(), "map", ObjType::Map);
                (void)doc.put(*map, key, Scalar{std::string(1, static_cast<char>(argument))});
                break;
            }
            case 4:
                doc.commit();
                break;
            case 5: {  // send the other replica some of this one's changes, newest first
                doc.commit();
                auto changes = doc.changes();
                // At most three changes go over, reversed, so one may arrive before another it
                // builds on; a multiple of 4 sends none.
                std::vector<Change> some(
                    changes.rbegin(),
                    changes.rbegin() + std::min<std::size_t>(argument % 4, changes.size()));
                replicas[(command & 1) ^ 1].apply_changes(std::move(some));
                break;
            }
            default:
                break;
        }
    }
    for (Document& doc : replicas)
        doc.commit();
    // The full exchange fills whatever gaps the partial sends left, so changes already delivered
    // come again and must have no further effect.
    replicas[0].apply_changes(replicas[1].changes());
    replicas[1].apply_changes(replicas[0].changes());
    if (replicas[0].heads() != replicas[1].heads() ||
        !same(replicas[0], replicas[1], ObjId::root()))
        std::abort();
    return 0;
}
