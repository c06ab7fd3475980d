// The relay host: takes the application's workspace-stream requests, hands them to a relay
// backend, and gives the backend's stream events back to the application on its own thread.
// Backends run on threads of their own and deliver events from there.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/relay/workspace.hpp"

namespace mavo_relay {

// Stream events on their way to the application. Safe to use from any thread.
class StreamEvents {
  public:
    // `wake` is called after each delivery, from the delivering thread.
    explicit StreamEvents(std::function<void()> wake) : wake_(std::move(wake)) {}

    void deliver(WorkspaceStreamEvent event);
    std::vector<WorkspaceStreamEvent> take();

    // Frames of `stream` delivered and not yet taken. A sender that finds this at its limit
    // leaves a picture out before encoding it, rather than piling frames up (a frame dropped
    // after encoding would break every picture predicted from it).
    std::size_t frames_waiting(StreamId stream) const;

  private:
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::deque<WorkspaceStreamEvent> queue_;
};

// Where requests go. Called on the host's thread, in request order; must not block.
class RelayBackend {
  public:
    virtual ~RelayBackend() = default;
    virtual void open(const OpenWorkspaceStream& request) = 0;
    virtual void input(const WorkspaceInput& request) = 0;
    virtual void close(const CloseWorkspaceStream& request) = 0;
};

// No relay reachable: every stream ends at once with "relay disconnected".
class OfflineRelay final : public RelayBackend {
  public:
    explicit OfflineRelay(std::shared_ptr<StreamEvents> events) : events_(std::move(events)) {}
    void open(const OpenWorkspaceStream& request) override;
    void input(const WorkspaceInput&) override {}
    void close(const CloseWorkspaceStream&) override {}

  private:
    std::shared_ptr<StreamEvents> events_;
};

enum class RelayMode : std::uint8_t { Simulated, Offline, Network };

// The MAVO_RELAY switch: "network" → real devices through the rendezvous; "simulated" →
// simulated devices on this machine; "offline" → no relay; unset or empty → `unset`. Anything
// else: nothing (the caller says so and uses the default).
std::optional<RelayMode> parse_relay_mode(const char* value, RelayMode unset = RelayMode::Network);

class RelayHost {
  public:
    using BackendFactory =
        std::function<std::unique_ptr<RelayBackend>(std::shared_ptr<StreamEvents>)>;

    RelayHost(std::function<void()> wake, const BackendFactory& make_backend);
    ~RelayHost();

    // Passes the requests to the backend, in order.
    void submit(std::vector<RelayRequest> requests);
    // The events delivered since the last call, in delivery order.
    std::vector<WorkspaceStreamEvent> take_events() { return events_->take(); }

  private:
    std::shared_ptr<StreamEvents> events_;
    std::unique_ptr<RelayBackend> backend_;
};

struct NetworkRelayOptions;

// The backend for `mode`; simulated devices log the input they receive only when asked to; the
// network reaches devices as `network` says.
RelayHost::BackendFactory relay_backend(RelayMode mode, bool log_input = false);
RelayHost::BackendFactory relay_backend(RelayMode mode, bool log_input,
                                        const NetworkRelayOptions& network);

}  // namespace mavo_relay
