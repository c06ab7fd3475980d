/*
 * Tests a document that several replicas edit apart and then merge through exchanged changes.
 * Edits collect in a replica until commit turns them into a change; sync commits both sides and
 * hands over what the receiver lacks, in one direction. dump turns the visible state into text, so
 * agreement between replicas is checked by comparing strings, often with the heads compared as
 * well. Around these two helpers the tests go from single-replica map rules through conflicts and
 * text merging to encoding, late arrivals, saved histories and random edits.
 */
#include "toolkit/doc/document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace mavo_ui::doc {
namespace {

// Fills the whole id with one byte, so ids order the same way as n does. The conflict test needs
// this when it expects actor 2 to win over actor 1.
ActorId actor(std::uint8_t n) {
    ActorId id;
    id.bytes.fill(n);
    return id;
}

// Everything a reader can see, in one text: keys in order, winning values, texts, conflicts.
std::string dump(const Document& document, const ObjId& obj = ObjId::root(), int depth = 0) {
    std::ostringstream out;
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    // A text has no keys to walk, so it ends the recursion here. The dereference is sound because
    // the type was just checked.
    if (document.object_type(obj) == ObjType::Text) return "\"" + *document.text(obj) + "\"";
    for (const std::string& key : document.keys(obj)) {
        out << indent << key << ": ";
        const auto values = document.get_all(obj, key);
        // The number of competing values is part of the output, so two replicas that agree on the
        // winner but not on the conflict still give different dumps.
        if (values.size() > 1) out << "(" << values.size() << " values) ";
        // Relies on get_all putting the winner first and on keys listing just those keys that hold
        // a value; front() on an empty list would be undefined.
        const Value& winner = values.front();
        if (const auto* object = std::get_if<ObjectRef>(&winner)) {
            // The object's id steers the recursion but is not printed, so dumps compare content
            // and not identity. A nested map is indented one level deeper and its closing brace
            // returns to this level.
            out << (object->type == ObjType::Map
                        ? "{\n" + dump(document, object->id, depth + 1) + indent + "}"
                        : dump(document, object->id, depth + 1));
        } else {
            std::visit(
                [&](const auto& scalar) {
                    using T = std::decay_t<decltype(scalar)>;
                    // These three types get a spelling of their own, so that a counter of 5
                    // ("counter 5") differs from a plain 5 and from a time of 5.
                    if constexpr (std::is_same_v<T, std::monostate>) {
                        out << "null";
                    } else if constexpr (std::is_same_v<T, Counter>) {
                        out << "counter " << scalar.value;
                    } else if constexpr (std::is_same_v<T, Timestamp>) {
                        out << "time " << scalar.millis;
                    } else {
                        out << scalar;
                    }
                },
                std::get<Scalar>(winner));
        }
        out << "\n";
    }
    return out.str();
}

// Brings `to` up to date with `from`.
void sync(Document& from, Document& to) {
    // Both sides commit before anything is compared: uncommitted edits in `from` would not be
    // among its changes, and those in `to` would be missing from the set of known hashes. A full
    // exchange takes two calls, one for each direction.
    to.commit();
    from.commit();
    std::set<Hash> have;
    for (const Change& change : to.changes())
        have.insert(change.hash());
    to.apply_changes(from.changes_missing_from(have));
}

TEST(Document, MapsKeepKeysInOrderAndTheWinningValue) {
    Document doc(actor(1));
    ASSERT_TRUE(doc.put(ObjId::root(), "b", Scalar{std::string("two")}));
    ASSERT_TRUE(doc.put(ObjId::root(), "a", Scalar{std::int64_t{-5}}));
    ASSERT_TRUE(doc.put(ObjId::root(), "c", Scalar{true}));
    EXPECT_EQ(doc.keys(ObjId::root()), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_TRUE(doc.put(ObjId::root(), "b", Scalar{std::uint64_t{7}}));
    EXPECT_EQ(doc.get_all(ObjId::root(), "b").size(), 1u);  // overwritten, not concurrent
    // std::get throws if the stored alternative is another one, so this also proves that the new
    // value came back unsigned and did not keep the type of the string it replaced.
    EXPECT_EQ(std::get<std::uint64_t>(std::get<Scalar>(*doc.get(ObjId::root(), "b"))), 7u);
    ASSERT_TRUE(doc.delete_key(ObjId::root(), "a"));
    EXPECT_FALSE(doc.get(ObjId::root(), "a").has_value());
    EXPECT_FALSE(doc.delete_key(ObjId::root(), "a").has_value());
    EXPECT_FALSE(doc.put(ObjId{{9}}, "x", Scalar{}).has_value());  // no such map
    // An equal value is still a new write at this level.
    const auto before = doc.changes().size();
    ASSERT_TRUE(doc.put(ObjId::root(), "c", Scalar{true}));
    ASSERT_TRUE(doc.commit().has_value());
    EXPECT_EQ(doc.changes().size(), before + 1);
}

TEST(Document, ConcurrentWritesKeepBothAndAgreeOnTheWinner) {
    // Neither replica has seen the other's write when it makes its own, which is what makes the
    // two writes concurrent.
    Document a(actor(1)), b(actor(2));
    ASSERT_TRUE(a.put(ObjId::root(), "host", Scalar{std::string("from-a")}));
    ASSERT_TRUE(b.put(ObjId::root(), "host", Scalar{std::string("from-b")}));
    sync(a, b);
    sync(b, a);
    EXPECT_EQ(dump(a), dump(b));
    EXPECT_EQ(a.get_all(ObjId::root(), "host").size(), 2u);
    // Same counter: the higher actor wins.
    EXPECT_EQ(std::get<std::string>(std::get<Scalar>(*a.get(ObjId::root(), "host"))), "from-b");
    // A later write that saw both replaces both.
    ASSERT_TRUE(a.put(ObjId::root(), "host", Scalar{std::string("settled")}));
    // One direction is enough, as b has written nothing since the last exchange. The new put was
    // made after a had received both values, so it supersedes both and the count falls from 2 to
    // 1.
    sync(a, b);
    EXPECT_EQ(b.get_all(ObjId::root(), "host").size(), 1u);
    EXPECT_EQ(dump(a), dump(b));
}

TEST(Document, FreshReplicasCreatingTheSameMapShareIt) {
    Document a(actor(1)), b(actor(2));
    const auto a_connections = a.put_object(ObjId::root(), "connections", ObjType::Map);
    const auto b_connections = b.put_object(ObjId::root(), "connections", ObjType::Map);
    ASSERT_TRUE(a_connections && b_connections);
    // The two replicas have exchanged nothing yet and have different actors, so the id of a map
    // made by put_object cannot depend on who made it. With separate ids, the merge would show the
    // entries of one map and hide the other's behind a conflict.
    EXPECT_EQ(*a_connections, *b_connections);
    const auto a_profile =
        a.put_object(*a_connections, "11111111-1111-4111-8111-111111111111", ObjType::Map);
    const auto b_profile =
        b.put_object(*b_connections, "22222222-2222-4222-8222-222222222222", ObjType::Map);
    ASSERT_TRUE(a.put(*a_profile, "host", Scalar{std::string("a.test")}));
    ASSERT_TRUE(b.put(*b_profile, "host", Scalar{std::string("b.test")}));
    sync(a, b);
    sync(b, a);
    EXPECT_EQ(a.keys(*a_connections).size(), 2u);
    EXPECT_EQ(dump(a), dump(b));
    // put_object on an existing object of that type keeps it and writes nothing.
    const auto again = a.put_object(ObjId::root(), "connections", ObjType::Map);
    EXPECT_EQ(*again, *a_connections);
    // The syncs above committed everything a had, so an empty result here shows that the repeated
    // put_object left nothing to record.
    EXPECT_FALSE(a.commit().has_value());
}

TEST(Document, ConcurrentRenamesMergeCharacterByCharacter) {
    Document a(actor(1)), b(actor(2));
    const auto name = a.put_object(ObjId::root(), "name", ObjType::Text);
    ASSERT_TRUE(splice_text_diffed(a, *name, "Media server"));
    // b must receive the text before both sides edit it; the two later edits then refer to the
    // same characters, and a's id for the text is valid in b.
    sync(a, b);
    ASSERT_TRUE(splice_text_diffed(a, *name, "Media server (lab)"));  // appended
    ASSERT_TRUE(splice_text_diffed(b, *name, "Médià server"));        // changed in the middle
    sync(a, b);
    sync(b, a);
    // Both edits survive because they touch different places: a adds after "server" while b
    // changes letters inside "Media".
    EXPECT_EQ(a.text(*name), "Médià server (lab)");
    EXPECT_EQ(b.text(*name), a.text(*name));
}

TEST(Document, DiffedSplicesTouchOnlyTheMiddle) {
    struct Case {
        std::string_view from, to;
        std::size_t ops;  // removes + inserts
    };
    // In "abcdef" to "abXYef" the shared "ab" and "ef" stay, so two removes and two inserts make
    // 4. From "aaa" to "aaaa" the shared start and end must not claim the same letters twice,
    // which leaves one insert. The last two cases count whole characters, not bytes: the two faces
    // differ in just the last of their four UTF-8 bytes, yet the cost is one remove and one
    // insert.
    const Case cases[] = {
        {"", "abc", 3},     {"abc", "abc", 0},   {"abc", "", 3},    {"abcdef", "abXYef", 4},
        {"aaa", "aaaa", 1}, {"€uro", "Euro", 2}, {"a😀b", "a😃b", 2},
    };
    for (const auto& c : cases) {
        Document doc(actor(1));
        const auto text = doc.put_object(ObjId::root(), "t", ObjType::Text);
        ASSERT_TRUE(doc.splice_text(*text, 0, 0, c.from));
        // Closes the setup in a change of its own, so the next commit holds the operations of the
        // diffed splice alone.
        doc.commit();
        ASSERT_TRUE(splice_text_diffed(doc, *text, c.to));
        EXPECT_EQ(doc.text(*text), c.to);
        const auto change = doc.commit();
        // With equal texts commit has nothing to record and returns empty; back() would then be
        // the setup change, so zero is used instead.
        EXPECT_EQ(change ? doc.changes().back().ops.size() : 0u, c.ops) << c.from << " → " << c.to;
    }
}

TEST(Document, ChangesRoundTripAndMalformedBytesAreRefused) {
    Document doc(actor(3));
    const auto map = doc.put_object(ObjId::root(), "m", ObjType::Map);
    const auto text = doc.put_object(*map, "t", ObjType::Text);
    // From here one change gathers the different scalar kinds, text inserts and removes, and a key
    // deletion, so a single round trip covers their encodings together.
    ASSERT_TRUE(doc.put(*map, "s", Scalar{std::string("x")}));
    ASSERT_TRUE(doc.put(*map, "f", Scalar{2.5}));
    ASSERT_TRUE(doc.put(*map, "n", Scalar{}));
    ASSERT_TRUE(doc.put(*map, "c", Scalar{Counter{-3}}));
    ASSERT_TRUE(doc.put(*map, "time", Scalar{Timestamp{1700000000000}}));
    ASSERT_TRUE(doc.splice_text(*text, 0, 0, "hé"));
    ASSERT_TRUE(doc.splice_text(*text, 1, 1, ""));
    ASSERT_TRUE(doc.delete_key(*map, "n"));
    doc.commit();
    const Change change = doc.changes().back();
    const auto bytes = change.encode();
    const auto decoded = Change::decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // Comparing the re-encoded bytes and the hash covers the encoded fields without naming them.
    // The hash has to survive because replicas recognise changes by it.
    EXPECT_EQ(decoded->encode(), bytes);
    EXPECT_EQ(decoded->hash(), change.hash());

    // Every truncation, and a byte too many, is refused with a reason, never a crash.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const auto cut = Change::decode(std::span(bytes.data(), length));
        EXPECT_FALSE(cut.has_value()) << length;
    }
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(Change::decode(longer).has_value());
    // A count claiming more items than there are bytes is refused before allocating.    // Actor,
    // seq 1, then a dependency count of 2^32 - 1.
    std::vector<std::uint8_t> huge(22, 1);
    // These six bytes follow 16 actor bytes, 22 in all. The leading 1 is the sequence number; the
    // rest is the count, seven bits to a byte with the lowest first: four times 0xFF gives 28 set
    // bits and 0x0F adds four more, making 2^32 - 1.
    const std::uint8_t claim[] = {1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    std::copy(std::begin(claim), std::end(claim), huge.begin() + 16);
    const auto refused = Change::decode(huge);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("count larger than the data"), std::string::npos);
}

TEST(Document, ChangesArrivingBeforeTheirDependenciesWait) {
    Document a(actor(1)), b(actor(2));
    ASSERT_TRUE(a.put(ObjId::root(), "k", Scalar{std::int64_t{1}}));
    a.commit();
    ASSERT_TRUE(a.put(ObjId::root(), "k", Scalar{std::int64_t{2}}));
    a.commit();
    const auto all = a.changes();
    // apply_changes returns how many changes took effect. The second change needs the first, so it
    // is held back: none applied, one pending, and the key still not visible.
    EXPECT_EQ(b.apply_changes({all[1]}), 0u);
    EXPECT_EQ(b.pending_changes(), 1u);
    EXPECT_FALSE(b.get(ObjId::root(), "k").has_value());
    // The arrival of the first change also releases the one that was waiting, hence 2 from a call
    // that was given one.
    EXPECT_EQ(b.apply_changes({all[0]}), 2u);
    EXPECT_EQ(b.pending_changes(), 0u);
    EXPECT_EQ(dump(a), dump(b));
    EXPECT_EQ(a.heads(), b.heads());
    EXPECT_EQ(b.apply_changes({all[0], all[1]}), 0u);  // already applied
}

TEST(Document, SavesAndLoadsItsWholeHistory) {
    Document a(actor(1)), b(actor(2));
    const auto connections = a.put_object(ObjId::root(), "connections", ObjType::Map);
    const auto name = a.put_object(*connections, "n", ObjType::Text);
    ASSERT_TRUE(splice_text_diffed(a, *name, "Studio"));
    a.commit();
    ASSERT_TRUE(b.put(ObjId::root(), "other", Scalar{std::string("from b")}));
    // Brings a second actor's change into a's history, so the saved bytes hold more than one line
    // of edits and the later put builds on both.
    sync(b, a);
    ASSERT_TRUE(a.put(ObjId::root(), "after", Scalar{false}));
    a.commit();

    const auto bytes = a.save();
    // The loading actor appears nowhere in the history, so heads and content must come out the
    // same whoever loads them.
    const auto loaded = Document::load(bytes, actor(9));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(dump(*loaded), dump(a));
    EXPECT_EQ(loaded->heads(), a.heads());
    EXPECT_EQ(loaded->changes().size(), a.changes().size());

    // A cut anywhere either loads an earlier whole history or is refused with a reason.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const auto cut = Document::load(std::span(bytes.data(), length));
        if (cut) {
            // Strictly fewer changes: a shortened file must not pass for the complete history.
            EXPECT_LT(cut->changes().size(), a.changes().size()) << length;
        } else {
            EXPECT_FALSE(cut.error().empty());
        }
    }
    auto wrong = bytes;
    wrong[0] = 'X';
    EXPECT_EQ(Document::load(wrong).error(), "not a saved document");

