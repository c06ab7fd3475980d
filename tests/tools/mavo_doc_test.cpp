// mavo-doc against stores written through the store itself.
#include <gtest/gtest.h>

#include "support/run_command.hpp"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "toolkit/doc/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mavo_ui;

std::string run(const std::string& command) {
    return remote::testing::run_command(command);
}

persist::StorePaths device(const fs::path& root, std::string_view name) {
    return {root / name / "data", root / name / "state"};
}

TEST(MavoDoc, DumpsAndMergesStores) {
    // The process id keeps test runs going on at the same time out of each other's folders.
    const fs::path root =
        fs::path(testing::TempDir()) / ("mavo-doc-test-" + std::to_string(::getpid()));
    // Stores left by an earlier run with the same id would add to the change counts below.
    fs::remove_all(root);
    {
        // The stores live in this inner scope so that they are closed before the tool works on
        // their folders.
        auto a = persist::Store::open(device(root, "a"));
        auto b = persist::Store::open(device(root, "b"));
        ASSERT_TRUE(a && b);
        // Neither store sees the other's edits, so the same steps on both give two independent
        // histories to merge.
        for (auto* store : {a->get(), b->get()}) {
            auto& doc = store->document();
            const auto connections =
                doc.put_object(doc::ObjId::root(), "connections", doc::ObjType::Map);
            const std::string key = store == a->get() ? "from-a" : "from-b";
            const auto entry = doc.put_object(*connections, key, doc::ObjType::Map);
            const auto name = doc.put_object(*entry, "name", doc::ObjType::Text);
            ASSERT_TRUE(doc::splice_text_diffed(doc, *name, "Name " + key));
            ASSERT_TRUE(doc.put(*entry, "port", doc::Scalar{std::int64_t{22}}));
            ASSERT_TRUE(doc.put(doc::ObjId::root(), "owner", doc::Scalar{key}));  // concurrent
            // Writes the edits out, since the tool reads the folders and not these objects.
            ASSERT_TRUE(store->flush());
        }
    }
    const std::string a_folder = (device(root, "a").folder).string();
    const std::string b_folder = (device(root, "b").folder).string();
    EXPECT_NE(run(MAVO_DOC_BINARY " merge " + a_folder + " " + b_folder).find("merged 1 log"),
              std::string::npos);
    // Merging again finds nothing new, so repeating the command is harmless.
    EXPECT_NE(run(MAVO_DOC_BINARY " merge " + a_folder + " " + b_folder).find("merged 0 logs"),
              std::string::npos);

    const auto dumped = nlohmann::json::parse(run(MAVO_DOC_BINARY " dump " + a_folder));
    // One change from each store. Neither builds on the other, so both remain heads.
    EXPECT_EQ(dumped["changes"], 2);
    EXPECT_EQ(dumped["heads"].size(), 2u);
    // Each store created this map for itself, yet the entries of both must appear under the one
    // key.
    const auto& connections = dumped["root"]["map"]["connections"]["map"];
    EXPECT_EQ(connections["from-a"]["map"]["name"]["text"], "Name from-a");
    EXPECT_EQ(connections["from-b"]["map"]["port"]["int"], 22);
    // Both stores set "owner": one value is current and the other is kept as its single conflict.
    EXPECT_EQ(dumped["root"]["map"]["owner"]["conflicts"].size(), 1u);

    // What the tool merged, the store itself reads.
    auto a = persist::Store::open(device(root, "a"));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)->document().change_count(), 2u);
    fs::remove_all(root);
}

TEST(MavoDoc, SaysHowToUseIt) {
    // Standard error is folded into the output, so the usage text is found on either stream.
    EXPECT_NE(run(MAVO_DOC_BINARY " 2>&1").find("usage: mavo-doc dump"), std::string::npos);
}

}  // namespace
