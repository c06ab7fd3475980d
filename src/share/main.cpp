// remote-share: what this device lets others do with its screen. `id` prints the endpoint id
// another device's profile names; `allow`, `deny` and `list` keep the devices allowed to see and
// control it; `serve` shares it with them.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/relay.hpp"
#include "share/authorized_devices.hpp"
#include "share/serve.hpp"

namespace {

using remote::AuthorizedDevices;
namespace relay = remote::platform::relay;

constexpr std::string_view usage =
    "usage: remote-share COMMAND\n"
    "\n"
    "  id                 print this device's endpoint id\n"
    "  allow ID [NAME]    let the device ID see and control this screen\n"
    "  deny ID            take that back from the device ID\n"
    "  list               the devices allowed, one to a line\n"
    "  serve              share this X11 display with them until stopped\n"
    "\n"
    "serve reads REMOTE_RENDEZVOUS (mqtt://[user:password@]host:port or mqtts://...) and\n"
    "REMOTE_ICE_SERVERS (space-separated stun:host:port and turn:user:password@host:port;\n"
    "turn:user@host:port with REMOTE_TURN_SECRET, the secret a relay derives passwords from).\n";

// Status 1 is for a command that could not be carried out; usage_error gives 2 for one of the
// wrong shape.
int fail(const std::string& message) {
    std::fprintf(stderr, "remote-share: %s\n", message.c_str());
    return 1;
}

int usage_error(const std::string& message) {
    // The precision passes the view's own length, since %s alone would rely on a terminator that a
    // string_view does not promise.
    std::fprintf(stderr, "remote-share: %s\n\n%.*s", message.c_str(),
                 static_cast<int>(usage.size()), usage.data());
    return 2;
}

// Lets a name go unquoted: `allow ID Living room` arrives as two words and becomes "Living room".
// No words give an empty name.
std::string joined(const std::vector<std::string_view>& words) {
    std::string text;
    for (std::string_view word : words)
        text += (text.empty() ? "" : " ") + std::string(word);
    return text;
}

// Set by the signal handler and handed to the sharing code, which takes it as its request to stop.
// An atomic flag is among the few things a handler may write.
std::atomic<bool> stop_requested{false};

void request_stop(int) {
    stop_requested = true;
}

int serve() {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset.
    if (!display || !*display)
        return fail(
            "there is no X11 display to share (DISPLAY is not set): remote-share shares X11 "
            "sessions only");
    const auto key_path = relay::DeviceKey::default_path();
    const auto list_path = AuthorizedDevices::default_path();
    if (!key_path || !list_path)
        return fail(
            "neither XDG_STATE_HOME nor HOME is set: there is nowhere to keep this device's key");
    remote::share::ServeOptions options;
    options.display = display;
    options.key_path = *key_path;
    options.authorized_path = *list_path;
    // getenv gives null for an unset variable, so each option is assigned only when its variable
    // exists and otherwise keeps its default.
    if (const char* rendezvous = std::getenv("REMOTE_RENDEZVOUS")) options.rendezvous = rendezvous;
    if (const char* ice = std::getenv("REMOTE_ICE_SERVERS")) options.ice_servers = ice;
    if (const char* secret = std::getenv("REMOTE_TURN_SECRET")) options.turn_secret = secret;
    if (const char* addresses = std::getenv("REMOTE_ICE_ADDRESSES"))
        options.local_addresses = relay::split_addresses(addresses);
    // Installed just before sharing starts; until then, either signal ends the process in the
    // default way. The zeroed flags leave out SA_RESTART, so a signal may make a blocking call
    // return EINTR instead of resuming.
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return remote::share::serve(options, stop_requested);
}

// Goes to stderr, so that the output of `list` can be piped without the complaints.
void report_problems(const AuthorizedDevices& list, const std::string& path) {
    for (const std::string& problem : list.problems())
        std::fprintf(stderr, "remote-share: %s %s (skipped)\n", path.c_str(), problem.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // The views point into argv, which lasts as long as main.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage_error("say what to do");
    const std::string_view command = args[0];
    if (command == "-h" || command == "--help" || command == "help") {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return 0;
    }

    // `id` needs only the key and is answered before the list is loaded, so a list that is refused
    // does not stop it.
    if (command == "id") {
        if (args.size() != 1) return usage_error("id takes nothing more");
        const auto path = relay::DeviceKey::default_path();
        if (!path)
            return fail(
                "neither XDG_STATE_HOME nor HOME is set: there is nowhere to keep "
                "this device's key");
        const auto key = relay::DeviceKey::load_or_create(*path);
        if (!key) return fail(key.error());
        std::printf("%s\n", key->id().to_string().c_str());
        return 0;
    }

    if (command == "serve") {
        if (args.size() != 1) return usage_error("serve takes nothing more");
        return serve();
    }

    // Turns an unknown command away before any file is read. The three that remain share the
    // loading below.
    if (command != "allow" && command != "deny" && command != "list")
        return usage_error("no command called " + std::string(command));
    const auto path = AuthorizedDevices::default_path();
    if (!path)
        return fail(
            "neither XDG_STATE_HOME nor HOME is set: there is nowhere to keep the "
            "list of allowed devices");
    auto list = AuthorizedDevices::load(*path);
    // Stops `allow` and `deny` as well: going on with an empty list would end in a save over the
    // one that could not be read.
    if (!list) return fail(list.error());
    // Reported for all three commands. The skipped lines stay in the list as text, so a save by
    // `allow` or `deny` writes them back.
    report_problems(*list, path->string());

    if (command == "list") {
        if (args.size() != 1) return usage_error("list takes nothing more");
        if (list->devices().empty()) {
            std::printf("No device is allowed yet. Allow one with: remote-share allow ID NAME\n");
            return 0;
        }
        // Prints a device as the file holds it: the id, then a space and the name only when there
        // is one.
        for (const remote::AuthorizedDevice& device : list->devices())
            std::printf("%s%s%s\n", device.id.to_string().c_str(), device.name.empty() ? "" : " ",
                        device.name.c_str());
        return 0;
    }

    // From here on the command is `allow` or `deny`, and both need an id.
    if (args.size() < 2) return usage_error(std::string(command) + " needs a device's id");
    const auto id = relay::EndpointId::parse(args[1]);
    if (!id) return fail(std::string(args[1]) + " is not a device id: " + id.error());
    if (command == "allow") {
        // Checked before the list is touched, so a refused name changes nothing. Leaving the name
        // out is valid: `allow ID` for a listed device clears its name and reports "Renamed".
        const auto name = remote::device_name(joined({args.begin() + 2, args.end()}));
        if (!name) return fail(name.error());
        // Asked before allow, after which the id is found either way.
        const bool known = list->find(*id) != nullptr;
        list->allow(*id, *name);
        if (auto saved = list->save(*path); !saved) return fail(saved.error());
        std::printf("%s %s%s%s\n", known ? "Renamed" : "Allowed", id->to_string().c_str(),
                    name->empty() ? "" : " ", name->c_str());
        return 0;
    }
    // Extra words are an error here, while `allow` takes them as the name.
    if (args.size() != 2) return usage_error("deny takes one id");
    // An id that is not listed is no failure: the wanted state holds already, so the file is not
    // rewritten and the status is 0.
    if (!list->deny(*id)) {
        std::printf("%s was not allowed\n", id->to_string().c_str());
        return 0;
    }
    // The message comes only after the save, so "Denied" is not printed while the file still lists
    // the device.
    if (auto saved = list->save(*path); !saved) return fail(saved.error());
    std::printf("Denied %s\n", id->to_string().c_str());
    return 0;
}
