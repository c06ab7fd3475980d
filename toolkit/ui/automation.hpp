// The automation endpoint: agents reach a running application through a Unix-domain socket in
// the user's runtime directory, private to the user, speaking JSON-RPC 2.0 one message a line.
// A thread of its own accepts connections and moves lines; every call is answered on the UI
// thread, between frames, through `answer`.
//
// Methods:
// - "resources.list": the resource tree with every action's contract and availability.
// - "actions.invoke" {resource, action, arguments}: runs the action as the interface would
//   (data actions through dispatch, view operations at once, live operations through begin —
//   answering with an operation id while pending — or at once); an unavailable action is
//   refused with its code and reason before anything runs.
// - "operations.poll" {operation, cancel}: the outcome of a pending operation.
// - "actions.dispatch" {kind, payload}: a typed action given whole (a saved-data change).
// - "accessibility.tree": the window's accessibility tree.
// - "accessibility.act" {id, action, text, direction}: what assistive technology does to a widget
//   the tree offers (action: activate, toggle, focus, set_text, navigate).
// - "window.capture": the last painted frame as a PNG, in base64.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolkit/ui/app.hpp"
#include "toolkit/ui/wiped_text.hpp"

namespace mavo_ui::automation {

// Where this user's sockets live: $XDG_RUNTIME_DIR, or /tmp/mavo-runtime-<uid> (made 0700) when
// that is unset. Refused when the directory belongs to someone else or others may write to it.
std::expected<std::filesystem::path, std::string> runtime_directory();

// The socket of the application `app_id` in `runtime`.
std::filesystem::path socket_path(const std::filesystem::path& runtime, std::string_view app_id);

// One request as it arrived.
struct Call {
    std::uint64_t connection = 0;
    nlohmann::json id;  // null for a notification (no answer is sent)
    std::string method;
    nlohmann::json params;
};

// What the UI thread needs to answer calls.
struct Context {
    App& app;
    doc::Document* document = nullptr;
    std::string app_id;
    std::function<std::optional<std::string>()> capture_png;  // the last frame
};

// The answer to one call (a JSON-RPC response object). Runs on the UI thread. A call whose
// parameters are missing or of the wrong type is answered with an invalid-params error.
nlohmann::json answer(Context& context, const Call& call);

class Endpoint {
  public:
    // Listens on `path`; `wake` is called (from the endpoint's thread) when calls arrive.
    static std::expected<std::unique_ptr<Endpoint>, std::string> start(
        const std::filesystem::path& path, std::function<void()> wake);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The oldest waiting calls, at most `at_most` of them.
    std::vector<Call> take_calls(std::size_t at_most = SIZE_MAX);
    bool calls_waiting() const;
    // Asks for another turn of the UI loop (calls are still waiting).
    void wake_again();
    // Queues `response` for the connection a call came on, or nothing for a notification
    // (null); either way the call is no longer in flight. A client whose unread replies pass
    // the limit is disconnected.
    void respond(std::uint64_t connection, const nlohmann::json& response);
    // Parses one line; a broken one becomes the JSON-RPC error to send back.
    static std::expected<Call, nlohmann::json> parse_line(std::uint64_t connection,
                                                          std::string_view line);

  private:
    Endpoint() = default;
    void run();

    struct Shared;
    std::filesystem::path path_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Answers every waiting call; true when there was one. A call that fails on the way (an exception
// from the application) is answered with an internal error, and the next call is served as usual.
// The strings of every call's parameters are wiped once it is answered.
bool serve(Endpoint& endpoint, Context& context);

}  // namespace mavo_ui::automation
