// The automation endpoint: where its socket may live, how lines become calls, and how calls are
// answered — an unavailable action refused before anything runs, long-running operations begun
// and polled, view and short live operations performed — over a real socket.
#include "toolkit/ui/automation.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace mavo_ui::automation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using mavo_actions::ActionSpec;
using mavo_actions::Availability;
using mavo_actions::ContractClass;
using mavo_actions::Resource;

// An application with one resource and three operations, recording what reached it.
class FakeApp final : public App {
  public:
    std::vector<std::string> performed;
    std::vector<std::pair<OperationId, std::string>> begun;
    int polls = 0;

    std::string_view type_name() const override { return "FakeApp"; }
    void layout(Rect) override {}
    void paint(Frame&) override {}
    std::vector<Resource> build_resources(const doc::Document*) const override {
        Resource root{.kind = "fake.root", .id = "fake", .label = "Fake"};
        const auto op = [](std::string payload) {
            return [payload](const mavo_actions::ActionArgs& args) {
                return mavo_actions::EncodedAction{"fake.operation",
                                                   payload + args.text("text").value_or("")};
            };
        };
        root.with_action(
            ActionSpec("show", "Show", op("show")).with_contract({ContractClass::View, {}, false}));
        root.with_action(
            ActionSpec("stop", "Stop", op("stop")).with_contract({ContractClass::Live, {}, false}));
        root.with_action(ActionSpec("start", "Start", op("start:"))
                             .with_contract({ContractClass::Live, {"network"}, true})
                             .with_parameter({.name = "text", .required = true}));
        root.with_action(ActionSpec("blocked", "Blocked", op("blocked"))
                             .with_contract({ContractClass::Live, {}, false})
                             .with_availability(Availability::unavailable("not_now", "Not now.")));
        return {root};
    }
    OperationReply perform_operation(const OperationRequest& request) override {
        performed.push_back(request.payload_json);
        return OperationReply::completed();
    }
    OperationReply begin_operation(OperationId id, const OperationRequest& request) override {
        begun.emplace_back(id, request.payload_json);
        return OperationReply::pending();
    }
    OperationReply poll_operation(OperationId, bool cancel) override {
        if (cancel) return OperationReply::cancelled("given up");
        return ++polls < 2 ? OperationReply::no_outcome() : OperationReply::completed();
    }
};

json call(FakeApp& app, const std::string& method, json params) {
    Context context{app, nullptr, "org.example.fake", {}};
    Call request{1, 7, method, std::move(params)};
    return answer(context, request);
}

TEST(Automation, LinesBecomeCallsOrProtocolErrors) {
    struct Case {
        std::string line;
        std::optional<int> error;  // the JSON-RPC error code, or a call
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"resources.list"})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"resources.list"})", std::nullopt},  // a notification
        {R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":1}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1)", -32700},
        {R"([1,2])", -32600},
        {R"({"jsonrpc":"1.0","id":1,"method":"x"})", -32600},
        {R"({"jsonrpc":"2.0","id":1,"method":5})", -32600},
        {R"({"jsonrpc":"2.0","id":[[[1]]],"method":"x"})", -32600},  // ids are never structures
        {R"({"jsonrpc":"2.0","id":1,"method":"x","params":)" + std::string(100000, '[') +
             std::string(100000, ']') + "}",
         -32600},  // nested far too deep to copy
    };
    for (const Case& c : cases) {
        auto parsed = Endpoint::parse_line(3, c.line);
        EXPECT_EQ(parsed.has_value(), !c.error) << c.line;
        if (!parsed) {
            EXPECT_EQ(parsed.error()["error"]["code"], *c.error) << c.line;
        }
    }
}

