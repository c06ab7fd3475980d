// mavo-doc: look inside a document store, and bring another store's changes into it.
//
//   mavo-doc dump <store folder>             the document as JSON: heads, change count, objects
//   mavo-doc merge <store folder> <other>    copies the other store's device logs in, as a file
//                                            sync engine would; a running Remote picks them up
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "toolkit/doc/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mavo_ui;
using nlohmann::ordered_json;

// A file that cannot be opened gives an empty vector, not an error: the failed stream is at its
// end from the start. merge counts on this to see a log the store lacks as one of zero length.
std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> logs_in(const fs::path& folder) {
    std::vector<fs::path> logs;
    std::error_code error;
    // The error code keeps a folder that cannot be opened from throwing; the loop then runs zero
    // times and the list is empty.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == persist::log_suffix && entry.is_regular_file(error))
            logs.push_back(entry.path());
    }
    // Directory iteration has no defined order, so sorting is what makes the sequence of logs the
    // same from one run to the next.
    std::sort(logs.begin(), logs.end());
    return logs;
}

// The type goes into the output as the key, so an int 5 prints as {"int": 5} and stays distinct
// from a uint or a counter of 5. The result is an object for every alternative, which object_json
// needs to add "conflicts" to it.
ordered_json scalar_json(const doc::Scalar& scalar) {
    return std::visit(
        [](const auto& value) -> ordered_json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return {{"null", nullptr}};
            } else if constexpr (std::is_same_v<T, bool>) {
                return {{"bool", value}};
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return {{"int", value}};
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return {{"uint", value}};
            } else if constexpr (std::is_same_v<T, double>) {
                return {{"float", value}};
            } else if constexpr (std::is_same_v<T, std::string>) {
                return {{"str", value}};
            } else if constexpr (std::is_same_v<T, doc::Counter>) {
                return {{"counter", value.value}};
            } else {
                // Takes whatever alternative is left, so a type added to the variant needs a
                // branch of its own above unless it too has a millis member.
                return {{"timestamp", value.millis}};
            }
        },
        scalar);
}

// Declared ahead because value_json and object_json call each other to walk nested objects.
ordered_json object_json(const doc::Document& document, const doc::ObjId& id);

ordered_json value_json(const doc::Document& document, const doc::Value& value) {
    if (const auto* object = std::get_if<doc::ObjectRef>(&value))
        return object_json(document, object->id);
    return scalar_json(std::get<doc::Scalar>(value));
}

ordered_json object_json(const doc::Document& document, const doc::ObjId& id) {
    if (document.object_type(id) == doc::ObjType::Text) return {{"text", *document.text(id)}};
    ordered_json map = ordered_json::object();
    for (const std::string& key : document.keys(id)) {
        // The first value becomes the entry and any further ones go under "conflicts": three
        // values give one entry with an array of two. front() requires that a key listed by keys()
        // has at least one value.
        const auto values = document.get_all(id, key);
        ordered_json entry = value_json(document, values.front());
        if (values.size() > 1) {
            auto& conflicts = entry["conflicts"] = ordered_json::array();
            for (std::size_t i = 1; i < values.size(); ++i)
                conflicts.push_back(value_json(document, values[i]));
        }
        map[key] = std::move(entry);
    }
    return {{"map", std::move(map)}};
}

int dump(const fs::path& folder) {
    doc::ActorId reader;  // reads only: no change of its own is ever made
    doc::Document document(reader);
    std::vector<std::string> warnings;
    for (const fs::path& log : logs_in(folder)) {
        persist::LogRead read = persist::parse_log(read_file(log));
        // A damaged log is noted, yet the changes parse_log did return are still applied below, so
        // one bad log does not hide the others.
        if (read.damaged_bytes > 0)
            warnings.push_back(log.filename().string() + ": " + read.problem);
        document.apply_changes(std::move(read.changes));
    }
    ordered_json out;
    out["heads"] = ordered_json::array();
    for (const doc::Hash& head : document.heads())
        out["heads"].push_back(doc::to_hex(head));
    out["changes"] = document.change_count();
    out["waiting"] = document.pending_changes();
    out["root"] = object_json(document, doc::ObjId::root());
    if (!warnings.empty()) out["warnings"] = warnings;
    // Bytes that are not valid UTF-8 are replaced in the output; with the default strict handler a
    // single bad string would throw and nothing would be printed.
    std::puts(out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}

// Copies each log of `other` that `store` lacks, or has only a shorter prefix of, into `store`
// (write, fsync, rename: a reader never sees half a file).
int merge(const fs::path& store, const fs::path& other) {
    // Has to be checked first, since logs_in treats an unreadable folder as an empty one and a
    // mistyped path would be reported as a merge of 0 logs.
    if (!fs::is_directory(store) || !fs::is_directory(other)) {
        std::fprintf(stderr, "mavo-doc: both arguments must be store folders\n");
        return 2;
    }
    int copied = 0;
    for (const fs::path& log : logs_in(other)) {
        const std::vector<std::uint8_t> theirs = read_file(log);
        const fs::path target = store / log.filename();
        const std::vector<std::uint8_t> ours = read_file(target);
        // The size test guards std::equal, which reads as many bytes of theirs as ours has. With
        // 100 bytes here and 160 there, the first 100 alike, this is true and the longer log is
        // copied; an absent log is empty and so a prefix of anything.
        const bool prefix =
            ours.size() <= theirs.size() && std::equal(ours.begin(), ours.end(), theirs.begin());
        if (ours.size() >= theirs.size() || !prefix) {
            if (!prefix)
                std::fprintf(stderr, "mavo-doc: %s differs in both stores; kept ours\n",
                             log.filename().c_str());
            continue;
        }
        // It sits beside the target because rename is atomic only within one filesystem, and its
        // extension is .incoming, so logs_in does not list a leftover as a log.
        const fs::path temporary = fs::path(target).concat(".incoming");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The chain stops at the first failure, and a short write counts as one. fsync has to come
        // before the rename, or after a crash the log's name could stand for contents that never
        // reached the disk.
        bool ok =
            fd >= 0 &&
            ::write(fd, theirs.data(), theirs.size()) == static_cast<ssize_t>(theirs.size()) &&
            ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
        // Logs copied earlier in the loop stay in place. A second run skips them as equal and
        // carries on with the rest, and O_TRUNC reuses a leftover temporary.
        if (!ok) {
            std::fprintf(stderr, "mavo-doc: could not write %s\n", target.c_str());
            return 1;
        }
        ++copied;
    }
    std::printf("merged %d log%s\n", copied, copied == 1 ? "" : "s");
    return 0;
}

}  // namespace

// The argument count must match exactly, so surplus arguments also end in the usage text and
// status 2; status 1 means that a log could not be written.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "dump" && argc == 3) return dump(argv[2]);
    if (command == "merge" && argc == 4) return merge(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: mavo-doc dump <store folder>\n       mavo-doc merge <store folder> <other "
                 "store folder>\n");
    return 2;
}
