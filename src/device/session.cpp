/*
 * Runs the viewing side of another device's workspace: one decoder thread per session, with the
 * session's state kept by the caller. Encoded frames go into a one-place cell followed by a wake;
 * the decoder takes the frame and leaves its picture in a second one-place cell, from which
 * take_device_picture collects it. Both cells keep only the newest item, so a slow side skips
 * frames and does not build up a backlog. Relay events change the status through
 * handle_stream_event, while requests to the relay are only appended to a list the caller passes
 * in.
 */
#include "device/session.hpp"

#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "base/unicode.hpp"
#include "base/worker_thread.hpp"

namespace remote {

namespace {

// Shared by all sessions. spawn_worker raises it before a thread starts and lowers it after the
// thread's work has been destroyed, or at once if no thread starts.
std::atomic<std::size_t> running_decoders{0};

}  // namespace

std::size_t running_device_workers() {
    return running_decoders.load();
}

// Builds the two halves of a session, one for the caller and one for the decoder thread. They
// share both cells and the alive flag through shared pointers, so either half may go first.
std::pair<DeviceSession, DeviceDecoderEnds> make_device_session(
    relay::StreamId stream, std::function<void()> picture_ready) {
    // One place is enough, because a wake carries no data: a single waiting wake makes the decoder
    // look at the cell, whatever number of frames arrived.
    auto [sender, receiver] = bounded_queue<DeviceWake>(1);
    auto input = std::make_shared<Cell<std::optional<EncodedFrame>>>();
    auto output = std::make_shared<Cell<DevicePicture>>();
    auto alive = std::make_shared<std::atomic<bool>>(true);
    // Built first, with copies of the shared pointers; `ends` below moves from the same variables
    // and would leave them empty.
    DeviceSession session{.wake = std::move(sender),
                          .input = input,
                          .output = output,
                          .decoder_alive = alive,
                          .stream = stream};
    DeviceDecoderEnds ends{.wake = std::move(receiver),
                           .input = std::move(input),
                           .output = std::move(output),
                           .decoder_alive = std::move(alive),
                           .picture_ready = std::move(picture_ready)};
    return {std::move(session), std::move(ends)};
}

void run_device_decoder(DeviceDecoderEnds ends, const FrameDecoder& decode) {
    while (ends.wake.recv()) {
        std::optional<EncodedFrame> frame = ends.input->exchange(std::nullopt);
        // A wake can find nothing. If a second frame replaces the first after recv() returned but
        // before the exchange, it is taken now, and its own wake then meets an empty cell.
        if (!frame) continue;
        DecodeOutcome outcome;
        // An exception leaving a thread's function would end the whole program, so it is turned
        // into a lost decoder for this session alone.
        try {
            outcome = decode(*frame);
        } catch (const std::exception& error) {  // out of memory for a huge picture, say
            std::fprintf(stderr, "remote: the Mavo frame decoder stopped: %s\n", error.what());
            outcome.decoder_lost = true;
        }
        // Frees the encoded bytes now, not after the picture has been handed over.
        frame.reset();
        // Without a decoder the loop ends; the session then says the decoder is unavailable.
        if (outcome.decoder_lost) break;
        std::optional<DevicePicture>& picture = outcome.picture;
        if (picture && *picture) {
            // A picture not yet shown is replaced, and released outside the lock.
            (void)ends.output->exchange(std::move(*picture));
            // Called after the picture is in the cell, so whoever reacts to it finds one there. It
            // runs on the decoder's thread.
            if (ends.picture_ready) ends.picture_ready();
        }
    }
    // Reached however the loop ends. The release pairs with the acquire load in
    // handle_stream_event, which fails the session at the next frame.
    ends.decoder_alive->store(false, std::memory_order_release);
}

Result<DeviceSession> open_device_session(std::string_view host, std::uint64_t& counter,
                                          DeviceRequests& requests,
                                          std::function<void()> picture_ready) {
    const auto endpoint = relay::EndpointId::parse(host);
    // A bad host is refused before the counter or the request list is touched, so nothing has to
    // be undone.
    if (!endpoint) return failure(std::string(device_host_invalid));
    const relay::StreamId stream = counter;
    // The stream takes the value before the increment: a counter of 5 opens stream 5 and leaves 6.
    // At the maximum it stays put and does not wrap to 0.
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
    requests.emplace_back(relay::OpenWorkspaceStream{*endpoint, stream});

    auto [session, ends] = make_device_session(stream, std::move(picture_ready));
    auto started =
        spawn_worker(device_decoder_thread, running_decoders, [ends = std::move(ends)]() mutable {
            // Created inside the job, so the decoder is built, used and destroyed on the worker
            // thread, and is gone before the running count drops.
            platform::callstream::VideoDecoder decoder;
            run_device_decoder(std::move(ends), [&decoder](const EncodedFrame& frame) {
                // Told before decoding, since this frame may build on one that was thrown away.
                if (frame.after_gap) decoder.mark_discontinuity();
                DecodeOutcome outcome{decoder.decode(frame.bytes)};
                // Asked after decoding, so a decoder lost on this very frame is noticed and the
                // loop ends.
                outcome.decoder_lost = !decoder.available();
                return outcome;
            });
            // The alive flag is clear; the decoder goes last.
        });
    if (!started) {
        // The open stays queued, as the relay may already act on it; the close follows it so
        // that nothing at the other end is left streaming to nobody.
        requests.emplace_back(relay::CloseWorkspaceStream{stream});
        return failure(std::string(device_decoder_no_thread) + started.error());
    }
    // The move is written out because a name from a structured binding is not moved implicitly on
    // return.
    return std::move(session);
}

std::string device_path_text(const relay::stream_event::PathChosen& path) {
    if (path.relay.empty()) return "Direct";
    // The relay's name comes from outside, so it is cleaned for display and held to 64 characters.
    return "Relayed through " + peer_text(path.relay, 64);
}

std::string device_end_message(const relay::stream_event::Ended& ended) {
    switch (ended.reason) {
        case relay::EndReason::Revoked:
            return "Target revoked workspace control";
        case relay::EndReason::TargetDisconnected:
            return "Target disconnected";
        case relay::EndReason::RelayDisconnected:
            // With the relay's own account of why, when it has one.
            if (ended.text.empty()) return "Encrypted relay disconnected";
            return "Encrypted relay disconnected: " + peer_text(ended.text);
        case relay::EndReason::Closed:
            return "Workspace control closed";
        case relay::EndReason::Other:
            break;
    }
    return peer_text(ended.text);  // the other end's words: bounded, no control characters
}

// Returns whether the event was for this session. False means no session or another stream, such
// as a late event from one already replaced; true includes events ignored after a failure.
bool handle_stream_event(DeviceSession* session, relay::WorkspaceStreamEvent&& event) {
    if (!session || event.stream != session->stream) return false;
    // A failed session stays failed: nothing that arrives later brings back its surface or its
    // input.
    if (session->status.kind == SessionStatus::Kind::Failed) return true;
    namespace kinds = relay::stream_event;
    std::visit(
        [session](auto&& kind) {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, kinds::NotSharedYet>) {
                // Asked for but not yet granted, so the session waits, and forward_device_input
                // sends nothing in this state.
                session->status = SessionStatus::connecting();
            } else if constexpr (std::is_same_v<T, kinds::SurfaceShared>) {
                session->surface = SurfaceSize{kind.width, kind.height};
                session->status = SessionStatus::connected();
            } else if constexpr (std::is_same_v<T, kinds::PathChosen>) {
                session->path = device_path_text(kind);
            } else if constexpr (std::is_same_v<T, kinds::Reconnecting>) {
                session->reconnecting = kind.active;
                // A new outage starts with a clean flag, so the warning in device_connected_text
                // speaks only of input lost during the present one.
                if (kind.active) session->input_dropped = false;
            } else if constexpr (std::is_same_v<T, kinds::Frame>) {
                if (!session->decoder_alive->load(std::memory_order_acquire)) {
                    session->status =
                        SessionStatus::failed(std::string(device_decoder_unavailable));
                    // Leaves only the visitor; the event still counts as handled.
                    return;
                }
                // A frame the decoder never took is dropped; the one replacing it says so.
                std::optional<EncodedFrame> dropped = session->input->update([&](auto& slot) {
                    // If frame A still sits in the cell when B arrives, B is stored with the gap
                    // flag set. If the decoder took A in time, the cell is empty and B carries no
                    // flag.
                    const bool gap = slot.has_value();
                    return std::exchange(slot, EncodedFrame{std::move(kind.bytes), gap});
                });
                // The replaced frame was carried out of the update so that its bytes are freed
                // here, without holding up the decoder at the cell.
                dropped.reset();
                if (auto sent = session->wake.try_send(DeviceWake{});
                    !sent && sent.error().reason == TrySendError::closed) {
                    session->decoder_alive->store(false, std::memory_order_release);
                    session->status = SessionStatus::failed(std::string(device_decoder_stopped));
                }
            } else {
                // The remaining kind is the end of the stream. It counts as a failure whatever the
                // reason, so the early return above also shuts out later events.
                session->status = SessionStatus::failed(device_end_message(kind));
            }
        },
        std::move(event.kind));
    return true;
}

