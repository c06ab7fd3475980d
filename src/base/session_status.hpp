// The status of one live session. Each worker keeps it in its own cell, starting at Connecting;
// the UI thread reads copies. Connecting → Connected → Closed, or Failed (final) from either of
// the first two. Unavailable is set only by the application, for a transport it may not use.
#pragma once

#include <cstdint>
#include <string>

namespace remote {

struct SessionStatus {
    enum class Kind : std::uint8_t { Connecting, Connected, Closed, Unavailable, Failed };

    Kind kind = Kind::Connecting;
    std::string message;  // Unavailable and Failed: why

    static SessionStatus connecting() { return {Kind::Connecting, {}}; }
    static SessionStatus connected() { return {Kind::Connected, {}}; }
    static SessionStatus closed() { return {Kind::Closed, {}}; }
    static SessionStatus unavailable(std::string why) {
        return {Kind::Unavailable, std::move(why)};
    }
    static SessionStatus failed(std::string why) { return {Kind::Failed, std::move(why)}; }

    bool operator==(const SessionStatus&) const = default;
};

}  // namespace remote
