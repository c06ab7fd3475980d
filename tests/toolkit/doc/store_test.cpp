/*
 * Tests a document store that keeps its changes in one log file per device, using real files,
 * processes and signals. Entries are written through the store's document and reach the log on
 * flush; opening the store again, or refreshing another device's store after its log was copied
 * over, shows what can be read back. Blocks end a store's life before the same device is opened
 * again, because an open store keeps other processes out. The last parts cover the folder watch
 * that tells when to refresh and the choice of default folders.
 */
#include "toolkit/doc/store.hpp"

#include "toolkit/doc/folder_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace mavo_ui::persist {
namespace {

namespace fs = std::filesystem;

// A private pair of folders per test, removed afterwards.
class StoreTest : public testing::Test {
  protected:
    StoreTest() {
        // The counter separates the tests within one process and the process id separates parallel
        // runs. Anything left by an earlier run that had the same id is removed before use.
        static std::atomic<int> serial{0};
        root_ = fs::path(testing::TempDir()) /
                ("store-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
        fs::remove_all(root_);
    }
    ~StoreTest() override { fs::remove_all(root_); }

    // Each name gets its own data and state folders under the test's root, so several devices can
    // live side by side in one test.
    StorePaths device(std::string_view name) const {
        return {root_ / name / "data" / "org.remote.app",
                root_ / name / "state" / "org.remote.app"};
    }

    // ASSERT macros need a function returning void, and a failure leaves just this helper: it is
    // recorded, but the calling test goes on.
    static void add_entry(Store& store, std::string_view key, std::string_view host) {
        auto& doc = store.document();
        const auto connections =
            doc.put_object(doc::ObjId::root(), "connections", doc::ObjType::Map);
        const auto entry = doc.put_object(*connections, key, doc::ObjType::Map);
        ASSERT_TRUE(doc.put(*entry, "host", doc::Scalar{std::string(host)}));
        // Without the flush the entry would not be in the log, and tests that copy or reopen the
        // log straight afterwards would miss it.
        ASSERT_TRUE(store.flush());
    }

    // The keys come back sorted, not in order of insertion, so expected lists are alphabetical. A
    // store that has no entries yet gives an empty list.
    static std::vector<std::string> entries(Store& store) {
        auto& doc = store.document();
        const auto connections = doc.get(doc::ObjId::root(), "connections");
        if (!connections) return {};
        return doc.keys(std::get<doc::ObjectRef>(*connections).id);
    }

    fs::path root_;
};

TEST_F(StoreTest, KeepsWhatWasFlushedPrivatelyAndAcrossRestarts) {
    {
        auto store = Store::open(device("a"));
        ASSERT_TRUE(store.has_value()) << store.error();
        add_entry(**store, "one", "one.test");
        add_entry(**store, "two", "two.test");
        struct stat info {};
        ASSERT_EQ(::stat((*store)->paths().folder.c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: full access for the owner
        // and none for anybody else.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((*store)->own_log().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ((*store)->own_log().parent_path(), (*store)->paths().folder);
    }
    auto again = Store::open(device("a"));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(entries(**again), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE((*again)->warnings().empty());
    add_entry(**again, "three", "three.test");  // the same device goes on with the same log
    // A single item in the folder means that the reopened store continued its old log and left no
    // helper files beside it.
    EXPECT_EQ(
        std::distance(fs::directory_iterator((*again)->paths().folder), fs::directory_iterator{}),
        1);
}

TEST_F(StoreTest, ASecondProcessIsRefusedWhileTheFirstRuns) {
    auto first = Store::open(device("a"));
    ASSERT_TRUE(first.has_value());
    const pid_t child = ::fork();
    // The child must leave through _exit: a normal return would run the fixture's destructor and
    // delete the folders the parent still uses. Its exit code is 0 just when opening failed with
    // the expected message.
    if (child == 0) {  // another process of the same user
        auto second = Store::open(device("a"));
        ::_exit(!second && second.error() == store_in_use ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(StoreTest, ATornTailIsDroppedAndEverythingBeforeItKept) {
    fs::path log;
    {
        auto store = Store::open(device("a"));
        ASSERT_TRUE(store.has_value());
        add_entry(**store, "kept", "kept.test");
        log = (*store)->own_log();
    }
    // Taken after the store has closed, this is the length of the intact log that the repair has
    // to return to.
    const auto size = fs::file_size(log);
    {  // half a record, as a killed writer leaves it
        std::ofstream out(log, std::ios::binary | std::ios::app);
        const char partial[] = {40, 0, 0, 0, 1, 2, 3};
        out.write(partial, sizeof partial);
    }
    {
        auto store = Store::open(device("a"));
        ASSERT_TRUE(store.has_value()) << store.error();
        EXPECT_EQ(entries(**store), (std::vector<std::string>{"kept"}));
        ASSERT_EQ((*store)->warnings().size(), 1u);
        EXPECT_NE((*store)->warnings()[0].find("cut short"), std::string::npos);
        EXPECT_EQ(fs::file_size(log),
                  size);  // the tail is gone, new records follow the last good one
        add_entry(**store, "after", "after.test");
    }
    auto store = Store::open(device("a"));
    // The entry written after the repair is readable and the warning does not come back, so the
    // new record follows the last good one directly.
    EXPECT_EQ(entries(**store), (std::vector<std::string>{"after", "kept"}));
    EXPECT_TRUE((*store)->warnings().empty());
}

TEST_F(StoreTest, ALogCutBeforeItsHeaderStartsAgainProperly) {
    fs::path log;
    {
        auto store = Store::open(device("a"));
        ASSERT_TRUE(store.has_value());
        log = (*store)->own_log();
    }
    // Opening must accept the empty file and write the header anew before any record. The third
    // open proves it, since a log without its header could not give the entry back.
    fs::resize_file(log, 0);  // a crash after creating the file, before its header was synced
    {
        auto store = Store::open(device("a"));
        ASSERT_TRUE(store.has_value()) << store.error();
        add_entry(**store, "saved", "saved.test");
    }
    auto store = Store::open(device("a"));
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(entries(**store), (std::vector<std::string>{"saved"}));
}

TEST_F(StoreTest, DevicesConvergeThroughCopiedLogsAndSkipDamagedOnes) {
    auto a = Store::open(device("a"));
    auto b = Store::open(device("b"));
    ASSERT_TRUE(a && b);
    add_entry(**a, "from-a", "a.test");
    add_entry(**b, "from-b", "b.test");
    // A sync engine copies each device's file into the other's folder.
    const auto copy = [](Store& from, Store& to) {
        // Log names differ between devices, so a copy lands beside the receiver's own log and does
        // not replace it. Overwriting is needed for the second copy of a's log further down.
        fs::copy_file(from.own_log(), to.paths().folder / from.own_log().filename(),
                      fs::copy_options::overwrite_existing);
    };
    copy(**a, **b);
    copy(**b, **a);
    EXPECT_TRUE((*a)->refresh());
    EXPECT_TRUE((*b)->refresh());
    EXPECT_FALSE((*b)->refresh());  // nothing new
    EXPECT_EQ(entries(**a), (std::vector<std::string>{"from-a", "from-b"}));
    // Equal heads mean the same history, which is more than showing the same keys.
    EXPECT_EQ((*a)->document().heads(), (*b)->document().heads());
    // More of a's changes arrive by the next copy; b's own log stays b's alone.
    add_entry(**a, "later", "later.test");
    copy(**a, **b);
    EXPECT_TRUE((*b)->refresh());
    EXPECT_EQ(entries(**b), (std::vector<std::string>{"from-a", "from-b", "later"}));

    // A damaged file from a third device: its good prefix is used, the rest skipped with a note.
    const fs::path third = (*b)->paths().folder / "00112233445566778899aabbccddeeff.log";
    fs::copy_file((*a)->own_log(), third);
    {
        std::ofstream out(third, std::ios::binary | std::ios::app);
        out << "garbage that is not a record at all";
    }
    (*b)->refresh();
    EXPECT_FALSE((*b)->warnings().empty());
    EXPECT_EQ(entries(**b).size(), 3u);
}

TEST_F(StoreTest, AKilledWriterLosesNoAcknowledgedChange) {
    // The child reports through this pipe how many changes flush has confirmed, so the parent
    // knows the least that must be on disk after the kill.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        auto store = Store::open(device("a"));
        if (!store) ::_exit(1);
        for (int i = 0;; ++i) {
            auto& doc = (*store)->document();
            (void)doc.put(doc::ObjId::root(), "k" + std::to_string(i),
                          doc::Scalar{std::int64_t{i}});
            if (!(*store)->flush()) ::_exit(1);
            // Sent after flush has succeeded, so a number in the pipe never runs ahead of the log.
            // Each round writes a new key, which lets the number of keys stand for the number of
            // changes.
            const int acknowledged = i + 1;
            if (::write(pipe_fds[1], &acknowledged, sizeof acknowledged) != sizeof acknowledged)
                ::_exit(1);
        }
    }
    ::close(pipe_fds[1]);
    // The parent's write end had to be closed first; with it open, the reads below would never see
    // the end of the pipe once the child is dead.
    int acknowledged = 0, value = 0;
    while (acknowledged < 200 && ::read(pipe_fds[0], &value, sizeof value) == sizeof value)
        acknowledged = value;
    ::kill(child, SIGKILL);
    // Collects the reports still in the pipe when the child was killed, so the check uses the last
    // number it sent and not the one that ended the wait.
    while (::read(pipe_fds[0], &value, sizeof value) == sizeof value)
        acknowledged = value;
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_GE(acknowledged, 200);
    auto store = Store::open(device("a"));
    ASSERT_TRUE(store.has_value()) << store.error();
    // At least, not exactly: the child may die between a flush and its report, leaving one more
    // key than it acknowledged.
    EXPECT_GE((*store)->document().keys(doc::ObjId::root()).size(),
              static_cast<std::size_t>(acknowledged));
}

TEST_F(StoreTest, TheFolderWatchNoticesAnotherDevicesLog) {
    auto a = Store::open(device("a"));
    auto b = Store::open(device("b"));
    ASSERT_TRUE(a && b);
    std::mutex mutex;
    std::condition_variable woken;
    int calls = 0;
    // The callback can run on another thread, so the count is guarded by the mutex. The watch is
    // declared after the mutex, condition and counter, and is therefore destroyed before them.
    auto watch = FolderWatch::start((*b)->paths().folder, [&] {
        std::lock_guard lock(mutex);
        ++calls;
        woken.notify_all();
    });
    ASSERT_TRUE(watch.has_value()) << watch.error();
    add_entry(**a, "from-a", "a.test");
    // As a sync engine does: a temporary file renamed into place.
    const fs::path incoming = (*b)->paths().folder / "incoming.tmp";
    fs::copy_file((*a)->own_log(), incoming);
    fs::rename(incoming, (*b)->paths().folder / (*a)->own_log().filename());
    {
        std::unique_lock lock(mutex);
        // The predicate covers a call that came before the wait began as well as spurious
        // wake-ups. The rename is already done here, so refresh finds the log whichever event did
        // the waking.
        ASSERT_TRUE(woken.wait_for(lock, std::chrono::seconds(5), [&] { return calls > 0; }));
    }
    EXPECT_TRUE((*b)->refresh());
    EXPECT_EQ(entries(**b), (std::vector<std::string>{"from-a"}));
}

TEST(StorePaths, FollowTheXdgDirectories) {
    ::setenv("XDG_DATA_HOME", "/data", 1);
    ::setenv("XDG_STATE_HOME", "/state", 1);
    auto paths = default_paths("org.remote.app");
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->folder, "/data/org.remote.app");
    EXPECT_EQ(paths->state, "/state/org.remote.app");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", "/home/someone", 1);
    // A relative XDG path is ignored just like an unset one, so both folders fall back to their
    // places under HOME.
    paths = default_paths("org.remote.app");
    EXPECT_EQ(paths->folder, "/home/someone/.local/share/org.remote.app");
    EXPECT_EQ(paths->state, "/home/someone/.local/state/org.remote.app");
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    // With neither the XDG variables nor HOME there is nothing to build a path from, and the
    // result is empty.
    EXPECT_FALSE(default_paths("org.remote.app").has_value());
}

}  // namespace
}  // namespace mavo_ui::persist
