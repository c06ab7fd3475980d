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
#include <map>
#include <stdexcept>
#include <thread>

#include "support/fake_resources.hpp"

namespace mavo_ui::automation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using mavo_actions::Resource;

// An application with the fake resource, recording what reached it.
class FakeApp final : public App {
  public:
    // Payloads that ran to the end, in order. The payload "fail" throws before it is recorded, so
    // it never shows up here.
    std::vector<std::string> performed;
    // Each id is kept with its payload, so a test can check that the id a client receives is the
    // one the application was given.
    std::vector<std::pair<OperationId, std::string>> begun;
    // One counter for the whole app, not one per operation: once it has reached 2, any further
    // poll that doesn't cancel reports completion at once.
    int polls = 0;

    std::string_view type_name() const override { return "FakeApp"; }
    void layout(Rect) override {}
    void paint(Frame&) override {}
    std::vector<Resource> build_resources(const doc::Document*) const override {
        return testing::fake_resources();
    }
    OperationReply perform_operation(const OperationRequest& request) override {
        if (request.payload_json == "fail") throw std::runtime_error("a fault of the application");
        performed.push_back(request.payload_json);
        return OperationReply::completed();
    }
    OperationReply begin_operation(OperationId id, const OperationRequest& request) override {
        begun.emplace_back(id, request.payload_json);
        return OperationReply::pending();
    }
    // Cancelling is answered before the counter moves. Otherwise the first poll raises it to 1 and
    // has no outcome yet, and the second raises it to 2 and completes.
    OperationReply poll_operation(OperationId, bool cancel) override {
        if (cancel) return OperationReply::cancelled("given up");
        return ++polls < 2 ? OperationReply::no_outcome() : OperationReply::completed();
    }
};

// Goes straight to answer(), past the socket and the line parser, so an exception from answer()
// reaches the test. The context is built anew for each call, so whatever is remembered about a
// pending operation has to outlive it.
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
    // An error of nullopt means the line must parse. Text that isn't JSON, such as the object
    // without its closing brace, gives -32700; valid JSON that isn't a proper request gives
    // -32600. The brackets of the last case are balanced, so it belongs to the second group in
    // spite of its depth.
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
            // The error side holds a complete JSON-RPC response, which is why the code is found
            // under "error".
            EXPECT_EQ(parsed.error()["error"]["code"], *c.error) << c.line;
        }
    }
}

TEST(Automation, InvokesActionsByTheirContract) {
    FakeApp app;
    // Both of these actions finish within the call, so the reply already carries the final status
    // and no operation id.
    EXPECT_EQ(call(app, "actions.invoke", {{"resource", "fake"}, {"action", "show"}})["result"],
              json({{"status", "completed"}}));
    EXPECT_EQ(call(app, "actions.invoke", {{"resource", "fake"}, {"action", "stop"}})["result"],
              json({{"status", "completed"}}));
    EXPECT_EQ(app.performed, (std::vector<std::string>{"show", "stop"}));

    // The refusal has its own code, -32010, and passes on the action's code and reason as data, so
    // a client can tell "not now" from a malformed call.
    const json refused = call(app, "actions.invoke", {{"resource", "fake"}, {"action", "blocked"}});
    EXPECT_EQ(refused["error"]["code"], -32010);
    EXPECT_EQ(refused["error"]["data"], json({{"code", "not_now"}, {"reason", "Not now."}}));
    EXPECT_EQ(app.performed.size(), 2u) << "nothing ran";

    const json started =
        call(app, "actions.invoke",
             {{"resource", "fake"}, {"action", "start"}, {"arguments", {{"text", "go"}}}});
    // This must be an ASSERT: the next line converts the operation id to a number, which throws if
    // the reply holds none.
    ASSERT_EQ(started["result"]["status"], "pending") << started.dump();
    const std::uint64_t operation = started["result"]["operation"];
    ASSERT_EQ(app.begun.size(), 1u);
    // The argument has been folded into the payload, "start" with text "go" becoming "start:go",
    // and the client's id matches the application's.
    EXPECT_EQ(app.begun[0], (std::pair<OperationId, std::string>{operation, "start:go"}));
    // The app's first poll has no outcome, which the client sees as "running"; the second
    // completes.
    EXPECT_EQ(call(app, "operations.poll", {{"operation", operation}})["result"]["status"],
              "running");
    EXPECT_EQ(call(app, "operations.poll", {{"operation", operation}})["result"]["status"],
              "completed");
    // FakeApp would answer a third poll with completed again, so this error can only come from the
    // automation layer having forgotten the id.
    EXPECT_EQ(call(app, "operations.poll", {{"operation", operation}})["error"]["code"], -32602)
        << "a finished operation is not polled again";

    // In turn: an unknown action, an unknown resource, no action at all, then a boolean and a
    // fraction as the text argument. The last two show that values aren't turned into strings to
    // make them fit.
    for (const json& params :
         {json{{"resource", "fake"}, {"action", "nope"}},
          json{{"resource", "other"}, {"action", "show"}}, json{{"resource", "fake"}},
          json{{"resource", "fake"}, {"action", "start"}, {"arguments", {{"text", true}}}},
          json{{"resource", "fake"}, {"action", "start"}, {"arguments", {{"text", 1.5}}}}})
        EXPECT_EQ(call(app, "actions.invoke", params)["error"]["code"], -32602) << params.dump();
    EXPECT_EQ(call(app, "no.such.method", json::object())["error"]["code"], -32601);
    // The method exists, so the code isn't -32601. It is -32011, the same as for a well-formed
    // accessibility call whose widget can't be found.
    EXPECT_EQ(call(app, "window.capture", json::object())["error"]["code"], -32011);
}

