// Remote as a user meets it: the real executable, a real X server (Xvfb), keys and clicks from
// xdotool, a close request like a window manager's, the window's accessibility tree as agents read
// it; and the snapshot switch.
// GoogleTest before Xlib, whose None macro would break it.
#include <gtest/gtest.h>

#include "ssh_server.hpp"
#include "support/run_command.hpp"
#include "support/text_lines.hpp"
#include "vnc_server.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolkit/ui/style.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A child process, killed if still running when the handle goes.
class Child {
  public:
    // The environment is the inherited one, less what `extra_env` sets and the variables named
    // in `dropped`, plus `extra_env`.
    Child(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
          const posix_spawn_file_actions_t* actions = nullptr,
          const std::vector<std::string>& dropped = {}) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view inherited(*entry);
            const auto sets = [&](const std::string& set) {
                return inherited.starts_with(set.substr(0, set.find('=') + 1));
            };
            const auto names = [&](const std::string& name) {
                return inherited.starts_with(name + "=");
            };
            if (std::none_of(extra_env.begin(), extra_env.end(), sets) &&
                std::none_of(dropped.begin(), dropped.end(), names))
                env.emplace_back(inherited);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> args, envp;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        for (auto& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status once the process ended within `timeout`, or nothing.
    std::optional<int> wait_for(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::string run(const std::string& command) {
    return remote::testing::run_command(command);
}

// A private X server on a free display number.
class VirtualDisplay {
  public:
    VirtualDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The server writes its display number to descriptor 9 (above anything the pipe got).
        posix_spawn_file_actions_adddup2(&actions, fds[1], 9);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "9", "-screen", "0",
                                                 "2800x1800x24", "-nolisten", "tcp", "-noreset"},
                        std::vector<std::string>{}, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    const std::string& name() const { return name_; }

  private:
    std::optional<Child> server_;
    std::string name_;
};

// The rail's and the page ground's colours, 0xRRGGBB.
std::pair<unsigned long, unsigned long> mavo_ui_colors() {
    const auto hex = [](const mavo_ui::Color& c) {
        const auto channel = [](float v) {
            return static_cast<unsigned long>(std::lround(v * 255));
        };
        return (channel(c.r) << 16) | (channel(c.g) << 8) | channel(c.b);
    };
    const auto& colors = mavo_ui::tokens::colors::colors();
    return {hex(colors.panel), hex(colors.ground)};
}

// Sends WM_DELETE_WINDOW, as a window manager's close button does.
bool request_close(const std::string& display_name, unsigned long window) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

// The colour of one pixel of a window, 0xRRGGBB.
std::optional<unsigned long> pixel_at(const std::string& display_name, unsigned long window, int x,
                                      int y) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return std::nullopt;
    std::optional<unsigned long> pixel;
    if (XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap)) {
        pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixel;
}

// The id of the visible window titled Remote once one is mapped (within ten seconds); empty if
// none appeared.
std::string mapped_remote_window(const std::string& display_name) {
    std::string window;
    // Only a mapped window can take focus and input; the window is created hidden.
    for (int i = 0; i < 200 && window.empty(); ++i) {
        window = run("DISPLAY=" + display_name +
                     " xdotool search --onlyvisible --name '^Remote$' 2>/dev/null");
        if (window.empty()) std::this_thread::sleep_for(50ms);
    }
    return window.substr(0, window.find('\n'));
}

// One session with the real window at a scale factor: it appears at the scaled size, shows the
// shell, receives keys and clicks in logical pixels, and closes cleanly.
void run_window_session(int scale) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const std::string on_display = "DISPLAY=" + display.name() + " ";
    const std::string trace = ::testing::TempDir() + "/remote-input.log";
    // Saved data of its own, never the user's.
    const std::string home = ::testing::TempDir() + "/remote-e2e-" + std::to_string(::getpid());
    posix_spawn_file_actions_t to_trace;
    posix_spawn_file_actions_init(&to_trace);
    posix_spawn_file_actions_addopen(&to_trace, 2, trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    Child remote({REMOTE_BINARY},
                 {"DISPLAY=" + display.name(), "SDL_VIDEODRIVER=x11", "MAVO_UI_ANIMATIONS=0",
                  "MAVO_UI_TRACE_INPUT=1", "MAVO_UI_SCALE=" + std::to_string(scale),
                  "XDG_DATA_HOME=" + home + "/data", "XDG_STATE_HOME=" + home + "/state"},
                 &to_trace);
    posix_spawn_file_actions_destroy(&to_trace);
    ASSERT_GT(remote.pid(), 0);

    const std::string window = mapped_remote_window(display.name());
    ASSERT_FALSE(window.empty()) << "no window titled Remote appeared";
    const std::string size = std::to_string(1280 * scale) + "x" + std::to_string(800 * scale);
    EXPECT_NE(run(on_display + "xdotool getwindowgeometry " + window).find("Geometry: " + size),
              std::string::npos);

    // The shell was presented: the navigation rail on the left, the page's ground beside it.
    const auto& colors = mavo_ui_colors();
    std::optional<unsigned long> rail, ground;
    for (int i = 0; i < 100 && rail != colors.first; ++i) {
        rail = pixel_at(display.name(), std::stoul(window), 30 * scale, 500 * scale);
        ground = pixel_at(display.name(), std::stoul(window), 700 * scale, 500 * scale);
        if (rail != colors.first) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(rail, colors.first);
    EXPECT_EQ(ground, colors.second);

    const auto at = [&](int x, int y) {
        return std::to_string(x * scale) + " " + std::to_string(y * scale);
    };
    run(on_display + "timeout 10 xdotool windowfocus --sync " + window +
        " key --clearmodifiers ctrl+n type 'ssh'");
    run(on_display + "timeout 10 xdotool mousemove --window " + window + " " + at(32, 80) +
        " click 1 mousemove --window " + window + " " + at(600, 400) + " click 1");
    EXPECT_FALSE(remote.wait_for(300ms).has_value()) << "Remote ended after input";

    ASSERT_TRUE(request_close(display.name(), std::stoul(window)));
    EXPECT_EQ(remote.wait_for(10s), 0);

    // What the application received, in logical pixels, each press with its own text once.
    std::ifstream log(trace);
    const std::string received((std::istreambuf_iterator<char>(log)),
                               std::istreambuf_iterator<char>());
    for (const char* line : {"input key press KeyN ctrl\n", "input key press KeyS text=s\n",
                             "input key press KeyH text=h\n", "input pointer press 32,80 primary\n",
                             "input pointer release 600,400 primary\n"}) {
        EXPECT_NE(received.find(line), std::string::npos) << line << "\nin:\n" << received;
    }
    EXPECT_EQ(received.find("text=n"), std::string::npos) << received;  // Ctrl+N typed nothing
}

TEST(Window, OpensTakesKeysAndClicksAndClosesCleanly) {
    run_window_session(1);
    run_window_session(2);
}

// Whether a store has written its device log (which it does only once it holds its lock).
bool store_ready(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".log") return true;
    }
    return false;
}

