// remote-agent: speaks to a running Remote through its automation endpoint.
//
//   remote-agent list                               the resource tree, as JSON
//   remote-agent invoke RESOURCE ACTION [NAME=VALUE]... [--wait]
//   remote-agent poll OPERATION [--cancel]
//   remote-agent dispatch KIND PAYLOAD              a typed action given whole
//   remote-agent tree                               the accessibility tree
//   remote-agent act WIDGET [KIND]                  a widget's action, as assistive technology
//   remote-agent capture FILE.png                   the window's last frame
//   remote-agent mcp                                the same, as tools of an MCP server on stdio
//
// The endpoint is found in the user's runtime directory (--app ID picks another application,
// --socket PATH names the socket). Results go to standard output; a refused call prints its
// error on standard error and exits with status 1.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolkit/ui/automation.hpp"

namespace {

using nlohmann::json;

constexpr const char* default_app_id = "org.remote.app";
constexpr auto poll_interval = std::chrono::milliseconds(50);
constexpr int max_polls = 2400;  // two minutes

class Connection {
  public:
    explicit Connection(std::string path) : path_(std::move(path)) {}
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }

    // One request, its response; an error object (with "error") when the endpoint is gone.
    json call(const std::string& method, json params) {
        if (fd_ < 0 && !connect_socket()) return transport_error("cannot reach " + path_);
        const json request = {{"jsonrpc", "2.0"},
                              {"id", ++next_id_},
                              {"method", method},
                              {"params", std::move(params)}};
        const std::string line = request.dump() + "\n";
        for (std::size_t sent = 0; sent < line.size();) {
            const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return drop("the connection closed");
            sent += static_cast<std::size_t>(n);
        }
        std::size_t newline;
        while ((newline = buffer_.find('\n')) == std::string::npos) {
            char chunk[64 * 1024];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return drop("the connection closed");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        json response = json::parse(buffer_.substr(0, newline), nullptr, false);
        buffer_.erase(0, newline + 1);
        if (response.is_discarded()) return transport_error("an unreadable response");
        return response;
    }

  private:
    bool connect_socket() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 &&
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    }
    json drop(const std::string& why) {
        ::close(fd_);
        fd_ = -1;
        buffer_.clear();
        return transport_error(why);
    }
    static json transport_error(const std::string& why) {
        return {{"error", {{"code", -32000}, {"message", "Remote is not reachable: " + why}}}};
    }

    std::string path_;
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t next_id_ = 0;
};

std::optional<std::string> base64_decode(const std::string& text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=')
            break;
        else
            return std::nullopt;
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out += {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                    static_cast<char>(bits)};
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) out += static_cast<char>(bits >> 4);
    if (count == 3) out += {static_cast<char>(bits >> 10), static_cast<char>(bits >> 2)};
    return out;
}

// Polls a pending operation until it has an outcome.
json wait_for(Connection& connection, std::uint64_t operation) {
    for (int i = 0; i < max_polls; ++i) {
        json response = connection.call("operations.poll", {{"operation", operation}});
        if (response.contains("error") || response["result"].value("status", "") != "running")
            return response;
        std::this_thread::sleep_for(poll_interval);
    }
    return {{"error", {{"code", -32000}, {"message", "the operation did not finish in time"}}}};
}

int print(const json& response) {
    if (response.contains("error")) {
        std::cerr << response["error"].dump(2) << '\n';
        return 1;
    }
    std::cout << response["result"].dump(2) << '\n';
    return 0;
}

// MCP: every action of the resource tree is a tool.
std::string tool_name(const json& resource, const json& action) {
    std::string name = action["name"];
    for (char& c : name)
        if (c == '-') c = '_';
    const std::string kind = resource["kind"];
    const std::string id = resource["id"];
    std::string key;
    if (const auto colon = id.rfind(':'); colon != std::string::npos)
        for (char c : id.substr(colon + 1))
            if (c != '-') key += c;
    if (kind == "remote.connections") return "connections_" + name;
    if (kind == "remote.session") return "session_" + name + "_" + key;
    return name + "_" + key;
}

struct Tool {
    json definition;
    std::string resource;
    std::string action;
    bool long_running = false;
};

