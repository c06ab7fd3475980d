// remote-agent: speaks to a running Remote through its automation endpoint.
//
//   remote-agent list                               the resource tree, as JSON
//   remote-agent invoke RESOURCE ACTION [NAME=VALUE]... [--wait]
//   remote-agent poll OPERATION [--cancel]
//   remote-agent dispatch KIND PAYLOAD              a typed action given whole
//   remote-agent tree                               the accessibility tree
//   remote-agent act WIDGET [KIND]                  a widget's action, as assistive technology
//                                                   (text=- reads the text from standard input,
//                                                   so that a secret is not in the arguments)
//   remote-agent capture FILE.png                   the window's last frame
//   remote-agent mcp                                an MCP server on stdio: a fixed set of tools,
//                                                   one for each kind of action
//
// The endpoint is found in the user's runtime directory (--app ID picks another application,
// --socket PATH names the socket). Results go to standard output; a refused call prints its
// error on standard error and exits with status 1.
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolkit/ui/automation.hpp"

namespace {

using nlohmann::json;

constexpr const char* default_app_id = "org.remote.app";
constexpr auto poll_interval = std::chrono::milliseconds(50);
// 2400 sleeps of 50 ms make 120 s. The time spent in the calls themselves comes on top, so the
// real wait is somewhat longer; a change of either constant changes the limit.
constexpr int max_polls = 2400;  // two minutes

// A blocking JSON-RPC client over a Unix stream socket, with one line per message and one request
// under way at a time. Failures come back as an object with "error", shaped like a refusal by the
// endpoint, so callers need a single check. It owns the descriptor: pass it by reference, as a
// copy would close the same one twice.
class Connection {
  public:
    explicit Connection(std::string path) : path_(std::move(path)) {}
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }

    // One request, its response; an error object (with "error") when the endpoint is gone.
    // `text`, when given, is the params' "text" member (text for a field, which may be a
    // secret): it is written straight into the request line, and the line is wiped once sent.
    json call(const std::string& method, const json& params,
              std::optional<std::string_view> text = std::nullopt) {
        // The socket is opened by the first call, and again by the next one after drop(). A
        // request that failed halfway is not sent again, so this class never runs an action twice
        // by itself.
        if (fd_ < 0 && !connect_socket()) return transport_error("cannot reach " + path_);
        // Without an indent the output is one line, and newlines inside strings come out escaped,
        // so the "\n" appended at the end is the only one the endpoint sees.
        const auto dump = [](const json& value) {
            return value.dump(-1, ' ', false, json::error_handler_t::replace);
        };
        std::string head = dump({{"jsonrpc", "2.0"}, {"id", ++next_id_}, {"method", method}});
        // Opens the finished object again: {"id":1,"jsonrpc":"2.0","method":"m"} has its closing
        // brace turned into a comma, params are appended by hand, and the brace is put back with
        // the line end.
        head.back() = ',';
        mavo_ui::automation::WipingBuffer line;
        line.append(head);
        line.append("\"params\":");
        if (text) {
            const std::string members = dump(params);  // an object: "{...}"
            // Cuts the closing brace so that "text" can follow as one more member. {"id":"w"}
            // becomes {"id":"w","text":"..."}, while empty params, "{}" with its length of 2, take
            // no comma. params must not hold a "text" of their own, or the name would appear
            // twice.
            line.append(std::string_view(members).substr(0, members.size() - 1));
            line.append(members.size() > 2 ? ",\"text\":" : "\"text\":");
            mavo_ui::automation::append_json_string(line, *text);
            line.append("}");
        } else {
            line.append(dump(params));
        }
        line.append("}\n");
        // send may take only part of the line, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // process.
        for (std::size_t sent = 0; sent < line.size();) {
            const ssize_t n =
                ::send(fd_, line.view().data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return drop("the connection closed");
            sent += static_cast<std::size_t>(n);
        }
        // Done before waiting for the answer, so that the request does not stay in memory for as
        // long as the endpoint takes.
        line.clear();
        std::size_t newline;
        // An answer may arrive in several pieces, or with bytes of a later line behind it; those
        // stay in buffer_ for the next call. The answer's id is not compared with the request's:
        // pairing rests on each call reading its answer before another request is sent.
        while ((newline = buffer_.find('\n')) == std::string::npos) {
            char chunk[64 * 1024];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return drop("the connection closed");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        // The last argument turns parse exceptions off, so a malformed line becomes a discarded
        // value and is reported as an error object like other failures.
        json response = json::parse(buffer_.substr(0, newline), nullptr, false);
        buffer_.erase(0, newline + 1);
        if (response.is_discarded()) return transport_error("an unreadable response");
        return response;
    }

  private:
    // Leaves fd_ either connected or at -1, which is what call() tests and the destructor relies
    // on.
    bool connect_socket() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The terminating zero must fit as well, hence >=: with Linux's 108 bytes of sun_path the
        // longest path accepted is 107 characters.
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
    // Needs an open descriptor. The buffer is emptied along with it, because half a line from the
    // old connection would otherwise be glued to the first answer of the next one.
    json drop(const std::string& why) {
        ::close(fd_);
        fd_ = -1;
        buffer_.clear();
        return transport_error(why);
    }
    // -32000 lies in the range JSON-RPC leaves to implementations. There is no data member, so
    // error_code falls back to the number when this reaches an MCP client.
    static json transport_error(const std::string& why) {
        return {{"error", {{"code", -32000}, {"message", "Remote is not reachable: " + why}}}};
    }

    std::string path_;
    int fd_ = -1;
    // Bytes received but not yet used, kept between calls.
    std::string buffer_;
    std::uint64_t next_id_ = 0;
};

// Lines from standard input, read past stdio (whose buffer would keep what it last read for
// the life of the process) into storage that is wiped as lines are used.
class InputLines {
  public:
    // The next line, without its line end, valid until the next call; none at the end of input.
    // What the line holds is wiped at the next call.
    std::optional<std::string_view> next() {
        // The previous line is dropped only now, because the view handed out for it points into
        // this buffer. taken_ is then reset, so that the same bytes are not consumed twice should
        // this call find no line.
        buffer_.consume(taken_);
        taken_ = 0;
        for (;;) {
            if (const auto newline = buffer_.view().find('\n'); newline != std::string_view::npos) {
                taken_ = newline + 1;
                return trimmed(buffer_.view().substr(0, newline));
            }
            char chunk[16 * 1024];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            // A signal that interrupts the read is no end of input, so the read is tried again;
            // any other error is treated as the end.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (buffer_.empty()) return std::nullopt;
                // For the input "a\nb" the first call returns "a" with taken_ 2, the second
                // returns "b" with taken_ 1, and the third consumes that, reads nothing more and
                // returns none.
                taken_ = buffer_.size();  // a last line without its end
                return trimmed(buffer_.view());
            }
            buffer_.append({chunk, static_cast<std::size_t>(got)});
            // The stack copy has to be wiped too, or the text would outlive the buffer's own
            // wiping. Only the first `got` bytes were written in this round.
            explicit_bzero(chunk, static_cast<std::size_t>(got));
        }
    }

  private:
    // Lets input with CRLF line ends work. The carriage return is left out of the view but still
    // counted in taken_, so it is consumed with its line.
    static std::string_view trimmed(std::string_view line) {
        return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    }
    mavo_ui::automation::WipingBuffer buffer_;
    // How many bytes at the front of buffer_ belong to the line last returned, its line end
    // included.
    std::size_t taken_ = 0;
};

// Decoding stops at the first "=", and input without padding is accepted too. Any other character
// outside the standard alphabet, a line break included, makes the whole result empty (nullopt),
// while empty text decodes to an empty string.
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
        // Each character adds 6 bits at the low end, so four of them make 24 bits, or three bytes:
        // "TWFu" is 19, 22, 5 and 46 and gives "Man". The casts below keep just the low 8 bits of
        // each shift.
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out += {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                    static_cast<char>(bits)};
            bits = 0;
            count = 0;
        }
    }
    // Two characters left over hold 12 bits, the low 4 of them filler: "TQ" is 19 << 6 | 16 =
    // 1232, and 1232 >> 4 = 77, the letter M. Three hold 18 bits with 2 of filler and give two
    // bytes.
    if (count == 2) out += static_cast<char>(bits >> 4);
    if (count == 3) out += {static_cast<char>(bits >> 10), static_cast<char>(bits >> 2)};
    return out;
}