TEST(Automation, InvokesActionsByTheirContract) {
    FakeApp app;
    EXPECT_EQ(call(app, "actions.invoke", {{"resource", "fake"}, {"action", "show"}})["result"],
              json({{"status", "completed"}}));
    EXPECT_EQ(call(app, "actions.invoke", {{"resource", "fake"}, {"action", "stop"}})["result"],
              json({{"status", "completed"}}));
    EXPECT_EQ(app.performed, (std::vector<std::string>{"show", "stop"}));

    const json refused = call(app, "actions.invoke", {{"resource", "fake"}, {"action", "blocked"}});
    EXPECT_EQ(refused["error"]["code"], -32010);
    EXPECT_EQ(refused["error"]["data"], json({{"code", "not_now"}, {"reason", "Not now."}}));
    EXPECT_EQ(app.performed.size(), 2u) << "nothing ran";

    const json started =
        call(app, "actions.invoke",
             {{"resource", "fake"}, {"action", "start"}, {"arguments", {{"text", "go"}}}});
    ASSERT_EQ(started["result"]["status"], "pending") << started.dump();
    const std::uint64_t operation = started["result"]["operation"];
    ASSERT_EQ(app.begun.size(), 1u);
    EXPECT_EQ(app.begun[0], (std::pair<OperationId, std::string>{operation, "start:go"}));
    EXPECT_EQ(call(app, "operations.poll", {{"operation", operation}})["result"]["status"],
              "running");
    EXPECT_EQ(call(app, "operations.poll", {{"operation", operation}})["result"]["status"],
              "completed");
    EXPECT_EQ(call(app, "operations.poll", {{"operation", operation}})["error"]["code"], -32602)
        << "a finished operation is not polled again";

    for (const json& params :
         {json{{"resource", "fake"}, {"action", "nope"}},
          json{{"resource", "other"}, {"action", "show"}}, json{{"resource", "fake"}},
          json{{"resource", "fake"}, {"action", "start"}, {"arguments", {{"text", true}}}},
          json{{"resource", "fake"}, {"action", "start"}, {"arguments", {{"text", 1.5}}}}})
        EXPECT_EQ(call(app, "actions.invoke", params)["error"]["code"], -32602) << params.dump();
    EXPECT_EQ(call(app, "no.such.method", json::object())["error"]["code"], -32601);
    EXPECT_EQ(call(app, "window.capture", json::object())["error"]["code"], -32011);
}

TEST(Automation, TheRuntimeDirectoryMustBeTheUsersOwn) {
    const fs::path base =
        fs::path(::testing::TempDir()) / ("automation-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "open");
    fs::permissions(base / "open", fs::perms(0777));
    fs::create_directories(base / "fine");
    fs::permissions(base / "fine", fs::perms(0700));
    fs::create_symlink(base / "fine", base / "link");
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string restore = saved ? saved : "";
    struct Case {
        fs::path dir;
        bool accepted;
    };
    for (const Case& c : {Case{base / "fine", true}, Case{base / "open", false},
                          Case{base / "link", false}, Case{base / "missing", false}}) {
        ::setenv("XDG_RUNTIME_DIR", c.dir.c_str(), 1);
        EXPECT_EQ(runtime_directory().has_value(), c.accepted) << c.dir;
    }
    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(base);
}

TEST(Automation, ServesCallsOverItsPrivateSocket) {
    const fs::path base =
        fs::path(::testing::TempDir()) / ("automation-socket-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    const fs::path path = socket_path(base, "org.example.fake");
    auto endpoint = Endpoint::start(path, [] {});
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(Endpoint::start(path, [] {}).has_value()) << "a second instance is refused";

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string lines =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"resources.list\"}\n"
        "not json\n";
    ASSERT_EQ(::send(fd, lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));

    FakeApp app;
    Context context{app, nullptr, "org.example.fake", {}};
    std::string received;
    for (int i = 0; i < 400 && std::count(received.begin(), received.end(), '\n') < 2; ++i) {
        serve(**endpoint, context);
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
        std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
    const auto first_end = received.find('\n');
    ASSERT_NE(first_end, std::string::npos) << received;
    const json parse_failure = json::parse(received.substr(0, first_end));
    const json listing = json::parse(
        received.substr(first_end + 1, received.find('\n', first_end + 1) - first_end - 1));
    // The broken line is answered at once by the endpoint's thread, the call between frames.
    EXPECT_EQ(parse_failure["error"]["code"], -32700);
    EXPECT_EQ(listing["id"], 1);
    EXPECT_EQ(listing["result"]["resources"][0]["id"], "fake");

    endpoint->reset();
    EXPECT_FALSE(fs::exists(path)) << "the socket goes with the endpoint";
    fs::remove_all(base);
}

}  // namespace
}  // namespace mavo_ui::automation
