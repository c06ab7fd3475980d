/*
 * Tests a device's key pair: how its file is created, guarded and read again, and what the key can
 * sign and open. The file tests let load_or_create make a good key in a temporary folder, then
 * load it again, either untouched or after spoiling it in one particular way. The signing and
 * sealing tests skip the file and build two keys from fixed seeds, so each operation can also be
 * tried with the wrong key.
 */
#include "toolkit/relay/device_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace mavo_relay {
namespace {

namespace fs = std::filesystem;

// The path is made of the process id and the test's name, so two of these in one test share a
// root, and creating the second empties it. `root` must be declared before `key`, whose
// initialiser uses it. The key's parent folder is not created here; load_or_create has to do that.
struct KeyFolder {
    fs::path root = fs::path(::testing::TempDir()) /
                    ("remote-device-key-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path key = root / "org.remote.app" / "device-key";
    KeyFolder() { fs::remove_all(root); }
    ~KeyFolder() { fs::remove_all(root); }
};

// lstat describes a symbolic link itself and not its target. The mask keeps the set-id and sticky
// bits too, so a stray one would fail the comparison.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(DeviceKey, IsMadeOnFirstUseOnlyTheOwnerCanReadAndStaysTheSame) {
    const KeyFolder folder;
    const auto made = DeviceKey::load_or_create(folder.key);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(folder.key), 0600u);
    EXPECT_EQ(mode_of(folder.key.parent_path()), 0700u);
    std::ifstream file(folder.key);
    std::string text;
    std::getline(file, text);
    // getline drops the newline, so this counts the characters of the key text alone.
    EXPECT_EQ(text.size(), 64u);
    // The id is the public half, in the form endpoint ids have.
    EXPECT_EQ(EndpointId::parse(made->id().to_string()).value(), made->id());
    const auto again = DeviceKey::load_or_create(folder.key);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->id(), made->id());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.key.parent_path()), {}), 1)
        << "nothing is left beside the key";

    // Two programs starting at once end up with one key between them.
    const KeyFolder raced;
    std::optional<EndpointId> first, second;
    // value() throws if no key could be had, and an exception leaving a thread ends the whole
    // program, so a failure here is not reported as an ordinary failed check. The results are
    // compared after both joins.
    std::thread one([&] { first = DeviceKey::load_or_create(raced.key).value().id(); });
    std::thread two([&] { second = DeviceKey::load_or_create(raced.key).value().id(); });
    one.join();
    two.join();
    EXPECT_EQ(first, second);
}

TEST(DeviceKey, AKeyOthersCouldHaveIsRefusedWithTheReason) {
    // `make` spoils a key that was good a moment ago, and `said` is a part of the message that
    // must explain the refusal.
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"readable by the group",
         [](const fs::path& key) {
             fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
         },
         "can be read or changed by other users"},
        {"writable by anyone",
         [](const fs::path& key) {
             fs::permissions(key, fs::perms::others_write, fs::perm_options::add);
         },
         "can be read or changed by other users"},
        {"a link to a key",
         [](const fs::path& key) {
             // The link's target is still a proper, private key, so the refusal can come from
             // nothing but the link.
             fs::rename(key, key.string() + ".real");
             fs::create_symlink(key.string() + ".real", key);
         },
         "symbolic link"},
        {"a folder",
         [](const fs::path& key) {
             fs::remove(key);
             fs::create_directory(key);
         },
         "not a regular file"},
        {"damaged",
         [](const fs::path& key) { std::ofstream(key, std::ios::trunc) << "not a key\n"; },
         "damaged"},
        {"another user's",
         [](const fs::path& key) {
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
             } else {
                 // Skipping returns from this lambda alone but marks the whole test as skipped,
                 // and the mark stays. The loop checks it right after the call, so this case has
                 // to remain the last: later ones would be passed over too.
                 GTEST_SKIP() << "only root can give a file away";
             }
         },
         "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KeyFolder folder;
        ASSERT_TRUE(DeviceKey::load_or_create(folder.key));
        c.make(folder.key);
        if (::testing::Test::IsSkipped()) continue;
        const auto refused = DeviceKey::load_or_create(folder.key);
        ASSERT_FALSE(refused) << "a key " << c.what << " was used";
        EXPECT_NE(refused.error().find(c.said), std::string::npos) << refused.error();
        // The message must also name the file, so that the user knows which one to look at.
        EXPECT_NE(refused.error().find(folder.key.string()), std::string::npos) << refused.error();
    }
}

TEST(DeviceKey, SignsAndOpensWhatIsSealedToItAlone) {
    EndpointId::SecretSeed seed_a{}, seed_b{};
    seed_a.fill(1);
    seed_b.fill(2);
    const DeviceKey a = DeviceKey::from_seed(seed_a);
    const DeviceKey b = DeviceKey::from_seed(seed_b);
    const std::vector<std::uint8_t> message = {'o', 'f', 'f', 'e', 'r'};

    const auto signature = a.sign(message);
    EXPECT_TRUE(verify_signature(a.id(), message, signature));
    EXPECT_FALSE(verify_signature(b.id(), message, signature)) << "another signer";
    std::vector<std::uint8_t> changed = message;
    // Flipping a single bit is enough to void the signature. The check after it cuts one byte off
    // an otherwise good signature.
    changed[0] ^= 1;
    EXPECT_FALSE(verify_signature(a.id(), changed, signature)) << "a changed message";
    EXPECT_FALSE(verify_signature(a.id(), message, std::span(signature).first(63)));

    const auto sealed = seal_to(b.id(), message);
    EXPECT_EQ(b.open_sealed(sealed), message);
    EXPECT_FALSE(a.open_sealed(sealed)) << "sealed to another key";
    EXPECT_NE(seal_to(b.id(), message), sealed) << "the same message never looks the same";
    // Damage at the start, in the middle and at the end must each be noticed, whatever part of the
    // sealed data lies there.
    for (std::size_t at : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
        std::vector<std::uint8_t> tampered = sealed;
        tampered[at] ^= 0x40;
        EXPECT_FALSE(b.open_sealed(tampered)) << "changed at " << at;
    }
    // One byte less than the overhead cannot hold even an empty message, so it must be refused
    // before any part is read as content.
    EXPECT_FALSE(b.open_sealed(std::span(sealed).first(seal_overhead - 1)));
    // An empty message opens to an empty vector, which is a success and distinct from the empty
    // result of a refusal.
    EXPECT_EQ(b.open_sealed(seal_to(b.id(), {})), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace mavo_relay
