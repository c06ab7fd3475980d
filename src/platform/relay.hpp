// The platform's relay and call-stream decoder as the application sees them: workspace-stream
// requests and events, and the video decoder that turns a device's frames into pictures.
#pragma once

#include "toolkit/callstream/video_decoder.hpp"
#include "toolkit/relay/workspace.hpp"

namespace remote::platform {

namespace relay = ::mavo_relay;
namespace callstream = ::mavo_callstream;

}  // namespace remote::platform
