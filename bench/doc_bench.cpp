// The replicated document at the size of a large library: 10,000 connection maps of ten fields,
// one change each, loaded from their saved history; and 1,000 concurrent text splices merged.
// Reference in the same run: building plain nested std::maps of the same strings.
//
// The saved connections on top of it: reading all 10,000 profiles out of the document (reference:
// copying the same profiles from memory), and re-saving an unchanged profile, which must write
// nothing (reference: reading its ten fields).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "library/connection_document.hpp"
#include "toolkit/doc/document.hpp"
#include "toolkit/doc/store.hpp"

namespace {

using namespace mavo_ui::doc;

constexpr int entries = 10000;
// Nine names; the "name" text object, written separately, makes the tenth field.
const char* const fields[] = {"host",      "port",     "user",  "kind",    "auth",
                              "last_used", "presence", "group", "favorite"};

// Gives each index its own key in UUID form, 36 characters and a terminator in the 40-byte buffer:
// 255 becomes 000000ff-0000-4000-8000-0000000000ff. The form matters because stored_profiles()
// parses these keys as UUIDs and dereferences the result unchecked.
std::string entry_key(int i) {
    char key[40];
    std::snprintf(key, sizeof key, "%08x-0000-4000-8000-%012x", i, i);
    return key;
}

// Fills `doc` with the library, one change per saved connection.
void fill_library(Document& doc) {
    // The outer map gets a commit of its own, so filling the library takes 10,001 commits.
    const ObjId connections = *doc.put_object(ObjId::root(), "connections", ObjType::Map);
    doc.commit();
    for (int i = 0; i < entries; ++i) {
        const ObjId entry = *doc.put_object(connections, entry_key(i), ObjType::Map);
        // The name is a text object filled by a splice, while the other fields are plain scalars,
        // so a load has to handle both kinds.
        const ObjId name = *doc.put_object(entry, "name", ObjType::Text);
        (void)splice_text_diffed(doc, name, "Machine " + std::to_string(i));
        for (const char* field : fields)
            (void)doc.put(entry, field, Scalar{std::string("value of ") + field});
        doc.commit();  // one change per saved connection, as each save action makes
    }
}

std::vector<std::uint8_t> library_bytes() {
    Document doc;
    fill_library(doc);
    return doc.save();
}

void BM_Reference_NestedMaps(benchmark::State& state) {
    for (auto _ : state) {
        // The optional lets the map be destroyed at a chosen point, inside the paused stretch,
        // instead of at the end of the scope.
        std::optional<std::map<std::string, std::map<std::string, std::string>>> built;
        auto& library = built.emplace();
        for (int i = 0; i < entries; ++i) {
            auto& entry = library[entry_key(i)];
            entry["name"] = "Machine " + std::to_string(i);
            for (const char* field : fields)
                entry[field] = std::string("value of ") + field;
        }
        benchmark::DoNotOptimize(library.size());
        state.PauseTiming();  // like the loads: building, not freeing
        built.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Reference_NestedMaps)->Unit(benchmark::kMillisecond);

// Opening the store: reading the log, checking every record, decoding and applying it all.
void BM_Load10k(benchmark::State& state) {
    // The process id keeps two runs at the same time out of each other's folder; remove_all clears
    // what an earlier process with the same id left.
    const auto root =
        std::filesystem::temp_directory_path() / ("doc-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const mavo_ui::persist::StorePaths paths{root / "data", root / "state"};
    {
        // This store lives only in the inner block, so it is gone before the file sizes are added
        // up and the timed loop opens the same paths.
        auto store = mavo_ui::persist::Store::open(paths);
        if (!store) {
            state.SkipWithError(store.error().c_str());
            return;
        }
        fill_library((*store)->document());
        if (!(*store)->flush()) state.SkipWithError("could not write the store");
    }
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(paths.folder))
        bytes += entry.file_size();
    for (auto _ : state) {
        auto store = mavo_ui::persist::Store::open(paths);
        if (!store) state.SkipWithError(store.error().c_str());
        benchmark::DoNotOptimize((*store)->document().heads().size());
        state.PauseTiming();  // closing happens once, at exit: not part of loading
        store->reset();
        state.ResumeTiming();
    }
    // Everything in the store's folder shared out over the entries: 5,000,000 bytes would show as
    // 500.
    state.counters["bytes_per_entry"] = static_cast<double>(bytes) / entries;
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_Load10k)->Unit(benchmark::kMillisecond);

// The same history from bytes already in memory: the document alone.
void BM_LoadBytes10k(benchmark::State& state) {
    // Built once, outside the loop, so neither filling nor saving the document is timed.
    const std::vector<std::uint8_t> bytes = library_bytes();
    for (auto _ : state) {
        std::optional<Document> loaded;
        if (auto result = Document::load(bytes)) {
            loaded.emplace(std::move(*result));
        } else {
            state.SkipWithError(result.error().c_str());
        }
        benchmark::DoNotOptimize(loaded->heads().size());
        state.PauseTiming();
        loaded.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoadBytes10k)->Unit(benchmark::kMillisecond);

// Two replicas each make 500 single-character splices in one text, then merge.
void BM_Merge1000Splices(benchmark::State& state) {
    // Fixed, different actor ids keep the two replicas apart and are the same in every run.
    ActorId a_id, b_id;
    a_id.bytes.fill(1);
    b_id.bytes.fill(2);
    for (auto _ : state) {
        state.PauseTiming();
        // Merging changes `a`, so each iteration needs a fresh pair; building them stays outside
        // the timing.
        Document a(a_id), b(b_id);
        const ObjId text = *a.put_object(ObjId::root(), "name", ObjType::Text);
        (void)a.splice_text(text, 0, 0, "shared start");
        a.commit();
        // `b` must have the change that created the text before it edits, because both replicas
        // use the same `text` id. From here on neither sees the other's edits until the merge.
        b.apply_changes(a.changes());
        // The positions stay inside the 12 characters of "shared start", and the text only grows:
        // the last round, i = 499, inserts at 9 in `a` and at 2 in `b`. Each splice is committed
        // alone, giving 500 changes a side.
        for (int i = 0; i < 500; ++i) {
            (void)a.splice_text(text, static_cast<std::size_t>(i % 10), 0, "a");
            a.commit();
            (void)b.splice_text(text, static_cast<std::size_t>(i % 7), 0, "b");
            b.commit();
        }
        // Collected before timing resumes, so the measurement covers applying the changes and not
        // gathering them.
        const auto from_b = b.changes_missing_from({});
        state.ResumeTiming();
        a.apply_changes(from_b);
        benchmark::DoNotOptimize(a.text_length(text));
    }
}
BENCHMARK(BM_Merge1000Splices)->Unit(benchmark::kMillisecond);

// The ids come from entry_key(), which lets other benchmarks find a profile's entry in the
// document by its index. The group is i % 10, so ten groups hold 1,000 profiles each.
std::vector<remote::ConnectionProfile> stored_profiles() {
    std::vector<remote::ConnectionProfile> profiles;
    for (int i = 0; i < entries; ++i) {
        remote::ConnectionProfile profile;
        profile.id = *remote::Uuid::parse(entry_key(i));
        profile.name = "Machine " + std::to_string(i);
        profile.host = "host-" + std::to_string(i) + ".example.com";
        profile.port = 22;
        profile.user = "admin";
        profile.group = "Group " + std::to_string(i % 10);
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

// Commits after each profile, so the document carries a long history as fill_library() gives it,
// but written through upsert_connection().
Document connection_library(const std::vector<remote::ConnectionProfile>& profiles) {
    Document doc;
    for (const auto& profile : profiles) {
        remote::upsert_connection(doc, profile);
        doc.commit();
    }
    return doc;
}

void BM_Reference_CopyProfiles10k(benchmark::State& state) {
    const auto profiles = stored_profiles();
    for (auto _ : state) {
        std::vector<remote::ConnectionProfile> copy = profiles;
        benchmark::DoNotOptimize(copy.data());
        state.PauseTiming();
        // Releases the copy while timing is paused; BM_LoadConnections10k does the same, so the
        // two figures compare building with building.
        copy = {};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Reference_CopyProfiles10k)->Unit(benchmark::kMillisecond);

void BM_LoadConnections10k(benchmark::State& state) {
    const auto profiles = stored_profiles();
    const Document doc = connection_library(profiles);
    // Checked once before timing, so a fast but wrong read is reported as an error. Comparing
    // vectors also requires the profiles to come back in the order they were stored.
    if (remote::load_connections(doc) != profiles) state.SkipWithError("profiles read back differ");
    for (auto _ : state) {
        auto loaded = remote::load_connections(doc);
        benchmark::DoNotOptimize(loaded.data());
        state.PauseTiming();
        loaded = {};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoadConnections10k)->Unit(benchmark::kMillisecond);

void BM_Reference_ReadProfileFields(benchmark::State& state) {
    const auto profiles = stored_profiles();
    const Document doc = connection_library(profiles);
    // object_id() is called on the class with no document, so the id follows from parent, key and
    // type alone. The entry is number 5000, key 00001388-…, the same profile BM_UpsertUnchanged
    // saves again.
    const ObjId connections =
        Document::object_id(ObjId::root(), remote::connections_key, ObjType::Map);
    const ObjId entry = Document::object_id(connections, entry_key(entries / 2), ObjType::Map);
    for (auto _ : state) {
        benchmark::DoNotOptimize(doc.text(Document::object_id(entry, "name", ObjType::Text)));
        for (const char* field : fields)
            benchmark::DoNotOptimize(doc.get(entry, field));
    }
}
BENCHMARK(BM_Reference_ReadProfileFields)->Unit(benchmark::kMicrosecond);

void BM_UpsertUnchanged(benchmark::State& state) {
    const auto profiles = stored_profiles();
    Document doc = connection_library(profiles);
    // The heads before the loop are the baseline for the check after it.
    const auto heads = doc.heads();
    const remote::ConnectionProfile& profile = profiles[entries / 2];
    for (auto _ : state) {
        remote::upsert_connection(doc, profile);
        // The commit belongs in the loop: anything the upsert had written would become a change
        // here and move the heads away from the baseline.
        benchmark::DoNotOptimize(doc.commit());
    }
    if (doc.heads() != heads) state.SkipWithError("an unchanged upsert wrote to the document");
}
// Microseconds, because this handles one profile where the loads handle all 10,000.
BENCHMARK(BM_UpsertUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
