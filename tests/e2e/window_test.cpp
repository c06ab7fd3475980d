// Remote as a user meets it: the real executable, a real X server (Xvfb), keys and clicks from
// xdotool, a close request like a window manager's, the window's accessibility tree as agents read
// it; and the snapshot switch.
// GoogleTest before Xlib, whose None macro would break it.
#include <gtest/gtest.h>

#include "device_network.hpp"
#include "ice_server.hpp"
#include "mqtt_broker.hpp"
#include "sharing_device.hpp"
#include "ssh_server.hpp"
#include "support/loopback.hpp"
#include "support/run_command.hpp"
#include "support/text_lines.hpp"
#include "vnc_server.hpp"
#include "x_display.hpp"
#include "x_server.hpp"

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
#include <set>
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

// How many pixels of a window's rectangle are within `tolerance` of `color` (0xRRGGBB) in each
// channel, as the X server shows them now.
int pixels_near(const std::string& display_name, unsigned long window, int x, int y, int width,
                int height, unsigned long color, int tolerance) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return 0;
    int count = 0;
    if (XImage* image = XGetImage(display, window, x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap)) {
        const auto near = [&](unsigned long pixel, int shift) {
            return std::abs(static_cast<int>((pixel >> shift) & 0xFF) -
                            static_cast<int>((color >> shift) & 0xFF)) <= tolerance;
        };
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                const unsigned long pixel = XGetPixel(image, column, row);
                if (near(pixel, 16) && near(pixel, 8) && near(pixel, 0)) ++count;
            }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return count;
}

unsigned long hex_of(const mavo_ui::Color& c) {
    const auto channel = [](float v) { return static_cast<unsigned long>(std::lround(v * 255)); };
    return (channel(c.r) << 16) | (channel(c.g) << 8) | channel(c.b);
}

