// Device sessions to real devices: signalling through the rendezvous, media and input over
// WebRTC. Each stream runs on a thread of its own; a real endpoint id never reaches a simulated
// device this way.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "toolkit/relay/relay_host.hpp"

namespace mavo_relay {

inline constexpr std::string_view no_rendezvous_text =
    "No relay is configured: set REMOTE_RENDEZVOUS";
inline constexpr std::string_view busy_text = "This device is already shared with another viewer";
inline constexpr std::string_view link_lost_text =
    "The link to the device broke and could not be made again";

// What travels on the data channel besides input: each end says it is there once a second. A
// target that has heard nothing for its `silence` takes the viewer for gone; a viewer takes the
// link for broken and makes it again.
inline constexpr std::string_view alive_message = R"({"alive":1})";
// The viewer asks the target for a picture it can start from.
inline constexpr std::string_view keyframe_message = R"({"keyframe":1})";
// The viewer says, four times a second, how many bytes of pictures it received so far; the
// target paces its pictures by it. {"rx":N}
std::string received_report(std::uint64_t total);
std::optional<std::uint64_t> read_received_report(std::string_view text);

struct NetworkRelayOptions {
    std::string rendezvous;   // REMOTE_RENDEZVOUS; empty: none configured
    std::string ice_servers;  // REMOTE_ICE_SERVERS
    std::string turn_secret;  // REMOTE_TURN_SECRET
    // This device's key; empty: DeviceKey::default_path().
    std::filesystem::path key_path;
    // The only local addresses ICE uses; empty: every interface's but loopback.
    std::vector<std::string> local_addresses;
    std::chrono::milliseconds answer_timeout{15'000};
    // A link that says nothing for longer is broken, and made again for as long as
    // `reconnect_for`; then the stream ends as relay disconnected.
    std::chrono::milliseconds silence{3'000};
    std::chrono::milliseconds reconnect_for{15'000};
    std::size_t max_frames_waiting = 4;  // see StreamEvents::frames_waiting
};

class NetworkRelay final : public RelayBackend {
  public:
    NetworkRelay(std::shared_ptr<StreamEvents> events, NetworkRelayOptions options);
    // Closes every stream and waits for its thread.
    ~NetworkRelay() override;

    void open(const OpenWorkspaceStream& request) override;
    void input(const WorkspaceInput& request) override;
    void close(const CloseWorkspaceStream& request) override;

    struct Stream;

  private:
    void reap();

    std::shared_ptr<StreamEvents> events_;
    NetworkRelayOptions options_;
    std::map<StreamId, std::shared_ptr<Stream>> streams_;
    std::vector<std::pair<std::shared_ptr<Stream>, std::thread>> threads_;
};

}  // namespace mavo_relay