TEST(Window, ASecondInstanceSaysRemoteIsAlreadyRunning) {
    const std::string home = ::testing::TempDir() + "/remote-second-" + std::to_string(::getpid());
    const std::string env = "XDG_DATA_HOME=" + home + "/data XDG_STATE_HOME=" + home + "/state ";
    Child first({REMOTE_BINARY}, {"XDG_DATA_HOME=" + home + "/data",
                                  "XDG_STATE_HOME=" + home + "/state", "MAVO_UI_HEADLESS=1"});
    ASSERT_GT(first.pid(), 0);
    const std::string folder = home + "/data/org.remote.app";
    for (int i = 0; i < 200 && !store_ready(folder); ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(store_ready(folder)) << "the first instance never opened its store";
    const std::string out = run(
        "env " + env + "MAVO_UI_HEADLESS=1 timeout 10 " REMOTE_BINARY " 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("Remote is already running"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait_for(5s), 0);  // a clean stop on a termination request
}

TEST(Window, WithoutADisplayItSaysHowToRenderASnapshot) {
    const std::string out =
        run("env -u DISPLAY -u WAYLAND_DISPLAY " REMOTE_BINARY " 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("no display found"), std::string::npos) << out;
    EXPECT_NE(out.find("MAVO_UI_SNAPSHOT="), std::string::npos) << out;
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;  // one line, and the exit code
}

// Width and height from a PNG's header.
std::pair<unsigned, unsigned> png_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    const auto be32 = [&](int at) {
        return (unsigned{header[at]} << 24) | (unsigned{header[at + 1]} << 16) |
               (unsigned{header[at + 2]} << 8) | header[at + 3];
    };
    return {be32(16), be32(20)};
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Snapshot, IsTheSameBytesRunToRunWithPinnedFonts) {
    const std::string dir = ::testing::TempDir();
    const std::string pinned =
        "FONTCONFIG_FILE=" FIXTURES_DIR "/fonts.conf MAVO_UI_REVIEW_STATE=narrow-open ";
    for (const char* name : {"/first.png", "/second.png"}) {
        run("env -u DISPLAY " + pinned + "MAVO_UI_SNAPSHOT=" + dir + name + " " REMOTE_BINARY);
    }
    const std::string first = file_bytes(dir + "/first.png");
    ASSERT_GT(first.size(), 1000u);
    EXPECT_EQ(first, file_bytes(dir + "/second.png"));
}

TEST(Snapshot, WritesThePictureAtTheLogicalSizeTimesTheScale) {
    const std::string dir = ::testing::TempDir();
    struct Case {
        std::string environment;
        std::pair<unsigned, unsigned> size;
    };
    const Case cases[] = {
        {"", {1280, 800}},
        {"MAVO_UI_SCALE=2", {2560, 1600}},
        {"MAVO_UI_SIZE=700x600 MAVO_UI_REVIEW_STATE=narrow-open", {700, 600}},
    };
    for (const auto& c : cases) {
        const std::string png = dir + "/remote-snapshot.png";
        std::remove(png.c_str());
        const std::string out = run("env -u DISPLAY " + c.environment + " MAVO_UI_SNAPSHOT=" + png +
                                    " " + REMOTE_BINARY " 2>&1; echo \"exit=$?\"");
        EXPECT_NE(out.find("exit=0"), std::string::npos) << c.environment << ": " << out;
        EXPECT_EQ(png_size(png), c.size) << c.environment;
    }
    const std::string bad =
        run("env -u DISPLAY MAVO_UI_SNAPSHOT=/nonexistent/dir/x.png " REMOTE_BINARY
            " 2>&1; echo \"exit=$?\"");
    EXPECT_NE(bad.find("could not write the snapshot"), std::string::npos) << bad;
    EXPECT_NE(bad.find("exit=1"), std::string::npos) << bad;
}

TEST(Snapshot, EveryReviewStateOfTheSampleLibraryRenders) {
    const std::string dir = ::testing::TempDir();
    for (const char* state :
         {"", "narrow", "narrow-open", "form", "form-mavo", "session-ssh", "session-vnc",
          "session-rdp", "session-mavo", "session-connecting", "session-failed", "confirm-connect",
          "confirm-delete", "confirm-ssh-trust"}) {
        const std::string png = dir + "/review-" + (*state ? state : "none") + ".png";
        std::remove(png.c_str());
        const std::string out =
            // Without REMOTE_LIVE_SESSIONS: the sample addresses are never contacted.
            run("env -u DISPLAY -u REMOTE_LIVE_SESSIONS MAVO_REMOTE_SAMPLE=1 "
                "MAVO_UI_REVIEW_STATE=" +
                std::string(state) + " MAVO_UI_SNAPSHOT=" + png +
                " " REMOTE_BINARY " 2>&1; echo \"exit=$?\"");
        EXPECT_NE(out.find("exit=0"), std::string::npos) << state << ": " << out;
        EXPECT_EQ(png_size(png), (std::pair<unsigned, unsigned>{1280, 800})) << state;
    }
}

// The saved connections' names in a store, as mavo-doc reads them.
std::vector<std::string> stored_names(const std::string& folder) {
    const auto dump = nlohmann::json::parse(run(MAVO_DOC_BINARY " dump " + folder), nullptr, false);
    std::vector<std::string> names;
    if (dump.is_discarded()) return names;
    const auto connections = dump["root"]["map"]["connections"]["map"];
    for (const auto& [id, entry] : connections.items())
        names.push_back(entry["map"]["name"]["text"].get<std::string>());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SampleLibrary, SeedsAnEmptyStoreOnceAndThenShowsWhatIsStored) {
    const std::string home = ::testing::TempDir() + "/remote-sample-" + std::to_string(::getpid());
    std::filesystem::remove_all(home);
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + home + "/data",
                                          "XDG_STATE_HOME=" + home + "/state", "MAVO_UI_HEADLESS=1",
                                          "MAVO_REMOTE_SAMPLE=1"};
    const std::string folder = home + "/data/org.remote.app";
    const std::vector<std::string> samples = {"Backup Vault",    "Build Box",       "Edge Gateway",
                                              "Office NAS",      "Pi Cluster Head", "Studio Node",
                                              "Win Workstation", "Workshop Laptop"};
    for (int run_number = 0; run_number < 2; ++run_number) {
        Child remote({REMOTE_BINARY}, env);
        ASSERT_GT(remote.pid(), 0);
        for (int i = 0; i < 200 && !store_ready(folder); ++i)
            std::this_thread::sleep_for(25ms);
        std::this_thread::sleep_for(300ms);
        ::kill(remote.pid(), SIGTERM);
        ASSERT_EQ(remote.wait_for(5s), 0);
        // The second start finds the rows stored and adopts them: no second set of samples.
        EXPECT_EQ(stored_names(folder), samples) << "after run " << run_number + 1;
    }
    std::filesystem::remove_all(home);
}

using nlohmann::json;

// The first node of a tree, depth-first, that `wanted` accepts; null when none does.
const json* find_node_if(const json& node, const std::function<bool(const json&)>& wanted) {
    if (!node.is_object()) return nullptr;
    if (wanted(node)) return &node;
    if (const auto children = node.find("children");
        children != node.end() && children->is_array()) {
        for (const json& child : *children) {
            if (const json* found = find_node_if(child, wanted)) return found;
        }
    }
    return nullptr;
}

const json* find_node(const json& tree, const std::string& id) {
    return find_node_if(tree, [&](const json& node) { return node.value("id", "") == id; });
}

// A node's text member ("label", "value"); empty when the node or the member is absent.
std::string text_of(const json* node, const std::string& member) {
    return node ? node->value(member, std::string()) : std::string();
}

bool is_focused(const json& tree, const std::string& id) {
    const json* node = find_node(tree, id);
    return node && node->value("focused", false);
}

// The centre of a node's bounds in window pixels (logical pixels, at scale 1); nothing when the
// node is absent or was not painted.
std::optional<std::pair<int, int>> centre_of(const json* node) {
    if (!node) return std::nullopt;
    const auto bounds = node->find("bounds");
    if (bounds == node->end() || !bounds->is_object()) return std::nullopt;
    const double width = bounds->value("width", 0.0), height = bounds->value("height", 0.0);
    if (width <= 0 || height <= 0) return std::nullopt;
    return std::pair{static_cast<int>(std::lround(bounds->value("x", 0.0) + width / 2)),
                     static_cast<int>(std::lround(bounds->value("y", 0.0) + height / 2))};
}

// The list's row for the connection called `name` (its label starts "{name},"); null if none.
const json* row_named(const json& tree, const std::string& name) {
    const json* list = find_node(tree, "remote.list");
    if (!list) return nullptr;
    return find_node_if(*list, [&](const json& node) {
        return node.value("role", "") == "list_item" &&
               node.value("label", "").starts_with(name + ",");
    });
}

const json* dialog_in(const json& tree) {
    return find_node_if(tree, [](const json& node) { return node.value("role", "") == "dialog"; });
}

// The real window as a user drives it (xdotool) and as an agent reads it (remote-agent tree).
class DrivenWindow {
  public:
    DrivenWindow(std::string display_name, std::string window, std::string runtime)
        : display_(std::move(display_name)),
          window_(std::move(window)),
          runtime_(std::move(runtime)) {}

    // The accessibility tree the agent tool prints; null while the endpoint does not answer.
    json read_tree() const {
        json tree = json::parse(run("XDG_RUNTIME_DIR=" + runtime_ +
                                    " timeout 10 " REMOTE_AGENT_BINARY " tree 2>/dev/null"),
                                nullptr, false);
        return tree.is_object() && tree.contains("role") ? tree : json();
    }
    // Reads the tree until `ready` accepts it, for up to ten seconds; the last tree read.
    json until(const std::function<bool(const json&)>& ready) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        json last;
        for (;;) {
            last = read_tree();
            if (!last.is_null() && ready(last)) return last;
            if (std::chrono::steady_clock::now() >= deadline) return last;
            std::this_thread::sleep_for(50ms);
        }
    }
    // Clicks the middle of a node's bounds; false when it has none.
    bool click(const json* node) const {
        const auto centre = centre_of(node);
        if (!centre) return false;
        xdotool("mousemove --window " + window_ + " " + std::to_string(centre->first) + " " +
                std::to_string(centre->second) + " click 1");
        return true;
    }
    void xdotool(const std::string& arguments) const {
        run("DISPLAY=" + display_ + " timeout 10 xdotool " + arguments);
    }

  private:
    std::string display_;
    std::string window_;
    std::string runtime_;
};