// A window's title as desktops read it (_NET_WM_NAME, UTF-8).
std::string window_title(const std::string& display_name, unsigned long window) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return {};
    std::string title;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024,
                           False, XInternAtom(display, "UTF8_STRING", False), &type, &format,
                           &items, &left, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<const char*>(data), items);
        XFree(data);
    }
    XCloseDisplay(display);
    return title;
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
    // `prefix`: the words that run Remote elsewhere (a network namespace, say).
    SshWindow(const VirtualDisplay& display, const std::string& tag,
              const std::vector<std::string>& extra_env, const std::vector<std::string>& dropped,
              const std::vector<std::string>& prefix = {})
        : home_(std::filesystem::path(::testing::TempDir()) / (tag + std::to_string(::getpid()))),
          prefix_(prefix) {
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
        env_ = std::move(env);
        dropped_ = dropped;
        launch(display);
    }
    // Starts Remote again in the same home, once the last one ended; its log starts afresh.
    void restart(const VirtualDisplay& display) {
        remote_.reset();
        window_.clear();
        launch(display);
    }
    ~SshWindow() {
        remote_.reset();
        std::filesystem::remove_all(home_);
    }

    Child& remote() { return *remote_; }
    const std::filesystem::path& home() const { return home_; }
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
    // Saves an SSH profile for `sshd`'s user on 127.0.0.1 at `port` (by default `sshd`'s), as an
    // agent does.
    void save_profile(const DrivenWindow& ui, const remote::testing::SshServer& sshd,
                      const std::string& id, const std::string& name, const std::string& auth,
                      std::optional<std::uint16_t> port = std::nullopt) const {
        const json upsert = {{"UpsertConnection",
                              {{"id", id},
                               {"name", name},
                               {"host", "127.0.0.1"},
                               {"port", port.value_or(sshd.port())},
                               {"user", sshd.user()},
                               {"kind", "Ssh"},
                               {"auth", auth},
                               {"group", ""}}}};
        ASSERT_TRUE(ui.until([](const json& t) { return t.is_object(); }).is_object());
        EXPECT_EQ(agent("dispatch remote.action '" + upsert.dump() + "'"),
                  json({{"status", "completed"}}));
    }
    void add_trusted_profile(const DrivenWindow& ui, const remote::testing::SshServer& sshd,
                             const std::string& id, const std::string& name,
                             const std::string& auth) const {
        save_profile(ui, sshd, id, name, auth);
        agent("invoke remote.connection:" + id + " connect --wait");
        const std::string fingerprint = sshd.host_key_fingerprint("ed25519").second;
        EXPECT_EQ(
            agent("invoke remote.session:" + id + " trust-host-key fingerprint=" + fingerprint),
            json({{"status", "completed"}}));
    }

    // Saves a VNC profile for a server on 127.0.0.1 at `port`, as an agent does, and connects
    // to it; the agent's answer to the connect.
    json connect_vnc(const DrivenWindow& ui, std::uint16_t port, const std::string& id,
                     const std::string& name) const {
        const json upsert = {{"UpsertConnection",
                              {{"id", id},
                               {"name", name},
                               {"host", "127.0.0.1"},
                               {"port", port},
                               {"user", ""},
                               {"kind", "Vnc"},
                               {"auth", "Password"},
                               {"group", ""}}}};
        if (!ui.until([](const json& t) { return t.is_object(); }).is_object()) return {};
        if (agent("dispatch remote.action '" + upsert.dump() + "'") !=
            json({{"status", "completed"}}))
            return {};
        return agent("invoke remote.connection:" + id + " connect --wait");
    }

  private:
    void launch(const VirtualDisplay& display) {
        posix_spawn_file_actions_t to_log;
        posix_spawn_file_actions_init(&to_log);
        posix_spawn_file_actions_addopen(&to_log, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<std::string> words = prefix_;
        words.push_back(REMOTE_BINARY);
        remote_.emplace(words, env_, &to_log, dropped_);
        posix_spawn_file_actions_destroy(&to_log);
        if (remote_->pid() > 0) window_ = mapped_remote_window(display.name());
    }

    std::filesystem::path home_;
    std::vector<std::string> prefix_;
    std::string runtime_;
    std::string log_;
    std::vector<std::string> env_;
    std::vector<std::string> dropped_;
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
    // The suggested port follows the kind, there and back.
    for (const auto& [kind, port] : {std::pair{"VNC", "5900"}, std::pair{"SSH", "22"}}) {
        ASSERT_TRUE(ui.click(find_node(tree, std::string("remote.kind:") + kind))) << tree.dump(2);
        tree = ui.until([&](const json& t) {
            return text_of(find_node(t, "remote.field:port"), "value") == port;
        });
        EXPECT_EQ(text_of(find_node(tree, "remote.field:port"), "value"), port) << kind;
    }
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
        for (int i = 0; i < 100; ++i) {
            const std::string text = "\n" + screen().value("text", "");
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

    // The shell reads what is typed once its prompt is up: before that, setting up its line
    // editor may throw typed keys away.
    for (int i = 0; i < 200; ++i) {
        const std::string text = screen().value("text", "");
        if (text.find('$') != std::string::npos || text.find('#') != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }

    // Sized to the window: well beyond 80 × 24 in 1280 × 800, and as the window changes.
    const json first = screen();
    const auto wide = stty_size("wide");
    EXPECT_EQ(wide, std::make_pair(first.value("columns", 0), first.value("rows", 0)));
    EXPECT_GT(wide.first, 120);
    ui.xdotool("windowsize " + window + " 900 600");
    // The shell may still be redrawing its line for the change in size when the next keys
    // come: a line that did not run is cleared with Control+C and asked again.
    std::pair<int, int> narrow;
    for (int i = 0; i < 20; ++i) {
        narrow = stty_size("narrow" + std::to_string(i));
        if (narrow.first > 0 && narrow.first < wide.first) break;
        if (narrow.first == 0) ui.xdotool("key ctrl+c");
    }
    EXPECT_GT(narrow.first, 0) << screen().dump(2) << app.log();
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

    // Text that hides an end marker inside another (as any program that sets the clipboard, a
    // VNC server among them, may) stays text in the shell's line: nothing after it runs.
    const fs::path ran =
        fs::temp_directory_path() / ("remote-pasted-" + std::to_string(::getpid()));
    fs::remove(ran);
    run("printf 'echo harmless\\033[20\\033[201~1~\\nid; touch " + ran.string() +
        "\\n' | DISPLAY=" + display.name() +
        " timeout 5 xclip -selection clipboard -i -loops 1 >/dev/null 2>&1 &");
    std::this_thread::sleep_for(300ms);
    ui.xdotool("key ctrl+shift+v");
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
        shown = screen().value("text", "").find("touch " + ran.string()) != std::string::npos;
        if (!shown) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(shown) << screen().value("text", "");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(ran)) << "the pasted text ran as typed commands";
    ui.xdotool("key ctrl+c");
    fs::remove(ran);

    // Control+W deletes a word in the shell and the session stays; Control+Shift+W leaves.
    ui.xdotool("type 'echo keep drop'");
    ui.xdotool("key ctrl+w");
    type_line("kept");
    EXPECT_TRUE(answered("keep kept"));
    tree = ui.read_tree();
    EXPECT_EQ(text_of(find_node(tree, "remote.session.status"), "label"), "Connected");

    // From the list the live session is one press away: its row opens it, and so does Control+S;
    // it is the same shell, nothing asked and nothing restarted.
    const auto back_on_the_page = [&] {
        return ui.until([](const json& t) {
            return text_of(find_node(t, "remote.session.status"), "label") == "Connected";
        });
    };
    const std::string open_id = "remote.connection:" + id + ":open";
    for (const bool by_key : {false, true}) {
        ASSERT_TRUE(ui.click(find_node(ui.read_tree(), "remote.nav.list")));
        tree =
            ui.until([&](const json& t) { return centre_of(find_node(t, open_id)).has_value(); });
        ASSERT_EQ(text_of(find_node(tree, open_id), "label"), "Open session") << tree.dump(2);
        if (by_key)
            ui.xdotool("key ctrl+s");
        else
            ASSERT_TRUE(ui.click(find_node(tree, open_id)));
        tree = back_on_the_page();
        EXPECT_EQ(dialog_in(tree), nullptr);
        EXPECT_EQ(text_of(find_node(tree, "remote.session.status"), "label"), "Connected");
        EXPECT_TRUE(answered("keep kept")) << "the same shell";
    }

    // The desktop's window list names the live session.
    const auto window_name = [&] { return window_title(display.name(), std::stoul(window)); };
    EXPECT_EQ(window_name(), "Window shell — Remote");
    ui.xdotool("key ctrl+shift+w");
    tree = ui.until([](const json& t) { return find_node(t, "remote.list") != nullptr; });
    EXPECT_NE(find_node(tree, "remote.list"), nullptr) << tree.dump(2);
    for (int i = 0; i < 50 && window_name() != "Remote"; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(window_name(), "Remote");

    // Control+Q quits, as desktop applications do.
    ui.xdotool("key ctrl+q");
    EXPECT_EQ(app.remote().wait_for(10s), 0) << app.log();
}

// What a worker finds out reaches the picture on its own: with nothing touched after the connect,
// the window shows the failure card, and then the trust question, within 200 ms of the status
// changing (read back from the X server, not from the tree).
TEST(Window, TheScreenShowsAFailureAndATrustQuestionWithNoInput) {
    std::string why;
    auto sshd = remote::testing::SshServer::start(why);
    ASSERT_TRUE(sshd) << why;
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    SshWindow app(display, "remote-follows-", {"REMOTE_SSH_KEY=" + sshd->client_key().string()},
                  {"MAVO_REMOTE_SAMPLE"});
    ASSERT_GT(app.remote().pid(), 0);
    const std::string& window = app.window();
    ASSERT_FALSE(window.empty()) << "no window titled Remote appeared\n" << app.log();
    const DrivenWindow ui(display.name(), window, app.runtime());
    const std::string closed = "55555555-5555-4555-8555-555555555555";
    const std::string untrusted = "66666666-6666-4666-8666-666666666666";
    app.save_profile(ui, *sshd, closed, "Nobody home", "PublicKey", remote::testing::free_port());
    app.save_profile(ui, *sshd, untrusted, "Unknown key", "PublicKey");

    // The failure card's status is written in the colour of failures; nothing else on the page is.
    const unsigned long failure = hex_of(mavo_ui::tokens::colors::colors().danger_text);
    const unsigned long ink = hex_of(mavo_ui::tokens::colors::colors().text);
    // Where the card is: the middle of the page.
    const auto failure_shown = [&] {
        return pixels_near(display.name(), std::stoul(window), 340, 150, 700, 500, failure, 24) >
               20;
    };
    // Waits (reading only the tree, never touching the window) until `changed` holds, then gives
    // the picture 200 ms to follow.
    const auto picture_follows = [&](const std::function<bool(const json&)>& changed,
                                     const std::function<bool(const json&)>& shown) {
        json tree;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!changed(tree = ui.read_tree()) && std::chrono::steady_clock::now() < deadline) {}
        EXPECT_TRUE(changed(tree)) << tree.dump(2);
        const auto seen = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - seen < 200ms)
            if (shown(tree)) return true;
        return shown(tree);
    };

    app.agent("invoke remote.connection:" + closed + " connect");
    EXPECT_TRUE(picture_follows(
        [](const json& t) {
            return text_of(find_node(t, "remote.session.status"), "label")
                .starts_with("Connection failed");
        },
        [&](const json&) { return failure_shown(); }))
        << "the window still shows something else than the failure\n"
        << app.log();

    app.agent("invoke remote.connection:" + untrusted + " connect");
    EXPECT_TRUE(picture_follows(
        [](const json& t) { return find_node(t, "remote.session.trust-key") != nullptr; },
        [&](const json& seen) {
            // The button's place comes with the frame that paints it.
            json t = seen;
            const json* trust = find_node(t, "remote.session.trust-key");
            if (!trust || !trust->contains("bounds")) {
                t = ui.read_tree();
                trust = find_node(t, "remote.session.trust-key");
            }
            if (!trust || !trust->contains("bounds")) return false;
            // The button's label, in the text colour, where the tree says the button is.
            const json& bounds = (*trust)["bounds"];
            const int x = static_cast<int>(bounds.value("x", 0.0));
            const int y = static_cast<int>(bounds.value("y", 0.0));
            const int width = static_cast<int>(bounds.value("width", 0.0));
            const int height = static_cast<int>(bounds.value("height", 0.0));
            return failure_shown() && pixels_near(display.name(), std::stoul(window), x, y, width,
                                                  height, ink, 24) > 10;
        }))
        << "the window does not show the trust question\n"
        << app.log();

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
    // With every input event traced, as someone chasing a keyboard fault would run it.
    SshWindow app(display, "remote-sign-in-", {"MAVO_UI_TRACE_INPUT=1"},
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
    // The trace says keys went into the hidden field, and neither which keys nor what they typed.
    EXPECT_NE(app.log().find("input key press into a hidden field\n"), std::string::npos)
        << app.log();
    EXPECT_EQ(app.log().find("text="), std::string::npos) << app.log();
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
    ASSERT_EQ(app.connect_vnc(ui, vnc->port(), id, "Clipboard screen"),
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

// What xev printed for each key press: the keysym's name and the modifier state.
std::vector<std::pair<std::string, unsigned>> key_presses(const std::string& xev_output) {
    std::vector<std::pair<std::string, unsigned>> presses;
    std::size_t at = 0;
    while ((at = xev_output.find("KeyPress event", at)) != std::string::npos) {
        const std::size_t state = xev_output.find("state 0x", at);
        const std::size_t keysym = xev_output.find("(keysym 0x", at);
        at += 14;
        if (state == std::string::npos || keysym == std::string::npos) break;
        const std::size_t name = xev_output.find(", ", keysym);
        const std::size_t end = xev_output.find(')', name);
        if (name == std::string::npos || end == std::string::npos) break;
        presses.emplace_back(xev_output.substr(name + 2, end - name - 2),
                             std::stoul(xev_output.substr(state + 8, 8), nullptr, 16));
    }
    return presses;
}

// A VNC desktop takes the keyboard as a local one would: modifiers, function and navigation
// keys arrive as such (an xev there reports them), Control+C interrupts a program in an xterm
// there, and a key held down while the window loses the keyboard, or while the session ends,
// does not stay down at the server.
TEST(Window, AVncDesktopTakesRealKeysAndKeepsNoneHeld) {
    namespace fs = std::filesystem;
    std::string why;
    auto vnc = remote::testing::VncServer::start(why);
    ASSERT_TRUE(vnc) << why;
    const std::string there = vnc->display();
    const fs::path dir =
        fs::path(::testing::TempDir()) / ("remote-keyboard-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string xev_log = (dir / "xev.log").string();
    const std::string interrupted = (dir / "interrupted").string();
    posix_spawn_file_actions_t to_log;
    posix_spawn_file_actions_init(&to_log);
    posix_spawn_file_actions_addopen(&to_log, 1, xev_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The left of the desktop reports keys; an xterm on the right waits for an interrupt.
    Child xev({"stdbuf", "-oL", "xev", "-display", there, "-geometry", "150x230+0+0", "-event",
               "keyboard"},
              {}, &to_log);
    posix_spawn_file_actions_destroy(&to_log);
    Child xterm({"xterm", "-display", there, "-fn", "fixed", "-T", "interrupt me", "-geometry",
                 "20x8+170+0", "-e", "sh", "-c",
                 "trap 'echo yes > " + interrupted + "; exit 0' INT; sleep 600"},
                {});
    const auto mapped = [&](const std::string& name) {
        for (int i = 0; i < 200; ++i) {
            if (!run("DISPLAY=" + there + " xdotool search --onlyvisible --name '" + name +
                     "' 2>/dev/null")
                     .empty())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(mapped("Event Tester")) << "xev did not show";
    ASSERT_TRUE(mapped("interrupt me")) << "xterm did not show";

    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    SshWindow app(display, "remote-keys-", {"MAVO_UI_TRACE_INPUT=1"}, {"MAVO_REMOTE_SAMPLE"});
    ASSERT_GT(app.remote().pid(), 0);
    const std::string& window = app.window();
    ASSERT_FALSE(window.empty()) << "no window titled Remote appeared\n" << app.log();
    const DrivenWindow ui(display.name(), window, app.runtime());
    ASSERT_TRUE(ui.until([](const json& t) { return t.is_object(); }).is_object());
    const std::string id = "99999999-9999-4999-8999-999999999999";
    ASSERT_EQ(app.connect_vnc(ui, vnc->port(), id, "Keyboard screen"),
              json({{"status", "completed"}}))
        << app.log();
    ui.xdotool("windowfocus --sync " + window);
    // There is no window manager there: the test gives the keyboard to a window itself.
    const auto focus_there = [&](const std::string& name) {
        run("DISPLAY=" + there + " xdotool search --onlyvisible --name '" + name +
            "' windowfocus --sync 2>/dev/null");
    };

    focus_there("Event Tester");
    ui.xdotool("key alt+f shift+Tab ctrl+Left F5 Home Next");
    const std::vector<std::pair<std::string, unsigned>> wanted = {
        {"f", Mod1Mask}, {"ISO_Left_Tab", ShiftMask}, {"Left", ControlMask}, {"F5", 0}, {"Home", 0},
        {"Next", 0}};
    const auto arrived = [&](const std::pair<std::string, unsigned>& key) {
        const auto presses = key_presses(file_bytes(xev_log));
        return std::any_of(presses.begin(), presses.end(), [&](const auto& press) {
            return press.first == key.first && (press.second & key.second) == key.second;
        });
    };
    for (int i = 0; i < 100 && !std::all_of(wanted.begin(), wanted.end(), arrived); ++i)
        std::this_thread::sleep_for(50ms);
    for (const auto& key : wanted)
        EXPECT_TRUE(arrived(key)) << key.first << " with state " << key.second << " in\n"
                                  << file_bytes(xev_log) << app.log();

    focus_there("interrupt me");
    ui.xdotool("key ctrl+c");
    for (int i = 0; i < 100 && !fs::exists(interrupted); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(interrupted)) << "Control+C did not interrupt the program";

    // A held key goes down there; when the window loses the keyboard it comes up there, though
    // it is still held here.
    focus_there("Event Tester");
    const auto held_there = [&] {
        return remote::testing::held_down(there).value_or(remote::testing::HeldDown{{-1}, 0});
    };
    const auto wait_held = [&](bool wanted_held) {
        for (int i = 0; i < 100 && held_there().any() != wanted_held; ++i)
            std::this_thread::sleep_for(20ms);
        return held_there().any() == wanted_held;
    };
    ASSERT_TRUE(wait_held(false)) << "keys were down before the test pressed any";
    ui.xdotool("keydown a");
    EXPECT_TRUE(wait_held(true)) << "the held key never went down there";
    // Another window here takes the keyboard.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    Child elsewhere({"xev", "-display", display.name(), "-geometry", "60x60+0+0"}, {}, &quiet);
    posix_spawn_file_actions_destroy(&quiet);
    std::string other;
    for (int i = 0; i < 200 && other.empty(); ++i) {
        other = run("DISPLAY=" + display.name() +
                    " xdotool search --onlyvisible --name 'Event Tester' 2>/dev/null");
        if (other.empty()) std::this_thread::sleep_for(50ms);
    }
    other = other.substr(0, other.find('\n'));
    ASSERT_FALSE(other.empty()) << "no other window to take the keyboard";
    ui.xdotool("windowfocus --sync " + other);
    EXPECT_TRUE(wait_held(false)) << "the key stayed down when the window lost the keyboard";
    ui.xdotool("keyup a");

    // Held through the end of the session (Control+Shift+W, Remote's own): nothing stays down.
    ui.xdotool("windowfocus --sync " + window);
    ui.xdotool("keydown a");
    EXPECT_TRUE(wait_held(true));
    ui.xdotool("key ctrl+shift+w");
    const json list =
        ui.until([](const json& t) { return find_node(t, "remote.list") != nullptr; });
    EXPECT_NE(find_node(list, "remote.list"), nullptr) << "Control+Shift+W did not disconnect";
    EXPECT_TRUE(wait_held(false)) << "keys stayed down after the session ended";
    ui.xdotool("keyup a");

    ASSERT_TRUE(request_close(display.name(), std::stoul(window)));
    EXPECT_EQ(app.remote().wait_for(10s), 0) << app.log();
    fs::remove_all(dir);
}

// A VNC desktop larger than the page: Fit shows all of it with its aspect kept; 1:1 shows one
// desktop pixel to a window pixel, and the wheel moves the view down it. Read back from the
// window's own pixels and compared with the server's screen.
TEST(Window, AVncDesktopLargerThanThePageFitsOrIsShownOneToOneAndPanned) {
    std::string why;
    auto vnc = remote::testing::VncServer::start(why, std::nullopt, {1600, 1200});
    ASSERT_TRUE(vnc) << why;
    ASSERT_TRUE(remote::testing::paint_test_picture(vnc->display()));
    std::uint32_t width = 0, height = 0;
    const std::vector<std::uint32_t> truth =
        remote::testing::screen_pixels(vnc->display(), width, height);
    ASSERT_EQ(width, 1600u);
    ASSERT_EQ(height, 1200u);
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    SshWindow app(display, "remote-one-to-one-", {}, {"MAVO_REMOTE_SAMPLE"});
    ASSERT_GT(app.remote().pid(), 0);
    const std::string& window = app.window();
    ASSERT_FALSE(window.empty()) << "no window titled Remote appeared\n" << app.log();
    const DrivenWindow ui(display.name(), window, app.runtime());
    ASSERT_EQ(
        app.connect_vnc(ui, vnc->port(), "77777777-7777-4777-8777-777777777777", "Big screen"),
        json({{"status", "completed"}}))
        << app.log();
    struct Box {
        double x = 0, y = 0, width = 0, height = 0;
    };
    const auto surface = [](const json& tree) -> std::optional<Box> {
        const json* node = find_node(tree, "remote.session.surface");
        if (!node || !node->contains("bounds")) return std::nullopt;
        const json& b = (*node)["bounds"];
        return Box{b.value("x", 0.0), b.value("y", 0.0), b.value("width", 0.0),
                   b.value("height", 0.0)};
    };
    // The window's pixel against the desktop's at `desktop`, each channel within a few steps.
    const auto matches = [&](int x, int y, int desktop_x, int desktop_y) {
        const auto shown = pixel_at(display.name(), std::stoul(window), x, y);
        const std::uint32_t wanted = truth[static_cast<std::size_t>(desktop_y) * width +
                                           static_cast<std::size_t>(desktop_x)];
        if (!shown) return false;
        const int channels[3][2] = {
            {static_cast<int>((*shown >> 16) & 0xFF), static_cast<int>(wanted & 0xFF)},
            {static_cast<int>((*shown >> 8) & 0xFF), static_cast<int>((wanted >> 8) & 0xFF)},
            {static_cast<int>(*shown & 0xFF), static_cast<int>((wanted >> 16) & 0xFF)}};
        return std::all_of(std::begin(channels), std::end(channels),
                           [](const int* pair) { return std::abs(pair[0] - pair[1]) <= 6; });
    };
    const std::pair<int, int> samples[] = {{3, 3}, {200, 40}, {517, 300}, {900, 611}};
    const auto shows_from = [&](const Box& box, int pan_x, int pan_y) {
        for (int i = 0; i < 100; ++i) {
            if (std::all_of(std::begin(samples), std::end(samples), [&](const auto& at) {
                    return matches(static_cast<int>(box.x) + at.first,
                                   static_cast<int>(box.y) + at.second, pan_x + at.first,
                                   pan_y + at.second);
                }))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };

    // Fit: the whole desktop, 4:3 as it is.
    json tree = ui.until([&](const json& t) {
        const auto box = surface(t);
        return box && box->width > 0;
    });
    const auto fitted = surface(tree);
    ASSERT_TRUE(fitted) << tree.dump();
    EXPECT_NEAR(fitted->width / fitted->height, 1600.0 / 1200.0, 0.01);
    EXPECT_LT(fitted->width, 1600);

    // 1:1: the page shows the desktop's top left, pixel for pixel.
    ASSERT_TRUE(ui.click(find_node(tree, "remote.session.scale")));
    tree = ui.until([&](const json& t) {
        const json* toggle = find_node(t, "remote.session.scale");
        return toggle && !toggle->value("toggled", true);
    });
    const auto view = surface(tree);
    ASSERT_TRUE(view);
    EXPECT_LT(view->width, 1600);
    EXPECT_LT(view->height, 1200);
    EXPECT_TRUE(shows_from(*view, 0, 0)) << "not the desktop's top left at 1:1";

    // Two wheel steps down move the view 96 pixels down the desktop.
    ui.xdotool("mousemove --window " + window + " " +
               std::to_string(static_cast<int>(view->x + view->width * 0.8)) + " " +
               std::to_string(static_cast<int>(view->y + view->height * 0.8)) + " click 5 click 5");
    EXPECT_TRUE(shows_from(*view, 0, 96)) << "the wheel did not move the view";

    ASSERT_TRUE(request_close(display.name(), std::stoul(window)));
    EXPECT_EQ(app.remote().wait_for(10s), 0) << app.log();
}

// What a connect teaches the list (the host is online, the connection was just used) is kept:
// saving another connection leaves it, and so does closing Remote and starting it again.
TEST(Window, ALastUseAndPresenceOutliveASaveAndARestart) {
    std::string why;
    auto sshd = remote::testing::SshServer::start(why);
    ASSERT_TRUE(sshd) << why;
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    SshWindow app(display, "remote-lastuse-", {"REMOTE_SSH_KEY=" + sshd->client_key().string()},
                  {"MAVO_REMOTE_SAMPLE"});
    ASSERT_GT(app.remote().pid(), 0);
    ASSERT_FALSE(app.window().empty()) << "no window titled Remote appeared\n" << app.log();
    std::optional<DrivenWindow> ui(std::in_place, display.name(), app.window(), app.runtime());
    const std::string id = "55555555-5555-4555-8555-555555555555";
    app.add_trusted_profile(*ui, *sshd, id, "Used shell", "PublicKey");
    json tree = ui->until([](const json& t) {
        return text_of(find_node(t, "remote.session.status"), "label") == "Connected";
    });
    ASSERT_EQ(text_of(find_node(tree, "remote.session.status"), "label"), "Connected") << app.log();

    // The row as the list shows it: "{name}, …, online, last used just now".
    const auto row_label = [&](const json& t) {
        const json* row = row_named(t, "Used shell");
        return row ? text_of(row, "label") : std::string();
    };
    const auto learned = [&](const json& t) {
        const std::string label = row_label(t);
        return label.find("online") != std::string::npos &&
               label.find("last used just now") != std::string::npos;
    };
    ASSERT_TRUE(ui->click(find_node(tree, "remote.nav.list"))) << tree.dump(2);
    tree = ui->until(learned);
    EXPECT_TRUE(learned(tree)) << row_label(tree);

    const json other = {{"UpsertConnection",
                         {{"id", "55555555-5555-4555-8555-000000000002"},
                          {"name", "Another box"},
                          {"host", "other.example.net"},
                          {"port", 22},
                          {"user", "ops"},
                          {"kind", "Ssh"},
                          {"auth", "Password"},
                          {"group", ""}}}};
    EXPECT_EQ(app.agent("dispatch remote.action '" + other.dump() + "'"),
              json({{"status", "completed"}}));
    tree = ui->until([](const json& t) { return row_named(t, "Another box") != nullptr; });
    ASSERT_NE(row_named(tree, "Another box"), nullptr);
    EXPECT_TRUE(learned(tree)) << "saving another connection: " << row_label(tree);

    ASSERT_TRUE(request_close(display.name(), std::stoul(app.window())));
    ASSERT_EQ(app.remote().wait_for(10s), 0) << app.log();
    app.restart(display);
    ASSERT_FALSE(app.window().empty()) << "Remote did not start again\n" << app.log();
    ui.emplace(display.name(), app.window(), app.runtime());
    tree = ui->until([&](const json& t) { return !row_label(t).empty(); });
    EXPECT_TRUE(learned(tree)) << "after a restart: " << row_label(tree);
    EXPECT_FALSE(find_node(tree, "remote.session.status")) << "no session is started by itself";

    ASSERT_TRUE(request_close(display.name(), std::stoul(app.window())));
    EXPECT_EQ(app.remote().wait_for(10s), 0) << app.log();
}

// A VNC profile reached through one of many saved SSH connections: the choice is a list the
// wheel scrolls, the chosen row is marked in the picture, and the saved profile opens again with
// its gateway in view.
TEST(Window, TheThroughSshListPicksOneOfManyConnections) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    SshWindow app(display, "remote-through-", {}, {"MAVO_REMOTE_SAMPLE"});
    ASSERT_GT(app.remote().pid(), 0);
    const std::string& window = app.window();
    ASSERT_FALSE(window.empty()) << "no window titled Remote appeared\n" << app.log();
    const DrivenWindow ui(display.name(), window, app.runtime());
    ASSERT_TRUE(ui.until([](const json& t) { return t.is_object(); }).is_object());
    for (int i = 1; i <= 7; ++i) {
        const json upsert = {{"UpsertConnection",
                              {{"id", "77777777-7777-4777-8777-00000000000" + std::to_string(i)},
                               {"name", "Bastion " + std::to_string(i) + " of the east data hall"},
                               {"host", "bastion" + std::to_string(i) + ".example.net"},
                               {"port", 22},
                               {"user", "ops"},
                               {"kind", "Ssh"},
                               {"auth", "PublicKey"},
                               {"group", ""}}}};
        ASSERT_EQ(app.agent("dispatch remote.action '" + upsert.dump() + "'"),
                  json({{"status", "completed"}}));
    }
    ui.xdotool("windowfocus --sync " + window);
    const unsigned long accent = hex_of(mavo_ui::tokens::colors::colors().accent);
    // The gateway rows that have a place on screen, in order.
    const auto placed_rows = [](const json& tree) {
        std::vector<json> rows;
        if (const json* group = find_node(tree, "remote.form.gateway"))
            for (const json& option : group->value("children", json::array()))
                if (centre_of(&option)) rows.push_back(option);
        return rows;
    };
    // Whether the row's mark (the accent bar at its left edge) is in the window's picture.
    const auto marked_on_screen = [&](const json& row) {
        const json& box = row["bounds"];
        return pixels_near(display.name(), std::stoul(window),
                           static_cast<int>(box.value("x", 0.0)),
                           static_cast<int>(box.value("y", 0.0)) + 10, 3,
                           static_cast<int>(box.value("height", 0.0)) - 20, accent, 24) >= 12;
    };
    const auto new_connection = [](const json& t) {
        return find_node_if(t, [](const json& n) {
            return n.value("id", "") == "remote.connection.new" && centre_of(&n);
        });
    };

    json tree = ui.until([&](const json& t) { return new_connection(t) != nullptr; });
    ASSERT_TRUE(ui.click(new_connection(tree)));
    tree = ui.until([](const json& t) { return is_focused(t, "remote.field:name"); });
    ui.xdotool("type 'Desk behind the east hall'");
    ASSERT_TRUE(ui.click(find_node(tree, "remote.kind:VNC"))) << tree.dump(2);
    tree = ui.until([&](const json& t) { return placed_rows(t).size() == 4; });
    std::vector<json> rows = placed_rows(tree);
    ASSERT_EQ(rows.size(), 4u) << tree.dump(2);
    EXPECT_EQ(rows.front().value("label", ""), "none");
    EXPECT_TRUE(rows.front().value("selected", false));
    EXPECT_TRUE(marked_on_screen(rows.front())) << "the chosen row is not marked on screen";
    EXPECT_FALSE(marked_on_screen(rows[1]));
    for (const json& row : rows)
        EXPECT_GE(row["bounds"].value("width", 0.0), 400) << row.dump();

    // The wheel over the list brings the last connection into view; a click chooses it.
    const auto over = centre_of(&rows[1]);
    ui.xdotool("mousemove --window " + window + " " + std::to_string(over->first) + " " +
               std::to_string(over->second) + " click --repeat 5 --delay 30 5");
    const std::string last = "remote.gateway:77777777-7777-4777-8777-000000000007";
    tree = ui.until([&](const json& t) {
        const auto now = placed_rows(t);
        return !now.empty() && now.back().value("id", "") == last;
    });
    rows = placed_rows(tree);
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(rows.back().value("id", ""), last) << tree.dump(2);
    EXPECT_EQ(rows.back().value("label", ""), "Bastion 7 of the east data hall");
    ASSERT_TRUE(ui.click(&rows.back()));
    tree = ui.until([&](const json& t) {
        const json* chosen = find_node(t, last);
        return chosen && chosen->value("selected", false);
    });
    ASSERT_TRUE(find_node(tree, last) && find_node(tree, last)->value("selected", false));
    rows = placed_rows(tree);
    ui.until([&](const json&) { return marked_on_screen(rows.back()); });
    EXPECT_TRUE(marked_on_screen(rows.back())) << "the chosen row is not marked on screen";

    // Saved, and opened again: the gateway's row is in view and chosen.
    ASSERT_TRUE(ui.click(find_node(tree, "remote.field:host")));
    ui.until([](const json& t) { return is_focused(t, "remote.field:host"); });
    ui.xdotool("type 'desk.example.net'");
    ui.until([](const json& t) {
        return text_of(find_node(t, "remote.field:host"), "value") == "desk.example.net";
    });
    ASSERT_TRUE(ui.click(find_node(tree, "remote.form.save")));
    tree = ui.until([](const json& t) { return row_named(t, "Desk behind the east hall"); });
    const json* saved = row_named(tree, "Desk behind the east hall");
    ASSERT_NE(saved, nullptr) << tree.dump(2) << app.log();
    const std::string row_id = text_of(saved, "id");
    ASSERT_TRUE(ui.click(find_node(*saved, row_id.substr(0, row_id.rfind(':')) + ":edit")));
    tree = ui.until([&](const json& t) {
        const json* chosen = find_node(t, last);
        return chosen && chosen->value("selected", false) && centre_of(chosen);
    });
    const json* reopened = find_node(tree, last);
    ASSERT_TRUE(reopened && centre_of(reopened)) << "the gateway is not in view\n" << tree.dump(2);
    EXPECT_TRUE(reopened->value("selected", false));
    ui.until([&](const json&) { return marked_on_screen(*reopened); });
    EXPECT_TRUE(marked_on_screen(*reopened));

    ASSERT_TRUE(request_close(display.name(), std::stoul(window)));
    EXPECT_EQ(app.remote().wait_for(10s), 0) << app.log();
}

// Every page driven by the keyboard alone: Tab and Shift+Tab move through every control in the
// order the eye reads them, the tree says which has the focus and the window rings it, and Enter
// presses it. The list, the form, and the failure card of a refused connection.
TEST(Window, TabReachesEveryControlOfEachPageAndEnterPressesIt) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    SshWindow app(display, "remote-tab-", {}, {"MAVO_REMOTE_SAMPLE"});
    ASSERT_GT(app.remote().pid(), 0);
    const std::string& window = app.window();
    ASSERT_FALSE(window.empty()) << "no window titled Remote appeared\n" << app.log();
    const DrivenWindow ui(display.name(), window, app.runtime());
    const std::string id = "66666666-6666-4666-8666-666666666666";
    const std::uint16_t closed = remote::testing::free_port();
    const json upsert = {{"UpsertConnection",
                          {{"id", id},
                           {"name", "Nobody home"},
                           {"host", "127.0.0.1"},
                           {"port", closed},
                           {"user", "someone"},
                           {"kind", "Ssh"},
                           {"auth", "Password"},
                           {"group", ""}}}};
    ASSERT_TRUE(ui.until([](const json& t) { return t.is_object(); }).is_object());
    ASSERT_EQ(app.agent("dispatch remote.action '" + upsert.dump() + "'"),
              json({{"status", "completed"}}));
    ui.xdotool("windowfocus --sync " + window);

    // A control by its id and where it is: the rail's "Add connection" and the list's "New
    // connection" share an id.
    const auto named = [](const json& node) {
        const json bounds = node.value("bounds", json::object());
        return node.value("id", "") + "@" + std::to_string(bounds.value("x", 0)) + "," +
               std::to_string(bounds.value("y", 0));
    };
    const auto focused_id = [&](const json& tree) -> std::string {
        const json* node = find_node_if(
            tree, [](const json& n) { return n.value("focused", false) && n.contains("id"); });
        return node ? named(*node) : "";
    };
    // What has the focus after one more key, read once the tree has it.
    std::string last;
    const auto press = [&](const std::string& key) {
        ui.xdotool("key " + key);
        const json tree = ui.until([&](const json& t) {
            const std::string now = focused_id(t);
            return !now.empty() && now != last;
        });
        last = focused_id(tree);
        return last;
    };
    // The ids of the page's controls that have a place on screen.
    const auto controls = [&](const json& tree) {
        std::set<std::string> ids;
        const std::function<void(const json&)> walk = [&](const json& node) {
            const std::string role = node.value("role", "");
            if ((role == "button" || role == "toggle" || role == "listitem" ||
                 role == "textfield") &&
                node.contains("bounds") && node.contains("id"))
                ids.insert(named(node));
            for (const json& child : node.value("children", json::array()))
                walk(child);
        };
        walk(tree);
        return ids;
    };
    // Tab until the focus comes round again; every control must have had it, once.
    const auto round_of_tabs = [&](const std::string& page) {
        std::vector<std::string> seen;
        for (int i = 0; i < 60; ++i) {
            const std::string now = press("Tab");
            if (!seen.empty() && now == seen.front()) break;
            seen.push_back(now);
        }
        const std::set<std::string> visited(seen.begin(), seen.end());
        const std::set<std::string> wanted = controls(ui.read_tree());
        std::string order;
        for (const std::string& one : seen)
            order += one + " ";
        EXPECT_EQ(visited.size(), seen.size()) << page << ": a control came twice: " << order;
        for (const std::string& control : wanted)
            EXPECT_TRUE(visited.count(control))
                << page << ": Tab never reached " << control << " in " << order;
        return seen;
    };

    // The list.
    const std::vector<std::string> list_round = round_of_tabs("list");
    ASSERT_GE(list_round.size(), 3u);
    EXPECT_EQ(press("shift+Tab"), list_round.back()) << "Shift+Tab goes back";
    // The ring around the focused control is in the window's picture.
    const json tree = ui.read_tree();
    const json* ringed =
        find_node_if(tree, [](const json& n) { return n.value("focused", false); });
    ASSERT_NE(ringed, nullptr);
    const json& box = (*ringed)["bounds"];
    const unsigned long accent = hex_of(mavo_ui::tokens::colors::colors().accent);
    const int x = static_cast<int>(box.value("x", 0.0)) - 4;
    const int y = static_cast<int>(box.value("y", 0.0)) - 4;
    const int width = static_cast<int>(box.value("width", 0.0)) + 8;
    EXPECT_GT(pixels_near(display.name(), std::stoul(window), x, y, width, 3, accent, 40), 10)
        << "no focus ring above " << focused_id(tree);

    // Enter on "Add connection" opens the form; its round reaches every choice and button.
    while (!last.starts_with("remote.connection.new@"))
        if (press("Tab").empty()) break;
    ui.xdotool("key Return");
    const json form = ui.until([](const json& t) { return is_focused(t, "remote.field:name"); });
    ASSERT_TRUE(is_focused(form, "remote.field:name"));
    last = focused_id(form);
    const std::vector<std::string> form_round = round_of_tabs("form");
    const auto has = [&](const std::string& piece) {
        return std::any_of(form_round.begin(), form_round.end(), [&](const std::string& id_seen) {
            return id_seen.find(piece) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("kind")) << "no kind choice in the form's round";
    EXPECT_TRUE(has("save")) << "no Save in the form's round";
    while (last.find("cancel") == std::string::npos)
        if (press("Tab").empty()) break;
    ui.xdotool("key Return");
    EXPECT_NE(find_node(ui.until([](const json& t) { return find_node(t, "remote.list"); }),
                        "remote.list"),
              nullptr)
        << "Enter on Cancel did not leave the form";

    // The failure card of a refused connection: its buttons are in the round too.
    app.agent("invoke remote.connection:" + id + " connect --wait");
    ui.until([](const json& t) {
        return find_node_if(t, [](const json& n) {
                   return n.value("label", "").find("Connection failed") != std::string::npos;
               }) != nullptr;
    });
    last.clear();
    const std::vector<std::string> card_round = round_of_tabs("failure card");
    EXPECT_FALSE(card_round.empty());

    ASSERT_TRUE(request_close(display.name(), std::stoul(window)));
    EXPECT_EQ(app.remote().wait_for(10s), 0) << app.log();
}

// A person at one device types and clicks on another's screen: Remote's window (in one network
// namespace) shows `remote-share serve`'s screen (in another); a click lands where it was aimed,
// and a command typed into a terminal there runs.
enum class Between : std::uint8_t {
    OneNetwork,
    Routers,  // each end behind a router of its own, a STUN server to learn what they show of it
};
void types_and_clicks_on_another_device(Between between) {
    namespace fs = std::filesystem;
    std::string why;
    auto network = between == Between::OneNetwork
                       ? remote::testing::DeviceNetwork::start(why)
                       : remote::testing::DeviceNetwork::start_behind_nats(why);
    if (!network && ::geteuid() != 0) GTEST_SKIP() << why;
    ASSERT_TRUE(network) << why;
    auto screen = remote::testing::XServer::start(640, 400, why);
    ASSERT_TRUE(screen) << why;
    const std::string there = screen->display();
    auto broker =
        remote::testing::MqttBroker::start_in(network->meeting(), network->meeting_address(), why);
    ASSERT_TRUE(broker) << why;
    std::unique_ptr<remote::testing::IceServer> ice_server;
    std::vector<std::string> ice;
    if (between == Between::Routers) {
        ice_server = remote::testing::IceServer::start_in(network->meeting(),
                                                          network->meeting_address(), why);
        ASSERT_TRUE(ice_server) << why;
        ice.push_back("REMOTE_ICE_SERVERS=" + ice_server->stun_uri());
    }
    const fs::path dir =
        fs::path(::testing::TempDir()) / ("remote-device-input-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);

    // There: a terminal on the left, a window reporting clicks on the right.
    const std::string typed = (dir / "typed").string();
    Child xterm({"xterm", "-display", there, "-fn", "fixed", "-T", "terminal there", "-geometry",
                 "40x10+0+0", "-e", "sh"},
                {});
    const std::string clicks_log = (dir / "clicks.log").string();
    posix_spawn_file_actions_t to_log;
    posix_spawn_file_actions_init(&to_log);
    posix_spawn_file_actions_addopen(&to_log, 1, clicks_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    Child xev({"stdbuf", "-oL", "xev", "-display", there, "-geometry", "200x150+400+200", "-event",
               "button"},
              {}, &to_log);
    posix_spawn_file_actions_destroy(&to_log);
    for (const char* name : {"terminal there", "Event Tester"}) {
        bool shown = false;
        for (int i = 0; i < 200 && !shown; ++i) {
            shown = !run("DISPLAY=" + there + " xdotool search --onlyvisible --name '" + name +
                         "' 2>/dev/null")
                         .empty();
            if (!shown) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(shown) << name << " did not show there";
    }

    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    std::vector<std::string> settings = {"REMOTE_RENDEZVOUS=" + broker->url(),
                                         "MAVO_RELAY=network"};
    settings.insert(settings.end(), ice.begin(), ice.end());
    SshWindow app(display, "remote-device-window-", settings, {"MAVO_REMOTE_SAMPLE"},
                  {"ip", "netns", "exec", network->viewer()});
    ASSERT_GT(app.remote().pid(), 0);
    const std::string& window = app.window();
    ASSERT_FALSE(window.empty()) << "no window titled Remote appeared\n" << app.log();
    const DrivenWindow ui(display.name(), window, app.runtime());
    ASSERT_TRUE(ui.until([](const json& t) { return t.is_object(); }).is_object());

    const fs::path target_state = dir / "target";
    fs::create_directories(target_state);
    fs::permissions(target_state, fs::perms::owner_all);
    const std::string viewer_id =
        remote::testing::share_command(REMOTE_SHARE_BINARY, app.home() / "state", "id");
    const std::string target_id =
        remote::testing::share_command(REMOTE_SHARE_BINARY, target_state, "id");
    ASSERT_EQ(viewer_id.size(), 64u) << viewer_id;
    remote::testing::share_command(REMOTE_SHARE_BINARY, target_state, "allow " + viewer_id);
    remote::testing::SharingDevice target(REMOTE_SHARE_BINARY, network->target(), target_state,
                                          there, broker->url(), ice);
    ASSERT_TRUE(target.said("waiting for a viewer")) << target.log();

    const std::string id = "77777777-7777-4777-8777-777777777777";
    const json upsert = {{"UpsertConnection",
                          {{"id", id},
                           {"name", "Desk"},
                           {"host", target_id},
                           {"port", 0},
                           {"user", ""},
                           {"kind", "Mavo"},
                           {"auth", "DeviceIdentity"},
                           {"group", ""}}}};
    ASSERT_EQ(app.agent("dispatch remote.action '" + upsert.dump() + "'"),
              json({{"status", "completed"}}));
    ASSERT_EQ(app.agent("invoke remote.connection:" + id + " connect --wait"),
              json({{"status", "completed"}}))
        << app.log() << target.log() << (ice_server ? ice_server->log() : "");
    const json tree = ui.until([](const json& t) {
        const json* surface = find_node(t, "remote.session.surface");
        return surface && surface->value("value", "").starts_with("640");
    });
    const json* surface = find_node(tree, "remote.session.surface");
    ASSERT_TRUE(surface && surface->value("value", "").starts_with("640"))
        << tree.dump(2) << app.log() << target.log() << (ice_server ? ice_server->log() : "");
    // The page says which way the link goes.
    const std::string path = "Direct";
    const json with_path = ui.until([&](const json& t) {
        const json* told = find_node(t, "remote.session.path");
        return told && told->value("label", "") == path;
    });
    const json* told = find_node(with_path, "remote.session.path");
    EXPECT_TRUE(told && told->value("label", "") == path) << with_path.dump(2) << app.log();
    const auto bounds = surface->at("bounds");
    const double x0 = bounds.value("x", 0.0), y0 = bounds.value("y", 0.0);
    const double scale_x = bounds.value("width", 0.0) / 640,
                 scale_y = bounds.value("height", 0.0) / 400;
    // Where a point of the other screen is in this window.
    const auto here = [&](int x, int y) {
        return std::to_string(static_cast<int>(std::lround(x0 + (x + 0.5) * scale_x))) + " " +
               std::to_string(static_cast<int>(std::lround(y0 + (y + 0.5) * scale_y)));
    };
    ui.xdotool("windowfocus --sync " + window);

    // A click in the middle of the reporting window, at (500, 275) on that screen.
    ui.xdotool("mousemove --window " + window + " " + here(500, 275) + " click 1");
    std::optional<std::pair<int, int>> clicked;
    for (int i = 0; i < 200 && !clicked; ++i) {
        const std::string log = file_bytes(clicks_log);
        const auto root = log.find("root:(");
        if (root != std::string::npos && log.find("ButtonPress") != std::string::npos) {
            int x = 0, y = 0;
            if (std::sscanf(log.c_str() + root, "root:(%d,%d)", &x, &y) == 2) clicked = {x, y};
        }
        if (!clicked) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(clicked) << "no click arrived there\n"
                         << file_bytes(clicks_log) << target.log()
                         << (ice_server ? ice_server->log() : "");
    EXPECT_NEAR(clicked->first, 500, 2 + scale_x);
    EXPECT_NEAR(clicked->second, 275, 2 + scale_y);

    // The pointer over the terminal gives it the keyboard there; a command typed here runs.
    ui.xdotool("mousemove --window " + window + " " + here(100, 60));
    std::this_thread::sleep_for(300ms);
    ui.xdotool("type --delay 20 'echo typed-there > " + typed + "'");
    ui.xdotool("key Return");
    bool ran = false;
    for (int i = 0; i < 200 && !ran; ++i) {
        ran = file_bytes(typed) == "typed-there\n";
        if (!ran) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ran) << "the typed command did not run there: '" << file_bytes(typed) << "'\n"
                     << app.log() << target.log();
    const auto held = remote::testing::held_down(there);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->any()) << "a key or button stayed held there";

    ASSERT_TRUE(request_close(display.name(), std::stoul(window)));
    EXPECT_EQ(app.remote().wait_for(10s), 0) << app.log();
    EXPECT_TRUE(target.said("ended")) << target.log();
    fs::remove_all(dir);
}

TEST(Window, TypesAndClicksOnAnotherDevicesScreen) {
    types_and_clicks_on_another_device(Between::OneNetwork);
}

// Neither end can reach the other's address: the link runs through the holes the two routers
// open for what their own side sent, found through STUN.
TEST(Window, TypesAndClicksOnADeviceWhenEachEndIsBehindItsOwnRouter) {
    types_and_clicks_on_another_device(Between::Routers);
}

}  // namespace
