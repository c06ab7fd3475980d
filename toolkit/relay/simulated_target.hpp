// A relay backend that plays the target device itself, on this machine: any endpoint id opens a
// stream to a simulated device, which first has not shared its surface, then shares it and
// streams a live H.264 picture of itself (its endpoint id, a moving band, the input it was sent)
// until the stream is closed. Each device runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "toolkit/relay/relay_host.hpp"

namespace mavo_relay {

struct SimulatedTargetOptions {
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    std::uint32_t frame_rate = 30;               // an IDR picture every second, and the first one
    std::chrono::milliseconds share_delay{400};  // "not shared yet" until then
    std::size_t max_frames_waiting = 4;          // see StreamEvents::frames_waiting
    // One line on standard error per input event. Off unless asked for: keys typed into a
    // device session may be a password.
    bool log_input = false;
};

class SimulatedTargets final : public RelayBackend {
  public:
    explicit SimulatedTargets(std::shared_ptr<StreamEvents> events,
                              SimulatedTargetOptions options = {});
    // Stops every device and waits for its thread (at most one picture's work).
    ~SimulatedTargets() override;

    void open(const OpenWorkspaceStream& request) override;
    void input(const WorkspaceInput& request) override;
    void close(const CloseWorkspaceStream& request) override;

    // The input events an open device was sent, oldest first (the most recent 4,096).
    std::vector<InputEvent> inputs_received(StreamId stream) const;

  private:
    struct Device;
    static void run_device(const std::shared_ptr<Device>& device,
                           const std::shared_ptr<StreamEvents>& events,
                           const SimulatedTargetOptions& options);
    void reap();

    std::shared_ptr<StreamEvents> events_;
    SimulatedTargetOptions options_;
    std::map<StreamId, std::shared_ptr<Device>> devices_;
    std::map<StreamId, std::deque<InputEvent>> received_;
    std::vector<std::pair<std::shared_ptr<Device>, std::thread>> threads_;
};

// Simulated devices whose thread is still running, in this process.
std::size_t running_simulated_devices();

}  // namespace mavo_relay
