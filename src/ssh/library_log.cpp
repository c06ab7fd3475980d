/*
 * Catches the SSH library's log messages through a callback and keeps two facts from them per
 * thread: the latest warning text and the latest packet limit. The getters must therefore run on
 * the thread that made the library calls.
 */
#include "ssh/library_log.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <charconv>
#include <string_view>

namespace remote {
namespace {

thread_local std::string warning;
// Holds its value until another limit is parsed; clearing the warning does not touch it.
thread_local std::optional<std::uint32_t> max_packet;

void listen(int priority, const char* function, const char* buffer, void*) {
    std::string_view text = buffer ? buffer : "";
    // Messages arrive as "function: text".
    if (function) {
        const std::string prefix = std::string(function) + ": ";
        if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    }
    // Lower numbers are more severe, so this takes errors and warnings alike, each replacing the
    // one before.
    if (priority <= SSH_LOG_WARNING) {
        warning = text;
        return;
    }
    // "Remote window : <n>, maxpacket : <n>", when a channel is confirmed.
    constexpr std::string_view marker = "maxpacket : ";
    if (const auto at = text.find(marker); at != std::string_view::npos) {
        const std::string_view number = text.substr(at + marker.size());
        std::uint32_t value = 0;
        const auto [end, error] =
            std::from_chars(number.data(), number.data() + number.size(), value);
        // Parsing stops at the first non-digit, so text after the number does no harm; a number
        // too big for 32 bits leaves the earlier value.
        if (error == std::errc() && end != number.data()) max_packet = value;
    }
}

}  // namespace

void listen_to_library_log(bool detailed) {
    ssh_set_log_callback(listen);
    // Each call sets the level anew, so a later call without detail ends the protocol messages.
    ssh_set_log_level(detailed ? SSH_LOG_PROTOCOL : SSH_LOG_WARNING);
}

const std::string& last_library_warning() {
    return warning;
}

void clear_library_warning() {
    warning.clear();
}

std::optional<std::uint32_t> last_channel_max_packet() {
    return max_packet;
}

}  // namespace remote