// The session page's sign-in question in an accessibility tree, if it shows one.
const json* sign_in_field(const json& node) {
    // wait_for passes null when the tree could not be read, which counts here as no question
    // shown.
    if (!node.is_object()) return nullptr;
    if (node.value("id", "") == "remote.session.secret") return &node;
    // Searches depth first and stops at the first match. The pointer returned refers into the tree
    // passed in, so the caller must keep that tree alive while using it.
    if (const auto children = node.find("children"); children != node.end()) {
        for (const json& child : *children)
            if (const json* found = sign_in_field(child)) return found;
    }
    return nullptr;
}

// Polls a pending operation until it has an outcome, or until the session asks the person to
// sign in: then it is still running, and the question is said, for the caller to answer through
// the accessibility tree.
json wait_for(Connection& connection, std::uint64_t operation) {
    for (int i = 0; i < max_polls; ++i) {
        json response = connection.call("operations.poll", {{"operation", operation}});
        // Anything but "running" ends the wait, an error of the call included; telling success
        // from failure is left to the caller.
        if (response.contains("error") || response["result"].value("status", "") != "running")
            return response;
        // The tree is read at the first poll and then at every fourth, about each 200 ms, as
        // fetching it costs one more call.
        if (i % 4 == 0) {
            const json tree =
                connection.call("accessibility.tree", json::object()).value("result", json());
            if (const json* field = sign_in_field(tree)) {
                // The status stays "running", so outcome() passes this on as an ordinary result,
                // and the operation's id lets the caller poll again once the question is answered.
                response["result"]["operation"] = operation;
                response["result"]["sign_in"] = {{"prompt", field->value("label", "")},
                                                 {"hidden", field->value("role", "") == "password"},
                                                 {"field", "remote.session.secret"},
                                                 {"submit", "remote.session.secret-submit"}};
                return response;
            }
        }
        std::this_thread::sleep_for(poll_interval);
    }
    // Giving up sends no cancel: the operation may still finish, and can be polled by its id.
    return {{"error", {{"code", -32000}, {"message", "the operation did not finish in time"}}}};
}

// The value returned becomes the exit status. What counts as an error is the "error" member alone,
// so an operation that ended with status "failed" is still printed as a result, with status 0.
int print(const json& response) {
    if (response.contains("error")) {
        std::cerr << response["error"].dump(2) << '\n';
        return 1;
    }
    std::cout << response["result"].dump(2) << '\n';
    return 0;
}

// MCP: a fixed set of tools, one for each kind of action. The saved connection an action runs on
// is an argument, and the session tools act on the one session there is, so the list is the
// same whatever the library holds and an agent's copy of it never goes stale.

constexpr std::string_view connection_prefix = "remote.connection:";
// These two are compared with the "kind" of nodes in the resource tree, while the prefix above,
// with its colon, turns a connection's id into a resource id.
constexpr std::string_view connection_kind = "remote.connection";
constexpr std::string_view session_kind = "remote.session";

