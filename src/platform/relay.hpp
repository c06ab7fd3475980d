// The platform's relay and call-stream decoder as the application sees them: workspace-stream
// requests and events, this device's key, signalling and WebRTC links (for sharing this
// device's screen), and the video decoder that turns a device's frames into pictures.
#pragma once

#include "toolkit/callstream/video_decoder.hpp"
#include "toolkit/relay/device_key.hpp"
#include "toolkit/relay/input_wire.hpp"
#include "toolkit/relay/network_relay.hpp"
#include "toolkit/relay/presence.hpp"
#include "toolkit/relay/rendezvous.hpp"
#include "toolkit/relay/signalling.hpp"
#include "toolkit/relay/webrtc_peer.hpp"
#include "toolkit/relay/workspace.hpp"

namespace remote::platform {

namespace relay = ::mavo_relay;
namespace callstream = ::mavo_callstream;

}  // namespace remote::platform
