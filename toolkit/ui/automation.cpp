/*
 * Runs JSON-RPC calls from local clients against a live application, one JSON message to a line
 * over a Unix-domain socket. A thread owned by the endpoint polls the sockets, cuts the input into
 * lines and puts parsed calls into a shared inbox. The UI thread takes them in batches through
 * `serve`, computes replies with `answer` and hands them to `respond`, which queues bytes in an
 * outbox for the endpoint's thread to send. One mutex guards those queues; an eventfd wakes the
 * socket thread and a callback wakes the UI loop. Connections are known by number, so a reply to
 * one that has closed is simply dropped.
 */
#include "toolkit/ui/automation.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "toolkit/fs/files.hpp"

namespace mavo_ui::automation {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t max_line_bytes = 4 * 1024 * 1024;  // a request line, and a reply
// At this count a new connection is still accepted and then closed at once; left in the backlog it
// would keep the listening socket readable and the poll loop spinning.
constexpr std::size_t max_connections = 16;
// Compared with what is already queued, before the next reply is added, so an outbox can pass this
// figure by one reply.
constexpr std::size_t max_waiting_reply_bytes = 64 * 1024 * 1024;

// JSON-RPC error codes: the protocol's own, then ours.
constexpr int parse_error = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;
constexpr int action_unavailable = -32010;
constexpr int action_failed = -32011;
constexpr int not_handled = -32012;
constexpr int internal_error = -32603;

std::string system_error(const std::string& what, int error) {
    return what + ": " + files::os_error_text(error);
}

// A directory only this user may use: ours, a real directory, nobody else may write (and, when
// `private_only`, nobody else may read or enter).
std::expected<void, std::string> check_directory(const fs::path& dir, bool private_only) {
    // `lstat` does not follow a symbolic link, so a link to a directory fails the directory test
    // below instead of passing on its target's merits.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(system_error(dir.string(), errno));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(dir.string() + " is not a directory");
    if (info.st_uid != ::geteuid())
        return std::unexpected(dir.string() + " belongs to another user");
    // Permission bits that must be clear. Mode 0755 passes with 022 (0755 & 022 is 0) but is
    // refused with 077, which leaves 055; mode 0700 passes both.
    const mode_t loose = private_only ? 077 : 022;
    if ((info.st_mode & loose) != 0)
        return std::unexpected(dir.string() + (private_only ? " is open to other users"
                                                            : " may be written by other users"));
    return {};
}

// Makes the last component only, so the parent must exist. A directory that is already there is
// accepted by `mkdir`'s EEXIST, and the check that follows decides whether its owner and mode will
// do.
std::expected<void, std::string> make_private_directory(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(system_error(dir.string(), errno));
    return check_directory(dir, true);
}

// At this count `run` stops asking to read from the connection. Lines that came in the same read
// are still taken in, so the count can go somewhat beyond it.
constexpr std::size_t max_in_flight = 64;  // calls read from one connection and not yet answered
// The batch `serve` takes in one turn: 40 waiting calls are answered as 16, 16 and 8 over three
// turns.
constexpr std::size_t max_calls_per_frame = 16;

// A null `data` leaves the member out of the error object altogether, so callers can pass an empty
// `json()` when they have nothing to add.
json error_response(const json& id, int code, const std::string& message, json data = nullptr) {
    json error = {{"code", code}, {"message", message}};
    if (!data.is_null()) error["data"] = std::move(data);
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

json result_response(const json& id, json result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// A member that, when present, must be a string: false when it is there and is not one.
bool optional_string(const json& params, const char* name, std::string_view& value) {
    const auto found = params.find(name);
    if (found == params.end()) return true;
    if (!found->is_string()) return false;
    // The view points into `params`, which must outlive it. When the member is absent `value` is
    // left alone, so the caller's initial value acts as the default.
    value = found->get_ref<const std::string&>();
    return true;
}

// Turns each three bytes into four digits and pads a shorter tail with '='. For the single byte
// "M" (0x4D), n is 0x4D0000, its top two six-bit groups are 19 and 16, and the result is "TQ==".
std::string base64(std::string_view bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as an addition because `bytes.size() - 2` would wrap around for input shorter than
    // two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The cast to unsigned char comes first: where char is signed, a byte of 0x80 or more
        // would otherwise widen with its upper bits set and spoil the other groups.
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += {digits[n >> 18], digits[(n >> 12) & 63], digits[(n >> 6) & 63], digits[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        out += {digits[n >> 18], digits[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += {digits[n >> 18], digits[(n >> 12) & 63], digits[(n >> 6) & 63], '='};
    }
    return out;
}

// Operation ids this endpoint handed out and has not seen finish.
struct Operations {
    // Ids start at 1, which keeps them apart from the 0 that `reply_result` falls back on when it
    // is given no operation.
    std::uint64_t next = 1;
    std::set<std::uint64_t> outstanding;
};

// One set for the whole process, with no lock of its own, so it may be touched only from calls
// running under `serve`.
Operations& operations() {
    static Operations state;  // the UI thread's alone
    return state;
}

// Turns the application's reply into the `result` object of a response. `operation` matters only
// for a pending reply, which must tell the client what id to poll.
json reply_result(const OperationReply& reply, std::optional<std::uint64_t> operation = {}) {
    switch (reply.status) {
        case OperationReply::Status::Completed: {
            json result = {{"status", "completed"}};
            if (!reply.outcome.empty()) {
                // Parsed with exceptions off: an outcome that is not valid JSON is left out and
                // the operation is still reported as completed.
                json outcome = json::parse(reply.outcome, nullptr, false);
                if (!outcome.is_discarded()) result["outcome"] = std::move(outcome);
            }
            return result;
        }
        case OperationReply::Status::Pending:
            return {{"status", "pending"}, {"operation", operation.value_or(0)}};
        // Seen by a client as "running"; it is the one status after which `poll` keeps the
        // operation id.
        case OperationReply::Status::NoOutcome:
            return {{"status", "running"}};
        case OperationReply::Status::Cancelled:
            return {{"status", "cancelled"}, {"message", reply.message}};
        case OperationReply::Status::Failed:
            return {{"status", "failed"}, {"code", reply.code}, {"message", reply.message}};
        case OperationReply::Status::NotHandled:
            break;
    }
    return {{"status", "not_handled"}};
}

// Runs a saved-data change through the same dispatch as the interface.
json dispatch_data(Context& context, const json& id, const mavo_actions::EncodedAction& encoded,
                   const std::string& label) {
    const mavo_actions::ActionHandler* handler = context.app.action_registry().find(encoded.kind);
    if (!handler) return error_response(id, not_handled, "no action kind " + encoded.kind);
    auto typed = handler->decode(encoded.payload_json);
    if (!typed) return error_response(id, action_failed, typed.error().describe());
    // Flushing the queue first makes the count returned by the second call below speak for this
    // action alone.
    apply_dispatched_actions(context.app, context.document);  // anything queued before
    context.app.action_host().dispatch_with_context(
        **typed, {context.app_id, "Automation agent", mavo_actions::humanize_identifier(label)});
    // Nothing applied means the action was refused. The reason is fetched from the action host,
    // with a general message when it recorded none.
    if (apply_dispatched_actions(context.app, context.document) == 0) {
        const mavo_actions::Refusal refusal = context.app.action_host().last_failure().value_or(
            mavo_actions::Refusal{"the change could not be applied", ""});
        return error_response(id, action_failed, refusal.message,
                              refusal.code.empty() ? json() : json{{"code", refusal.code}});
    }
    return result_response(id, {{"status", "completed"}});
}

// Checks the parameters, gathers the arguments as text, finds the action in a freshly built
// resource tree and encodes it. The contract then picks the route: data actions go through
// `dispatch_data`, long-running live ones through `begin_operation`, and the rest through
// `perform_operation`.
json invoke(Context& context, const Call& call) {
    const json& params = call.params;
    if (!params.is_object() || !params.contains("resource") || !params["resource"].is_string() ||
        !params.contains("action") || !params["action"].is_string())
        return error_response(call.id, invalid_params, "expected {resource, action, arguments}");
    std::map<std::string, std::string, std::less<>> texts;
    if (params.contains("arguments")) {
        if (!params["arguments"].is_object())
            return error_response(call.id, invalid_params, "arguments must be an object");
        for (const auto& [name, value] : params["arguments"].items()) {
            // Integers are passed on as their decimal text, so 42 and "42" reach the action alike.
            // A fraction such as 4.5, a boolean or null is refused below.
            if (value.is_number_integer()) {
                texts.emplace(name, value.dump());  // an integer parameter given as one
                continue;
            }
            if (!value.is_string())
                return error_response(call.id, invalid_params,
                                      "argument " + name + " must be a string or an integer");
            texts.emplace(name, value.get<std::string>());
        }
    }
    const std::string resource_id = params["resource"];
    const std::string action_name = params["action"];
    // `spec` will point into this tree, so the tree has to stay alive until the action has been
    // encoded and its contract read.
    const auto tree = context.app.build_resources(context.document);
    const mavo_actions::ActionSpec* spec = nullptr;
    for (const auto& root : tree) {
        // A root that holds the resource but not the action leaves `spec` null, and the search
        // goes on to the next root.
        if (const auto* resource = root.find(resource_id)) spec = resource->action(action_name);
        if (spec) break;
    }
    if (!spec)
        return error_response(call.id, invalid_params,
                              "no action " + action_name + " on " + resource_id);
    // Tested against the tree built for this very call, before anything is encoded or run, so a
    // client acting on an older listing is told why the action cannot run now.
    if (!spec->availability().available) {
        return error_response(
            call.id, action_unavailable, spec->availability().reason,
            {{"code", spec->availability().code}, {"reason", spec->availability().reason}});
    }
    const mavo_actions::EncodedAction encoded = spec->encode(mavo_actions::ActionArgs(texts));
    const mavo_actions::ContractClass contract = spec->contract().contract;
    if (contract == mavo_actions::ContractClass::Data)
        return dispatch_data(context, call.id, encoded, action_name);

    const OperationRequest request{contract, encoded.kind, encoded.payload_json};
    OperationReply reply;
    std::optional<std::uint64_t> operation;
    if (contract == mavo_actions::ContractClass::Live && spec->contract().long_running) {
        // The id is taken before the start because the application is given it. An operation that
        // ends at once uses up its number without being recorded.
        operation = operations().next++;
        reply = context.app.begin_operation(*operation, request);
        if (reply.status == OperationReply::Status::Pending)
            operations().outstanding.insert(*operation);
    } else {
        reply = context.app.perform_operation(request);
    }
    // These two statuses become JSON-RPC errors. The others, cancelled among them, are results
    // whose `status` the client must read.
    if (reply.status == OperationReply::Status::NotHandled)
        return error_response(call.id, not_handled, "the application does not run " + encoded.kind);
    if (reply.status == OperationReply::Status::Failed)
        return error_response(call.id, action_failed, reply.message, {{"code", reply.code}});
    return result_response(call.id, reply_result(reply, operation));
}

// Asks the application how a started operation stands, passing on a wish to cancel. Unlike
// `invoke`, a failure here comes back as a result with status "failed", not as an error.
json poll(Context& context, const Call& call) {
    const json& params = call.params;
    // Only a non-negative integer passes: -1, 1.0 and "1" are refused before the conversion below.
    if (!params.is_object() || !params.contains("operation") ||
        !params["operation"].is_number_unsigned())
        return error_response(call.id, invalid_params, "expected {operation, cancel}");
    if (params.contains("cancel") && !params["cancel"].is_boolean())
        return error_response(call.id, invalid_params, "cancel is true or false");
    const std::uint64_t operation = params["operation"];
    const bool cancel = params.contains("cancel") && params["cancel"].get<bool>();
    // Only ids that `invoke` recorded as pending reach the application. The set does not note
    // connections, so a client that reconnects can go on polling its operation.
    if (!operations().outstanding.contains(operation))
        return error_response(call.id, invalid_params,
                              "no operation " + std::to_string(operation) + " is running");
    const OperationReply reply = context.app.poll_operation(operation, cancel);
    // Any status but NoOutcome ends the operation here, so its outcome is delivered once; a second
    // poll of the same id gets the "is running" error above.
    if (reply.status != OperationReply::Status::NoOutcome)
        operations().outstanding.erase(operation);
    return result_response(call.id, reply_result(reply));
}

}  // namespace

std::expected<fs::path, std::string> runtime_directory() {
    // A variable set to the empty string counts as unset. One that names an unsuitable directory
    // is an error, with no falling back to /tmp.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
        const fs::path dir(xdg);
        // The looser check: this directory was made elsewhere, so others may read it (0755 passes)
        // as long as they cannot write to it. `start` makes the socket's own folder private.
        if (auto checked = check_directory(dir, false); !checked)
            return std::unexpected(checked.error());
        return dir;
    }
    // /tmp is shared by all users, so the name carries the user id (1000 gives
    // /tmp/mavo-runtime-1000) and the directory must pass the strict check even if it already
    // existed.
    const fs::path dir = "/tmp/mavo-runtime-" + std::to_string(::geteuid());
    if (auto made = make_private_directory(dir); !made) return std::unexpected(made.error());
    return dir;
}

// For example, /run/user/1000 and "notes" give /run/user/1000/mavo-automation/notes.sock. Nothing
// is created here; `start` makes the folder in between.
fs::path socket_path(const fs::path& runtime, std::string_view app_id) {
    return runtime / "mavo-automation" / (std::string(app_id) + ".sock");
}

// Validates the envelope only; whether the method exists and its parameters fit is decided later
// by `answer`. Refusals carry a null id, and the endpoint's thread sends them without involving
// the UI thread.
std::expected<Call, json> Endpoint::parse_line(std::uint64_t connection, std::string_view line) {
    bool too_deep = false;
    json message = parse_bounded(line, too_deep);
    const WipedOnExit wiped(message);  // refused or not, what it held is not left behind
    if (message.is_discarded())
        return std::unexpected(error_response(nullptr, parse_error, "Parse error"));
    if (too_deep)
        return std::unexpected(
            error_response(nullptr, invalid_request, "Invalid Request: nested too deep"));
    // The object test comes first because `value` throws on anything else. A missing "jsonrpc"
    // yields null, which differs from "2.0" and is refused too.
    if (!message.is_object() || message.value("jsonrpc", json()) != "2.0" ||
        !message.contains("method") || !message["method"].is_string())
        return std::unexpected(error_response(nullptr, invalid_request, "Invalid Request"));
    // An id is a string, a number or null; a structure is never echoed back.
    const json id = message.value("id", json());
    // A missing id has become null by now, so it and an explicit null are both treated as
    // notifications.
    if (!id.is_null() && !id.is_string() && !id.is_number())
        return std::unexpected(error_response(nullptr, invalid_request, "Invalid Request"));
    Call call;
    call.connection = connection;
    call.id = id;
    call.method = message["method"];
    // Moved, not copied, so that the parameters live on in the call alone, which `serve` wipes.
    // Missing parameters become an empty object; other types pass through and are refused by the
    // methods that need an object.
    call.params = message.contains("params") ? std::move(message["params"]) : json::object();
    return call;
}

// Picks the work by method name and builds the reply. It does not look at whether the call is a
// notification: the work is done all the same, and `serve` discards the response.
json answer(Context& context, const Call& call) {
    if (call.method == "resources.list") {
        const auto tree = context.app.build_resources(context.document);
        return result_response(call.id, {{"resources", mavo_actions::describe_resources(tree)}});
    }
    if (call.method == "actions.invoke") return invoke(context, call);
    if (call.method == "operations.poll") return poll(context, call);
    if (call.method == "actions.dispatch") {
        const json& params = call.params;
        if (!params.is_object() || !params.contains("kind") || !params["kind"].is_string() ||
            !params.contains("payload"))
            return error_response(call.id, invalid_params, "expected {kind, payload}");
        // A string payload is taken as JSON text already encoded, anything else is serialised
        // first, so {"a":1} and the string "{\"a\":1}" reach the decoder alike.
        const json& payload = params["payload"];
        const std::string kind = params["kind"];
        return dispatch_data(
            context, call.id,
            {kind, payload.is_string() ? payload.get<std::string>() : payload.dump()}, kind);
    }
    if (call.method == "accessibility.tree") {
        // The serialised tree is parsed back so that it sits in the reply as nested JSON and not
        // as one escaped string.
        return result_response(
            call.id, json::parse(a11y::to_json(context.app.accessibility()), nullptr, false));
    }
    if (call.method == "accessibility.act") {
        const json& params = call.params;
        // Defaults for the optional members: a call that gives only an id activates that widget.
        std::string_view action = "activate", direction = "next";
        if (!params.is_object() || !params.contains("id") || !params["id"].is_string() ||
            !optional_string(params, "action", action) ||
            !optional_string(params, "direction", direction) ||
            (params.contains("text") && !params["text"].is_string()))
            return error_response(call.id, invalid_params,
                                  "expected {id, action, text?, direction?} of strings");
        // Built once. The transparent comparison lets `find` take the string view without making a
        // string of it.
        static const std::map<std::string, widget::ActionKind, std::less<>> kinds = {
            {"activate", widget::ActionKind::Activate},
            {"toggle", widget::ActionKind::Toggle},
            {"focus", widget::ActionKind::Focus},
            {"set_text", widget::ActionKind::SetText},
            {"navigate", widget::ActionKind::Navigate}};
        const auto kind = kinds.find(action);
        if (kind == kinds.end())
            return error_response(call.id, invalid_params,
                                  "action is one of activate, toggle, focus, set_text, navigate");
        // Checked whatever the action is, so a bad direction is refused even where it would have
        // no effect.
        if (direction != "next" && direction != "previous")
            return error_response(call.id, invalid_params, "direction is next or previous");
        widget::WidgetEvent event{.id = params["id"], .kind = kind->second};
        // The text may be a secret: copied once, straight from the call, and wiped however
        // this ends.
        struct Wiped {
            // A reference, so the event's own buffer is overwritten. The guard is declared after
            // `event` and thus destroyed before it, while that buffer still exists; wiping the
            // capacity also covers bytes beyond the current length.
            std::string& text;
            ~Wiped() { explicit_bzero(text.data(), text.capacity()); }
        } wiped{event.text};
        if (params.contains("text"))
            event.text.assign(params["text"].get_ref<const std::string&>());
        if (direction == "previous") event.direction = widget::Direction::Previous;
        const bool performed = perform_semantic_action(context.app, event);
        if (!performed)
            return error_response(call.id, action_failed,
                                  "the window offers no " + kind->first + " on " + event.id);
        return result_response(call.id, {{"status", "completed"}});
    }
    if (call.method == "window.capture") {
        // A context without a capture function and one that has no frame yet get the same error.
        auto png = context.capture_png ? context.capture_png() : std::nullopt;
        if (!png) return error_response(call.id, action_failed, "nothing has been painted yet");
        return result_response(call.id, {{"png_base64", base64(*png)}});
    }
    return error_response(call.id, method_not_found, "Method not found: " + call.method);
}

// What the endpoint's thread and the UI thread share.
struct Endpoint::Shared {
    // Guards the queues, the counts and `stop`. The descriptors and `wake_ui` are set before the
    // thread starts and are read without it.
    std::mutex mutex;
    std::deque<Call> inbox;
    // An entry exists just as long as its connection is open: it is made on accept and erased on
    // drop, and `respond` relies on that to recognise a closed connection.
    std::map<std::uint64_t, std::string> outbox;     // bytes waiting for each connection
    std::map<std::uint64_t, std::size_t> in_flight;  // calls taken in and not yet answered
    // `respond` only marks a connection here, because the clients and their descriptors belong to
    // the endpoint's thread, which does the closing.
    std::set<std::uint64_t> overflowed;  // clients that stopped reading: dropped, not trimmed
    bool stop = false;
    int listen_fd = -1;
    int wake_fd = -1;
    std::function<void()> wake_ui;

    // Adds one to the eventfd's counter, which stays readable until `run` reads it. Signals sent
    // before the thread gets to its poll are merged and not lost.
    void signal() {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
};

// Prepares the folder, clears a stale socket, binds, and starts the thread last. On failure the
// caller gets a message and no thread has been started.
std::expected<std::unique_ptr<Endpoint>, std::string> Endpoint::start(const fs::path& path,
                                                                      std::function<void()> wake) {
    if (auto folder = make_private_directory(path.parent_path()); !folder)
        return std::unexpected(folder.error());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused as well, since the terminating zero needs a byte; the copy below takes
    // it along with the `+ 1`.
    if (path.string().size() >= sizeof address.sun_path)
        return std::unexpected(path.string() + " is too long for a socket");
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);

    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        // Anything else at this path is left untouched, so a wrong path cannot delete an ordinary
        // file.
        if (!S_ISSOCK(info.st_mode)) return std::unexpected(path.string() + " is not a socket");
        // Another instance still listening keeps its socket; a stale one is replaced.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A successful connect proves that someone is listening; a socket file left by a process
        // that has ended refuses the connection.
        const bool alive =
            probe >= 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (alive) return std::unexpected("another instance is serving " + path.string());
        ::unlink(path.c_str());
    }
    // Non-blocking, so that a client which gives up between the poll and the accept cannot leave
    // the thread stuck in `accept4`.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(system_error("socket", errno));
    // `bind` creates the socket file under the umask, so narrowing it first leaves no moment in
    // which other users have access. The umask belongs to the whole process and is put back
    // straight away.
    const mode_t old_mask = ::umask(077);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0 || ::listen(fd, 8) != 0) {
        // Saved first, since `close` may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(system_error(path.string(), error));
    }
    ::chmod(path.c_str(), 0600);

    // The constructor is private, which rules out `std::make_unique`.
    std::unique_ptr<Endpoint> endpoint(new Endpoint());
    endpoint->path_ = path;
    endpoint->shared_ = std::make_shared<Shared>();
    endpoint->shared_->listen_fd = fd;
    endpoint->shared_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    endpoint->shared_->wake_ui = std::move(wake);
    if (endpoint->shared_->wake_fd < 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(system_error("eventfd", errno));
    }
    // Started once the shared state is complete. The raw pointer stays good because the endpoint
    // cannot be copied or moved and its destructor joins the thread.
    endpoint->thread_ = std::thread([raw = endpoint.get()] { raw->run(); });
    return endpoint;
}

// The order matters: ask the thread to stop, wake it, join it, and only then wipe unanswered calls
// and close the descriptors it was polling. After the join no lock is needed for the inbox.
Endpoint::~Endpoint() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->signal();
    if (thread_.joinable()) thread_.join();
    for (Call& call : shared_->inbox)
        wipe_strings(call.params);
    ::close(shared_->listen_fd);
    ::close(shared_->wake_fd);
    ::unlink(path_.c_str());
}

// Moves the calls out, oldest first. They still count as in flight until `respond` is called for
// them, so each call taken must be responded to or its client may stop being read.
std::vector<Call> Endpoint::take_calls(std::size_t at_most) {
    std::lock_guard lock(shared_->mutex);
    const std::size_t count = std::min(at_most, shared_->inbox.size());
    std::vector<Call> calls(
        std::make_move_iterator(shared_->inbox.begin()),
        std::make_move_iterator(shared_->inbox.begin() + static_cast<std::ptrdiff_t>(count)));
    shared_->inbox.erase(shared_->inbox.begin(),
                         shared_->inbox.begin() + static_cast<std::ptrdiff_t>(count));
    return calls;
}

bool Endpoint::calls_waiting() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->inbox.empty();
}