void collect_tools(const json& resource, std::map<std::string, Tool>& tools) {
    for (const json& action : resource["actions"]) {
        std::string description = action.value("description", "");
        if (description.empty()) description = action.value("title", "");
        description += " (" + resource.value("label", "") + ")";
        if (!action.value("available", true))
            description += " Unavailable now: " + action["unavailable"].value("reason", "");
        const std::string contract = action.value("class", "");
        bool network = false;
        for (const json& tag : action["tags"])
            network |= tag == "network";
        const std::string name = tool_name(resource, action);
        tools[name] = {{{"name", name},
                        {"title", action.value("title", "")},
                        {"description", description},
                        {"inputSchema", action["input_schema"]},
                        {"annotations",
                         {{"title", action.value("title", "")},
                          {"readOnlyHint", contract == "view"},
                          {"destructiveHint", action.value("destructive", false)},
                          {"openWorldHint", network}}}},
                       resource["id"],
                       action["name"],
                       action.value("long_running", false)};
    }
    for (const json& child : resource["children"])
        collect_tools(child, tools);
}

std::map<std::string, Tool> current_tools(Connection& connection, json& error) {
    std::map<std::string, Tool> tools;
    json response = connection.call("resources.list", json::object());
    if (response.contains("error")) {
        error = response["error"];
        return tools;
    }
    for (const json& root : response["result"]["resources"])
        collect_tools(root, tools);
    const json poll_schema = {
        {"type", "object"},
        {"properties",
         {{"operation", {{"type", "integer"}, {"minimum", 1}}}, {"cancel", {{"type", "boolean"}}}}},
        {"required", {"operation"}}};
    tools["read_accessibility_tree"] = {
        {{"name", "read_accessibility_tree"},
         {"description", "The window's accessibility tree: what is shown, with ids and actions."},
         {"inputSchema", {{"type", "object"}, {"properties", json::object()}}},
         {"annotations", {{"readOnlyHint", true}}}},
        "",
        "",
        false};
    tools["poll_operation"] = {
        {{"name", "poll_operation"},
         {"description", "The outcome of a pending operation; cancel gives it up."},
         {"inputSchema", poll_schema},
         {"annotations", {{"readOnlyHint", false}}}},
        "",
        "",
        false};
    return tools;
}

json tool_result(const json& response) {
    const bool failed = response.contains("error");
    const json& body = failed ? response["error"] : response["result"];
    return {{"content", {{{"type", "text"}, {"text", body.dump()}}}}, {"isError", failed}};
}

json mcp_answer(Connection& connection, const json& request) {
    const std::string method = request.value("method", "");
    const json params = request.value("params", json::object());
    if (method == "initialize") {
        return {{"protocolVersion", params.value("protocolVersion", "2024-11-05")},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "remote-agent"}, {"version", "0.1.0"}}}};
    }
    if (method == "ping") return json::object();
    if (method == "tools/list") {
        json error;
        json list = json::array();
        for (auto& [name, tool] : current_tools(connection, error))
            list.push_back(tool.definition);
        return {{"tools", list}};
    }
    if (method == "tools/call") {
        const std::string name = params.value("name", "");
        const json arguments = params.value("arguments", json::object());
        if (name == "read_accessibility_tree")
            return tool_result(connection.call("accessibility.tree", json::object()));
        if (name == "poll_operation")
            return tool_result(connection.call("operations.poll", arguments));
        json error;
        auto tools = current_tools(connection, error);
        const auto found = tools.find(name);
        if (found == tools.end()) {
            return {{"content",
                     {{{"type", "text"}, {"text", "no tool " + name + " (the tree changed?)"}}}},
                    {"isError", true}};
        }
        json response = connection.call("actions.invoke", {{"resource", found->second.resource},
                                                           {"action", found->second.action},
                                                           {"arguments", arguments}});
        if (!response.contains("error") && response["result"].value("status", "") == "pending")
            response = wait_for(connection, response["result"]["operation"].get<std::uint64_t>());
        return tool_result(response);
    }
    return nullptr;  // not ours
}