// A tool's arguments that do not fit its input schema.
struct BadArguments {
    // Shown after "invalid_arguments: " in a tool result with isError set, so the agent can read
    // it and correct its call.
    std::string why;
};

// A call of a tool this server does not have.
struct UnknownTool {
    // Ends up in a JSON-RPC error, not in a tool result, because no tool ran.
    std::string name;
};

// The extra braces around the content make it an array of one block, the list MCP expects. isError
// says that the tool failed although the JSON-RPC call itself was answered.
json text_result(std::string text, bool error) {
    return {{"content", {{{"type", "text"}, {"text", std::move(text)}}}}, {"isError", error}};
}

// What an error object of the endpoint carries as data: {code, reason}, or nothing.
std::string error_code(const json& error) {
    // A named code in the data wins over the number: {"code":-32000,"data":{"code":"busy"}} reads
    // "busy", and without the data "-32000".
    if (const auto data = error.find("data"); data != error.end() && data->is_object())
        if (const auto code = data->find("code"); code != data->end() && code->is_string())
            return *code;
    return std::to_string(error.value("code", 0));
}

// A refusal reads "code: reason", as the endpoint gave them.
json refusal(const json& error) {
    return text_result(error_code(error) + ": " + error.value("message", std::string()), true);
}

// A response of the endpoint as a tool's result: refusals, failed and cancelled operations are
// errors; anything else is the action's outcome when it has one (read-screen's text, size and
// cursor), or else the result itself, with `extra` merged in.
json outcome(const json& response, const json& extra = json::object()) {
    if (response.contains("error")) return refusal(response["error"]);
    json result = response["result"];
    const std::string status = result.value("status", "");
    if (status == "failed") {
        // The text has to start with a code, as refusals do, so a failure that names none reads
        // "failed: ...".
        const std::string code = result.value("code", "");
        return text_result((code.empty() ? "failed" : code) + ": " + result.value("message", ""),
                           true);
    }
    if (status == "cancelled")
        return text_result("cancelled: " + result.value("message", ""), true);
    // Moving a member into the object that holds it works because json's assignment takes its
    // operand by value: the member is moved out before the old object is released.
    if (result.is_object() && result.contains("outcome")) result = std::move(result["outcome"]);
    // Members of `extra` replace those of the same name. An outcome that is not an object is
    // passed on as it is, without them.
    if (result.is_object()) result.update(extra);
    return text_result(result.dump(), false);
}

// Runs an action of a resource; a long-running one is waited on.
json run_action(Connection& connection, const std::string& resource, const std::string& action,
                const json& arguments = json::object()) {
    json response = connection.call(
        "actions.invoke", {{"resource", resource}, {"action", action}, {"arguments", arguments}});
    // The invoke call answers "pending" with an operation id when the action goes on in the
    // background; any other answer is final. The wait blocks the whole process, so serve_mcp reads
    // no further request until it is over.
    if (!response.contains("error") && response["result"].value("status", "") == "pending")
        response = wait_for(connection, response["result"]["operation"].get<std::uint64_t>());
    return response;
}

// Arguments.

const json* argument(const json& arguments, const char* name) {
    // A member set to null counts as left out, so clients may send null for optional arguments.
    // The pointer refers into `arguments`.
    const auto found = arguments.find(name);
    return found == arguments.end() || found->is_null() ? nullptr : &*found;
}

// An empty string counts as given. The result is a copy, which is why act_on_widget reads its text
// another way.
std::string text_argument(const json& arguments, const char* name) {
    const json* value = argument(arguments, name);
    if (!value) throw BadArguments{std::string(name) + " is required"};
    if (!value->is_string()) throw BadArguments{std::string(name) + " must be a string"};
    return *value;
}

// Absent gives an empty string, but a value of the wrong type still throws.
std::string optional_text(const json& arguments, const char* name) {
    return argument(arguments, name) ? text_argument(arguments, name) : std::string();
}

std::optional<std::uint64_t> optional_count(const json& arguments, const char* name,
                                            std::uint64_t at_most) {
    const json* value = argument(arguments, name);
    if (!value) return std::nullopt;
    // The parser stores integers without a minus sign as unsigned, so -1, 2.0 and "22" are refused
    // by the first test. With a limit of 65535, 65536 fails the second, while 0 and 65535
    // themselves pass.
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > at_most)
        throw BadArguments{std::string(name) + " must be an integer from 0 to " +
                           std::to_string(at_most)};
    return value->get<std::uint64_t>();
}

// There is no default: an absent flag throws like one of the wrong type, so callers with an
// optional flag must test for it first, as poll_operation does.
bool flag_argument(const json& arguments, const char* name) {
    const json* value = argument(arguments, name);
    if (!value || !value->is_boolean())
        throw BadArguments{std::string(name) + " must be true or false"};
    return *value;
}