    // A history with a hole (the second change without the first) is refused.
    Document holed(actor(5));
    // Assembles a saved document by hand: the magic, a length, then the encoded change. The last
    // change of a builds on earlier ones that are left out here.
    std::vector<std::uint8_t> partial(save_magic.begin(), save_magic.end());
    const auto second = a.changes().back().encode();
    partial.push_back(static_cast<std::uint8_t>(second.size()));  // short enough for one byte
    // A length of 128 or more would not fit into the single length byte written above, and the
    // load would then fail for another reason than the one under test.
    ASSERT_LT(second.size(), 128u);
    partial.insert(partial.end(), second.begin(), second.end());
    const auto refused = Document::load(partial);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("depends on one the document lacks"), std::string::npos);
}

// Three replicas edit at random and exchange changes in random orders; they must converge.
TEST(Document, RandomConcurrentEditsConverge) {
    // Fixed seeds make a failing run repeatable, and the checks below print the seed that failed.
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        std::mt19937 random(seed);
        std::vector<Document> replicas;
        for (std::uint8_t i = 1; i <= 3; ++i)
            replicas.emplace_back(actor(i));
        // Gives 0 to n - 1; n must not be zero.
        const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        const std::vector<std::string> keys = {"a", "b", "c", "name"};
        for (int round = 0; round < 30; ++round) {
            Document& doc = replicas[pick(3)];
            const std::string& key = keys[pick(keys.size())];
            // 0 writes a number and 1 deletes a key, while both 2 and 3 edit the text, which
            // therefore gets about half of the rounds.
            switch (pick(4)) {
                case 0:
                    (void)doc.put(ObjId::root(), key,
                                  Scalar{static_cast<std::int64_t>(random() % 100)});
                    break;
                case 1:
                    (void)doc.delete_key(ObjId::root(), key);
                    break;
                default: {
                    // Makes the text on first use and returns the existing one afterwards. "text"
                    // is not among the random keys, so no put or delete can replace it.
                    const auto text = doc.put_object(ObjId::root(), "text", ObjType::Text);
                    const std::size_t length = *doc.text_length(*text);
                    // length + 1 lets the position fall at the very end. The removal is then
                    // capped to what follows: with length 4 and position 3, at most one character
                    // goes.
                    const std::size_t at = pick(length + 1);
                    const std::size_t remove = std::min<std::size_t>(pick(3), length - at);
                    const std::string inserted(pick(3), static_cast<char>('a' + pick(26)));
                    ASSERT_TRUE(doc.splice_text(*text, at, remove, inserted));
                }
            }
            doc.commit();
            if (pick(3) == 0) {  // a partial exchange, in a shuffled order
                // May pick the sending replica itself; its changes are then already applied and
                // nothing happens.
                Document& to = replicas[pick(3)];
                auto changes = doc.changes();
                std::shuffle(changes.begin(), changes.end(), random);
                to.apply_changes(std::move(changes));
            }
        }
        // Within the first pass replica 2 has received from 0 and 1 before it sends, so all three
        // are complete by the end. The second pass must change nothing.
        for (int pass = 0; pass < 2; ++pass) {
            for (auto& from : replicas) {
                for (auto& to : replicas) {
                    if (&from != &to) sync(from, to);
                }
            }
        }
        EXPECT_EQ(dump(replicas[0]), dump(replicas[1])) << "seed " << seed;
        EXPECT_EQ(dump(replicas[1]), dump(replicas[2])) << "seed " << seed;
        EXPECT_EQ(replicas[0].heads(), replicas[2].heads()) << "seed " << seed;
    }
}

}  // namespace
}  // namespace mavo_ui::doc
