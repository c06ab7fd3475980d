/*
 * Checks the store of trusted SSH host keys against real files: pinning, forgetting, parsing,
 * permission checks and the wording of refusals. The fixture gives each of its tests a fresh
 * directory, and the store path inside it is handed from call to call, so what one call wrote is
 * what the next one reads. Two tests steer the path lookup through environment variables, which
 * belong to the whole process, and unset them before they finish. The last test needs no fixture
 * and compares a computed fingerprint with the output of ssh-keygen.
 */
#include "ssh/known_hosts.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace remote {
namespace {

namespace fs = std::filesystem;

// The two identities differ in both algorithm and fingerprint. After "SHA256:" each has 43
// characters, the length of a 32-byte digest in unpadded base64.
const HostKeyIdentity key_a{"ssh-ed25519", "SHA256:AAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaaAAA"};
const HostKeyIdentity key_b{"ecdsa-sha2-nistp256",
                            "SHA256:BBBBbbbbBBBBbbbbBBBBbbbbBBBBbbbbBBBBbbbbBBB"};

// A private directory of our own for each test.
class KnownHostsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart; the removal below clears what an
        // earlier run with the same id may have left.
        dir = fs::temp_directory_path() /
              ("remote-known-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "private");
        // Set explicitly because the mode of a new directory depends on the umask, and the store
        // refuses a parent that group or others can enter.
        fs::permissions(dir / "private", fs::perms(0700));
        file = dir / "private" / "known-hosts.json";
    }
    void TearDown() override { fs::remove_all(dir); }
    static std::string read(const fs::path& path) {
        // A missing file is not reported: it reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const fs::path& path, const std::string& text,
                      fs::perms mode = fs::perms(0600)) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the mode changes and before the caller loads it.
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, mode);
    }
    fs::path dir;
    fs::path file;
};

TEST_F(KnownHostsTest, TrustCreatesAPrivatePrettyFileAndPinsStick) {
    ASSERT_TRUE(load_known_hosts(file));
    EXPECT_TRUE(load_known_hosts(file)->entries.empty()) << "no file yet is an empty store";
    ASSERT_TRUE(trust_host_key(file, "10.0.0.20", 22, key_a));

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Compared byte for byte, which pins the member order, the two-space indent and the absence of
    // a final newline.
    EXPECT_EQ(read(file), R"({
  "entries": [
    {
      "host": "10.0.0.20",
      "port": 22,
      "identity": {
        "algorithm": "ssh-ed25519",
        "fingerprint": "SHA256:AAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaaAAA"
      }
    }
  ]
})");
    // The modification time stands in for "was it written": an equal stamp after the second call
    // means the file was left alone.
    const auto modified = fs::last_write_time(file);
    ASSERT_TRUE(trust_host_key(file, "10.0.0.20", 22, key_a)) << "trusting twice";
    EXPECT_EQ(fs::last_write_time(file), modified) << "without rewriting";
    const auto different = trust_host_key(file, "10.0.0.20", 22, key_b);
    ASSERT_FALSE(different);
    EXPECT_EQ(different.error(),
              "a different trusted host key already exists; forget it before retrusting");

    ASSERT_TRUE(trust_host_key(file, "10.0.0.20", 2222, key_b));
    ASSERT_TRUE(trust_host_key(file, "Build.Example.com", 22, key_b));
    const auto known = *load_known_hosts(file);
    using V = HostKeyVerdict;
    EXPECT_EQ(check_host_key(known, "10.0.0.20", 22, key_a), V(Trusted{}));
    EXPECT_EQ(check_host_key(known, "10.0.0.20", 2222, key_b), V(Trusted{}))
        << "ports are separate";
    // The pinned key comes first and the received one second; the message shown to the user
    // depends on that order.
    EXPECT_EQ(check_host_key(known, "10.0.0.20", 22, key_b),
              V(ChangedKey{key_a, key_b, {"10.0.0.20", 22}}));
    EXPECT_EQ(check_host_key(known, "build.example.com", 22, key_b),
              V(UnknownKey{key_b, {"build.example.com", 22}}))
        << "letter case makes another host";

    // Both outcomes are successes: true means an entry was removed, false that there was none to
    // remove.
    EXPECT_EQ(forget_host_key(file, "10.0.0.20", 22), Result<bool>(true));
    const auto after = fs::last_write_time(file);
    EXPECT_EQ(forget_host_key(file, "10.0.0.20", 22), Result<bool>(false));
    EXPECT_EQ(fs::last_write_time(file), after) << "nothing to forget writes nothing";
    // Three entries were trusted and one forgotten, so two remain.
    EXPECT_EQ(load_known_hosts(file)->entries.size(), 2u);
}