std::optional<DevicePicture> take_device_picture(DeviceSession& session) {
    // Takes the picture out, so a second call returns nothing until the decoder delivers another.
    DevicePicture picture = session.output->exchange(nullptr);
    if (!picture) return std::nullopt;
    // The decoded size replaces the one announced by the relay, so the surface matches the picture
    // now shown.
    session.surface = SurfaceSize{static_cast<std::uint32_t>(picture->width()),
                                  static_cast<std::uint32_t>(picture->height())};
    return picture;
}

bool device_picture_waiting(const DeviceSession& session) {
    // Looks at the cell in place, because an exchange would take the picture away from
    // take_device_picture.
    return session.output->update([](const DevicePicture& picture) { return picture != nullptr; });
}

void forward_device_input(DeviceSession& session, const DeviceInputEvent& event,
                          DeviceRequests& requests) {
    if (session.status.kind != SessionStatus::Kind::Connected) return;
    if (session.reconnecting) {
        // Input during an outage is discarded, not queued, so old keystrokes do not arrive in a
        // burst later. The flag lets device_connected_text say so.
        session.input_dropped = true;
        return;
    }
    requests.emplace_back(relay::WorkspaceInput{session.stream, event});
}

std::string device_connected_text(const DeviceSession& session) {
    if (!session.reconnecting) return "Connected";
    if (session.input_dropped)
        return "Reconnecting\u2026 What you type is dropped until the link is back";
    return "Reconnecting\u2026";
}

// Only queues the request; the session itself is unchanged and remains the caller's to discard.
void close_device_session(const DeviceSession& session, DeviceRequests& requests) {
    requests.emplace_back(relay::CloseWorkspaceStream{session.stream});
}

}  // namespace remote
