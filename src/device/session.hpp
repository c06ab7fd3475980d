// A workspace stream to another device over the relay: the requests the application posts for
// it, the stream events it handles, and the decoder worker that turns its frames into pictures.
// The session state lives in the application's live session; the worker shares only the two
// slots, the alive flag and the wake-up channel with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/concurrency.hpp"
#include "base/result.hpp"
#include "base/session_status.hpp"
#include "device/input.hpp"
#include "platform/relay.hpp"

namespace remote {

namespace relay = platform::relay;

inline constexpr std::string_view device_host_invalid =
    "Mavo host must be an exact certified device endpoint id";
inline constexpr std::string_view device_decoder_no_thread = "could not start Mavo frame decoder: ";
// The decoder worker's thread name: Linux keeps 15 bytes of it.
inline constexpr char device_decoder_thread[] = "remote-mavo-dec";
inline constexpr std::string_view device_decoder_stopped = "Mavo frame decoder stopped";
inline constexpr std::string_view device_decoder_unavailable = "Mavo frame decoder is unavailable";

using DeviceRequests = std::vector<relay::RelayRequest>;
using DevicePicture = platform::callstream::Picture;

// One encoded frame waiting for the decoder. `after_gap` is set when the frame before it was
// replaced before the decoder took it: the decoder must then wait for an IDR picture.
struct EncodedFrame {
    std::vector<std::uint8_t> bytes;
    bool after_gap = false;
};

struct DeviceWake {};

struct SurfaceSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SurfaceSize&) const = default;
};

// The application's side of one device session.
struct DeviceSession {
    QueueSender<DeviceWake> wake;  // capacity 1; dropping it ends the worker
    std::shared_ptr<Cell<std::optional<EncodedFrame>>> input;  // newest frame only
    std::shared_ptr<Cell<DevicePicture>> output;               // newest picture only
    std::shared_ptr<std::atomic<bool>> decoder_alive;
    relay::StreamId stream = 0;
    SessionStatus status = SessionStatus::connecting();
    std::optional<SurfaceSize> surface;
    // Which way the link goes ("Direct", "Relayed through <host>"), once the relay says.
    std::string path;
    // The link broke and is being made again: the picture stays, input is dropped (and
    // `input_dropped` says some was) until it is back.
    bool reconnecting = false;
    bool input_dropped = false;
};

// The worker's side of the same session.
struct DeviceDecoderEnds {
    QueueReceiver<DeviceWake> wake;
    std::shared_ptr<Cell<std::optional<EncodedFrame>>> input;
    std::shared_ptr<Cell<DevicePicture>> output;
    std::shared_ptr<std::atomic<bool>> decoder_alive;
    std::function<void()> picture_ready;  // called after each new picture, from the worker
};

// A fresh session under `stream` and the worker ends that go with it; nothing started.
std::pair<DeviceSession, DeviceDecoderEnds> make_device_session(
    relay::StreamId stream, std::function<void()> picture_ready);

// What decoding one frame gave: a picture or nothing, and whether the decoder is gone for good
// (it cannot be built on this system).
struct DecodeOutcome {
    std::optional<DevicePicture> picture;
    bool decoder_lost = false;
};

// Turns one frame into a picture or nothing (the worker's decoder). May throw; that ends the
// worker like a lost decoder.
using FrameDecoder = std::function<DecodeOutcome(const EncodedFrame&)>;

// The worker's loop: wait for a wake-up, take the newest frame, decode it, offer the picture.
// Returns once the wake-up channel is closed, having cleared the alive flag.
void run_device_decoder(DeviceDecoderEnds ends, const FrameDecoder& decode);

// Opens a session to the device whose endpoint id is `host`: takes the stream id from `counter`,
// queues the open request, and starts the decoder worker ("remote-mavo-dec"). Fails with the
// user-visible message (an open request stays queued when only the worker failed to start).
Result<DeviceSession> open_device_session(std::string_view host, std::uint64_t& counter,
                                          DeviceRequests& requests,
                                          std::function<void()> picture_ready);

// Applies a stream event to the session; false (and nothing changed) when the event is for
// another stream or there is no session.
bool handle_stream_event(DeviceSession* session, relay::WorkspaceStreamEvent&& event);

// The newest decoded picture, if one arrived since the last call; the surface size follows it.
std::optional<DevicePicture> take_device_picture(DeviceSession& session);

// True when a picture is waiting to be taken.
bool device_picture_waiting(const DeviceSession& session);

// Queues one input event, only while the session is connected and its link is up; input while
// the link is being made again is dropped, not sent late.
void forward_device_input(DeviceSession& session, const DeviceInputEvent& event,
                          DeviceRequests& requests);

// The session page's status line for a connected session: "Connected", or while the link is
// made again, "Reconnecting…" and whether input was dropped.
std::string device_connected_text(const DeviceSession& session);

// Queues the close request; dropping the session afterwards ends the worker.
void close_device_session(const DeviceSession& session, DeviceRequests& requests);

// Device decoder workers still running in this process.
std::size_t running_device_workers();

// What a person is told of the link's path.
std::string device_path_text(const relay::stream_event::PathChosen& path);

// The message an ended stream leaves.
std::string device_end_message(const relay::stream_event::Ended& ended);

}  // namespace remote
