// The list of allowed devices, and remote-share's commands that keep it and print this device's
// id, run as a person runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/relay.hpp"
#include "share/authorized_devices.hpp"

namespace remote {
namespace {

namespace fs = std::filesystem;
namespace relay = platform::relay;

// Filling the secret seed with one byte makes ids repeatable: the same fill gives the same id, so
// tests can rebuild the expected text. Deriving the id from a seed also yields a usable public
// key, unlike the 64 zeros refused below.
relay::EndpointId id_of(std::uint8_t fill) {
    relay::EndpointId::SecretSeed seed{};
    seed.fill(fill);
    return relay::EndpointId::from_secret_seed(seed);
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty one.
std::string file_text(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(AuthorizedDevices, ReadsDevicesAndReportsEveryOtherLineByNumber) {
    const std::string a = id_of(1).to_string(), b = id_of(2).to_string();
    std::string upper = b;
    // The cast to unsigned char matters because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The text has ten lines: devices on 2, 6 and 10, a comment on 1, a blank on 3, and faults on
    // 4 (63 digits), 5 (a repeat), 7 (not hexadecimal), 8 and 9 (a control character in the name).
    const AuthorizedDevices list = AuthorizedDevices::parse(
        "# devices that may see this screen\n" + a + " Work laptop\n\n" + a.substr(0, 63) +
        " Short\n" + a + "\n" + "\t" + upper + "   Phone  \r\n" + "zz" + a.substr(2) + " X\n" +
        std::string(64, '0') + " Not a point\n" + id_of(3).to_string() + " Bell\a\n" +
        id_of(4).to_string());
    ASSERT_EQ(list.devices().size(), 3u);
    EXPECT_EQ(list.devices()[0], (AuthorizedDevice{id_of(1), "Work laptop"}));
    EXPECT_EQ(list.devices()[1], (AuthorizedDevice{id_of(2), "Phone"}));
    EXPECT_EQ(list.devices()[2], (AuthorizedDevice{id_of(4), ""})) << "a last line without an end";
    const std::vector<std::string> problems = list.problems();
    ASSERT_EQ(problems.size(), 5u);
    // Comment and blank lines are not reported but still count, so the numbers match what an
    // editor shows.
    for (const auto& [index, line] : std::vector<std::pair<std::size_t, std::string>>{
             {0, "line 4: "}, {1, "line 5: "}, {2, "line 7: "}, {3, "line 8: "}, {4, "line 9: "}})
        EXPECT_TRUE(problems[index].starts_with(line)) << problems[index];
    EXPECT_NE(problems[1].find("listed already"), std::string::npos) << problems[1];
    EXPECT_FALSE(list.find(id_of(3))) << "a malformed line authorizes nothing";
    EXPECT_TRUE(list.find(id_of(2)));
}

TEST(AuthorizedDevices, AllowAndDenyLeaveEveryOtherLineAsItWas) {
    const std::string a = id_of(1).to_string(), b = id_of(2).to_string();
    const std::string kept = "# mine\n" + a + " Laptop\nnot a device\n\n" + b + " Phone\n";
    AuthorizedDevices list = AuthorizedDevices::parse(kept);
    EXPECT_EQ(list.text(), kept);
    // A new id is appended at the end, while one already listed gets its new name in place.
    list.allow(id_of(3), "Desk");
    list.allow(id_of(1), "Old laptop");
    EXPECT_EQ(list.text(), "# mine\n" + a + " Old laptop\nnot a device\n\n" + b + " Phone\n" +
                               id_of(3).to_string() + " Desk\n");
    // The result tells whether an entry was removed, so a second deny of the same id returns
    // false.
    EXPECT_TRUE(list.deny(id_of(1)));
    EXPECT_FALSE(list.deny(id_of(1)));
    EXPECT_EQ(list.text(),
              "# mine\nnot a device\n\n" + b + " Phone\n" + id_of(3).to_string() + " Desk\n");
    EXPECT_EQ(list.devices().size(), 2u);
    EXPECT_TRUE(list.find(id_of(3)));

    EXPECT_EQ(device_name("  Living room  "), "Living room");
    // An entry is one line, so a name holding a newline would spill into a second one.
    EXPECT_FALSE(device_name("two\nlines"));
    EXPECT_FALSE(device_name("bad \xff utf-8"));
}

class RemoteShare : public ::testing::Test {
  protected:
    // The directory must exist before run() redirects output into it; removing it first clears
    // anything left under the same process id.
    void SetUp() override {
        fs::remove_all(state);
        fs::create_directories(state);
    }
    void TearDown() override { fs::remove_all(state); }

    struct Ran {
        int status = -1;
        std::string out, err;
    };
    // The arguments reach the shell unescaped, so callers can use quotes and substitutions. Each
    // call overwrites the previous out and err files.
    Ran run(const std::string& arguments) const {
        const fs::path out = state / "out", err = state / "err";
        const std::string command = "XDG_STATE_HOME=" + state.string() +
                                    " " REMOTE_SHARE_BINARY " " + arguments + " >" + out.string() +
                                    " 2>" + err.string();
        const int status = std::system(command.c_str());
        // std::system returns a wait status, not an exit code; anything but a normal exit becomes
        // -1.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(out), file_text(err)};
    }

    fs::path state =
        fs::path(::testing::TempDir()) / ("remote-share-" + std::to_string(::getpid()));
    // Must stay declared after state, since members are initialised in declaration order.
    fs::path list_file = state / "org.remote.app" / "authorized-devices";
};

TEST_F(RemoteShare, PrintsThisDevicesIdAndKeepsTheAllowedDevices) {
    const Ran id = run("id");
    ASSERT_EQ(id.status, 0) << id.err;
    // 64 hexadecimal digits and a newline make 65 characters.
    ASSERT_EQ(id.out.size(), 65u) << id.out;
    const auto own = relay::EndpointId::parse(id.out.substr(0, 64));
    ASSERT_TRUE(own) << id.out;
    EXPECT_EQ(run("id").out, id.out) << "the same id every time";
    // Matching ids show that the command stored its key at this path, as a newly created key would
    // give another id.
    const auto key = relay::DeviceKey::load_or_create(state / "org.remote.app" / "device-key");
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->id(), *own) << "the id is the device key's";

    EXPECT_EQ(run("list").out,
              "No device is allowed yet. Allow one with: remote-share allow ID NAME\n");
    const std::string a = id_of(1).to_string(), b = id_of(2).to_string();
    // The unquoted name arrives as two arguments and is joined with a space; the quoted one below
    // arrives as one.
    EXPECT_EQ(run("allow " + a + " Work laptop").out, "Allowed " + a + " Work laptop\n");
    EXPECT_EQ(run("allow " + b).status, 0);
    EXPECT_EQ(run("allow " + a + " 'Old laptop'").out, "Renamed " + a + " Old laptop\n");
    struct stat info {};
    ASSERT_EQ(::stat(list_file.c_str(), &info), 0);
    // The mask drops the file type bits, leaving read and write for the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(run("list").out, a + " Old laptop\n" + b + "\n");
    EXPECT_EQ(run("deny " + a).out, "Denied " + a + "\n");
    EXPECT_EQ(run("deny " + a).out, a + " was not allowed\n");
    EXPECT_EQ(run("list").out, b + "\n");

    // A line the person broke is named on every run, and skipped.
    { std::ofstream(list_file, std::ios::app) << "garbage\n"; }
    const Ran listed = run("list");
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, b + "\n");
    EXPECT_NE(listed.err.find(list_file.string() + " line 2: "), std::string::npos) << listed.err;
}

TEST_F(RemoteShare, RefusesWhatItCannotTrustAndSaysWhy) {
    struct Case {
        std::string arguments;
        int status;
        std::string said;
    };
    const std::string a = id_of(1).to_string();
    // Status 2 marks a malformed command line, status 1 a well-formed one whose value is refused.
    // In the newline case the shell runs printf, so the name holds a real line break.
    const std::vector<Case> cases = {
        {"", 2, "say what to do"},
        {"share-everything", 2, "no command called share-everything"},
        {"allow", 2, "needs a device's id"},
        {"allow 1234 Phone", 1, "1234 is not a device id"},
        {"allow " + std::string(64, '0') + " Zero", 1, "not a valid Ed25519 public key"},
        {"allow " + a + " \"$(printf 'two\\nlines')\"", 1, "one line"},
        {"deny", 2, "needs a device's id"},
        {"id extra", 2, "id takes nothing more"},
    };
    for (const Case& c : cases) {
        const Ran ran = run(c.arguments);
        EXPECT_EQ(ran.status, c.status) << c.arguments;
        EXPECT_NE(ran.err.find(c.said), std::string::npos) << c.arguments << ": " << ran.err;
    }
    // Has to come before the first successful allow, which creates the file.
    EXPECT_FALSE(fs::exists(list_file)) << "nothing refused was written";

    // A list that others can change could authorize anyone: no device is allowed from it.
    ASSERT_EQ(run("allow " + a + " Laptop").status, 0);
    // Adds one bit to the mode, 0600 becoming 0620, which is enough for the whole list to be
    // refused.
    fs::permissions(list_file, fs::perms::group_write, fs::perm_options::add);
    const Ran refused = run("list");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("can be changed by other users"), std::string::npos) << refused.err;
    const auto loaded = AuthorizedDevices::load(list_file);
    EXPECT_FALSE(loaded);

    // So is a device key others can read.
    ASSERT_EQ(run("id").status, 0);
    // The run just before ensures the key file exists; fs::permissions throws on a missing path.
    fs::permissions(state / "org.remote.app" / "device-key", fs::perms::others_read,
                    fs::perm_options::add);
    const Ran id = run("id");
    EXPECT_EQ(id.status, 1);
    EXPECT_TRUE(id.out.empty());
    EXPECT_NE(id.err.find("can be read or changed by other users"), std::string::npos) << id.err;
}

}  // namespace
}  // namespace remote