// Parameters of the wrong type are refused as such, in every method, before anything runs.
TEST(Automation, ParametersOfTheWrongTypeAreRefusedNotThrown) {
    const struct {
        const char* method;
        json params;
        int code;
    } cases[] = {
        {"accessibility.act", {{"id", "x"}, {"action", 1}}, -32602},
        {"accessibility.act", {{"id", "x"}, {"action", nullptr}}, -32602},
        {"accessibility.act", {{"id", "x"}, {"direction", 1}}, -32602},
        {"accessibility.act", {{"id", "x"}, {"direction", "sideways"}}, -32602},
        {"accessibility.act", {{"id", "x"}, {"action", "set_text"}, {"text", 5}}, -32602},
        {"accessibility.act", {{"id", 5}}, -32602},
        {"accessibility.act", json::array({"x"}), -32602},
        {"accessibility.act", {{"id", "x"}, {"action", "launch"}}, -32602},
        // Well formed: the window simply has no such widget.
        {"accessibility.act", {{"id", "x"}, {"action", "set_text"}, {"text", "t"}}, -32011},
        {"operations.poll", {{"operation", "1"}}, -32602},
        {"operations.poll", {{"operation", 1}, {"cancel", "yes"}}, -32602},
        {"actions.invoke", {{"resource", "fake"}, {"action", "show"}, {"arguments", "x"}}, -32602},
        {"actions.invoke", {{"resource", 1}, {"action", "show"}}, -32602},
        {"actions.dispatch", {{"kind", "fake.operation"}}, -32602},
        {"actions.dispatch", {{"kind", 7}, {"payload", "{}"}}, -32602},
    };
    // Shared by all rows, so the check after the loop covers every one of them. The row that
    // invokes "show" with a string as its arguments would leave a trace in performed if it ran.
    FakeApp app;
    for (const auto& c : cases) {
        json response;
        // The JSON library throws when a value is read as the wrong type. Such an exception must
        // be turned into -32602 inside answer(), since nothing between it and this test would
        // catch it.
        ASSERT_NO_THROW(response = call(app, c.method, c.params)) << c.params.dump();
        EXPECT_EQ(response["error"]["code"], c.code) << c.method << " " << c.params.dump();
    }
    EXPECT_TRUE(app.performed.empty());
}