TEST_F(KnownHostsTest, ReadsLeniencyAndStrictnessByTheRules) {
    struct Case {
        std::string label;
        std::string json;
        std::string error;  // empty: loads
    };
    const std::string entry =
        R"({"host":"h","port":22,"identity":{"algorithm":"a","fingerprint":"f"}})";
    // The port cases sit just outside the 16-bit range: 65536 is one more than the largest value,
    // 65535, and -1 is one less than the smallest.
    const std::vector<Case> cases = {
        {"compact", R"({"entries":[)" + entry + "]}", ""},
        {"unknown fields",
         R"({"version":3,"entries":[{"note":"x","host":"h","port":22,"identity":{"algorithm":"a","fingerprint":"f","extra":1}}]})",
         ""},
        {"trailing blanks",
         R"({"entries":[]})"
         "\n\n  ",
         ""},
        {"missing port",
         R"({"entries":[{"host":"h","identity":{"algorithm":"a","fingerprint":"f"}}]})",
         "missing field `port`"},
        {"missing entries", "{}", "missing field `entries`"},
        {"port too large",
         R"({"entries":[{"host":"h","port":65536,"identity":{"algorithm":"a","fingerprint":"f"}}]})",
         "expected u16"},
        {"negative port",
         R"({"entries":[{"host":"h","port":-1,"identity":{"algorithm":"a","fingerprint":"f"}}]})",
         "expected u16"},
        {"duplicated field",
         R"({"entries":[{"host":"h","host":"i","port":22,"identity":{"algorithm":"a","fingerprint":"f"}}]})",
         "duplicate member"},
        {"trailing content", R"({"entries":[]} x)", "syntax error"},
        {"not JSON", "entries: []", "syntax error"},
    };
    for (const Case& item : cases) {
        // Written with mode 0600 in the private directory, so the permission checks pass and a
        // failure can come only from the text itself.
        write(file, item.json);
        const auto known = load_known_hosts(file);
        if (item.error.empty()) {
            EXPECT_TRUE(known) << item.label << ": " << known.error();
        } else {
            ASSERT_FALSE(known) << item.label;
            // Only a part of the message has to match, which leaves room for details such as a
            // position.
            EXPECT_NE(known.error().find(item.error), std::string::npos)
                << item.label << ": " << known.error();
        }
    }
}

TEST_F(KnownHostsTest, RefusesLoosePermissionsLinksAndOtherUsersFiles) {
    struct Case {
        std::string label;
        std::function<fs::path()> arrange;  // returns the path to check
        std::string error;
        bool needs_root = false;  // hands a file to another user
    };
    // Someone else's, yet as private as ours.
    const auto give_away = [](const fs::path& path) { (void)::lchown(path.c_str(), 65534, 65534); };
    // Each case has a single fault, with everything else private and well formed, so the expected
    // message shows which check refused it. The closures run one by one in the loop below, not
    // while the table is built.
    const std::vector<Case> cases = {
        {"bare file name", [] { return fs::path("known-hosts.json"); },
         "SSH host-key store has no private parent directory"},
        {"parent open to the group",
         [&] {
             fs::create_directories(dir / "shared");
             fs::permissions(dir / "shared", fs::perms(0750));
             return dir / "shared" / "known-hosts.json";
         },
         "SSH host-key store parent must not be accessible to group or other users"},
        {"file readable by the group",
         [&] {
             write(file, R"({"entries":[]})", fs::perms(0640));
             return file;
         },
         "SSH host-key store must not be accessible to group or other users"},
        {"linked directory",
         [&] {
             fs::create_directory_symlink(dir / "private", dir / "linked");
             return dir / "linked" / "known-hosts.json";
         },
         "SSH host-key store parent must be a real directory"},
        {"linked file",
         [&] {
             // The target would pass on its own; only the link at the store's name is at fault.
             write(dir / "private" / "real.json", R"({"entries":[]})");
             fs::create_symlink(dir / "private" / "real.json", file);
             return file;
         },
         "SSH host-key store must be a regular file"},
        {"directory of another user",
         [&] {
             fs::create_directories(dir / "theirs");
             // Mode 0700 keeps the permission check satisfied, so that ownership alone decides.
             fs::permissions(dir / "theirs", fs::perms(0700));
             give_away(dir / "theirs");
             return dir / "theirs" / "known-hosts.json";
         },
         "SSH host-key store parent must belong to the current user", true},
        {"file of another user",
         [&] {
             write(file, R"({"entries":[]})");
             give_away(file);
             return file;
         },
         "SSH host-key store must belong to the current user", true},
    };
    for (const Case& item : cases) {
        if (item.needs_root && ::geteuid() != 0) continue;  // only root can hand files away
        const fs::path path = item.arrange();
        const auto checked = check_private_file(path);
        ASSERT_FALSE(checked) << item.label;
        EXPECT_EQ(checked.error(), item.error) << item.label;
        // Some of these paths name no file, and a missing file in a good directory loads as an
        // empty store. A failure here therefore shows that loading applies the same checks.
        EXPECT_FALSE(load_known_hosts(path)) << item.label;
        std::error_code ignored;
        // Frees the name for the next case: creating the symbolic link would throw if the file of
        // an earlier case were still there. For a link, this removes the link and not its target.
        fs::remove(file, ignored);
    }
}