int serve_mcp(Connection& connection) {
    std::string line;
    while (std::getline(std::cin, line)) {
        bool too_deep = false;
        json request = mavo_ui::automation::parse_bounded(line, too_deep);
        if (request.is_discarded() || too_deep) {
            std::cout << json{{"jsonrpc", "2.0"},
                              {"id", nullptr},
                              {"error", {{"code", -32700}, {"message", "Parse error"}}}}
                             .dump()
                      << std::endl;
            continue;
        }
        if (!request.is_object() || !request.contains("id")) continue;  // notifications
        if (!request["id"].is_string() && !request["id"].is_number()) {
            std::cout << json{{"jsonrpc", "2.0"},
                              {"id", nullptr},
                              {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}
                             .dump()
                      << std::endl;
            continue;
        }
        json response = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
        try {
            json result = mcp_answer(connection, request);
            if (result.is_null()) {
                response["error"] = {{"code", -32601}, {"message", "Method not found"}};
            } else {
                response["result"] = std::move(result);
            }
        } catch (const json::exception&) {  // a member of the wrong type somewhere
            response["error"] = {{"code", -32602}, {"message", "Invalid params"}};
        }
        std::cout << response.dump() << std::endl;
    }
    return 0;
}

int usage() {
    std::cerr << "usage: remote-agent [--app ID] [--socket PATH] "
                 "list | tree | invoke RESOURCE ACTION [NAME=VALUE]... [--wait] | "
                 "poll OPERATION [--cancel] | dispatch KIND PAYLOAD | "
                 "act WIDGET [activate|toggle|focus|text=VALUE|next|previous] | capture FILE.png | "
                 "mcp\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string app_id = default_app_id;
    std::optional<std::string> socket;
    while (args.size() >= 2 && (args[0] == "--app" || args[0] == "--socket")) {
        (args[0] == "--app" ? app_id : socket.emplace()) = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    if (!socket) {
        auto runtime = mavo_ui::automation::runtime_directory();
        if (!runtime) {
            std::cerr << "remote-agent: " << runtime.error() << '\n';
            return 1;
        }
        socket = mavo_ui::automation::socket_path(*runtime, app_id).string();
    }
    Connection connection(*socket);
    const std::string& command = args[0];
    if (command == "mcp") return serve_mcp(connection);
    if (command == "list") return print(connection.call("resources.list", json::object()));
    if (command == "tree") return print(connection.call("accessibility.tree", json::object()));
    if (command == "invoke" && args.size() >= 3) {
        json arguments = json::object();
        bool wait = false;
        for (std::size_t i = 3; i < args.size(); ++i) {
            if (args[i] == "--wait") {
                wait = true;
                continue;
            }
            const auto equals = args[i].find('=');
            if (equals == std::string::npos) return usage();
            arguments[args[i].substr(0, equals)] = args[i].substr(equals + 1);
        }
        json response =
            connection.call("actions.invoke",
                            {{"resource", args[1]}, {"action", args[2]}, {"arguments", arguments}});
        if (wait && !response.contains("error") &&
            response["result"].value("status", "") == "pending")
            response = wait_for(connection, response["result"]["operation"].get<std::uint64_t>());
        return print(response);
    }
    if (command == "poll" && args.size() >= 2) {
        const bool cancel = args.size() >= 3 && args[2] == "--cancel";
        std::uint64_t operation = 0;
        const auto [end, error] =
            std::from_chars(args[1].data(), args[1].data() + args[1].size(), operation);
        if (error != std::errc() || end != args[1].data() + args[1].size()) return usage();
        return print(
            connection.call("operations.poll", {{"operation", operation}, {"cancel", cancel}}));
    }
    if (command == "dispatch" && args.size() == 3) {
        return print(
            connection.call("actions.dispatch", {{"kind", args[1]}, {"payload", args[2]}}));
    }
    if (command == "act" && (args.size() == 2 || args.size() == 3)) {
        json params = {{"id", args[1]}, {"action", "activate"}};
        if (args.size() == 3) {
            const std::string& what = args[2];
            if (what.starts_with("text=")) {
                params["action"] = "set_text";
                params["text"] = what.substr(5);
            } else if (what == "next" || what == "previous") {
                params["action"] = "navigate";
                params["direction"] = what;
            } else {
                params["action"] = what;
            }
        }
        return print(connection.call("accessibility.act", params));
    }
    if (command == "capture" && args.size() == 2) {
        json response = connection.call("window.capture", json::object());
        if (response.contains("error")) return print(response);
        const auto png = base64_decode(response["result"].value("png_base64", ""));
        std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
        if (!png || !(out << *png)) {
            std::cerr << "remote-agent: could not write " << args[1] << '\n';
            return 1;
        }
        std::cout << json{{"written", args[1]}, {"bytes", png->size()}}.dump() << '\n';
        return 0;
    }
    return usage();
}
