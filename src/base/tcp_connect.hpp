// Reaching a server for a session worker: the host name looked up and the addresses tried in
// order until one accepts, with the worker's session checked every few milliseconds all the
// while, so that a person who lets the session go is never kept waiting on a slow name server
// or an unanswered connect.
#pragma once

#include <netdb.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace remote {

struct TcpFailure {
    enum class Kind : std::uint8_t { Dropped, NoAddress, Refused, TimedOut, Other };
    Kind kind = Kind::Other;
    std::string message;  // the system's text, or the resolver's
};

// Looks a host up as getaddrinfo does (its return value, results in `found`).
using Resolver = std::function<int(const std::string& host, const std::string& service,
                                   const addrinfo& hints, addrinfo** found)>;
Resolver system_resolver();

// How often a waiting connect looks at `dropped`.
inline constexpr auto tcp_drop_check = std::chrono::milliseconds(20);

// A connected TCP socket (blocking, close-on-exec), or why there is none. `dropped` is asked
// while waiting; once it says true the attempt ends within tcp_drop_check, with Kind::Dropped.
// A lookup still running then finishes on its own thread and frees what it found.
std::expected<int, TcpFailure> connect_tcp(const std::string& host, std::uint16_t port,
                                           const std::function<bool()>& dropped,
                                           const Resolver& resolve = system_resolver());

}  // namespace remote
