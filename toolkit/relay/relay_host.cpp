/*
 * Carries stream requests to one backend and brings its events back through a locked queue. submit
 * calls the backend directly on the caller's thread, while deliver may run on another thread and
 * wakes the application, which then collects everything with take. Host and backend share the
 * queue, and relay_backend chooses which backend a host builds.
 */
#include "toolkit/relay/relay_host.hpp"

#include <cstring>
#include <type_traits>

#include "toolkit/relay/network_relay.hpp"
#include "toolkit/relay/simulated_target.hpp"

namespace mavo_relay {

void StreamEvents::deliver(WorkspaceStreamEvent event) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(event));
    }
    // Called after the lock is released, so wake_ may itself call take without deadlocking on the
    // non-recursive mutex.
    if (wake_) wake_();
}

std::vector<WorkspaceStreamEvent> StreamEvents::take() {
    std::deque<WorkspaceStreamEvent> taken;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the queue in constant time; the events are moved out after the lock is
        // released, so a delivering thread waits little.
        taken.swap(queue_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::size_t StreamEvents::frames_waiting(StreamId stream) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const WorkspaceStreamEvent& event : queue_)
        count += event.stream == stream && std::holds_alternative<stream_event::Frame>(event.kind);
    return count;
}

void OfflineRelay::open(const OpenWorkspaceStream& request) {
    events_->deliver({request.stream, stream_event::Ended{EndReason::RelayDisconnected, {}}});
}

std::optional<RelayMode> parse_relay_mode(const char* value, RelayMode unset) {
    // Tested before strcmp, which must not be given null. The match below is exact: "Network" with
    // a capital gives nullopt.
    if (!value || !*value) return unset;
    if (std::strcmp(value, "network") == 0) return RelayMode::Network;
    if (std::strcmp(value, "simulated") == 0) return RelayMode::Simulated;
    if (std::strcmp(value, "offline") == 0) return RelayMode::Offline;
    return std::nullopt;
}

// events_ is declared before backend_, so the queue exists when make_backend receives it, and the
// backend is destroyed first.
RelayHost::RelayHost(std::function<void()> wake, const BackendFactory& make_backend)
    : events_(std::make_shared<StreamEvents>(std::move(wake))), backend_(make_backend(events_)) {}

RelayHost::~RelayHost() = default;

void RelayHost::submit(std::vector<RelayRequest> requests) {
    for (const RelayRequest& request : requests) {
        std::visit(
            [this](const auto& item) {
                using T = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<T, OpenWorkspaceStream>) {
                    backend_->open(item);
                } else if constexpr (std::is_same_v<T, WorkspaceInput>) {
                    backend_->input(item);
                } else {
                    // Reached by every type not named above, so a new request type needs a branch
                    // of its own.
                    backend_->close(item);
                }
            },
            request);
    }
}

RelayHost::BackendFactory relay_backend(RelayMode mode, bool log_input) {
    return relay_backend(mode, log_input, NetworkRelayOptions{});
}

RelayHost::BackendFactory relay_backend(RelayMode mode, bool log_input,
                                        const NetworkRelayOptions& network) {
    if (mode == RelayMode::Network) {
        // Captured by copy, because the factory may run after the caller's options are gone.
        return [network](std::shared_ptr<StreamEvents> events) -> std::unique_ptr<RelayBackend> {
            return std::make_unique<NetworkRelay>(std::move(events), network);
        };
    }
    if (mode == RelayMode::Offline) {
        return [](std::shared_ptr<StreamEvents> events) -> std::unique_ptr<RelayBackend> {
            return std::make_unique<OfflineRelay>(std::move(events));
        };
    }
    return [log_input](std::shared_ptr<StreamEvents> events) -> std::unique_ptr<RelayBackend> {
        return std::make_unique<SimulatedTargets>(std::move(events),
                                                  SimulatedTargetOptions{.log_input = log_input});
    };
}

}  // namespace mavo_relay