// Lowers the in-flight count, queues the reply if there is one, and wakes the endpoint's thread to
// send it. The client's number, not its descriptor, is used, so a late reply cannot reach a newer
// connection.
void Endpoint::respond(std::uint64_t connection, const json& response) {
    {
        std::lock_guard lock(shared_->mutex);
        if (auto count = shared_->in_flight.find(connection);
            count != shared_->in_flight.end() && count->second > 0)
            --count->second;
        auto found = shared_->outbox.find(connection);
        if (found == shared_->outbox.end()) return;  // the connection is gone
        if (!response.is_null()) {
            if (found->second.size() > max_waiting_reply_bytes) {
                shared_->overflowed.insert(connection);  // it stopped reading: let it go
            } else {
                // Invalid UTF-8 is replaced, where the default would throw. Without indentation
                // the text has no line breaks, those inside strings being escaped, so one reply is
                // one line.
                found->second += response.dump(-1, ' ', false, json::error_handler_t::replace);
                found->second += '\n';
            }
        }
    }
    // Needed even when nothing was queued: a lower in-flight count may make the client readable
    // again, and the thread learns that only by rebuilding its poll list.
    shared_->signal();
}

// Runs the same callback as `run` does, but from the caller's thread, so the callback must be
// usable from both.
void Endpoint::wake_again() {
    if (shared_->wake_ui) shared_->wake_ui();
}

