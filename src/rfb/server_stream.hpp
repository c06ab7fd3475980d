// The connection to an RFB server as the session worker uses it: a stream whose reads can be
// given a time-out (so that queued input is not held up by a quiet server), over a socket that a
// dropped session shuts down. A TCP connection, or a channel through an SSH gateway.
#pragma once

#include <chrono>
#include <optional>

#include "rfb/stream.hpp"

namespace remote::rfb {

class ServerStream : public Stream {
  public:
    // Reads time out after `limit` (WouldBlock); none waits as long as it takes.
    virtual void set_read_timeout(std::optional<std::chrono::milliseconds> limit) = 0;
    // The operating-system socket under the stream: shutting it down ends any read or write
    // in progress.
    virtual int fd() const = 0;
};

}  // namespace remote::rfb