TEST(Automation, TheRuntimeDirectoryMustBeTheUsersOwn) {
    // The process id keeps test runs going on at the same time out of each other's directories.
    const fs::path base =
        fs::path(::testing::TempDir()) / ("automation-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "open");
    // Modes are set explicitly because the umask applies to newly created directories: with a
    // umask of 022, "open" would end up as 0755 and not be writable by everyone.
    fs::permissions(base / "open", fs::perms(0777));
    fs::create_directories(base / "fine");
    fs::permissions(base / "fine", fs::perms(0700));
    // The link leads to the directory that is accepted under its own name, so its refusal can only
    // be due to the link itself.
    fs::create_symlink(base / "fine", base / "link");
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied before the loop, because setenv may invalidate the pointer getenv returned. After
    // that, the pointer only tells whether the variable was set.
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
    // A variable that was unset has to be removed again; restoring it as an empty string would be
    // a different state for later tests.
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
    // The callback can be empty because nothing here waits for it: the loop below keeps calling
    // serve().
    auto endpoint = Endpoint::start(path, [] {});
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions: read and write
    // for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The first endpoint is still alive and holds the path at this point.
    EXPECT_FALSE(Endpoint::start(path, [] {}).has_value()) << "a second instance is refused";

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // Connecting works as soon as the socket listens, before serve() has been called even once.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The first call arrives in two pieces; a call the application fails on is answered with
    // an internal error, and the calls after it are served as ever.
    const std::string first = "{\"jsonrpc\":\"2.0\",\"id\":1,";
    const std::string lines =
        "\"method\":\"resources.list\"}\n"
        "not json\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"actions.invoke\","
        "\"params\":{\"resource\":\"fake\",\"action\":\"fail\"}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"accessibility.act\","
        "\"params\":{\"id\":\"x\",\"action\":1}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"resources.list\"}\n";
    ASSERT_EQ(::send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    // Gives the endpoint time to read the first piece by itself, so that it has to keep an
    // unfinished line until the rest arrives.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::send(fd, lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));

    FakeApp app;
    Context context{app, nullptr, "org.example.fake", {}};
    std::string received;
    // Five lines are expected: four answers with ids and one for the broken line. The 400 rounds
    // of 5 ms limit the wait to a little over two seconds if some never come.
    for (int i = 0; i < 400 && std::count(received.begin(), received.end(), '\n') < 5; ++i) {
        // The first star unwraps the expected result, the second the pointer to the endpoint.
        serve(**endpoint, context);
        char buffer[65536];
        // Must not block: this same thread answers the calls, so waiting here for an answer would
        // keep serve() from producing it.
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
        std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
    std::vector<json> answers;
    for (std::size_t at = 0, end; (end = received.find('\n', at)) != std::string::npos;
         at = end + 1)
        answers.push_back(json::parse(received.substr(at, end - at)));
    ASSERT_EQ(answers.size(), 5u) << received;
    // The broken line is answered by the endpoint's thread, the calls between frames.
    std::map<int, json> by_id;
    // Answers are sorted by id because their order isn't fixed. The broken line has no readable
    // id, so its answer is the one without a number.
    for (const json& answer : answers) {
        if (answer["id"].is_number())
            by_id[answer["id"]] = answer;
        else
            EXPECT_EQ(answer["error"]["code"], -32700) << answer.dump();
    }
    // Answer 1 exists only if the two pieces were joined into one line.
    EXPECT_EQ(by_id[1]["result"]["resources"][0]["id"], "fake");
    // The "fail" payload makes perform_operation throw; serve() turns that into -32603, and answer
    // 4 below shows that the connection lived on.
    EXPECT_EQ(by_id[2]["error"]["code"], -32603) << by_id[2].dump();
    EXPECT_EQ(by_id[3]["error"]["code"], -32602) << by_id[3].dump();
    EXPECT_EQ(by_id[4]["result"]["resources"][0]["id"], "fake");

    // Destroys the endpoint while the expected result stays in place; the socket file must be gone
    // before the directory is cleaned up.
    endpoint->reset();
    EXPECT_FALSE(fs::exists(path)) << "the socket goes with the endpoint";
    fs::remove_all(base);
}

}  // namespace
}  // namespace mavo_ui::automation