// Remote in the real window against the test sshd, in a home of its own (data, state, runtime,
// trust store, log): `extra_env` adds to its environment, `dropped` names what it does not
// inherit. The profile and the host-key trust are set up as an agent does.
class SshWindow {
  public:
    SshWindow(const VirtualDisplay& display, const std::string& tag,
              const std::vector<std::string>& extra_env, const std::vector<std::string>& dropped)
        : home_(std::filesystem::path(::testing::TempDir()) / (tag + std::to_string(::getpid()))) {
        namespace fs = std::filesystem;
        fs::remove_all(home_);
        const fs::path runtime = home_ / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        const fs::path trust = home_ / "trust" / "known-hosts.json";
        fs::create_directories(trust.parent_path());
        fs::permissions(trust.parent_path(), fs::perms::owner_all);
        runtime_ = runtime.string();
        log_ = (home_ / "remote.log").string();
        posix_spawn_file_actions_t to_log;
        posix_spawn_file_actions_init(&to_log);
        posix_spawn_file_actions_addopen(&to_log, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<std::string> env = {"DISPLAY=" + display.name(),
                                        "SDL_VIDEODRIVER=x11",
                                        "MAVO_UI_ANIMATIONS=0",
                                        "MAVO_UI_SCALE=1",
                                        "XDG_DATA_HOME=" + (home_ / "data").string(),
                                        "XDG_STATE_HOME=" + (home_ / "state").string(),
                                        "XDG_RUNTIME_DIR=" + runtime_,
                                        "REMOTE_LIVE_SESSIONS=1",
                                        "REMOTE_SSH_KNOWN_HOSTS=" + trust.string()};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        remote_.emplace(std::vector<std::string>{REMOTE_BINARY}, env, &to_log, dropped);
        posix_spawn_file_actions_destroy(&to_log);
        if (remote_->pid() > 0) window_ = mapped_remote_window(display.name());
    }
    ~SshWindow() {
        remote_.reset();
        std::filesystem::remove_all(home_);
    }

    Child& remote() { return *remote_; }
    const std::string& window() const { return window_; }
    const std::string& runtime() const { return runtime_; }
    std::string log() const { return file_bytes(log_); }
    // remote-agent's answer to `arguments`.
    json agent(const std::string& arguments) const {
        return json::parse(run("XDG_RUNTIME_DIR=" + runtime_ +
                               " timeout 20 " REMOTE_AGENT_BINARY " " + arguments + " 2>&1"),
                           nullptr, false);
    }
    // Saves an SSH profile for `sshd` with `auth`, is refused on first contact and trusts the
    // key it was shown: the session starts again.
    void add_trusted_profile(const DrivenWindow& ui, const remote::testing::SshServer& sshd,
                             const std::string& id, const std::string& name,
                             const std::string& auth) const {
        const json upsert = {{"UpsertConnection",
                              {{"id", id},
                               {"name", name},
                               {"host", "127.0.0.1"},
                               {"port", sshd.port()},
                               {"user", sshd.user()},
                               {"kind", "Ssh"},
                               {"auth", auth},
                               {"group", ""}}}};
        ASSERT_TRUE(ui.until([](const json& t) { return t.is_object(); }).is_object());
        EXPECT_EQ(agent("dispatch remote.action '" + upsert.dump() + "'"),
                  json({{"status", "completed"}}));
        agent("invoke remote.connection:" + id + " connect --wait");
        const std::string fingerprint = sshd.host_key_fingerprint("ed25519").second;
        EXPECT_EQ(
            agent("invoke remote.session:" + id + " trust-host-key fingerprint=" + fingerprint),
            json({{"status", "completed"}}));
    }

  private:
    std::filesystem::path home_;
    std::string runtime_;
    std::string log_;
    std::optional<Child> remote_;
    std::string window_;
};

// Every step goes through a control the accessibility tree names and places: what an agent reads
// is what a user clicks.
TEST(Window, AddsAConnectionCancelsItsDeletionAndSearchesThroughItsAccessibleControls) {
    namespace fs = std::filesystem;
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const fs::path home =
        fs::path(::testing::TempDir()) / ("remote-a11y-" + std::to_string(::getpid()));
    fs::remove_all(home);
    const fs::path runtime = home / "run";  // where the automation endpoint is created
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string log = (home / "remote.log").string();
    posix_spawn_file_actions_t to_log;
    posix_spawn_file_actions_init(&to_log);
    posix_spawn_file_actions_addopen(&to_log, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Child remote(
        {REMOTE_BINARY},
        {"DISPLAY=" + display.name(), "SDL_VIDEODRIVER=x11", "MAVO_UI_ANIMATIONS=0",
         "MAVO_UI_SCALE=1", "XDG_DATA_HOME=" + (home / "data").string(),
         "XDG_STATE_HOME=" + (home / "state").string(), "XDG_RUNTIME_DIR=" + runtime.string()},
        &to_log, {"MAVO_REMOTE_SAMPLE", "REMOTE_LIVE_SESSIONS"});
    posix_spawn_file_actions_destroy(&to_log);
    ASSERT_GT(remote.pid(), 0);
    const std::string window = mapped_remote_window(display.name());
    ASSERT_FALSE(window.empty()) << "no window titled Remote appeared\n" << file_bytes(log);
    const DrivenWindow ui(display.name(), window, runtime.string());
    ui.xdotool("windowfocus --sync " + window);

    // A new connection, typed into the form. The rail and the page both offer New connection;
    // either will do once placed.
    const auto new_connection = [](const json& t) {
        return find_node_if(t, [](const json& node) {
            return node.value("id", "") == "remote.connection.new" && centre_of(&node);
        });
    };
    json tree = ui.until([&](const json& t) { return new_connection(t) != nullptr; });
    ASSERT_TRUE(ui.click(new_connection(tree))) << "no placed New connection control\n"
                                                << tree.dump(2) << '\n'
                                                << file_bytes(log);
    tree = ui.until([](const json& t) { return is_focused(t, "remote.field:name"); });
    EXPECT_EQ(text_of(find_node(tree, "remote.form.heading"), "label"), "New connection");
    ASSERT_TRUE(is_focused(tree, "remote.field:name")) << "the form opens in its name field\n"
                                                       << tree.dump(2);
    ui.xdotool("type 'Lab box'");
    tree = ui.until([](const json& t) {
        return text_of(find_node(t, "remote.field:name"), "value") == "Lab box";
    });
    EXPECT_EQ(text_of(find_node(tree, "remote.field:name"), "value"), "Lab box") << tree.dump(2);
    ASSERT_TRUE(ui.click(find_node(tree, "remote.field:host"))) << tree.dump(2);
    tree = ui.until([](const json& t) { return is_focused(t, "remote.field:host"); });
    ASSERT_TRUE(is_focused(tree, "remote.field:host")) << tree.dump(2);
    ui.xdotool("type 'box.example.com'");
    tree = ui.until([](const json& t) {
        return text_of(find_node(t, "remote.field:host"), "value") == "box.example.com";
    });
    EXPECT_EQ(text_of(find_node(tree, "remote.field:host"), "value"), "box.example.com");
    EXPECT_EQ(text_of(find_node(tree, "remote.field:port"), "value"), "22") << tree.dump(2);
    ASSERT_TRUE(ui.click(find_node(tree, "remote.form.save"))) << tree.dump(2);

    // Saved: one row, named and addressed as typed.
    tree = ui.until([](const json& t) { return row_named(t, "Lab box") != nullptr; });
    const json* row = row_named(tree, "Lab box");
    ASSERT_NE(row, nullptr) << "the saved connection is not listed\n"
                            << tree.dump(2) << '\n'
                            << file_bytes(log);
    EXPECT_EQ(text_of(row, "value"), "box.example.com:22");
    const std::string row_id = text_of(row, "id");
    ASSERT_TRUE(row_id.starts_with("remote.connection:") && row_id.ends_with(":select")) << row_id;
    const std::string prefix = row_id.substr(0, row_id.rfind(':'));

    // Delete asks first; cancelling keeps the connection and the form.
    ASSERT_TRUE(ui.click(find_node(*row, prefix + ":edit"))) << tree.dump(2);
    tree = ui.until([&](const json& t) {
        return text_of(find_node(t, "remote.form.heading"), "label") == "Edit connection" &&
               centre_of(find_node(t, prefix + ":delete")).has_value();
    });
    const json* delete_control = find_node(tree, prefix + ":delete");
    EXPECT_EQ(text_of(delete_control, "label"), "Delete connection");
    ASSERT_TRUE(ui.click(delete_control)) << "no placed Delete control on the edit form\n"
                                          << tree.dump(2);
    tree = ui.until([](const json& t) { return dialog_in(t) != nullptr; });
    ASSERT_NE(dialog_in(tree), nullptr) << "no confirmation\n" << tree.dump(2);
    EXPECT_EQ(text_of(dialog_in(tree), "label"), "Delete Lab box?");
    ASSERT_TRUE(ui.click(find_node(tree, "remote.confirmation.cancel"))) << tree.dump(2);
    tree = ui.until([](const json& t) { return dialog_in(t) == nullptr; });
    ASSERT_TRUE(tree.is_object()) << "the endpoint stopped answering\n" << file_bytes(log);
    EXPECT_EQ(dialog_in(tree), nullptr) << tree.dump(2);
    EXPECT_EQ(text_of(find_node(tree, "remote.form.heading"), "label"), "Edit connection");
    ui.xdotool("key Escape");
    tree = ui.until([&](const json& t) { return find_node(t, row_id) != nullptr; });
    ASSERT_NE(find_node(tree, row_id), nullptr) << "the connection is gone after a cancelled "
                                                   "delete, or Escape kept the form\n"
                                                << tree.dump(2);

    // Search: slash focuses the field; a query that matches nothing says so; Escape clears it.
    ui.xdotool("key slash");
    tree = ui.until([](const json& t) { return is_focused(t, "remote.field:search"); });
    ASSERT_TRUE(is_focused(tree, "remote.field:search")) << tree.dump(2);
    ui.xdotool("type zzz");
    tree = ui.until([](const json& t) {
        return text_of(find_node(t, "remote.field:search"), "value") == "zzz";
    });
    EXPECT_EQ(text_of(find_node(tree, "remote.field:search"), "value"), "zzz");
    const json* list = find_node(tree, "remote.list");
    ASSERT_NE(list, nullptr) << tree.dump(2);
    EXPECT_EQ(list->contains("children") ? list->at("children").size() : 0u, 0u) << tree.dump(2);
    EXPECT_EQ(text_of(find_node(tree, "remote.list.empty"), "label"),
              "No machines match your search.");
    ui.xdotool("key Escape");
    tree = ui.until([&](const json& t) {
        return text_of(find_node(t, "remote.field:search"), "value").empty() &&
               find_node(t, row_id) != nullptr;
    });
    EXPECT_EQ(text_of(find_node(tree, "remote.field:search"), "value"), "") << tree.dump(2);
    EXPECT_NE(find_node(tree, row_id), nullptr) << tree.dump(2);
    EXPECT_FALSE(is_focused(tree, "remote.field:search"));
    EXPECT_EQ(find_node(tree, "remote.list.empty"), nullptr);

    ASSERT_TRUE(request_close(display.name(), std::stoul(window)));
    EXPECT_EQ(remote.wait_for(10s), 0) << file_bytes(log);
    fs::remove_all(home);
}

// A person's terminal in the real window, against the test sshd: sized to the window and resized
// with it, a drag selection in the desktop's clipboard, a paste, and Control+W left to the shell.
TEST(Window, TheTerminalFillsTheWindowSelectsCopiesPastesAndLeavesControlWToTheShell) {
    namespace fs = std::filesystem;
    std::string why;
    auto sshd = remote::testing::SshServer::start(why);
    ASSERT_TRUE(sshd) << why;
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    SshWindow app(display, "remote-terminal-", {"REMOTE_SSH_KEY=" + sshd->client_key().string()},
                  {"MAVO_REMOTE_SAMPLE"});
    ASSERT_GT(app.remote().pid(), 0);
    const std::string& window = app.window();
    ASSERT_FALSE(window.empty()) << "no window titled Remote appeared\n" << app.log();
    const DrivenWindow ui(display.name(), window, app.runtime());
    const auto agent = [&](const std::string& arguments) { return app.agent(arguments); };

    // The profile and the trust, as an agent sets them up; the rest is the person's.
    const std::string id = "44444444-4444-4444-8444-444444444444";
    app.add_trusted_profile(ui, *sshd, id, "Window shell", "PublicKey");
    const std::string session = "remote.session:" + id;
    json tree = ui.until([](const json& t) {
        return text_of(find_node(t, "remote.session.status"), "label") == "Connected";
    });
    ASSERT_EQ(text_of(find_node(tree, "remote.session.status"), "label"), "Connected")
        << tree.dump(2) << app.log();
    ui.xdotool("windowfocus --sync " + window);

    // The screen as text, and the line the shell printed for `command`, read back as an agent
    // does; the shell's answer is a line of its own.
    const auto screen = [&] { return agent("invoke " + session + " read-screen")["outcome"]; };
    const auto answered = [&](const std::string& line) -> std::optional<int> {
        for (int i = 0; i < 200; ++i) {
            if (auto row = remote::testing::row_of_line(screen().value("text", ""), line))
                return static_cast<int>(*row);
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    };
    const auto type_line = [&](const std::string& text) {
        ui.xdotool("type --delay 5 '" + text + "'");
        ui.xdotool("key Return");
    };
    const auto stty_size = [&](const std::string& marker) -> std::pair<int, int> {
        type_line("echo " + marker + " $(stty size)");
        for (int i = 0; i < 200; ++i) {
            const std::string text = screen().value("text", "");
            for (std::size_t at = text.find("\n" + marker + " "); at != std::string::npos;
                 at = text.find("\n" + marker + " ", at + 1)) {
                int rows = 0, columns = 0;
                if (std::sscanf(text.c_str() + at + 1 + marker.size(), " %d %d", &rows, &columns) ==
                    2)
                    return {columns, rows};
            }
            std::this_thread::sleep_for(50ms);
        }
        return {0, 0};
    };

    // Sized to the window: well beyond 80 × 24 in 1280 × 800, and as the window changes.
    const json first = screen();
    const auto wide = stty_size("wide");
    EXPECT_EQ(wide, std::make_pair(first.value("columns", 0), first.value("rows", 0)));
    EXPECT_GT(wide.first, 120);
    ui.xdotool("windowsize " + window + " 900 600");
    std::pair<int, int> narrow;
    for (int i = 0; i < 50; ++i) {
        narrow = stty_size("narrow" + std::to_string(i));
        if (narrow.first < wide.first) break;
    }
    EXPECT_LT(narrow.first, wide.first);
    EXPECT_LT(narrow.second, wide.second);
    EXPECT_EQ(narrow, std::make_pair(screen().value("columns", 0), screen().value("rows", 0)));

    // A drag over the shell's answer puts exactly it in the clipboard (Control+Shift+C) and in
    // the primary selection.
    type_line("echo drag-$((6*7))");
    const auto row = answered("drag-42");
    ASSERT_TRUE(row);
    tree = ui.read_tree();
    const json* surface = find_node(tree, "remote.session.surface");
    ASSERT_TRUE(surface && surface->contains("bounds")) << tree.dump(2);
    const json& bounds = (*surface)["bounds"];
    const auto cell = [&](int column) {
        const double x = bounds["x"].get<double>() + 16 + (column + 0.5) * 8.4;
        const double y = bounds["y"].get<double>() + 16 + (*row + 0.5) * 21;
        return std::to_string(static_cast<int>(x)) + " " + std::to_string(static_cast<int>(y));
    };
    ui.xdotool("mousemove --window " + window + " " + cell(0) + " mousedown 1");
    ui.xdotool("mousemove --window " + window + " " + cell(3));
    ui.xdotool("mousemove --window " + window + " " + cell(6) + " mouseup 1");
    ui.xdotool("key ctrl+shift+c");
    const std::string on_display = "DISPLAY=" + display.name() + " timeout 5 xclip -o ";
    std::string copied;
    for (int i = 0; i < 50 && copied != "drag-42"; ++i) {
        copied = run(on_display + "-selection clipboard 2>/dev/null");
        if (copied != "drag-42") std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(copied, "drag-42");
    EXPECT_EQ(run(on_display + "-selection primary 2>/dev/null"), "drag-42");

    // Control+Shift+V pastes the clipboard into the shell.
    run("printf %s 'echo pasted-$((6*7))' | DISPLAY=" + display.name() +
        " timeout 5 xclip -selection clipboard -i -loops 1 >/dev/null 2>&1 &");
    std::this_thread::sleep_for(300ms);
    ui.xdotool("key ctrl+shift+v");
    ui.xdotool("key Return");
    EXPECT_TRUE(answered("pasted-42"));

    // Control+W deletes a word in the shell and the session stays; Control+Shift+W leaves.
    ui.xdotool("type 'echo keep drop'");
    ui.xdotool("key ctrl+w");
    type_line("kept");
    EXPECT_TRUE(answered("keep kept"));
    tree = ui.read_tree();
    EXPECT_EQ(text_of(find_node(tree, "remote.session.status"), "label"), "Connected");
    ui.xdotool("key ctrl+shift+w");
    tree = ui.until([](const json& t) { return find_node(t, "remote.list") != nullptr; });
    EXPECT_NE(find_node(tree, "remote.list"), nullptr) << tree.dump(2);

    ASSERT_TRUE(request_close(display.name(), std::stoul(window)));
    EXPECT_EQ(app.remote().wait_for(10s), 0) << app.log();
}

// A person types the password the page asks for into the real window; it shows as bullets and
// never reaches the tree an agent reads, nor the log.
TEST(Window, APersonTypesThePasswordThePageAsksFor) {
    namespace fs = std::filesystem;
    std::string why;
    auto sshd = remote::testing::SshServer::start(why);
    ASSERT_TRUE(sshd) << why;
    if (!sshd->passwords()) GTEST_SKIP() << "password logins need root to make a test user";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    SshWindow app(display, "remote-sign-in-", {},
                  {"MAVO_REMOTE_SAMPLE", "REMOTE_SSH_PASSWORD", "DBUS_SESSION_BUS_ADDRESS"});
    ASSERT_GT(app.remote().pid(), 0);
    const std::string& window = app.window();
    ASSERT_FALSE(window.empty()) << "no window titled Remote appeared\n" << app.log();
    const DrivenWindow ui(display.name(), window, app.runtime());
    app.add_trusted_profile(ui, *sshd, "77777777-7777-4777-8777-777777777777", "Password shell",
                            "Password");
    json tree =
        ui.until([](const json& t) { return find_node(t, "remote.session.secret") != nullptr; });
    ASSERT_NE(find_node(tree, "remote.session.secret"), nullptr) << tree.dump(2) << app.log();
    EXPECT_EQ(text_of(find_node(tree, "remote.session.secret"), "role"), "password");

    const std::string password = remote::testing::SshServer::password;
    ui.xdotool("windowfocus --sync " + window);
    ui.xdotool("type --delay 5 '" + password + "'");
    tree = ui.read_tree();
    EXPECT_EQ(tree.dump().find(password), std::string::npos) << tree.dump(2);
    ui.xdotool("key Return");
    tree = ui.until([](const json& t) {
        return text_of(find_node(t, "remote.session.status"), "label") == "Connected";
    });
    EXPECT_EQ(text_of(find_node(tree, "remote.session.status"), "label"), "Connected")
        << tree.dump(2) << app.log();

    ASSERT_TRUE(request_close(display.name(), std::stoul(window)));
    EXPECT_EQ(app.remote().wait_for(10s), 0) << app.log();
    EXPECT_EQ(app.log().find(password), std::string::npos);
}

// The clipboard of a VNC session in the real window: what the remote desktop copies lands in
// the local clipboard, and what is copied here reaches the remote desktop while its page shows.
TEST(Window, CopiesBetweenTheLocalClipboardAndAVncDesktop) {
    std::string why;
    auto vnc = remote::testing::VncServer::start(why);
    ASSERT_TRUE(vnc) << why;
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    SshWindow app(display, "remote-clipboard-", {}, {"MAVO_REMOTE_SAMPLE"});
    ASSERT_GT(app.remote().pid(), 0);
    const std::string& window = app.window();
    ASSERT_FALSE(window.empty()) << "no window titled Remote appeared\n" << app.log();
    const DrivenWindow ui(display.name(), window, app.runtime());
    ASSERT_TRUE(ui.until([](const json& t) { return t.is_object(); }).is_object());
    const std::string id = "88888888-8888-4888-8888-888888888888";
    const json upsert = {{"UpsertConnection",
                          {{"id", id},
                           {"name", "Clipboard screen"},
                           {"host", "127.0.0.1"},
                           {"port", vnc->port()},
                           {"user", ""},
                           {"kind", "Vnc"},
                           {"auth", "Password"},
                           {"group", ""}}}};
    ASSERT_EQ(app.agent("dispatch remote.action '" + upsert.dump() + "'"),
              json({{"status", "completed"}}));
    ASSERT_EQ(app.agent("invoke remote.connection:" + id + " connect --wait"),
              json({{"status", "completed"}}))
        << app.log();

    const auto clipboard_of = [](const std::string& name) {
        return "xclip -selection clipboard -display " + name;
    };
    // Owned by an xclip that serves it until another program copies (or 20 s pass).
    const auto copy_on = [&](const std::string& name, const std::string& text) {
        run("(printf '%s' '" + text + "' | timeout 20 " + clipboard_of(name) +
            " -quiet >/dev/null 2>&1 &)");
    };
    const auto wait_for_text = [&](const std::string& name, const std::string& wanted) {
        std::string shown;
        for (int i = 0; i < 100 && shown != wanted; ++i) {
            std::this_thread::sleep_for(50ms);
            shown = run("timeout 5 " + clipboard_of(name) + " -o 2>/dev/null");
        }
        return shown;
    };
    copy_on(vnc->display(), "copied over there");
    EXPECT_EQ(wait_for_text(display.name(), "copied over there"), "copied over there") << app.log();
    copy_on(display.name(), "copied here, café");
    EXPECT_EQ(wait_for_text(vnc->display(), "copied here, café"), "copied here, café") << app.log();

    ASSERT_TRUE(request_close(display.name(), std::stoul(window)));
    EXPECT_EQ(app.remote().wait_for(10s), 0) << app.log();
}

}  // namespace