// Each turn builds a poll list from the clients' state, waits, then accepts, drops overflowed
// clients, sends and reads. The client map is local to this thread and needs no lock.
void Endpoint::run() {
    pthread_setname_np(pthread_self(), "mavo-automation");
    struct Client {
        int fd;
        WipingBuffer input;  // a line may carry a secret typed into a password field
    };
    std::map<std::uint64_t, Client> clients;
    std::uint64_t next_connection = 1;
    // Takes the mutex itself, so it must not be called with the mutex held. Calls of this client
    // that are already in the inbox are still run, and their replies are discarded.
    const auto drop = [&](std::uint64_t id) {
        ::close(clients.at(id).fd);
        clients.erase(id);
        std::lock_guard lock(shared_->mutex);
        shared_->outbox.erase(id);
        shared_->in_flight.erase(id);
    };
    for (;;) {
        // The first two places are fixed, and clients follow in step with `ids`: the client
        // `ids[0]` is at `fds[2]`.
        std::vector<pollfd> fds = {{shared_->listen_fd, POLLIN, 0}, {shared_->wake_fd, POLLIN, 0}};
        std::vector<std::uint64_t> ids;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->stop) break;
            for (const auto& [id, client] : clients) {
                const std::string& waiting = shared_->outbox[id];
                // A client with many calls unanswered, or replies it does not read, is not read
                // from until it catches up.
                const bool readable = waiting.size() <= max_waiting_reply_bytes &&
                                      shared_->in_flight[id] < max_in_flight;
                // With no events asked for, `poll` still reports a hang-up or an error, so a
                // client that is being held back is noticed when it goes away.
                fds.push_back(
                    {client.fd,
                     static_cast<short>((readable ? POLLIN : 0) | (waiting.empty() ? 0 : POLLOUT)),
                     0});
                ids.push_back(id);
            }
        }
        // Waits without a time limit; the eventfd is what brings news from the UI thread. An
        // interrupted wait reports no events and leads to another turn.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        // Reading resets the counter to zero. Left unread, it would make every later poll return
        // at once.
        if (fds[1].revents & POLLIN) {
            std::uint64_t value = 0;
            (void)!::read(shared_->wake_fd, &value, sizeof value);
        }
        // Takes one connection a turn; any others waiting keep the socket readable for the next
        // poll.
        if (fds[0].revents & POLLIN) {
            const int fd =
                ::accept4(shared_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 && clients.size() >= max_connections) {
                ::close(fd);
            } else if (fd >= 0) {
                const std::uint64_t id = next_connection++;
                clients.emplace(id, Client{fd, {}});
                std::lock_guard lock(shared_->mutex);
                // Creates the empty entry without which `respond` would take the connection for
                // closed. The client is not in `ids` yet and is first polled on the next turn.
                shared_->outbox[id];
            }
        }
        {
            std::set<std::uint64_t> overflowed;
            {
                std::lock_guard lock(shared_->mutex);
                // Swapped out under the lock and handled after it is released, because `drop`
                // locks the same mutex.
                overflowed.swap(shared_->overflowed);
            }
            for (const std::uint64_t id : overflowed)
                if (clients.contains(id)) drop(id);
        }
        bool arrived = false;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const short events = fds[i + 2].revents;
            const std::uint64_t id = ids[i];
            // The client may have been dropped just above, after the poll list was built.
            if (!clients.contains(id)) continue;
            Client& client = clients.at(id);
            if (events & POLLOUT) {
                std::lock_guard lock(shared_->mutex);
                std::string& waiting = shared_->outbox[id];
                // MSG_NOSIGNAL turns writing to a closed peer into an error instead of a SIGPIPE,
                // which by default would end the application.
                const ssize_t sent =
                    ::send(client.fd, waiting.data(), waiting.size(), MSG_NOSIGNAL);
                // A partial send keeps the rest in order: 10 of 25 bytes sent leaves 15 for the
                // next turn. After an error the bytes stay, and a broken connection is found by
                // the read.
                if (sent > 0) waiting.erase(0, static_cast<std::size_t>(sent));
            }
            // Hang-ups and errors go through `recv` as well, which returns any data still buffered
            // before it reports the end.
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[64 * 1024];
                const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    drop(id);
                    continue;
                }
                client.input.append({buffer, static_cast<std::size_t>(got)});
                explicit_bzero(buffer, static_cast<std::size_t>(got));
                // A view into the client's buffer, valid only until `consume` below changes it.
                const std::string_view received = client.input.view();
                std::size_t used = 0;
                // Walks the complete lines. With "abc\nde" the newline is at 3, the line is "abc"
                // and `used` becomes 4; "de" stays for the next read. The step also runs on
                // `continue`, so blank lines are consumed too.
                for (std::size_t newline;
                     (newline = received.find('\n', used)) != std::string_view::npos;
                     used = newline + 1) {
                    const std::string_view line = received.substr(used, newline - used);
                    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
                    // Parsed before the lock is taken, so a long line does not hold up the UI
                    // thread.
                    auto call = parse_line(id, line);
                    std::lock_guard lock(shared_->mutex);
                    if (call) {
                        shared_->inbox.push_back(std::move(*call));
                        ++shared_->in_flight[id];
                        arrived = true;
                    } else if (shared_->outbox[id].size() <= max_waiting_reply_bytes) {
                        // Goes straight to the outbox, so it may overtake replies to earlier
                        // calls. It needs no signal: this thread sees the waiting bytes when it
                        // next builds its poll list.
                        shared_->outbox[id] += call.error().dump() + "\n";
                    } else {
                        shared_->overflowed.insert(id);
                    }
                }
                client.input.consume(used);                          // the lines read, wiped
                // Measured after the complete lines are gone, so only an unfinished line counts
                // towards the limit. `client` is dangling after the drop and must not be used past
                // this point.
                if (client.input.size() > max_line_bytes) drop(id);  // no end of line in sight
            }
        }
        // Once a turn however many calls arrived, and with the mutex free, so the callback may
        // itself ask the endpoint whether calls are waiting.
        if (arrived && shared_->wake_ui) shared_->wake_ui();
    }
    for (auto& [id, client] : clients)
        ::close(client.fd);
}

