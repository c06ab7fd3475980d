// What the application and the relay host say to each other about workspace streams: the
// application's requests (open a stream to a device, send one input event, close it) and the
// stream events the host delivers back.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "toolkit/relay/endpoint_id.hpp"

namespace mavo_relay {

using StreamId = std::uint64_t;

// One input event for the remote workspace. The kind number is its position in the variant.
namespace input {
struct PointerMoved {  // kind 0: remote pixels
    double x = 0;
    double y = 0;
    bool operator==(const PointerMoved&) const = default;
};
struct PointerButton {  // kind 1: a Linux input event code
    bool pressed = false;
    std::uint32_t code = 0;
    bool operator==(const PointerButton&) const = default;
};
struct Key {  // kind 2: a Linux input event code; a third field, always 0, goes with it
    bool pressed = false;
    std::uint32_t code = 0;
    bool operator==(const Key&) const = default;
};
struct PrimaryPress {  // kind 3: always true
    bool operator==(const PrimaryPress&) const = default;
};
}  // namespace input

using InputEvent =
    std::variant<input::PointerMoved, input::PointerButton, input::Key, input::PrimaryPress>;

struct OpenWorkspaceStream {
    EndpointId target;
    StreamId stream = 0;
    bool operator==(const OpenWorkspaceStream&) const = default;
};
struct WorkspaceInput {
    StreamId stream = 0;
    InputEvent event;
    bool operator==(const WorkspaceInput&) const = default;
};
struct CloseWorkspaceStream {
    StreamId stream = 0;
    bool operator==(const CloseWorkspaceStream&) const = default;
};

using RelayRequest = std::variant<OpenWorkspaceStream, WorkspaceInput, CloseWorkspaceStream>;

// Why a stream ended.
enum class EndReason : std::uint8_t {
    Revoked,
    TargetDisconnected,
    RelayDisconnected,
    Closed,
    Other
};

namespace stream_event {
struct NotSharedYet {  // kind 0: the target has not shared its surface
    bool operator==(const NotSharedYet&) const = default;
};
struct SurfaceShared {  // kind 1
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SurfaceShared&) const = default;
};
struct Frame {  // kind 2: one encoded H.264 access unit, Annex-B byte stream
    std::vector<std::uint8_t> bytes;
    bool operator==(const Frame&) const = default;
};
struct Ended {  // kind 3
    EndReason reason = EndReason::Closed;
    std::string text;  // Other: the relay's own words
    bool operator==(const Ended&) const = default;
};
struct PathChosen {     // kind 4: the way the stream's link goes, once chosen and at each change
    std::string relay;  // empty: straight between the devices; else the relay's address
    bool operator==(const PathChosen&) const = default;
};
// kind 5: the link broke and is being made again (`active`), or it is back. While it is being
// made again, input has nowhere to go and is dropped.
struct Reconnecting {
    bool active = true;
    bool operator==(const Reconnecting&) const = default;
};
}  // namespace stream_event

struct WorkspaceStreamEvent {
    StreamId stream = 0;
    std::variant<stream_event::NotSharedYet, stream_event::SurfaceShared, stream_event::Frame,
                 stream_event::Ended, stream_event::PathChosen, stream_event::Reconnecting>
        kind;
    bool operator==(const WorkspaceStreamEvent&) const = default;
};

}  // namespace mavo_relay