// Tests the shape alone: 32 hexadecimal digits of either case and 4 hyphens make 36 characters.
// The version and variant digits are not looked at.
bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison covers both mistakes, a hyphen missing at its place and a hyphen anywhere
        // else.
        if (hyphen != (text[i] == '-')) return false;
        if (!hyphen && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// A saved connection's id, in the lower case the resource ids use.
std::string connection_argument(const json& arguments) {
    std::string id = text_argument(arguments, "connection");
    // The id is later appended to a resource prefix, so the check also keeps colons and other
    // stray text out of the resource id.
    if (!is_uuid(id))
        throw BadArguments{
            "connection must be a saved connection's id, as list_connections "
            "gives it (a UUID)"};
    for (char& c : id)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

// A random (version 4) UUID for a new connection.
std::string new_uuid() {
    std::array<unsigned char, 16> bytes{};
    // An error and a short count both throw. serve_mcp answers that as an internal error, and
    // nothing has been sent to the endpoint by then.
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("no random bytes for a new connection id");
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
    // binary 10: 0xAB turns into 0x4B and 0xFF into 0xBF. The other 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 fall after 8, 12, 16 and 20 digits, which gives the
        // 8-4-4-4-12 form that is_uuid accepts.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// The resource tree.

std::expected<json, json> resource_tree(Connection& connection) {
    json response = connection.call("resources.list", json::object());
    // The error side is already a finished tool result, so callers return it unchanged.
    if (response.contains("error")) return std::unexpected(refusal(response["error"]));
    return std::move(response["result"]["resources"]);
}

// Every resource of `kind` directly under a root.
std::vector<json> resources_of(const json& tree, std::string_view kind) {
    std::vector<json> found;
    // Reading through a const reference cannot add a missing member, so each root has to carry
    // "children". Matches are copied into the vector and stay valid after the tree is gone.
    for (const json& root : tree)
        for (const json& child : root["children"])
            if (child.value("kind", "") == kind) found.push_back(child);
    return found;
}

// Null means not listed, which differs from unavailable: a listed action may still carry
// "available": false. The pointer refers into `resource`.
const json* listed_action(const json& resource, std::string_view name) {
    for (const json& action : resource["actions"])
        if (action.value("name", "") == name) return &action;
    return nullptr;
}

// "remote.connection:ab-12" gives "ab-12"; an id without a colon is returned whole.
std::string id_after_colon(const std::string& resource_id) {
    const auto colon = resource_id.rfind(':');
    return colon == std::string::npos ? resource_id : resource_id.substr(colon + 1);
}

// An action's name as its tool is called: "send-text" → "send_text".
std::string tool_name_of(std::string action) {
    for (char& c : action)
        if (c == '-') c = '_';
    return action;
}

// Runs an action of the current session; refused when no session is open or it does not offer
// the action now.
json run_session_action(Connection& connection, const std::string& action,
                        const json& arguments = json::object()) {
    // The tree is fetched anew for each call, since the session and what it offers can change
    // between two calls.
    auto tree = resource_tree(connection);
    if (!tree) return tree.error();
    const std::vector<json> sessions = resources_of(*tree, session_kind);
    if (sessions.empty())
        return text_result("no_session: no session is open; connect to a saved connection first",
                           true);
    const json& session = sessions.front();
    // Only the listing is checked here. An action that is listed but unavailable is still invoked,
    // and the endpoint's own refusal then gives the reason.
    if (!listed_action(session, action))
        return text_result("not_offered: " + session.value("label", std::string("the session")) +
                               " offers no " + tool_name_of(action) + " now",
                           true);
    return outcome(run_action(connection, session["id"], action, arguments));
}

// Runs an action of a saved connection.
json run_connection_action(Connection& connection, const std::string& id, const std::string& action,
                           const json& arguments = json::object()) {
    // No tree is read first, unlike for session actions: the id goes straight into a resource id,
    // and the endpoint's answer shows whether such a connection exists.
    json response = run_action(connection, std::string(connection_prefix) + id, action, arguments);
    // The endpoint finds no such action only where there is no such resource.
    if (response.contains("error") && response["error"].value("code", 0) == -32602)
        return text_result("unknown_connection: no saved connection has the id " + id, true);
    // Adds the id to the result, so the agent can tell which connection the answer belongs to, in
    // lower case however it was given.
    return outcome(response, {{"connection", id}});
}

// The tools.

json list_connections(Connection& connection, const json&) {
    auto tree = resource_tree(connection);
    if (!tree) return tree.error();
    json connections = json::array();
    for (const json& resource : resources_of(*tree, connection_kind)) {
        json entry = {{"connection", id_after_colon(resource["id"])},
                      {"name", resource.value("label", "")}};
        // What the profile holds: its kind, where it points, who logs in.
        const json properties = resource.value("properties", json::object());
        // Properties the resource lacks stay out of the entry, so an agent sees no empty members.
        for (const char* name : {"kind", "target", "host", "user", "auth", "group", "gateway"}) {
            if (properties.contains(name)) entry[name] = properties[name];
        }
        // The tree carries the port as text, and "22" is turned into the number 22 that
        // save_connection takes. Text that does not start with a number, or is too large for an
        // int, leaves the entry without a port.
        if (properties.contains("port") && properties["port"].is_string()) {
            const std::string port = properties["port"];
            int value = 0;
            if (std::from_chars(port.data(), port.data() + port.size(), value).ec == std::errc())
                entry["port"] = value;
        }
        // Only the favourite action that changes something is listed.
        entry["favorite"] = listed_action(resource, "unfavorite") != nullptr;
        if (const json* connect = listed_action(resource, "connect")) {
            // An action that says nothing about its availability counts as available. The code and
            // reason are added only when it is not, and a connection without a connect action gets
            // no "ready" at all.
            entry["ready"] = connect->value("available", true);
            if (!entry["ready"].get<bool>()) {
                const json unavailable = connect->value("unavailable", json::object());
                entry["code"] = unavailable.value("code", "");
                entry["reason"] = unavailable.value("reason", "");
            }
        }
        connections.push_back(std::move(entry));
    }
    // Stays null in the answer when no session is open, so the member is present either way.
    json session = nullptr;
    if (const std::vector<json> sessions = resources_of(*tree, session_kind); !sessions.empty()) {
        const json& resource = sessions.front();
        json offers = json::array();
        for (const json& action : resource["actions"]) {
            // Named as the tool and not as the action, so the agent can use the name as it stands
            // in its next call.
            json offer = {{"tool", tool_name_of(action.value("name", ""))},
                          {"available", action.value("available", true)}};
            if (const std::string description = action.value("description", "");
                !description.empty())
                offer["description"] = description;
            if (!offer["available"].get<bool>()) {
                const json unavailable = action.value("unavailable", json::object());
                offer["code"] = unavailable.value("code", "");
                offer["reason"] = unavailable.value("reason", "");
            }
            offers.push_back(std::move(offer));
        }
        // The part of the session's resource id after the colon is given as the connection's id,
        // in the same form as the entries above.
        session = {{"connection", id_after_colon(resource["id"])},
                   {"name", resource.value("label", "")},
                   {"offers", std::move(offers)}};
    }
    return text_result(json{{"connections", connections}, {"session", session}}.dump(), false);
}

json save_connection(Connection& connection, const json& arguments) {
    // The id is settled before the call because it is also part of the answer; for a new
    // connection that is how the agent learns it.
    const std::string id =
        argument(arguments, "connection") ? connection_argument(arguments) : new_uuid();
    // The arguments are read while this object is built, so a missing or mistyped one throws
    // before anything is sent. A port left out is stored as 0, and an absent user or group as an
    // empty string.
    json upsert = {{"UpsertConnection",
                    {{"id", id},
                     {"name", text_argument(arguments, "name")},
                     {"host", text_argument(arguments, "host")},
                     {"port", optional_count(arguments, "port", 65535).value_or(0)},
                     {"user", optional_text(arguments, "user")},
                     {"kind", text_argument(arguments, "kind")},
                     {"auth", text_argument(arguments, "auth")},
                     {"group", optional_text(arguments, "group")}}}};
    // Left out, the profile connects directly.
    if (argument(arguments, "gateway"))
        upsert["UpsertConnection"]["gateway"] = text_argument(arguments, "gateway");
    // The payload travels as a string that holds JSON, so the object is dumped here and quoted
    // once more when the request is written. This is a direct call: no operation is waited on.
    return outcome(connection.call("actions.dispatch",
                                   {{"kind", "remote.action"}, {"payload", upsert.dump()}}),
                   {{"connection", id}});
}

json connect(Connection& connection, const json& arguments) {
    return run_connection_action(connection, connection_argument(arguments), "connect");
}

json rename_connection(Connection& connection, const json& arguments) {
    const std::string id = connection_argument(arguments);
    // The tool's argument is called "name", but the action takes the new name as "value".
    return run_connection_action(connection, id, "rename",
                                 {{"value", text_argument(arguments, "name")}});
}

json set_favorite(Connection& connection, const json& arguments) {
    const std::string id = connection_argument(arguments);
    return run_connection_action(connection, id,
                                 flag_argument(arguments, "favorite") ? "favorite" : "unfavorite");
}

json delete_connection(Connection& connection, const json& arguments) {
    return run_connection_action(connection, connection_argument(arguments), "delete");
}

json disconnect(Connection& connection, const json&) {
    return run_session_action(connection, "disconnect");
}

json send_text(Connection& connection, const json& arguments) {
    return run_session_action(connection, "send-text",
                              {{"text", text_argument(arguments, "text")}});
}

json read_screen(Connection& connection, const json& arguments) {
    // Action arguments go out as strings, the same as NAME=VALUE on the command line, so a
    // scrollback of 200 is sent as "200". Left out, it is not sent at all.
    json texts = json::object();
    if (const auto scrollback =
            optional_count(arguments, "scrollback", std::numeric_limits<std::uint32_t>::max()))
        texts["scrollback"] = std::to_string(*scrollback);
    return run_session_action(connection, "read-screen", texts);
}

json trust_host_key(Connection& connection, const json& arguments) {
    return run_session_action(connection, "trust-host-key",
                              {{"fingerprint", text_argument(arguments, "fingerprint")}});
}

json forget_host_key(Connection& connection, const json&) {
    return run_session_action(connection, "forget-host-key");
}

json capture_window(Connection& connection, const json&) {
    json response = connection.call("window.capture", json::object());
    if (response.contains("error")) return refusal(response["error"]);
    // Built by hand because outcome() can give only text. The image stays in base64, the form in
    // which MCP carries image data.
    return {{"content",
             {{{"type", "image"},
               {"data", response["result"].value("png_base64", "")},
               {"mimeType", "image/png"}}}},
            {"isError", false}};
}

json poll_operation(Connection& connection, const json& arguments) {
    const json* operation = argument(arguments, "operation");
    // The id is passed on as the JSON number it came as, so it must be an unsigned integer
    // already; a string such as "7" is refused.
    if (!operation || !operation->is_number_unsigned())
        throw BadArguments{"operation must be the id of a pending operation"};
    const json* cancel = argument(arguments, "cancel");
    // The presence test comes first because flag_argument throws on an absent flag; left out or
    // null, cancel is false, and a value that is not a boolean is refused.
    return outcome(connection.call(
        "operations.poll",
        {{"operation", *operation}, {"cancel", cancel && flag_argument(arguments, "cancel")}}));
}

// What assistive technology does to a widget: how an agent answers the session page's sign-in
// question (the text into the field, then the button).
json act_on_widget(Connection& connection, const json& arguments) {
    const std::string id = text_argument(arguments, "widget");
    const json* action = argument(arguments, "action");
    // The default is to activate. The name is not compared with the schema's list here but handed
    // to the endpoint as given.
    json params = {{"id", id},
                   {"action", action && action->is_string() ? action->get<std::string>()
                                                            : std::string("activate")}};
    // A text decides the action, whatever "action" said. get_ref reads the string in place within
    // the request, which serve_mcp wipes, whereas text_argument would leave an extra copy behind.
    if (const json* text = argument(arguments, "text")) {
        if (!text->is_string()) throw BadArguments{"text must be a string"};
        params["action"] = "set_text";
        // The text may be a password: it goes into the request line and nowhere else.
        return outcome(
            connection.call("accessibility.act", params, text->get_ref<const std::string&>()));
    }
    return outcome(connection.call("accessibility.act", params));
}

json read_accessibility_tree(Connection& connection, const json&) {
    return outcome(connection.call("accessibility.tree", json::object()));
}

// Hints an MCP client shows its user before a call: the class of the action behind the tool
// (view actions only read), whether it destroys something, and whether it reaches the network.
struct Hints {
    // tool_definition writes out all three, false ones included, because MCP clients take an
    // absent destructiveHint or openWorldHint as true.
    bool read_only = false;
    bool destructive = false;
    bool open_world = false;
};

struct Tool {
    // mcp_answer runs the first entry whose name matches, so names must be unique. This and the
    // next two are plain pointers, which string literals keep valid.
    const char* name;
    const char* title;
    const char* description;
    // Sent to clients but not enforced here: mcp_answer checks no more than that the arguments are
    // an object, so `run` has to check each one it reads. Keep the two in step.
    json input;
    Hints hints;
    // Gets arguments already known to be an object, and throws BadArguments for those that do not
    // fit.
    json (*run)(Connection&, const json&);
};

json object_schema(json properties = json::object(), std::vector<std::string> required = {}) {
    json schema = {
        {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    // Without required arguments the member is left out, not sent as an empty list.
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

// Shared by the schemas that take a connection. The pattern allows both cases, as is_uuid does;
// connection_argument lowers them afterwards.
const json& connection_property() {
    static const json property = {
        {"type", "string"},
        {"description", "The saved connection's id, as list_connections gives it"},
        {"pattern",
         "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"}};
    return property;
}

// Built at the first call and kept, in the order tools/list gives. The tool for a session action
// must bear the name that tool_name_of makes of the action, since list_connections and the
// refusals point agents to that name.
const std::vector<Tool>& all_tools() {
    static const std::vector<Tool> tools = {
        {"list_connections",
         "List saved connections",
         "The saved connections: id, name, whether it is a favourite, and whether it can connect "
         "now (with the code and reason when not); and the open session, if any, with what it "
         "offers now.",
         object_schema(),
         {.read_only = true},
         list_connections},
        {"save_connection",
         "Save connection",
         "Saves a connection profile whole: a new one when no connection id is given (its id is "
         "returned), otherwise the saved one with that id is replaced. SSH takes Password or "
         "PublicKey authentication, VNC and RDP Password, Mavo devices DeviceIdentity with the "
         "device's endpoint id as host. A VNC profile may go through a saved SSH connection "
         "(gateway): its host and port are then as that SSH server sees them.",
         object_schema(
             {{"connection", connection_property()},
              {"name", {{"type", "string"}, {"description", "What the connection is called"}}},
              {"host",
               {{"type", "string"},
                {"description", "Host name or address; for a Mavo device its endpoint id"}}},
              {"port",
               {{"type", "integer"},
                {"minimum", 0},
                {"maximum", 65535},
                {"description", "TCP port; every kind but Mavo devices needs one"}}},
              {"user", {{"type", "string"}, {"description", "Login name (SSH)"}}},
              {"kind", {{"type", "string"}, {"enum", {"Ssh", "Vnc", "Rdp", "Mavo"}}}},
              {"auth", {{"type", "string"}, {"enum", {"Password", "PublicKey", "DeviceIdentity"}}}},
              {"group", {{"type", "string"}, {"description", "The group it is listed under"}}},
              {"gateway",
               {{"type", "string"},
                {"description",
                 "VNC only: the id of the saved SSH connection to reach the server through; "
                 "left out, it connects directly"}}}},
             {"name", "host", "kind", "auth"}),
         {},
         save_connection},
        {"rename_connection",
         "Rename connection",
         "Gives a saved connection a new name.",
         object_schema({{"connection", connection_property()},
                        {"name", {{"type", "string"}, {"description", "The new name"}}}},
                       {"connection", "name"}),
         {},
         rename_connection},
        {"set_favorite",
         "Set favourite",
         "Adds a saved connection to the favourites or removes it.",
         object_schema({{"connection", connection_property()}, {"favorite", {{"type", "boolean"}}}},
                       {"connection", "favorite"}),
         {},
         set_favorite},
        {"delete_connection",
         "Delete connection",
         "Deletes a saved connection.",
         object_schema({{"connection", connection_property()}}, {"connection"}),
         {.destructive = true},
         delete_connection},
        {"connect",
         "Connect",
         "Opens a live session to a saved connection, in place of any open one, and waits until "
         "it is ready. An SSH host key seen for the first time refuses the connection, naming "
         "the key's fingerprint: verify it, trust it with trust_host_key, then connect again. "
         "A server that wants a password, a passphrase or a code leaves the operation running "
         "and says so (sign_in): answer it with act_on_widget, then poll_operation.",
         object_schema({{"connection", connection_property()}}, {"connection"}),
         {.open_world = true},
         connect},
        {"disconnect",
         "Disconnect",
         "Closes the open session.",
         object_schema(),
         {.open_world = true},
         disconnect},
        {"send_text",
         "Send text",
         "Types text into the open SSH session's terminal; \\n is Enter.",
         object_schema({{"text", {{"type", "string"}}}}, {"text"}),
         {},
         send_text},
        {"read_screen",
         "Read screen",
         "The open SSH session's terminal: its text, size and cursor.",
         object_schema({{"scrollback",
                         {{"type", "integer"},
                          {"minimum", 0},
                          {"description", "How many lines from above the screen to include"}}}}),
         {.read_only = true},
         read_screen},
        {"trust_host_key",
         "Trust SSH host key",
         "Trusts the SSH host key the open session's connection was refused for, on this device "
         "only; give its fingerprint after verifying it out of band.",
         object_schema(
             {{"fingerprint",
               {{"type", "string"}, {"description", "SHA256:… as the refusal named it"}}}},
             {"fingerprint"}),
         {},
         trust_host_key},
        {"forget_host_key",
         "Forget SSH host key",
         "Removes this device's pin of an SSH host key that changed, so that connecting again "
         "shows the new key.",
         object_schema(),
         {},
         forget_host_key},
        {"capture_window",
         "Capture window",
         "The window's last painted frame, as a PNG image.",
         object_schema(),
         {.read_only = true},
         capture_window},
        {"read_accessibility_tree",
         "Read accessibility tree",
         "The window's accessibility tree: what is shown, with ids and actions.",
         object_schema(),
         {.read_only = true},
         read_accessibility_tree},
        {"act_on_widget",
         "Act on a widget",
         "Does to a widget of the window what assistive technology does: activate a button, "
         "toggle a switch, focus a field or put text into it. A connection that asks for a "
         "password or a code (connect returns sign_in) is answered so: the text into "
         "remote.session.secret, then activate remote.session.secret-submit, then poll the "
         "operation.",
         object_schema(
             {{"widget",
               {{"type", "string"}, {"description", "The widget's id in the accessibility tree"}}},
              {"action",
               {{"type", "string"}, {"enum", {"activate", "toggle", "focus", "set_text"}}}},
              {"text", {{"type", "string"}, {"description", "For set_text"}}}},
             {"widget"}),
         {.open_world = true},
         act_on_widget},
        {"poll_operation",
         "Poll operation",
         "The outcome of a pending operation; cancel gives it up.",
         object_schema({{"operation", {{"type", "integer"}, {"minimum", 1}}},
                        {"cancel", {{"type", "boolean"}}}},
                       {"operation"}),
         {},
         poll_operation},
    };
    return tools;
}

json tool_definition(const Tool& tool) {
    return {{"name", tool.name},
            {"title", tool.title},
            {"description", tool.description},
            {"inputSchema", tool.input},
            {"annotations",
             {{"title", tool.title},
              {"readOnlyHint", tool.hints.read_only},
              {"destructiveHint", tool.hints.destructive},
              {"openWorldHint", tool.hints.open_world}}}};
}

// The answer to one request; null for a method this server does not have.
json mcp_answer(Connection& connection, const json& request) {
    const std::string method = request.value("method", "");
    // References, not copies: the request may carry a secret, and only it is wiped.
    static const json no_params = json::object();
    // Both choices are const objects that outlive this call, no_params being static, so the
    // reference binds without a copy. Params that are not an object make value() throw, which
    // serve_mcp answers as invalid params.
    const json& params = request.contains("params") ? request["params"] : no_params;
    if (method == "initialize") {
        // Echoes the version the client asked for, whatever it is, and falls back to a fixed one
        // when the client names none.
        return {{"protocolVersion", params.value("protocolVersion", "2024-11-05")},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "remote-agent"}, {"version", "0.1.0"}}}};
    }
    // Must be an empty object: serve_mcp takes null for an unknown method.
    if (method == "ping") return json::object();
    if (method == "tools/list") {
        json list = json::array();
        for (const Tool& tool : all_tools())
            list.push_back(tool_definition(tool));
        return {{"tools", list}};
    }
    if (method == "tools/call") {
        const std::string name = params.value("name", "");
        const json& arguments = params.contains("arguments") ? params["arguments"] : no_params;
        for (const Tool& tool : all_tools()) {
            if (name != tool.name) continue;
            if (!arguments.is_object())
                return text_result("invalid_arguments: not an object", true);
            // Bad arguments are caught here so that they become a tool result, which the agent
            // sees; other exceptions pass on to serve_mcp and become JSON-RPC errors.
            try {
                return tool.run(connection, arguments);
            } catch (const BadArguments& bad) {
                return text_result("invalid_arguments: " + bad.why, true);
            }
        }
        // Reached when no name matched, as a matching entry returns from within the loop.
        throw UnknownTool{name};
    }
    return nullptr;  // not ours
}

int serve_mcp(Connection& connection) {
    InputLines input;
    // Requests are answered strictly one after another, in the order they came, and the server
    // ends when its input does.
    while (const auto line = input.next()) {
        bool too_deep = false;
        json request = mavo_ui::automation::parse_bounded(*line, too_deep);
        // What an act_on_widget call types into a field is wiped once the call is answered.
        const mavo_ui::automation::WipedOnExit wiped(request);
        // The request's id cannot be known from such a line, so the error carries a null id, as
        // JSON-RPC prescribes, and the loop goes on with the next line.
        if (request.is_discarded() || too_deep) {
            std::cout << json{{"jsonrpc", "2.0"},
                              {"id", nullptr},
                              {"error", {{"code", -32700}, {"message", "Parse error"}}}}
                             .dump()
                      << std::endl;
            continue;
        }
        // JSON-RPC allows no answer to a message without an id, so notifications/initialized, for
        // one, ends here in silence.
        if (!request.is_object() || !request.contains("id")) continue;  // notifications
        // The id is echoed back unchanged, so only the types a client can match are let through;
        // null, though present, is refused.
        if (!request["id"].is_string() && !request["id"].is_number()) {
            std::cout << json{{"jsonrpc", "2.0"},
                              {"id", nullptr},
                              {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}
                             .dump()
                      << std::endl;
            continue;
        }
        json response = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
        // The order of the handlers matters: json::exception derives from std::exception and would
        // be answered as an internal error if it stood after it. It also covers an endpoint answer
        // of an unexpected shape, not just a wrong request.
        try {
            json result = mcp_answer(connection, request);
            // Null is kept for "no such method", so a method with nothing to say has to return an
            // empty object.
            if (result.is_null()) {
                response["error"] = {{"code", -32601}, {"message", "Method not found"}};
            } else {
                response["result"] = std::move(result);
            }
        } catch (const UnknownTool& unknown) {
            response["error"] = {{"code", -32602}, {"message", "Unknown tool: " + unknown.name}};
        } catch (const json::exception&) {  // a member of the wrong type somewhere
            response["error"] = {{"code", -32602}, {"message", "Invalid params"}};
        } catch (const std::exception& failure) {
            response["error"] = {{"code", -32603}, {"message", failure.what()}};
        }
        // This runs outside the try block, so the replace handler matters: a strict dump would
        // throw on bad UTF-8 and end the server. One line is one message, and std::endl flushes
        // it; otherwise a client on a pipe would wait for an answer still in the buffer.
        std::cout << response.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    return 0;
}

// Returns the exit status, so that main can leave with it directly: 2 for a wrong command line,
// against 1 for a refused call.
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
    // Options count only before the command, and a repeated one takes its last value. The
    // conditional yields the string to assign to, creating the one in `socket` when needed. An
    // option without a value is not consumed and matches no command below.
    while (args.size() >= 2 && (args[0] == "--app" || args[0] == "--socket")) {
        (args[0] == "--app" ? app_id : socket.emplace()) = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    // A given socket path wins over --app, as the application's id serves only to derive a path.
    if (!socket) {
        auto runtime = mavo_ui::automation::runtime_directory();
        if (!runtime) {
            std::cerr << "remote-agent: " << runtime.error() << '\n';
            return 1;
        }
        socket = mavo_ui::automation::socket_path(*runtime, app_id).string();
    }
    // Nothing is connected yet; that happens in the first call, so a wrong command line is
    // reported below without contacting Remote.
    Connection connection(*socket);
    const std::string& command = args[0];
    if (command == "mcp") return serve_mcp(connection);
    if (command == "list") return print(connection.call("resources.list", json::object()));
    if (command == "tree") return print(connection.call("accessibility.tree", json::object()));
    if (command == "invoke" && args.size() >= 3) {
        json arguments = json::object();
        bool wait = false;
        for (std::size_t i = 3; i < args.size(); ++i) {
            // May stand anywhere after the action; any other word without "=" leads to the usage
            // text, before anything is sent.
            if (args[i] == "--wait") {
                wait = true;
                continue;
            }
            // Split at the first "=", so "a=b=c" sets a to "b=c". Values stay strings, even when
            // they look like numbers, and a repeated name keeps its last value.
            const auto equals = args[i].find('=');
            if (equals == std::string::npos) return usage();
            arguments[args[i].substr(0, equals)] = args[i].substr(equals + 1);
        }
        json response =
            connection.call("actions.invoke",
                            {{"resource", args[1]}, {"action", args[2]}, {"arguments", arguments}});
        // Follows the same steps as run_action but only on request: without --wait the pending
        // answer is printed, and its operation id can be given to poll.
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
        // Both tests are needed: "-1" and an empty argument fail with an error, while "12x" parses
        // as 12 and shows its mistake only in that `end` stops before the last character.
        if (error != std::errc() || end != args[1].data() + args[1].size()) return usage();
        return print(
            connection.call("operations.poll", {{"operation", operation}, {"cancel", cancel}}));
    }
    // The payload is handed on as the string it came as, without a check that it is JSON. The
    // exact count means that an unquoted payload with spaces in it gets the usage text.
    if (command == "dispatch" && args.size() == 3) {
        return print(
            connection.call("actions.dispatch", {{"kind", args[1]}, {"payload", args[2]}}));
    }
    if (command == "act" && (args.size() == 2 || args.size() == 3)) {
        json params = {{"id", args[1]}, {"action", "activate"}};
        if (args.size() == 3) {
            const std::string& what = args[2];
            if (what.starts_with("text=")) {
                // Read from standard input, the text goes from there into the request line and
                // nowhere else.
                params["action"] = "set_text";
                // Has to live as long as `text`, which may be a view into its buffer, and so is
                // declared beside it; the buffer is released once the call has returned.
                InputLines input;
                // "text=-" takes the first line of the input, or an empty text when there is none.
                // In any other case the 5 characters of "text=" are skipped, so "text=" alone also
                // sends an empty text.
                const std::optional<std::string_view> text =
                    what == "text=-" ? input.next().value_or(std::string_view())
                                     : std::string_view(what).substr(5);
                return print(connection.call("accessibility.act", params, text));
            } else if (what == "next" || what == "previous") {
                // These two words are directions, not actions, so they are sent as one "navigate"
                // action with the word as its direction.
                params["action"] = "navigate";
                params["direction"] = what;
            } else {
                // Other words are passed through unchecked, and the endpoint decides whether the
                // widget has such an action.
                params["action"] = what;
            }
        }
        return print(connection.call("accessibility.act", std::move(params)));
    }
    if (command == "capture" && args.size() == 2) {
        json response = connection.call("window.capture", json::object());
        if (response.contains("error")) return print(response);
        // An empty optional here, from a character base64 does not have, ends in the same message
        // and status as a failed write. The byte count printed at the end is that of the decoded
        // image.
        const auto png = base64_decode(response["result"].value("png_base64", ""));
        std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
        if (!png || !(out << *png)) {
            std::cerr << "remote-agent: could not write " << args[1] << '\n';
            return 1;
        }
        std::cout << json{{"written", args[1]}, {"bytes", png->size()}}.dump() << '\n';
        return 0;
    }
    // Both an unknown command and a known one with the wrong number of arguments fall through to
    // here.
    return usage();
}
