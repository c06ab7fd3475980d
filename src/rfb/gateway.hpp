// An RFB server reached through an SSH gateway: one signed-in SSH connection, kept for the
// session, and a channel through it (the SSH server connects to the RFB server's host and port
// as it sees them) for each connection the session makes. The channel is read and written like
// the socket it stands in for, time-outs included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "rfb/server_stream.hpp"
#include "ssh/connection.hpp"

namespace remote::rfb {

class SshGateway {
  public:
    // Connects and signs in as `login` says; host-key problems and questions go through `setup`.
    static Result<std::shared_ptr<SshGateway>> open(SshLogin login, SshSetup& setup);
    ~SshGateway();
    SshGateway(const SshGateway&) = delete;
    SshGateway& operator=(const SshGateway&) = delete;

    ssh_session_struct* session() const { return connection_.get(); }
    int fd() const { return connection_.fd(); }

  private:
    explicit SshGateway(SshConnection connection) : connection_(std::move(connection)) {}
    SshConnection connection_;
};

// A channel through `gateway` to `host`:`port`, as a stream. The gateway stays open while the
// stream lives.
IoResult<std::unique_ptr<ServerStream>> connect_through(const std::shared_ptr<SshGateway>& gateway,
                                                        const SshSetup& setup,
                                                        const std::string& host,
                                                        std::uint16_t port);

}  // namespace remote::rfb