TEST_F(KnownHostsTest, ResolvesTheFileFromTheEnvironmentOrTheStateDirectory) {
    ::setenv("REMOTE_SSH_KNOWN_HOSTS", "known-hosts.json", 1);
    // A path given by the environment goes through the same checks as any other; a bare name has
    // no parent directory to judge.
    EXPECT_EQ(resolve_known_hosts_path().error(),
              "SSH host-key store has no private parent directory");
    ::setenv("REMOTE_SSH_KNOWN_HOSTS", file.c_str(), 1);
    // The file does not exist yet, which is no obstacle to resolving its path.
    EXPECT_EQ(resolve_known_hosts_path(), Result<fs::path>(file));
    ::unsetenv("REMOTE_SSH_KNOWN_HOSTS");

    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    // With the first variable unset, the path is built under the state directory. Nothing below
    // `dir / "state"` exists yet, so the call has to create it.
    const auto resolved = resolve_known_hosts_path();
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(*resolved, dir / "state" / "mavo" / "remote" / "known-hosts.json");
    struct stat info {};
    ::stat((dir / "state" / "mavo" / "remote").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "only the last directory is made private";
    ::unsetenv("XDG_STATE_HOME");
}

// The directory is made private through what was opened without following links: a link raced
// into its place is refused, and whatever it points at keeps its mode.
TEST_F(KnownHostsTest, MakingTheDirectoryPrivateNeverFollowsALink) {
    const fs::path state = dir / "raced";
    const fs::path decoy = dir / "decoy";
    // The last component, `remote`, is left out on purpose: it is the name that the resolver and
    // the racing thread compete for.
    fs::create_directories(state / "mavo");
    fs::create_directories(decoy);
    // Differs from the 0700 the resolver sets, so a mode change that went through the link would
    // show at the end.
    fs::permissions(decoy, fs::perms(0755));
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    const fs::path target = state / "mavo" / "remote";
    std::atomic<bool> stop{false};
    // Plants and removes the link without pause. While a real directory holds the name both calls
    // fail, which is harmless, and the loop tries again.
    std::thread racer([&] {
        while (!stop) {
            (void)::symlink(decoy.c_str(), target.c_str());
            (void)::unlink(target.c_str());
        }
    });
    for (int i = 0; i < 3000; ++i) {
        (void)resolve_known_hosts_path();
        std::error_code ignored;
        // Removes a directory the resolver managed to create; otherwise the first success would
        // keep the name occupied and end the race. The status is taken without following links, so
        // a planted link is not mistaken for a directory.
        if (fs::is_directory(fs::symlink_status(target, ignored))) fs::remove(target, ignored);
    }
    stop = true;
    // Must come before any assertion that can return early: destroying a thread that is still
    // joinable terminates the process.
    racer.join();
    ::unsetenv("XDG_STATE_HOME");
    struct stat info {};
    ASSERT_EQ(::stat(decoy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(KnownHostsTest, VerifyingRecordsTheProblemAndDescribesIt) {
    // Verification returns only yes or no; the reason travels through the shared slot, which the
    // caller reads afterwards.
    HostKeyCheck check{"127.0.0.1", 2222, file, std::make_shared<HostKeyProblemSlot>()};
    EXPECT_FALSE(verify_server_key(check, key_a));
    ASSERT_TRUE(check.slot->get());
    EXPECT_EQ(*check.slot->get(), HostKeyProblem(UnknownKey{key_a, {"127.0.0.1", 2222}}))
        << "the problem names where the key was seen";
    EXPECT_EQ(describe_host_key_problem(*check.slot->get(), "127.0.0.1", 2222),
              "SSH host key for 127.0.0.1:2222 needs explicit trust: ssh-ed25519 "
              "SHA256:AAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaaAAA");
    // The check holds the path rather than loaded entries, so the pin written here counts at the
    // next verification without building a new check.
    ASSERT_TRUE(trust_host_key(file, "127.0.0.1", 2222, key_a));
    EXPECT_TRUE(verify_server_key(check, key_a));
    EXPECT_FALSE(verify_server_key(check, key_b));
    EXPECT_EQ(describe_host_key_problem(*check.slot->get(), "127.0.0.1", 2222),
              "SSH host key changed for 127.0.0.1:2222. Expected ssh-ed25519 "
              "SHA256:AAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaaAAA; received ecdsa-sha2-nistp256 "
              "SHA256:BBBBbbbbBBBBbbbbBBBBbbbbBBBBbbbbBBBBbbbbBBB. Connection blocked.");
    // key_a is pinned at this point, yet a store that cannot be parsed must block it as well
    // instead of counting as empty.
    write(file, "{not json");
    EXPECT_FALSE(verify_server_key(check, key_a));
    EXPECT_TRUE(describe_host_key_problem(*check.slot->get(), "h", 1)
                    .starts_with("SSH host-key store is unavailable: "));
}

TEST(HostKeyFingerprint, MatchesOpenSshsOwnForm) {
    // The public-key blob of an Ed25519 key, and the fingerprint ssh-keygen prints for it.
    const std::string blob_base64 =
        "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    const std::string decoded = [&] {
        std::string command = "printf '%s' '" + blob_base64 + "' | base64 -d";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            int c;
            // The result is kept as an int so that the byte 0xFF differs from EOF. Reading by
            // character also preserves the zero bytes in the blob.
            while ((c = std::fgetc(pipe)) != EOF)
                out += static_cast<char>(c);
            ::pclose(pipe);
        }
        return out;
    }();
    // Two 4-byte length fields, the 11 characters of "ssh-ed25519" and a 32-byte key: 4 + 11 + 4 +
    // 32 = 51. A failed decoding command stops the test here.
    ASSERT_EQ(decoded.size(), 51u);
    const std::string fingerprint = host_key_fingerprint(
        std::span(reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.size()));
    // Seven characters for "SHA256:", then 43 for 32 bytes in base64 without the padding sign.
    EXPECT_EQ(fingerprint.size(), 7u + 43u);
    const std::string expected = [&] {
        const std::string pub = (fs::temp_directory_path() /
                                 ("remote-fingerprint-" + std::to_string(::getpid()) + ".pub"))
                                    .string();
        // ssh-keygen reads the key from a file in the usual .pub form; the temporary stream is
        // closed before the command starts.
        std::ofstream(pub) << "ssh-ed25519 " << blob_base64 << "\n";
        std::string out;
        if (FILE* pipe = ::popen(("ssh-keygen -l -E sha256 -f " + pub).c_str(), "r")) {
            char buffer[256];
            if (std::fgets(buffer, sizeof buffer, pipe)) out = buffer;
            ::pclose(pipe);
        }
        std::remove(pub.c_str());
        const auto start = out.find("SHA256:");
        // Cuts out the word from "SHA256:" up to the next space. If the marker is missing, the
        // whole output is returned, so the failed comparison shows what the tool printed.
        return start == std::string::npos ? out : out.substr(start, out.find(' ', start) - start);
    }();
    EXPECT_EQ(fingerprint, expected);
}

}  // namespace
}  // namespace remote
