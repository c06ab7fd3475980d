// Agents drive the real application, headless, through its automation endpoint and nothing
// else: an SSH profile for a private sshd on 127.0.0.1 (refused until trusted, trusted, then a
// shell that echoes what the agent sends), a VNC profile for a real VNC server, and a device
// profile for the relay's simulated device; the same tools over MCP.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ssh_server.hpp"
#include "support/run_command.hpp"
#include "vnc_server.hpp"

extern char** environ;

namespace remote {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The application, headless, in a world of its own: fresh store, trust file and runtime folder.
class HeadlessRemote {
  public:
    explicit HeadlessRemote(const std::vector<std::string>& extra) {
        root_ = fs::path(::testing::TempDir()) / ("remote-agent-e2e-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        for (const char* dir : {"data", "state", "run", "trust"}) {
            fs::create_directories(root_ / dir);
            fs::permissions(root_ / dir, fs::perms(0700));
        }
        std::vector<std::string> env;
        const std::vector<std::string> ours = {
            "MAVO_UI_HEADLESS=1", "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_STATE_HOME=" + (root_ / "state").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "REMOTE_SSH_KNOWN_HOSTS=" + (root_ / "trust" / "known-hosts.json").string()};
        for (char** entry = environ; *entry; ++entry) {
            const std::string inherited(*entry);
            bool replaced =
                inherited.starts_with("MAVO_REMOTE_SAMPLE=") || inherited.starts_with("REMOTE_");
            for (const auto& set : ours)
                replaced |= inherited.starts_with(set.substr(0, set.find('=') + 1));
            for (const auto& set : extra)
                replaced |= inherited.starts_with(set.substr(0, set.find('=') + 1));
            if (!replaced) env.push_back(inherited);
        }
        env.insert(env.end(), ours.begin(), ours.end());
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string binary = REMOTE_BINARY;
        char* argv[] = {binary.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (root_ / "remote.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        socket_ = root_ / "run" / "mavo-automation" / "org.remote.app.sock";
        for (int i = 0; i < 200 && !fs::exists(socket_); ++i)
            std::this_thread::sleep_for(25ms);
    }
    ~HeadlessRemote() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        fs::remove_all(root_);
    }
    bool ready() const { return pid_ > 0 && fs::exists(socket_); }

    // remote-agent with its arguments (shell-quoted by the caller); its one JSON document.
    json agent(const std::string& arguments) const {
        const std::string out =
            testing::run_command(std::string(REMOTE_AGENT_BINARY) + " --socket " +
                                 socket_.string() + " " + arguments + " 2>&1");
        json parsed = json::parse(out, nullptr, false);
        return parsed.is_discarded() ? json{{"unreadable", out}} : parsed;
    }
    // remote-agent's MCP server fed `input`; what it printed on standard output.
    std::string mcp(const std::string& input) const {
        const fs::path requests = root_ / "mcp-requests";
        {
            std::ofstream out(requests);
            out << input;
        }
        return testing::run_command(std::string(REMOTE_AGENT_BINARY) + " --socket " +
                                    socket_.string() + " mcp < " + requests.string());
    }
    std::string log() const {
        return testing::run_command("cat " + (root_ / "remote.log").string());
    }

  private:
    fs::path root_;
    fs::path socket_;
    pid_t pid_ = -1;
};

std::string upsert(const std::string& id, const std::string& name, const std::string& host,
                   int port, const std::string& user, const std::string& kind,
                   const std::string& auth) {
    const json payload = {{"UpsertConnection",
                           {{"id", id},
                            {"name", name},
                            {"host", host},
                            {"port", port},
                            {"user", user},
                            {"kind", kind},
                            {"auth", auth},
                            {"group", "tests"}}}};
    return "dispatch remote.action '" + payload.dump() + "'";
}

const json* find_resource(const json& tree, const std::string& id) {
    for (const json& root : tree["resources"]) {
        if (root["id"] == id) return &root;
        for (const json& child : root["children"])
            if (child["id"] == id) return &child;
    }
    return nullptr;
}

TEST(Agent, DrivesSshVncAndDeviceSessionsThroughTheEndpointOnly) {
    std::string why;
    auto sshd = testing::SshServer::start(why);
    ASSERT_TRUE(sshd) << why;
    auto vnc = testing::VncServer::start(why);
    ASSERT_TRUE(vnc) << why;
    HeadlessRemote remote(
        {"REMOTE_LIVE_SESSIONS=1", "REMOTE_SSH_KEY=" + sshd->client_key().string()});
    ASSERT_TRUE(remote.ready()) << remote.log();

    const std::string ssh_id = "11111111-1111-4111-8111-111111111111";
    EXPECT_EQ(remote.agent(upsert(ssh_id, "Test shell", "127.0.0.1", sshd->port(), sshd->user(),
                                  "Ssh", "PublicKey")),
              json({{"status", "completed"}}));
    const std::string connection = "remote.connection:" + ssh_id;
    const std::string session = "remote.session:" + ssh_id;

    // First contact: refused until trusted.
    json outcome = remote.agent("invoke " + connection + " connect --wait");
    EXPECT_EQ(outcome.value("code", ""), "remote.connect_failed") << outcome.dump();
    EXPECT_NE(outcome.value("message", "").find("needs explicit trust"), std::string::npos);
    const json tree = remote.agent("list");
    const json* offered = find_resource(tree, session);
    ASSERT_NE(offered, nullptr) << tree.dump();
    bool trust_offered = false;
    for (const json& action : (*offered)["actions"])
        trust_offered |= action["name"] == "trust-host-key";
    EXPECT_TRUE(trust_offered);

    EXPECT_EQ(remote.agent("invoke " + session + " trust-host-key"),
              json({{"status", "completed"}}));
    EXPECT_EQ(remote.agent("invoke " + connection + " connect --wait"),
              json({{"status", "completed"}}));
    EXPECT_EQ(remote.agent("invoke " + session + " send-text 'text=echo remote-ok\n' --wait"),
              json({{"status", "completed"}}));
    EXPECT_EQ(remote.agent("invoke " + session + " disconnect"), json({{"status", "completed"}}));
    EXPECT_EQ(find_resource(remote.agent("list"), session), nullptr);

    // A real VNC server.
    const std::string vnc_id = "22222222-2222-4222-8222-222222222222";
    remote.agent(upsert(vnc_id, "Test screen", "127.0.0.1", vnc->port(), "", "Vnc", "Password"));
    EXPECT_EQ(remote.agent("invoke remote.connection:" + vnc_id + " connect --wait"),
              json({{"status", "completed"}}));

    // The relay's simulated device, for any endpoint id.
    const std::string device_id = "33333333-3333-4333-8333-333333333333";
    remote.agent(upsert(device_id, "Bench device",
                        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", 0, "",
                        "Mavo", "DeviceIdentity"));
    EXPECT_EQ(remote.agent("invoke remote.connection:" + device_id + " connect --wait"),
              json({{"status", "completed"}}));

    // An unavailable action is refused with its code before anything runs.
    const json refused = remote.agent("invoke remote.session:" + device_id + " send-text text=ls");
    EXPECT_EQ(refused["data"].value("code", ""), "terminal_not_connected") << refused.dump();

    // The same application as MCP tools.
    const std::string mcp = remote.mcp(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"rename_33333333333343338333333333333333","arguments":{"value":"Renamed device"}}})"
        "\n");
    std::vector<json> answers;
    std::size_t start = 0, end;
    while ((end = mcp.find('\n', start)) != std::string::npos) {
        answers.push_back(json::parse(mcp.substr(start, end - start), nullptr, false));
        start = end + 1;
    }
    ASSERT_EQ(answers.size(), 3u) << mcp;  // nothing but protocol on standard output
    for (const json& answer : answers)
        ASSERT_TRUE(answer.is_object()) << mcp;
    EXPECT_EQ(answers[0]["result"]["serverInfo"]["name"], "remote-agent");
    bool destructive_delete = false, read_only_open = false;
    for (const json& tool : answers[1]["result"]["tools"]) {
        if (tool["name"] == "delete_33333333333343338333333333333333")
            destructive_delete = tool["annotations"]["destructiveHint"] == true;
        if (tool["name"] == "connections_open")
            read_only_open = tool["annotations"]["readOnlyHint"] == true;
    }
    EXPECT_TRUE(destructive_delete);
    EXPECT_TRUE(read_only_open);
    EXPECT_EQ(answers[2]["result"]["isError"], false) << answers[2].dump();
    const json after = remote.agent("list");
    const json* renamed = find_resource(after, "remote.connection:" + device_id);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ((*renamed)["label"], "Renamed device");
}

}  // namespace
}  // namespace remote
