// Agents drive the real application, headless, through its automation endpoint and nothing
// else: an SSH profile for a private sshd on 127.0.0.1 (refused until trusted, trusted, then a
// shell that echoes what the agent sends), a VNC profile for a real VNC server, and a device
// profile for the relay's simulated device; the same over MCP, and the reference MCP client (the
// SDK from npm, run by Node: tests/e2e/mcp_client.mjs) through a whole SSH session. And what an
// agent sees: the remote picture in a captured frame exactly where the accessibility tree says it
// is drawn.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_network.hpp"
#include "ice_server.hpp"
#include "mqtt_broker.hpp"
#include "sharing_device.hpp"
#include "ssh_server.hpp"
#include "support/run_command.hpp"
#include "vnc_server.hpp"
#include "x_server.hpp"

extern char** environ;

namespace remote {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The application, headless, in a world of its own: fresh store, trust file and runtime folder.
class HeadlessRemote {
  public:
    // `prefix`: the words that run the executable elsewhere (a network namespace, say).
    explicit HeadlessRemote(const std::vector<std::string>& extra,
                            const std::vector<std::string>& prefix = {}) {
        static int made = 0;
        root_ = fs::path(::testing::TempDir()) /
                ("remote-agent-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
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
        // What `extra` sets wins over this world's own (a data folder shared with another
        // instance, say).
        for (const auto& set : ours) {
            const std::string name = set.substr(0, set.find('=') + 1);
            if (std::none_of(extra.begin(), extra.end(),
                             [&](const std::string& other) { return other.starts_with(name); }))
                env.push_back(set);
        }
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> words = prefix;
        words.push_back(REMOTE_BINARY);
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (root_ / "remote.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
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
    // The folder of this run's files, removed with it.
    const fs::path& root() const { return root_; }
    const fs::path& socket() const { return socket_; }

    // remote-agent with its arguments (shell-quoted by the caller) and what it reads; its one
    // JSON document.
    json agent(const std::string& arguments, const std::string& input = {}) const {
        const fs::path fed = root_ / "agent-input";
        {
            std::ofstream out(fed, std::ios::trunc);
            out << input;
        }
        const std::string out = testing::run_command(std::string(REMOTE_AGENT_BINARY) +
                                                     " --socket " + socket_.string() + " " +
                                                     arguments + " < " + fed.string() + " 2>&1");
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
    HeadlessRemote remote({"REMOTE_LIVE_SESSIONS=1", "MAVO_RELAY=simulated",
                           "REMOTE_SSH_KEY=" + sshd->client_key().string()});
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

    // Only the key the agent verified is pinned.
    const json made_up =
        remote.agent("invoke " + session +
                     " trust-host-key "
                     "fingerprint=SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(made_up["data"].value("code", ""), "remote.host_key_mismatch") << made_up.dump();
    const std::string fingerprint = sshd->host_key_fingerprint("ed25519").second;
    EXPECT_EQ(remote.agent("invoke " + session + " trust-host-key fingerprint=" + fingerprint),
              json({{"status", "completed"}}));
    EXPECT_EQ(remote.agent("invoke " + connection + " connect --wait"),
              json({{"status", "completed"}}));
    EXPECT_EQ(remote.agent("invoke " + session + " send-text 'text=echo remote-$((6*7))\n' --wait"),
              json({{"status", "completed"}}));
    // What the shell answered, read back as text: a line of its own, not the echoed command.
    const auto screen_shows = [&](const std::string& arguments, const std::string& line) {
        json screen;
        for (int i = 0; i < 100; ++i) {
            screen = remote.agent("invoke " + session + " read-screen" + arguments + " --wait");
            const std::string text = screen["outcome"].value("text", "");
            if (("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos) return screen;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "no line " << line << " in " << screen.dump();
        return screen;
    };
    const json screen = screen_shows("", "remote-42");
    // The size it reports is the one the server was given, as the shell says.
    const int columns = screen["outcome"].value("columns", 0);
    const int rows = screen["outcome"].value("rows", 0);
    EXPECT_GE(columns, 20);
    EXPECT_GE(rows, 5);
    EXPECT_LT(screen["outcome"]["cursor"]["row"].get<int>(), rows);
    remote.agent("invoke " + session + " send-text 'text=stty size\n' --wait");
    screen_shows("", std::to_string(rows) + " " + std::to_string(columns));
    // Lines that left the screen come back with scrollback, oldest first, before the screen.
    remote.agent("invoke " + session + " send-text 'text=clear; seq 1 " +
                 std::to_string(rows + 40) + "\n' --wait");
    screen_shows("", std::to_string(rows + 40));
    const json plain = remote.agent("invoke " + session + " read-screen");
    EXPECT_EQ(("\n" + plain["outcome"].value("text", "")).find("\n1\n"), std::string::npos);
    const json history = screen_shows(" scrollback=1000", "1");
    const std::string text = history["outcome"].value("text", "");
    EXPECT_NE(text.find("1\n2\n3\n"), std::string::npos) << text;
    EXPECT_GT(history["outcome"].value("scrollback", 0), 30);
    EXPECT_FALSE(history["outcome"].value("truncated", true));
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

    // An unavailable action is refused over MCP as the socket refuses it, and the tools carry
    // the hints of the actions behind them.
    const std::string mcp = remote.mcp(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"rename_connection","arguments":{"connection":")" +
        device_id +
        R"(","name":"Renamed device"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"send_text","arguments":{"text":"ls"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"connect_33333333333343338333333333333333"}})"
        "\n");
    std::vector<json> answers;
    std::size_t start = 0, end;
    while ((end = mcp.find('\n', start)) != std::string::npos) {
        answers.push_back(json::parse(mcp.substr(start, end - start), nullptr, false));
        start = end + 1;
    }
    ASSERT_EQ(answers.size(), 5u) << mcp;  // nothing but protocol on standard output
    for (const json& answer : answers)
        ASSERT_TRUE(answer.is_object()) << mcp;
    EXPECT_EQ(answers[0]["result"]["serverInfo"]["name"], "remote-agent");

    const json after = remote.agent("list");
    // Each tool's hints follow the contract of the action it runs, as the tree describes it.
    const struct {
        const char* tool;
        const char* resource;
        const char* action;
    } behind[] = {
        {"connect", "remote.connection:", "connect"},
        {"rename_connection", "remote.connection:", "rename"},
        {"set_favorite", "remote.connection:", "favorite"},
        {"delete_connection", "remote.connection:", "delete"},
        {"disconnect", "remote.session:", "disconnect"},
        {"send_text", "remote.session:", "send-text"},
        {"read_screen", "remote.session:", "read-screen"},
    };
    const json& tools = answers[1]["result"]["tools"];
    for (const auto& row : behind) {
        SCOPED_TRACE(row.tool);
        const json* described = nullptr;
        for (const json& root : after["resources"])
            for (const json& child : root["children"])
                if (child["id"].get<std::string>().starts_with(row.resource))
                    for (const json& action : child["actions"])
                        if (action["name"] == row.action) described = &action;
        ASSERT_NE(described, nullptr) << after.dump();
        const json* tool = nullptr;
        for (const json& candidate : tools)
            if (candidate["name"] == row.tool) tool = &candidate;
        ASSERT_NE(tool, nullptr) << tools.dump();
        bool network = false;
        for (const json& tag : (*described)["tags"])
            network |= tag == "network";
        EXPECT_EQ((*tool)["annotations"]["readOnlyHint"], (*described)["class"] == "view");
        EXPECT_EQ((*tool)["annotations"]["destructiveHint"], (*described)["destructive"]);
        EXPECT_EQ((*tool)["annotations"]["openWorldHint"], network);
    }

    EXPECT_EQ(answers[2]["result"]["isError"], false) << answers[2].dump();
    const json* renamed = find_resource(after, "remote.connection:" + device_id);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ((*renamed)["label"], "Renamed device");
    EXPECT_EQ(
        answers[3]["result"],
        json(
            {{"content",
              {{{"type", "text"},
                {"text", "terminal_not_connected: Text input requires a connected SSH terminal"}}}},
             {"isError", true}}));
    // A tool it does not have, such as one named after a resource, is a protocol error.
    EXPECT_EQ(answers[4]["error"]["code"], -32602) << answers[4].dump();
}

// A command's output (standard error too) and exit status.
std::pair<std::string, int> run_with_status(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {"could not run " + command, -1};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The reference MCP client's SDK, installed from npm into the build tree once; its folder, or
// why it is not there.
std::pair<fs::path, std::string> mcp_client_sdk() {
    const fs::path dir = MCP_CLIENT_DIR;
    const auto installed = [&] {
        std::ifstream in(dir / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json");
        const json package = json::parse(in, nullptr, false);
        return package.is_object() && package.value("version", "") == MCP_SDK_VERSION;
    };
    if (installed()) return {dir, ""};
    fs::create_directories(dir);
    const auto [out, status] = run_with_status(
        "npm install --prefix " + quoted(dir.string()) +
        " --save-exact --no-audit --no-fund @modelcontextprotocol/sdk@" + MCP_SDK_VERSION);
    if (status != 0 || !installed()) return {{}, "npm could not install the SDK:\n" + out};
    return {dir, ""};
}

TEST(Mcp, ReferenceClientDrivesAnSshSessionThroughTheFixedTools) {
    const auto [sdk, no_sdk] = mcp_client_sdk();
    ASSERT_TRUE(no_sdk.empty()) << no_sdk;
    std::string why;
    auto sshd = testing::SshServer::start(why);
    ASSERT_TRUE(sshd) << why;
    HeadlessRemote remote(
        {"REMOTE_LIVE_SESSIONS=1", "REMOTE_SSH_KEY=" + sshd->client_key().string()});
    ASSERT_TRUE(remote.ready()) << remote.log();

    const auto [out, status] = run_with_status(
        "MCP_CLIENT_DIR=" + quoted(sdk.string()) + " REMOTE_AGENT=" + quoted(REMOTE_AGENT_BINARY) +
        " REMOTE_SOCKET=" + quoted(remote.socket().string()) +
        " SSH_PORT=" + std::to_string(sshd->port()) + " SSH_USER=" + quoted(sshd->user()) +
        " SSH_FINGERPRINT=" + quoted(sshd->host_key_fingerprint("ed25519").second) + " node " +
        quoted(MCP_CLIENT_SCRIPT));
    EXPECT_EQ(status, 0) << out << "\n--- Remote's log ---\n" << remote.log();
    EXPECT_NE(out.find("mcp-client: all checks passed"), std::string::npos) << out;
}

// The first node of an accessibility tree, depth-first, with this id; null when none has it.
const json* find_widget(const json& node, const std::string& id) {
    if (!node.is_object()) return nullptr;
    if (node.value("id", "") == id) return &node;
    if (const auto children = node.find("children");
        children != node.end() && children->is_array()) {
        for (const json& child : *children) {
            if (const json* found = find_widget(child, id)) return found;
        }
    }
    return nullptr;
}

// A node's bounds, logical pixels.
struct Box {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Box&) const = default;
};

std::optional<Box> bounds_of(const json* node) {
    if (!node) return std::nullopt;
    const auto bounds = node->find("bounds");
    if (bounds == node->end() || !bounds->is_object()) return std::nullopt;
    return Box{bounds->value("x", 0.0), bounds->value("y", 0.0), bounds->value("width", 0.0),
               bounds->value("height", 0.0)};
}

// "{width}×{height}", the remote picture's size as the surface's value gives it.
std::optional<std::pair<int, int>> picture_size(const json* surface) {
    const std::string value = surface ? surface->value("value", std::string()) : std::string();
    const std::string times = "\xC3\x97";  // U+00D7 in UTF-8
    const auto at = value.find(times);
    if (at == std::string::npos) return std::nullopt;
    const char* end = value.data() + value.size();
    int width = 0, height = 0;
    const auto [width_end, width_error] = std::from_chars(value.data(), value.data() + at, width);
    const auto [height_end, height_error] =
        std::from_chars(value.data() + at + times.size(), end, height);
    if (width_error != std::errc() || width_end != value.data() + at ||
        height_error != std::errc() || height_end != end)
        return std::nullopt;
    return std::pair{width, height};
}

// Reads the accessibility tree until `ready` accepts it, for up to ten seconds; the last read.
json tree_when(const HeadlessRemote& remote, const std::function<bool(const json&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        json tree = remote.agent("tree");
        if (ready(tree) || std::chrono::steady_clock::now() >= deadline) return tree;
        std::this_thread::sleep_for(50ms);
    }
}

// A captured frame's pixels.
class Capture {
  public:
    explicit Capture(const std::string& png)
        : surface_(cairo_image_surface_create_from_png(png.c_str())) {
        cairo_surface_flush(surface_);
    }
    ~Capture() { cairo_surface_destroy(surface_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    bool readable() const {
        const cairo_format_t format = cairo_image_surface_get_format(surface_);
        return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS &&
               (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24);
    }
    int width() const { return cairo_image_surface_get_width(surface_); }
    int height() const { return cairo_image_surface_get_height(surface_); }
    bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width() && y < height(); }
    // 0xRRGGBB (premultiplied, which changes nothing for the opaque pixels of a frame).
    std::uint32_t at(int x, int y) const {
        const unsigned char* row =
            cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, row + 4 * x, sizeof pixel);
        return pixel & 0xFFFFFF;
    }

  private:
    cairo_surface_t* surface_;
};

bool same_colour(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        const int difference =
            static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(difference) > 2) return false;
    }
    return true;
}

std::string hex(std::uint32_t colour) {
    char text[8];
    std::snprintf(text, sizeof text, "%06x", colour & 0xFFFFFF);
    return text;
}

// A 1280×800 capture at scale 1 shows the VNC server's root colour well inside `shown` (10% in
// from each edge) and something else just outside each edge that lies in the frame.
void expect_remote_picture_at(const std::string& png, const Box& shown) {
    SCOPED_TRACE(png);
    const Capture capture(png);
    ASSERT_TRUE(capture.readable());
    ASSERT_EQ(capture.width(), 1280);
    ASSERT_EQ(capture.height(), 800);
    const std::uint32_t root = testing::VncServer::root_colour;
    for (const double across : {0.1, 0.9}) {
        for (const double down : {0.1, 0.9}) {
            const int x = static_cast<int>(shown.x + shown.width * across);
            const int y = static_cast<int>(shown.y + shown.height * down);
            EXPECT_TRUE(same_colour(capture.at(x, y), root))
                << hex(capture.at(x, y)) << " inside at " << x << "," << y;
        }
    }
    const int middle_x = static_cast<int>(shown.x + shown.width / 2);
    const int middle_y = static_cast<int>(shown.y + shown.height / 2);
    const std::pair<int, int> outside[] = {
        {static_cast<int>(std::floor(shown.x)) - 3, middle_y},
        {static_cast<int>(std::ceil(shown.x + shown.width)) + 2, middle_y},
        {middle_x, static_cast<int>(std::floor(shown.y)) - 3},
        {middle_x, static_cast<int>(std::ceil(shown.y + shown.height)) + 2}};
    int looked = 0;
    for (const auto& [x, y] : outside) {
        if (!capture.contains(x, y)) continue;
        ++looked;
        EXPECT_FALSE(same_colour(capture.at(x, y), root))
            << "the picture spills outside its bounds at " << x << "," << y;
    }
    // The 4:3 picture leaves room beside it in the wider page at either scale.
    EXPECT_GE(looked, 2);
}

// An agent answers the page's sign-in question as assistive technology would: text into the
// field, then the button. The connect it waits on says what is asked; the password appears in
// no tree, capture or log.
TEST(Agent, AnswersTheSignInQuestionThroughTheAccessibilityTree) {
    std::string why;
    auto sshd = testing::SshServer::start(why);
    ASSERT_TRUE(sshd) << why;
    if (!sshd->passwords()) GTEST_SKIP() << "password logins need root to make a test user";
    auto vnc = testing::VncServer::start(why, "hunter22");
    ASSERT_TRUE(vnc) << why;
    HeadlessRemote remote({"REMOTE_LIVE_SESSIONS=1", "DBUS_SESSION_BUS_ADDRESS="});
    ASSERT_TRUE(remote.ready()) << remote.log();
    const std::string id = "55555555-5555-4555-8555-555555555555";
    remote.agent(
        upsert(id, "Password shell", "127.0.0.1", sshd->port(), sshd->user(), "Ssh", "Password"));
    const std::string connection = "remote.connection:" + id;
    remote.agent("invoke " + connection + " connect --wait");  // refused: the key is new
    const std::string fingerprint = sshd->host_key_fingerprint("ed25519").second;
    ASSERT_EQ(
        remote.agent("invoke remote.session:" + id + " trust-host-key fingerprint=" + fingerprint),
        json({{"status", "completed"}}));

    json waited = remote.agent("invoke " + connection + " connect --wait");
    ASSERT_EQ(waited.value("status", ""), "running") << waited.dump();
    EXPECT_EQ(waited["sign_in"], json({{"prompt", "Password for " + sshd->user() + "@127.0.0.1"},
                                       {"hidden", true},
                                       {"field", "remote.session.secret"},
                                       {"submit", "remote.session.secret-submit"}}));
    const std::string operation = std::to_string(waited.value("operation", 0));
    const json asked = remote.agent("tree");
    const json* field = find_widget(asked, "remote.session.secret");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->value("role", ""), "password");

    // A wrong one, read from standard input, is asked again.
    EXPECT_EQ(remote.agent("act remote.session.secret text=-", "wrong-guess-7\n"),
              json({{"status", "completed"}}));
    EXPECT_EQ(remote.agent("tree").dump().find("wrong-guess-7"), std::string::npos);
    EXPECT_EQ(remote.agent("act remote.session.secret-submit"), json({{"status", "completed"}}));
    const json refused = tree_when(remote, [](const json& tree) {
        return find_widget(tree, "remote.session.secret-refused") != nullptr;
    });
    ASSERT_NE(find_widget(refused, "remote.session.secret-refused"), nullptr) << refused.dump(2);
    EXPECT_EQ(find_widget(refused, "remote.session.secret-refused")->value("label", ""),
              "Wrong password");
    EXPECT_EQ(remote.agent("poll " + operation).value("status", ""), "running");

    const std::string password = testing::SshServer::password;
    EXPECT_EQ(remote.agent("act remote.session.secret 'text=" + password + "'"),
              json({{"status", "completed"}}));
    const std::string capture = (remote.root() / "asked.png").string();
    remote.agent("capture " + capture);
    EXPECT_EQ(remote.agent("tree").dump().find(password), std::string::npos);
    EXPECT_EQ(remote.agent("act remote.session.secret-submit"), json({{"status", "completed"}}));
    json polled;
    for (int i = 0; i < 200; ++i) {
        polled = remote.agent("poll " + operation);
        if (polled.value("status", "") != "running") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(polled, json({{"status", "completed"}})) << remote.log();

    // VNC Authentication, asked the same way.
    const std::string screen = "66666666-6666-4666-8666-666666666666";
    remote.agent(upsert(screen, "Locked screen", "127.0.0.1", vnc->port(), "", "Vnc", "Password"));
    waited = remote.agent("invoke remote.connection:" + screen + " connect --wait");
    ASSERT_EQ(waited.value("status", ""), "running") << waited.dump();
    EXPECT_EQ(waited["sign_in"].value("prompt", ""), "VNC password for 127.0.0.1");
    remote.agent("act remote.session.secret text=-", "hunter22\n");
    remote.agent("act remote.session.secret-submit");
    for (int i = 0; i < 200; ++i) {
        polled = remote.agent("poll " + std::to_string(waited.value("operation", 0)));
        if (polled.value("status", "") != "running") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(polled, json({{"status", "completed"}})) << remote.log();

    const std::string log = remote.log();
    for (const std::string& secret :
         {password, std::string("wrong-guess-7"), std::string("hunter22")})
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    std::ifstream png(capture, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(png)), {});
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(password), std::string::npos);
}

// Out of the box a device's endpoint id goes to the network, never to a simulated device whose
// picture a person could take for their machine; with no rendezvous the session says what to set.
TEST(Agent, ADeviceSessionWithoutARendezvousSaysWhatToSet) {
    HeadlessRemote remote({"REMOTE_LIVE_SESSIONS=1", "MAVO_RELAY=", "REMOTE_RENDEZVOUS="});
    ASSERT_TRUE(remote.ready()) << remote.log();
    const std::string id = "55555555-5555-4555-8555-555555555555";
    remote.agent(upsert(id, "My desktop",
                        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", 0, "",
                        "Mavo", "DeviceIdentity"));
    const json outcome = remote.agent("invoke remote.connection:" + id + " connect --wait");
    EXPECT_NE(outcome.dump().find("No relay is configured: set REMOTE_RENDEZVOUS"),
              std::string::npos)
        << outcome.dump() << remote.log();
    EXPECT_NE(outcome.value("status", ""), "completed") << outcome.dump();
}

TEST(Agent, CapturesTheRemotePictureWhereTheTreePlacesItFittedAndOneToOne) {
    std::string why;
    auto vnc = testing::VncServer::start(why);
    ASSERT_TRUE(vnc) << why;
    HeadlessRemote remote({"REMOTE_LIVE_SESSIONS=1", "MAVO_UI_SCALE=1"});
    ASSERT_TRUE(remote.ready()) << remote.log();
    const std::string id = "44444444-4444-4444-8444-444444444444";
    ASSERT_EQ(
        remote.agent(upsert(id, "Framed screen", "127.0.0.1", vnc->port(), "", "Vnc", "Password")),
        json({{"status", "completed"}}));
    ASSERT_EQ(remote.agent("invoke remote.connection:" + id + " connect --wait"),
              json({{"status", "completed"}}))
        << remote.log();

    // Placed once the first framebuffer arrived: bounds with the picture's own proportions.
    const auto placed = [](const json& tree) {
        const json* surface = find_widget(tree, "remote.session.surface");
        const auto box = bounds_of(surface);
        const auto size = picture_size(surface);
        return box && size && box->width > 0 &&
               std::abs(box->width * size->second - box->height * size->first) <
                   0.01 * box->width * size->second;
    };
    json tree = tree_when(remote, placed);
    ASSERT_TRUE(placed(tree)) << "the remote picture was never placed\n"
                              << tree.dump(2) << '\n'
                              << remote.log();
    const json* surface = find_widget(tree, "remote.session.surface");
    const auto size = *picture_size(surface);
    EXPECT_EQ(size, (std::pair<int, int>{testing::VncServer::width, testing::VncServer::height}));
    const Box fit = *bounds_of(surface);
    const json* scale = find_widget(tree, "remote.session.scale");
    ASSERT_NE(scale, nullptr) << tree.dump(2);
    EXPECT_TRUE(scale->value("toggled", false)) << "a new session fits the picture to the page";
    EXPECT_GT(fit.width, size.first);  // enlarged: the page is far bigger than 320×240
    EXPECT_GT(fit.height, size.second);
    const std::string fit_png = (remote.root() / "fit.png").string();
    EXPECT_EQ(remote.agent("capture " + fit_png).value("written", ""), fit_png);
    expect_remote_picture_at(fit_png, fit);

    // 1:1: the framebuffer's own size, centred where the fitted picture was.
    EXPECT_EQ(remote.agent("act remote.session.scale toggle"), json({{"status", "completed"}}));
    tree = tree_when(remote, [&](const json& t) {
        const json* toggle = find_widget(t, "remote.session.scale");
        const auto box = bounds_of(find_widget(t, "remote.session.surface"));
        return toggle && !toggle->value("toggled", true) && box && *box != fit;
    });
    scale = find_widget(tree, "remote.session.scale");
    ASSERT_NE(scale, nullptr) << tree.dump(2);
    EXPECT_FALSE(scale->value("toggled", true)) << tree.dump(2);
    surface = find_widget(tree, "remote.session.surface");
    const auto one_to_one = bounds_of(surface);
    ASSERT_TRUE(one_to_one && *one_to_one != fit) << "the picture did not move\n" << tree.dump(2);
    EXPECT_EQ(picture_size(surface), size);
    EXPECT_DOUBLE_EQ(one_to_one->width, size.first);
    EXPECT_DOUBLE_EQ(one_to_one->height, size.second);
    EXPECT_NEAR(one_to_one->x + one_to_one->width / 2, fit.x + fit.width / 2, 1.0);
    EXPECT_NEAR(one_to_one->y + one_to_one->height / 2, fit.y + fit.height / 2, 1.0);
    const std::string one_png = (remote.root() / "one-to-one.png").string();
    EXPECT_EQ(remote.agent("capture " + one_png).value("written", ""), one_png);
    expect_remote_picture_at(one_png, *one_to_one);
}

std::string share_command(const fs::path& state, const std::string& arguments) {
    return testing::share_command(REMOTE_SHARE_BINARY, state, arguments);
}

// The status line of the session page, as the tree says it.
std::string session_status(const json& tree) {
    const json* status = find_widget(tree, "remote.session.status");
    return status ? status->value("label", "") : "";
}

// Two devices on one machine: Remote (headless) in one network namespace, `remote-share serve`
// in another with a screen of one colour, a broker beside it, and a device profile for it.
class TwoDevices {
  public:
    static constexpr std::uint32_t colour = 0x2080c0;
    static constexpr const char* profile = "66666666-6666-4666-8666-666666666666";

    struct Layout {
        testing::XServer::Screen screen = testing::XServer::Screen::Fixed;
        // Each end behind a router of its own, with a relay whose passwords come from a
        // secret: the target has it, and the viewer too unless `viewer_secret` says otherwise.
        std::optional<testing::NatRouters> routers;
        std::optional<std::string> viewer_secret;
        // Addresses the viewer may take later, besides its own.
        std::vector<std::string> viewer_moves;
    };

    // Empty when all is ready, else why not; `skip` when this machine cannot make namespaces.
    std::string start(bool& skip) { return start(skip, Layout{}); }
    std::string start(bool& skip, const Layout& layout) {
        std::string why;
        network_ = layout.routers ? testing::DeviceNetwork::start_behind_nats(why, *layout.routers)
                                  : testing::DeviceNetwork::start(why);
        skip = !network_ && ::geteuid() != 0;
        if (!network_) return why;
        // ICE is told each end's address. Left to find them itself, ICE now and then sees no
        // address at all on a namespace's freshly made link, and the session never starts;
        // that is the test network's doing, not what is tested here.
        std::vector<std::string> target_ice = {"REMOTE_ICE_ADDRESSES=" +
                                               network_->target_address()},
                                 viewer_ice = {"REMOTE_ICE_ADDRESSES=" +
                                               network_->viewer_address()};
        for (const std::string& address : layout.viewer_moves)
            viewer_ice.front() += " " + address;
        if (layout.routers) {
            const std::string secret = "relay-secret-" + std::to_string(::getpid());
            relay_ = testing::IceServer::start_in(network_->meeting(), network_->meeting_address(),
                                                  why, secret);
            if (!relay_) return why;
            const std::string servers = "REMOTE_ICE_SERVERS=" + relay_->turn_uri("remote");
            target_ice.insert(target_ice.end(), {servers, "REMOTE_TURN_SECRET=" + secret});
            viewer_ice.insert(
                viewer_ice.end(),
                {servers, "REMOTE_TURN_SECRET=" + layout.viewer_secret.value_or(secret)});
        }
        const testing::XServer::Screen screen = layout.screen;
        screen_ = testing::XServer::start(800, 600, why, screen);
        if (!screen_ || !screen_->paint_root(colour)) return "no screen: " + why;
        broker_ =
            testing::MqttBroker::start_in(network_->meeting(), network_->meeting_address(), why);
        if (!broker_) return why;
        std::vector<std::string> viewer_env = {
            "REMOTE_LIVE_SESSIONS=1", "MAVO_UI_SCALE=1",
            "MAVO_RELAY=", "REMOTE_RENDEZVOUS=" + broker_->url()};
        viewer_env.insert(viewer_env.end(), viewer_ice.begin(), viewer_ice.end());
        remote_.emplace(viewer_env,
                        std::vector<std::string>{"ip", "netns", "exec", network_->viewer()});
        if (!remote_->ready()) return "Remote did not start: " + remote_->log();
        target_state_ = remote_->root() / "target-state";
        fs::create_directories(target_state_);
        fs::permissions(target_state_, fs::perms(0700));
        viewer_id_ = share_command(remote_->root() / "state", "id");
        target_id_ = share_command(target_state_, "id");
        if (viewer_id_.size() != 64 || target_id_.size() != 64)
            return "no device ids: " + viewer_id_ + " " + target_id_;
        share_command(target_state_, "allow " + viewer_id_ + " Laptop");
        target_.emplace(REMOTE_SHARE_BINARY, network_->target(), target_state_, screen_->display(),
                        broker_->url(), target_ice);
        // Slow to start on a loaded machine: its own start is not what is tested here.
        if (!target_->said("waiting for a viewer", 20s))
            return "serve did not start: " + target_->log();
        remote_->agent(upsert(profile, "Desk", target_id_, 0, "", "Mavo", "DeviceIdentity"));
        return {};
    }

    HeadlessRemote& remote() { return *remote_; }
    testing::SharingDevice& target() { return *target_; }
    const testing::XServer& screen() const { return *screen_; }
    testing::MqttBroker& broker() { return *broker_; }
    testing::DeviceNetwork& network() { return *network_; }
    const std::string& viewer_id() const { return viewer_id_; }
    std::string share(const std::string& arguments) const {
        return share_command(target_state_, arguments);
    }
    std::string logs() const {
        return remote_->log() + target_->log() + (relay_ ? relay_->log() : std::string());
    }

  private:
    std::unique_ptr<testing::DeviceNetwork> network_;
    std::unique_ptr<testing::IceServer> relay_;
    std::unique_ptr<testing::XServer> screen_;
    std::unique_ptr<testing::MqttBroker> broker_;
    std::optional<HeadlessRemote> remote_;
    std::optional<testing::SharingDevice> target_;
    fs::path target_state_;
    std::string viewer_id_, target_id_;
};

// Each test with two devices, ready: skipped where this machine cannot make namespaces.
class AgentAndDevice : public ::testing::Test {
  protected:
    virtual testing::XServer::Screen screen() const { return testing::XServer::Screen::Fixed; }
    void SetUp() override {
        bool skip = false;
        const std::string why = devices.start(skip, {.screen = screen()});
        if (skip) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    TwoDevices devices;
};

// The same where the target's screen can change resolution.
class AgentAndResizableDevice : public AgentAndDevice {
  protected:
    testing::XServer::Screen screen() const override { return testing::XServer::Screen::Resizable; }
};

// Waits for the session page's status to say `text`.
bool status_says(HeadlessRemote& remote, const std::string& text, json& tree,
                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        tree = remote.agent("tree");
        if (session_status(tree).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// Connects to the device profile and waits for its picture: the tree once it is shown, or
// nothing, with what went wrong in `failure`.
std::optional<json> connect_and_see(TwoDevices& devices, std::string& failure) {
    HeadlessRemote& remote = devices.remote();
    const json connected = remote.agent(
        "invoke remote.connection:" + std::string(TwoDevices::profile) + " connect --wait");
    if (connected != json({{"status", "completed"}})) {
        failure = connected.dump() + "\n" + devices.logs();
        return std::nullopt;
    }
    json tree = tree_when(remote, [](const json& t) {
        return picture_size(find_widget(t, "remote.session.surface")).has_value();
    });
    if (!picture_size(find_widget(tree, "remote.session.surface"))) {
        failure = "no picture\n" + devices.logs();
        return std::nullopt;
    }
    return tree;
}

// The target's colour inside the picture where the tree places it (away from its middle, where
// the target's pointer is drawn), as Remote captures it; nothing when there is no picture.
std::optional<std::uint32_t> target_colour_seen(HeadlessRemote& remote, const json& tree) {
    const auto shown = bounds_of(find_widget(tree, "remote.session.surface"));
    const std::string png = (remote.root() / "device.png").string();
    if (!shown || remote.agent("capture " + png).value("written", "") != png) return std::nullopt;
    const Capture capture(png);
    const int x = static_cast<int>(shown->x + shown->width / 4);
    const int y = static_cast<int>(shown->y + shown->height / 4);
    if (!capture.readable() || !capture.contains(x, y)) return std::nullopt;
    return capture.at(x, y);
}

// True when the target's picture shows `colour`.
bool shows_colour(HeadlessRemote& remote, const json& tree, std::uint32_t colour) {
    const auto seen = target_colour_seen(remote, tree);
    if (!seen) return false;
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((*seen >> shift) & 0xFF) -
                     static_cast<int>((colour >> shift) & 0xFF)) > 12)
            return false;
    return true;
}

// True when the picture shows `colour` within five seconds.
bool comes_to_show(HeadlessRemote& remote, const json& tree, std::uint32_t colour) {
    for (int i = 0; i < 100; ++i) {
        if (shows_colour(remote, tree, colour)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void expect_target_colour(HeadlessRemote& remote, const json& tree) {
    const auto seen = target_colour_seen(remote, tree);
    ASSERT_TRUE(seen) << "no picture where the tree places it";
    for (int shift : {0, 8, 16})
        EXPECT_NEAR(static_cast<int>((*seen >> shift) & 0xFF),
                    static_cast<int>((TwoDevices::colour >> shift) & 0xFF), 12)
            << hex(*seen);
}

// A real device: Remote reaches `remote-share serve` through the broker, sees the target's
// screen in its own decoded picture, and ends as the target says: revoked when the device is
// denied mid-stream.
TEST_F(AgentAndDevice, ReachesARealDeviceThroughTheRendezvousAndIsRevokedWhenDenied) {
    HeadlessRemote& remote = devices.remote();
    // The id Remote shows for pairing is the one remote-share prints on the same device.
    const json list = remote.agent("tree");
    const json* own = find_widget(list, "remote.list.device-id");
    ASSERT_NE(own, nullptr) << list.dump(2);
    EXPECT_EQ(own->value("value", ""), devices.viewer_id());

    EXPECT_EQ(remote.agent("invoke remote.connection:" + std::string(TwoDevices::profile) +
                           " connect --wait"),
              json({{"status", "completed"}}))
        << devices.logs();
    const auto placed = [](const json& tree) {
        const auto size = picture_size(find_widget(tree, "remote.session.surface"));
        return size && size->first == 800;
    };
    json tree = tree_when(remote, placed);
    ASSERT_TRUE(placed(tree)) << tree.dump(2) << devices.logs();
    EXPECT_EQ(picture_size(find_widget(tree, "remote.session.surface")),
              (std::pair<int, int>{800, 600}));
    EXPECT_TRUE(devices.target().said("Laptop (" + devices.viewer_id() + ") connected"))
        << devices.logs();
    // Agents read which way the link goes: straight, on one network.
    const std::string session = "remote.session:" + std::string(TwoDevices::profile);
    json resources;
    for (int i = 0; i < 100; ++i) {
        resources = remote.agent("list");
        const json* found = find_resource(resources, session);
        if (found && found->contains("properties")) break;
        std::this_thread::sleep_for(50ms);
    }
    const json* described = find_resource(resources, session);
    ASSERT_NE(described, nullptr) << resources.dump(2);
    EXPECT_EQ(described->value("properties", json::object()).value("path", ""), "Direct")
        << described->dump(2);

    expect_target_colour(remote, tree);

    // A still screen sends nothing new; the first change after the stillness still arrives.
    std::this_thread::sleep_for(2s);
    constexpr std::uint32_t changed = 0xd05020;
    ASSERT_TRUE(devices.screen().paint_root(changed));
    EXPECT_TRUE(comes_to_show(remote, tree, changed)) << devices.logs();

    // Denied during the stream: the viewer is told, and says so.
    devices.share("deny " + devices.viewer_id());
    EXPECT_TRUE(status_says(remote, "Target revoked workspace control", tree, 10s))
        << tree.dump(2) << devices.logs();
    EXPECT_TRUE(devices.target().said("ended: the device was denied")) << devices.logs();
}

// The viewer's network drops out for a few seconds: the session is not ended. The page says it
// is reconnecting, a new link is made through the rendezvous, and the picture goes on from a
// fresh one (what the target showed during the outage arrives).
TEST_F(AgentAndDevice, ABriefOutageIsRepairedWithoutEndingTheSession) {
    HeadlessRemote& remote = devices.remote();
    std::string failure;
    const auto seen = connect_and_see(devices, failure);
    ASSERT_TRUE(seen) << failure;
    json tree = *seen;
    expect_target_colour(remote, tree);

    const auto cut_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(devices.network().cut_viewer(true));
    EXPECT_TRUE(status_says(remote, "Reconnecting\u2026", tree, 8s))
        << tree.dump(2) << devices.logs();
    constexpr std::uint32_t changed = 0x30a050;
    ASSERT_TRUE(devices.screen().paint_root(changed));
    std::this_thread::sleep_until(cut_at + 5s);
    ASSERT_TRUE(devices.network().cut_viewer(false));

    EXPECT_TRUE(status_says(remote, "Connected", tree, 20s)) << tree.dump(2) << devices.logs();
    EXPECT_TRUE(comes_to_show(remote, tree, changed)) << devices.logs();
    // The target served the same viewer a second time.
    const std::string served = devices.target().log();
    const std::string connected = "Laptop (" + devices.viewer_id() + ") connected";
    const auto first = served.find(connected);
    EXPECT_NE(first, std::string::npos) << served;
    EXPECT_NE(served.find(connected, first + 1), std::string::npos) << served;
}

// The viewer's network changes under the session (it takes another address): a brief outage
// like any other, repaired through a new connection to the rendezvous and a new link.
TEST(AgentAndMovingDevice, AViewerThatChangesItsAddressKeepsItsSession) {
    TwoDevices devices;
    bool skip = false;
    const std::string why = devices.start(skip, {.viewer_moves = {"198.18.0.3"}});
    if (skip) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    HeadlessRemote& remote = devices.remote();
    std::string failure;
    const auto seen = connect_and_see(devices, failure);
    ASSERT_TRUE(seen) << failure;
    json tree = *seen;
    ASSERT_TRUE(devices.network().move_viewer("198.18.0.3"));
    EXPECT_TRUE(status_says(remote, "Reconnecting\u2026", tree, 10s))
        << tree.dump(2) << devices.logs();
    constexpr std::uint32_t changed = 0x6040a0;
    ASSERT_TRUE(devices.screen().paint_root(changed));
    EXPECT_TRUE(status_says(remote, "Connected", tree, 20s)) << tree.dump(2) << devices.logs();
    EXPECT_TRUE(comes_to_show(remote, tree, changed)) << devices.logs();
}

// A longer outage ends the session as relay disconnected; once the network is back, one press
// of Reconnect starts a new session to the same device.
TEST_F(AgentAndDevice, ALongOutageEndsTheSessionAndReconnectStartsAnother) {
    HeadlessRemote& remote = devices.remote();
    std::string failure;
    const auto seen = connect_and_see(devices, failure);
    ASSERT_TRUE(seen) << failure;
    json tree = *seen;
    ASSERT_TRUE(devices.network().cut_viewer(true));
    EXPECT_TRUE(status_says(remote,
                            "Encrypted relay disconnected: The link to the device broke and could "
                            "not be made again",
                            tree, 30s))
        << tree.dump(2) << devices.logs();
    ASSERT_TRUE(devices.network().cut_viewer(false));
    ASSERT_NE(find_widget(tree, "remote.session.reconnect"), nullptr) << tree.dump(2);
    EXPECT_EQ(remote.agent("act remote.session.reconnect"), json({{"status", "completed"}}));
    EXPECT_TRUE(status_says(remote, "Connected", tree, 30s)) << tree.dump(2) << devices.logs();
    tree = tree_when(remote, [](const json& t) {
        return picture_size(find_widget(t, "remote.session.surface")).has_value();
    });
    expect_target_colour(remote, tree);
}

// The target's sharing dies without a word: the viewer says the target disconnected within
// 10 s.
TEST_F(AgentAndDevice, SaysTheTargetDisconnectedWhenItsSharingDies) {
    HeadlessRemote& remote = devices.remote();
    std::string failure;
    const auto seen = connect_and_see(devices, failure);
    ASSERT_TRUE(seen) << failure;
    json tree = *seen;
    devices.target().stop(SIGKILL);
    EXPECT_TRUE(status_says(remote, "Target disconnected", tree, 10s))
        << tree.dump(2) << devices.logs();
}

// The list row of the device profile, as the tree says it.
std::string device_row(const json& tree) {
    const json* row =
        find_widget(tree, "remote.connection:" + std::string(TwoDevices::profile) + ":select");
    return row ? row->value("label", "") : "";
}

// Waits until the device profile's row says `presence`.
bool row_says(HeadlessRemote& remote, const std::string& presence, json& tree,
              std::chrono::milliseconds timeout) {
    const std::string wanted = "Desk, Mavo device, " + presence + ",";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        tree = remote.agent("tree");
        if (device_row(tree).starts_with(wanted)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// The list shows the device as the rendezvous hears of it: online while it shares, offline
// within seconds of being killed, and of unknown status once the rendezvous itself is gone.
TEST_F(AgentAndDevice, ShowsTheDeviceOnlineThenOfflineWhenItIsKilled) {
    HeadlessRemote& remote = devices.remote();
    json tree;
    EXPECT_TRUE(row_says(remote, "online", tree, 10s)) << device_row(tree) << devices.logs();
    // The form's device picker offers it under the name it gives itself, online.
    remote.agent("act remote.connection:" + std::string(TwoDevices::profile) + ":edit");
    tree = tree_when(remote, [](const json& t) { return find_widget(t, "remote.device:0"); });
    const json* card = find_widget(tree, "remote.device:0");
    ASSERT_NE(card, nullptr) << tree.dump(2);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(card->value("label", ""), std::string(host).substr(0, 64));
    EXPECT_EQ(card->value("description", ""), "Online");
    EXPECT_EQ(card->value("value", ""), devices.share("id"));
    EXPECT_EQ(find_widget(tree, "remote.device:1"), nullptr) << "only the other device is offered";
    remote.agent("act remote.form.cancel");
    devices.target().stop(SIGKILL);
    EXPECT_TRUE(row_says(remote, "offline", tree, 10s)) << device_row(tree) << devices.logs();
    devices.broker().kill();
    EXPECT_TRUE(row_says(remote, "status unknown", tree, 10s))
        << device_row(tree) << devices.logs();
}

// The Mavo devices the new-connection form offers, by id: their names.
std::map<std::string, std::string> offered_devices(HeadlessRemote& remote) {
    remote.agent("act remote.connection.new");
    remote.agent("act remote.kind:Mavo toggle");
    const json tree = remote.agent("tree");
    std::map<std::string, std::string> offered;
    for (int i = 0;; ++i) {
        const json* card = find_widget(tree, "remote.device:" + std::to_string(i));
        if (!card) break;
        offered[card->value("value", "")] = card->value("label", "");
    }
    remote.agent("act remote.form.cancel");
    return offered;
}

// Two devices of one person keep their library in one synced folder: each learns the other's
// id and name from the document, with no id copied by hand, and neither offers itself.
TEST(AgentAndLibrary, DevicesSharingALibraryLearnEachOther) {
    const fs::path shared =
        fs::path(::testing::TempDir()) / ("remote-shared-" + std::to_string(::getpid()));
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(0700));
    HeadlessRemote laptop({"XDG_DATA_HOME=" + shared.string(), "REMOTE_DEVICE_NAME=Laptop"});
    HeadlessRemote desk({"XDG_DATA_HOME=" + shared.string(), "REMOTE_DEVICE_NAME=Desk\tat home"});
    ASSERT_TRUE(laptop.ready() && desk.ready());
    const auto own_id = [](HeadlessRemote& remote) {
        const json tree = remote.agent("tree");
        const json* shown = find_widget(tree, "remote.list.device-id");
        return shown ? shown->value("value", "") : std::string();
    };
    const std::string laptop_id = own_id(laptop), desk_id = own_id(desk);
    ASSERT_EQ(laptop_id.size(), 64u);
    ASSERT_EQ(desk_id.size(), 64u);
    std::map<std::string, std::string> seen_by_laptop, seen_by_desk;
    for (int i = 0; i < 100; ++i) {
        seen_by_laptop = offered_devices(laptop);
        seen_by_desk = offered_devices(desk);
        if (seen_by_laptop.size() == 1 && seen_by_desk.size() == 1) break;
        std::this_thread::sleep_for(100ms);
    }
    // The name another device gave itself is cleaned before it is shown.
    EXPECT_EQ(seen_by_laptop, (std::map<std::string, std::string>{{desk_id, "Desk at home"}}));
    EXPECT_EQ(seen_by_desk, (std::map<std::string, std::string>{{laptop_id, "Laptop"}}));

    // Knowing the laptop lets it control nothing: that takes a step on the desk itself, which
    // writes the list remote-share serves by.
    const fs::path desk_state = desk.root() / "state";
    EXPECT_EQ(share_command(desk_state, "list").find(laptop_id), std::string::npos);
    desk.agent("act remote.connection.new");
    desk.agent("act remote.kind:Mavo toggle");
    EXPECT_EQ(desk.agent("act remote.device:0:allow"), json({{"status", "completed"}}));
    const json tree = tree_when(
        desk, [](const json& t) { return find_widget(t, "remote.device:0:allowed") != nullptr; });
    EXPECT_NE(find_widget(tree, "remote.device:0:allowed"), nullptr) << tree.dump(2);
    EXPECT_EQ(find_widget(tree, "remote.device:0:allow"), nullptr);
    const std::string listed = share_command(desk_state, "list");
    EXPECT_NE(listed.find(laptop_id), std::string::npos) << listed;
    EXPECT_NE(listed.find("Laptop"), std::string::npos) << listed;
    // The laptop's own list is untouched.
    EXPECT_EQ(share_command(laptop.root() / "state", "list").find(desk_id), std::string::npos);
    fs::remove_all(shared);
}

// The profile names one device; a broker in the middle hands what is meant for it to another
// device, which serves this viewer gladly. That device cannot read the request, nothing is
// shown, and the viewer says its device is not there: no server in the middle can stand in for
// the profile's device.
TEST_F(AgentAndDevice, AnotherDeviceCannotStandInForTheProfilesDevice) {
    HeadlessRemote& remote = devices.remote();
    const fs::path elsewhere = remote.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0700));
    const std::string named = share_command(elsewhere, "id");
    const std::string serving = devices.share("id");
    ASSERT_EQ(named.size(), 64u);
    const std::string profile = "67676767-6767-4767-8767-676767676767";
    remote.agent(upsert(profile, "Desk at home", named, 0, "", "Mavo", "DeviceIdentity"));

    // What reaches the named device's inbox first (the request) is left in the other's.
    const fs::path request = remote.root() / "request";
    const std::string address = devices.network().meeting_address();
    std::thread middle([&] {
        testing::run_command("ip netns exec " + devices.network().meeting() + " mosquitto_sub -h " +
                             address + " -p " + std::to_string(devices.broker().port()) +
                             " -t 'remote/v1/inbox/" + named + "' -C 1 -N -W 30 > '" +
                             request.string() + "' 2>/dev/null");
        devices.broker().publish_file("remote/v1/inbox/" + serving, request);
    });
    std::this_thread::sleep_for(1s);  // the middle is listening
    remote.agent("invoke remote.connection:" + profile + " connect");
    middle.join();
    EXPECT_TRUE(devices.target().said("dropped a message not sealed to this device"))
        << devices.logs();
    json tree;
    EXPECT_TRUE(status_says(remote, "Target disconnected", tree, 25s))
        << tree.dump(2) << devices.logs();
    EXPECT_FALSE(picture_size(find_widget(tree, "remote.session.surface")));
    EXPECT_FALSE(devices.target().said("connected", 0ms)) << devices.logs();
}

// Routers that leave no path between the ends, and a viewer whose relay secret is not the
// relay's: the relay gives the viewer no address, and the session ends as relay disconnected,
// saying why.
TEST(AgentAndRelay, SaysWhyWhenTheRelayRefusesTheViewer) {
    TwoDevices devices;
    bool skip = false;
    const std::string why = devices.start(skip, {.routers = testing::NatRouters{.symmetric = true},
                                                 .viewer_secret = "not-the-relays-secret"});
    if (skip) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    HeadlessRemote& remote = devices.remote();
    remote.agent("invoke remote.connection:" + std::string(TwoDevices::profile) + " connect");
    json tree;
    EXPECT_TRUE(status_says(remote,
                            "Encrypted relay disconnected: The relay at " +
                                devices.network().meeting_address() +
                                ":3478 gave this device no address",
                            tree, 40s))
        << tree.dump(2) << devices.logs();
    EXPECT_FALSE(picture_size(find_widget(tree, "remote.session.surface")));
}

// The path a session took, as agents read it from the session's resource; empty until known.
std::string session_path(HeadlessRemote& remote, std::chrono::milliseconds timeout) {
    const std::string session = "remote.session:" + std::string(TwoDevices::profile);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const json resources = remote.agent("list");
        if (const json* found = find_resource(resources, session)) {
            const std::string path = found->value("properties", json::object()).value("path", "");
            if (!path.empty()) return path;
        }
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(100ms);
    }
}

// Each end behind a router of the kind `routers` says; the relay carries the session, which
// shows the target's picture and says it is relayed and through which relay.
void expect_relayed(const testing::NatRouters& routers) {
    TwoDevices devices;
    bool skip = false;
    const std::string why = devices.start(skip, {.routers = routers});
    if (skip) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    std::string failure;
    const auto tree = connect_and_see(devices, failure);
    ASSERT_TRUE(tree) << failure;
    expect_target_colour(devices.remote(), *tree);
    EXPECT_EQ(session_path(devices.remote(), 10s),
              "Relayed through " + devices.network().meeting_address())
        << devices.logs();
}

// Both homes behind routers that give each new destination a port of their own: no punched
// hole joins them, the relay does.
TEST(AgentAndRelay, RelaysBetweenSymmetricNatsAndSaysSo) {
    expect_relayed({.symmetric = true});
}

// Only TCP leaves either home: the relay is reached over TCP, and carries the session.
TEST(AgentAndRelay, RelaysOverTcpWhereUdpIsBlocked) {
    expect_relayed({.udp_blocked = true});
}

// Someone at the target sets another resolution, larger and then smaller: the viewer's picture
// follows, and the stream goes on.
TEST_F(AgentAndResizableDevice, FollowsTheTargetsScreenWhenItsResolutionChanges) {
    HeadlessRemote& remote = devices.remote();
    const std::string connect =
        "invoke remote.connection:" + std::string(TwoDevices::profile) + " connect --wait";
    json connected = remote.agent(connect);
    // Now and then the first link to a target sharing this X server does not come up (its
    // sending side waits on itself); what is tested here is what follows a link, so it is
    // asked for once more.
    if (connected != json({{"status", "completed"}})) connected = remote.agent(connect);
    ASSERT_EQ(connected, json({{"status", "completed"}})) << devices.logs();
    for (const std::pair<int, int>& size : {std::pair{800, 600}, {1024, 768}, {640, 480}}) {
        if (size.first != 800) {
            ASSERT_TRUE(devices.screen().resize(size.first, size.second));
        }
        const json tree = tree_when(remote, [&](const json& t) {
            return picture_size(find_widget(t, "remote.session.surface")) == size;
        });
        ASSERT_EQ(picture_size(find_widget(tree, "remote.session.surface")), size)
            << tree.dump(2) << devices.logs();
        expect_target_colour(remote, tree);
        EXPECT_EQ(session_status(tree).find("disconnected"), std::string::npos) << tree.dump(2);
    }
    EXPECT_TRUE(devices.target().said("the screen is now 640x480")) << devices.logs();
}

}  // namespace
}  // namespace remote
