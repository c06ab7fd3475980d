#include "ssh/credentials.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace remote {
namespace {

namespace fs = std::filesystem;

// Sets or unsets variables for one test and puts them back after it.
class Environment {
  public:
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class CredentialsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("remote-credentials-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home / ".ssh");
        env.set("HOME", home.c_str());
        for (const char* name : {"REMOTE_SSH_PASSWORD", "REMOTE_SSH_KEY",
                                 "REMOTE_SSH_KEY_PASSPHRASE", "SSH_AUTH_SOCK"})
            env.set(name, nullptr);
    }
    void TearDown() override { fs::remove_all(home); }
    Result<SshCredentials> credentials(AuthMethod method) {
        const auto candidates = default_key_candidates();
        return ssh_credentials(method, candidates);
    }
    std::string keygen(const std::string& name, const std::string& type,
                       const std::string& passphrase) {
        const fs::path path = home / name;
        const std::string command = "ssh-keygen -q -t " + type + " -N '" + passphrase + "' -f " +
                                    path.string() + " </dev/null >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return path.string();
    }
    fs::path home;
    Environment env;
};

TEST_F(CredentialsTest, PasswordsComeFromTheEnvironmentEachTimeElseAreAskedFor) {
    EXPECT_EQ(credentials(AuthMethod::Password), Result<SshCredentials>(SshPassword{}));
    env.set("REMOTE_SSH_PASSWORD", "");
    EXPECT_EQ(credentials(AuthMethod::Password), Result<SshCredentials>(SshPassword{""}));
    env.set("REMOTE_SSH_PASSWORD", "s3cret");
    env.set("REMOTE_SSH_KEY_PASSPHRASE", "ignored");
    EXPECT_EQ(credentials(AuthMethod::Password), Result<SshCredentials>(SshPassword{"s3cret"}));
    env.set("REMOTE_SSH_PASSWORD", "\xff");
    EXPECT_EQ(credentials(AuthMethod::Password), Result<SshCredentials>(SshPassword{}))
        << "not text counts as unset";
}

TEST_F(CredentialsTest, KeysComeFromTheVariableElseTheAgentAndTheDefaultsThatExist) {
    EXPECT_EQ(credentials(AuthMethod::PublicKey).error(),
              "no SSH key: set REMOTE_SSH_KEY, add a key to the SSH agent, or add "
              "~/.ssh/id_ed25519");
    fs::create_symlink(home / "gone", home / ".ssh" / "id_ed25519");  // dangling: skipped
    std::ofstream(home / ".ssh" / "id_rsa") << "key";
    EXPECT_EQ(credentials(AuthMethod::PublicKey),
              Result<SshCredentials>(SshKeySearch{"", {home / ".ssh" / "id_rsa"}, std::nullopt}));
    fs::remove(home / ".ssh" / "id_ed25519");
    std::ofstream(home / ".ssh" / "id_ed25519") << "key";
    env.set("REMOTE_SSH_KEY_PASSPHRASE", "");
    EXPECT_EQ(credentials(AuthMethod::PublicKey),
              Result<SshCredentials>(
                  SshKeySearch{"", {home / ".ssh" / "id_ed25519", home / ".ssh" / "id_rsa"}, ""}))
        << "every default that exists, in order";
    // The agent comes first, and is enough on its own.
    env.set("SSH_AUTH_SOCK", (home / "agent.sock").c_str());
    fs::remove(home / ".ssh" / "id_ed25519");
    fs::remove(home / ".ssh" / "id_rsa");
    EXPECT_EQ(credentials(AuthMethod::PublicKey),
              Result<SshCredentials>(SshKeySearch{(home / "agent.sock").string(), {}, ""}));
    // A named key is the only one used, exactly as given.
    env.set("REMOTE_SSH_KEY", "");
    EXPECT_EQ(credentials(AuthMethod::PublicKey), Result<SshCredentials>(SshKeyFile{"", ""}))
        << "the variable is used unchanged, even empty";

    env.set("HOME", nullptr);
    const auto relative = default_key_candidates();
    EXPECT_EQ(relative[0], fs::path(".ssh/id_ed25519"));
    EXPECT_EQ(relative[1], fs::path(".ssh/id_ecdsa"));
    EXPECT_EQ(relative[2], fs::path(".ssh/id_rsa"));
}

// A key path that names a device, a FIFO or a file over 1 MiB fails when the session starts,
// before anything connects, and reading one never blocks or reads without end.
TEST_F(CredentialsTest, KeyFilesMustBeRegularFilesOfAtMostOneMebibyte) {
    const fs::path fifo = home / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = home / "big";
    std::ofstream(big) << std::string(max_key_file_bytes + 1, 'k');
    const fs::path largest = home / "largest";
    std::ofstream(largest) << std::string(max_key_file_bytes, 'k');
    struct Case {
        fs::path path;
        std::string_view error;
    };
    for (const Case& c : {Case{"/dev/zero", key_file_not_regular}, Case{fifo, key_file_not_regular},
                          Case{big, key_file_too_large}}) {
        env.set("REMOTE_SSH_KEY", c.path.c_str());
        const auto refused = credentials(AuthMethod::PublicKey);
        ASSERT_FALSE(refused) << c.path;
        EXPECT_EQ(refused.error(), "load key " + c.path.string() + ": " + std::string(c.error));
        const auto loaded = load_client_key(c.path, std::nullopt);
        ASSERT_FALSE(loaded) << c.path;
        EXPECT_EQ(loaded.error(), c.error) << c.path;
    }
    env.set("REMOTE_SSH_KEY", largest.c_str());
    EXPECT_TRUE(credentials(AuthMethod::PublicKey)) << "1 MiB is allowed";
    EXPECT_NE(load_client_key(largest, std::nullopt).error(), key_file_too_large)
        << "read, then refused by the decoder";
    env.set("REMOTE_SSH_KEY", (home / "not-yet").c_str());
    EXPECT_TRUE(credentials(AuthMethod::PublicKey)) << "a missing file is the worker's to report";
}

TEST_F(CredentialsTest, LoadsOpenSshKeysAndReportsWhyOthersFail) {
    const std::string plain = keygen("plain", "ed25519", "");
    const std::string ecdsa = keygen("ecdsa", "ecdsa", "");
    const std::string locked = keygen("locked", "ed25519", "passphrase");
    EXPECT_TRUE(load_client_key(plain, std::nullopt));
    EXPECT_TRUE(load_client_key(ecdsa, std::nullopt));
    EXPECT_TRUE(load_client_key(locked, "passphrase"));

    struct Case {
        std::string label;
        fs::path path;
        std::optional<Secret> passphrase;
    };
    std::ofstream(home / "garbage")
        << "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
    std::ofstream(home / "binary") << "\xff\xfe\x00key";
    const std::vector<Case> cases = {
        {"wrong passphrase", locked, "guess"},
        {"missing passphrase", locked, std::nullopt},
        {"no such file", home / "absent", std::nullopt},
        {"corrupt data", home / "garbage", std::nullopt},
        {"not text", home / "binary", std::nullopt},
    };
    for (const Case& item : cases) {
        const auto key = load_client_key(item.path, item.passphrase);
        ASSERT_FALSE(key) << item.label;
        EXPECT_FALSE(key.error().empty()) << item.label;
    }
    EXPECT_NE(load_client_key(home / "absent", std::nullopt).error().find("No such file"),
              std::string::npos);
}

}  // namespace
}  // namespace remote
