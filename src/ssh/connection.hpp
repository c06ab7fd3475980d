// An SSH connection made ready for use: connected, its server's host key judged by the trust store
// before anything else is sent, and signed in with the profile's credentials (asking the person
// where the environment gave nothing). The terminal session and a VNC session's gateway both
// start from here; each owns the connection it gets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/concurrency.hpp"
#include "base/result.hpp"
#include "base/secret_prompt.hpp"
#include "ssh/credentials.hpp"
#include "ssh/known_hosts.hpp"

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_key_struct;

namespace remote {

// Who signs in where, and with what.
struct SshLogin {
    std::string host;  // also the trust store's key, with the port
    std::string user;
    std::filesystem::path known_hosts;
    SshCredentials credentials;
    std::uint16_t port = 22;
    // Where a password or passphrase the person asks to be remembered is kept, and looked for
    // before the person is asked.
    SignInHelp sign_in;
};

// Set-up (connect, key exchange, authentication, opening channels) gives up after this long,
// about where the kernel gives up on an unanswered TCP connect. Time the person takes to answer
// a question does not count.
inline constexpr auto ssh_setup_timeout = std::chrono::seconds(127);
inline constexpr std::string_view ssh_let_go = "the session was let go";

// What a connection being set up shares with whoever started it.
struct SshSetup {
    std::shared_ptr<HostKeyProblemSlot> problem;  // a refused host key is recorded here
    std::shared_ptr<SecretExchange> secrets;      // questions for the person
    std::function<bool()> dropped;                // the session was let go: give up at once
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + ssh_setup_timeout;
};

// The library's session and the socket under it. The library runs on a descriptor of its own,
// a duplicate: it closes that one itself when the connection fails under it (though not when it
// disconnects), possibly on a worker's thread, and its number may then go to anything the
// process opens next. The connection's own descriptor stays open, for shutting the connection
// down from another thread, until the session is freed; then both are closed, the library's
// only if the library left it open.
class SshConnection {
  public:
    explicit SshConnection(ssh_session_struct* session) : session_(session) {}
    SshConnection(SshConnection&& other) noexcept;
    SshConnection& operator=(SshConnection&&) = delete;
    SshConnection(const SshConnection&) = delete;
    ~SshConnection();

    ssh_session_struct* get() const { return session_; }
    explicit operator bool() const { return session_ != nullptr; }
    // Takes the connected socket and gives the session a duplicate of it to run on.
    Result<void> adopt(int fd);
    // The connection's own descriptor of the socket, or -1 before one is adopted.
    int fd() const { return fd_; }
    // Says goodbye to the server ("by application") and ends the stream, then reads out for a
    // moment whatever the server still had on its way: a socket closed with bytes unread is
    // reset, and a reset can reach the server before it has read the goodbye.
    void disconnect();

  private:
    ssh_session_struct* session_ = nullptr;
    int fd_ = -1;
    int library_fd_ = -1;
};

struct SshChannelDeleter {
    void operator()(ssh_channel_struct* channel) const;
};
using SshChannel = std::unique_ptr<ssh_channel_struct, SshChannelDeleter>;

// Connects and signs in; the connection is left non-blocking. Fails with the text the person
// sees: the host-key problem's description (recorded in `setup.problem` too), "connect: …",
// "Authentication failed", or the library's words. `login`'s secrets are wiped on return.
Result<SshConnection> open_ssh_connection(SshLogin login, SshSetup& setup);

// A library call on a non-blocking connection, repeated while the library waits on the server,
// looking for a dropped session between short waits; gives up at the set-up deadline.
std::expected<int, std::string> drive_ssh(const SshSetup& setup, ssh_session_struct* session,
                                          const std::function<int()>& call);

// Asks the server to open a TCP connection to `host`:`port` as it sees them (a "direct-tcpip"
// channel). The connection stays non-blocking.
Result<SshChannel> open_forward_channel(ssh_session_struct* session, const SshSetup& setup,
                                        const std::string& host, std::uint16_t port);

// The host-key identity of a key the SSH library holds; nothing when it cannot be hashed.
std::optional<HostKeyIdentity> host_key_identity(ssh_key_struct* key);

// The library's text for what went wrong, as it may be shown.
std::string ssh_error_text(ssh_session_struct* session);

}  // namespace remote