// A call's fault, said once: a client that repeats it does not fill the log.
static void note_failure(const std::string& method, const char* what) {
    // One flag for the whole process: after the first failure, those of other methods are not
    // printed either.
    static bool said = false;
    if (!std::exchange(said, true))
        std::fprintf(stderr, "mavo_ui: an automation call (%s) failed: %s\n", method.c_str(), what);
}

// Answers one batch in arrival order. Each call is responded to whether it succeeds or throws,
// which keeps the in-flight counts right.
bool serve(Endpoint& endpoint, Context& context) {
    // A few calls a frame, so that a flood of them never stalls the window.
    std::vector<Call> calls = endpoint.take_calls(max_calls_per_frame);
    for (Call& call : calls) {
        // Text set into a field may be a secret: the call's copies are overwritten once answered.
        const WipedOnExit wiped(call.params);
        json response;
        // One call's fault is answered as such, and the window and its session carry on.
        try {
            response = answer(context, call);
            // Applies what the call left queued, so the next call sees its effects. It is inside
            // the `try`, so a failure here replaces the answer with an internal error.
            apply_dispatched_actions(context.app, context.document);
        } catch (const std::exception& failure) {
            note_failure(call.method, failure.what());
            response = error_response(call.id, internal_error, "Internal error");
        } catch (...) {
            note_failure(call.method, "an exception of no known type");
            response = error_response(call.id, internal_error, "Internal error");
        }
        // A notification passes null, so nothing is sent but its place in flight is given back.
        endpoint.respond(call.connection, call.id.is_null() ? json() : response);
    }
    // The endpoint's thread wakes the UI only when new calls arrive, so without this the rest of a
    // large batch could wait for unrelated activity.
    if (endpoint.calls_waiting()) endpoint.wake_again();
    return !calls.empty();
}

}  // namespace mavo_ui::automation
