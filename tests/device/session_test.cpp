// Device sessions: opening (the endpoint id, stream ids, the queued request), the stream events
// and their failure texts, the newest-only slots between the UI thread and the decoder worker,
// input only while connected, and a whole session against the simulated device on this machine.
#include "device/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <thread>

#include "app/remote_app.hpp"
#include "library/sample_library.hpp"
#include "toolkit/relay/relay_host.hpp"
#include "toolkit/relay/simulated_target.hpp"

namespace remote {
namespace {

using namespace std::chrono_literals;
namespace kinds = relay::stream_event;

std::string endpoint() {
    return sample_endpoint_ids()[0];
}

void wait_for_workers_to_end() {
    for (int i = 0; i < 400 && running_device_workers() != 0; ++i)
        std::this_thread::sleep_for(5ms);
}

TEST(DeviceOpen, RefusesAHostThatIsNotAnEndpointIdAndQueuesNothing) {
    for (const std::string& host : {std::string(), std::string("studio.example.com"),
                                    " " + endpoint(), endpoint().substr(0, 63), endpoint() + "0"}) {
        std::uint64_t counter = 1;
        DeviceRequests requests;
        auto session = open_device_session(host, counter, requests, {});
        ASSERT_FALSE(session.has_value()) << host;
        EXPECT_EQ(session.error(), device_host_invalid);
        EXPECT_TRUE(requests.empty());
        EXPECT_EQ(counter, 1u);
    }
}

TEST(DeviceOpen, TakesStreamIdsFromTheCounterWhichStopsAtItsMaximum) {
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    const auto key = relay::EndpointId::parse(endpoint()).value();
    struct Case {
        std::uint64_t counter, stream, after;
    };
    for (const Case c :
         {Case{1, 1, 2}, Case{41, 41, 42}, Case{top - 1, top - 1, top}, Case{top, top, top}}) {
        std::uint64_t counter = c.counter;
        DeviceRequests requests;
        {
            auto session = open_device_session(endpoint(), counter, requests, {});
            ASSERT_TRUE(session.has_value()) << session.error();
            EXPECT_EQ(session->stream, c.stream);
            EXPECT_EQ(session->status, SessionStatus::connecting());
            EXPECT_FALSE(session->surface);
            EXPECT_TRUE(session->decoder_alive->load());
        }
        EXPECT_EQ(counter, c.after);
        EXPECT_EQ(requests, (DeviceRequests{relay::OpenWorkspaceStream{key, c.stream}}));
    }
    wait_for_workers_to_end();  // dropping each session ended its worker
    EXPECT_EQ(running_device_workers(), 0u);
}

TEST(DeviceEvents, StatusFollowsTheStreamAndIgnoresOtherStreams) {
    using relay::EndReason;
    struct Step {
        relay::WorkspaceStreamEvent event;
        bool handled;
        SessionStatus status;
    };
    const SessionStatus connecting = SessionStatus::connecting();
    const SessionStatus connected = SessionStatus::connected();
    const auto failed = [](const char* text) { return SessionStatus::failed(text); };
    const Step steps[] = {
        {{4, kinds::SurfaceShared{1920, 1080}}, false, connecting},  // another stream
        {{3, kinds::NotSharedYet{}}, true, connecting},
        {{3, kinds::SurfaceShared{1920, 1080}}, true, connected},
        // The link's path is told, not a change of status.
        {{3, kinds::PathChosen{"198.18.1.1"}}, true, connected},
        {{3, kinds::Ended{EndReason::Revoked, {}}},
         true,
         failed("Target revoked workspace control")},
        // Failed is final: nothing later brings the surface or the input back.
        {{3, kinds::NotSharedYet{}}, true, failed("Target revoked workspace control")},
        {{3, kinds::SurfaceShared{800, 600}}, true, failed("Target revoked workspace control")},
        {{3, kinds::Ended{EndReason::Closed, {}}},
         true,
         failed("Target revoked workspace control")},
        {{3, kinds::Frame{{0, 0, 0, 1, 0x65}}}, true, failed("Target revoked workspace control")},
    };
    auto [session, ends] = make_device_session(3, {});
    for (const Step& step : steps) {
        relay::WorkspaceStreamEvent event = step.event;
        EXPECT_EQ(handle_stream_event(&session, std::move(event)), step.handled);
        EXPECT_EQ(session.status, step.status);
    }
    EXPECT_EQ(session.surface, (SurfaceSize{1920, 1080}));
    EXPECT_EQ(session.path, "Relayed through 198.18.1.1");
    EXPECT_FALSE(session.input->get()) << "no frame is decoded for a failed session";
    DeviceRequests requests;
    forward_device_input(session, device_input::Key{true, 30}, requests);
    EXPECT_TRUE(requests.empty()) << "no input after the failure";
    EXPECT_FALSE(handle_stream_event(nullptr, {3, kinds::NotSharedYet{}})) << "no session";

    // Each way a stream ends, in its own words.
    const std::pair<kinds::Ended, const char*> ends_by_reason[] = {
        {{EndReason::Revoked, {}}, "Target revoked workspace control"},
        {{EndReason::TargetDisconnected, {}}, "Target disconnected"},
        {{EndReason::RelayDisconnected, {}}, "Encrypted relay disconnected"},
        {{EndReason::RelayDisconnected, "The relay at 198.18.1.1:3478 gave this device no address"},
         "Encrypted relay disconnected: The relay at 198.18.1.1:3478 gave this device no address"},
        {{EndReason::Closed, {}}, "Workspace control closed"},
        {{EndReason::Other, "Consent timed out on the target"}, "Consent timed out on the target"},
    };
    // A relay's address comes from the network: it is shown cleaned and bounded.
    EXPECT_EQ(device_path_text({}), "Direct");
    EXPECT_EQ(device_path_text({"relay\x1b[2J.example"}), "Relayed through relay\uFFFD[2J.example");
    EXPECT_EQ(device_path_text({std::string(100, 'r')}),
              "Relayed through " + std::string(64, 'r') + "…");
    for (const auto& [ended, text] : ends_by_reason) {
        auto [fresh, fresh_ends] = make_device_session(3, {});
        EXPECT_TRUE(handle_stream_event(&fresh, {3, ended}));
        EXPECT_EQ(fresh.status, failed(text));
    }
}

// Linux keeps 15 bytes of a thread's name; a longer one is refused without a word.
TEST(DeviceOpen, TheDecoderThreadCarriesItsName) {
    std::uint64_t counter = 1;
    DeviceRequests requests;
    auto session = open_device_session(endpoint(), counter, requests, {});
    ASSERT_TRUE(session);
    bool named = false;
    for (int i = 0; i < 200 && !named; ++i) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            named = named || name == "remote-mavo-dec";
        }
        if (!named) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(named);
    session.value() = {};
    wait_for_workers_to_end();
}

TEST(DeviceEvents, FramesFailTheSessionWhenTheDecoderIsGone) {
    {  // the worker's end of the wake-up channel is gone
        auto [session, ends] = make_device_session(1, {});
        ends.wake = {};
        ASSERT_TRUE(handle_stream_event(&session, {1, kinds::Frame{{0, 0, 1, 0x65}}}));
        EXPECT_EQ(session.status, SessionStatus::failed("Mavo frame decoder stopped"));
        EXPECT_FALSE(session.decoder_alive->load());
        // The failure is final: later frames change nothing.
        ASSERT_TRUE(handle_stream_event(&session, {1, kinds::Frame{{0, 0, 1, 0x65}}}));
        EXPECT_EQ(session.status, SessionStatus::failed("Mavo frame decoder stopped"));
    }
    {  // the worker left its loop
        auto [session, ends] = make_device_session(1, {});
        session.decoder_alive->store(false);
        ASSERT_TRUE(handle_stream_event(&session, {1, kinds::Frame{{1, 2, 3}}}));
        EXPECT_EQ(session.status, SessionStatus::failed("Mavo frame decoder is unavailable"));
        EXPECT_FALSE(session.input->get().has_value()) << "the frame was not kept";
    }
    {  // a full wake-up channel only means a wake-up is already pending
        auto [session, ends] = make_device_session(1, {});
        ASSERT_TRUE(handle_stream_event(&session, {1, kinds::SurfaceShared{2, 2}}));
        ASSERT_TRUE(handle_stream_event(&session, {1, kinds::Frame{{1}}}));
        ASSERT_TRUE(handle_stream_event(&session, {1, kinds::Frame{{2}}}));
        EXPECT_EQ(session.status, SessionStatus::connected());
        EXPECT_EQ(ends.wake.size(), 1u);
    }
}

DevicePicture picture_of(int width, int height) {
    return platform::ui::RgbaImage::make(width, height,
                                         std::vector<std::uint8_t>(std::size_t(width) * height * 4))
        .value();
}

TEST(DeviceDecoder, DecodesOnlyTheNewestFrameAndSaysWhenOneWasPassedOver) {
    auto [session, ends] = make_device_session(1, {});
    // Three frames before the worker wakes: only the last is decoded, and it follows a gap.
    for (std::uint8_t n : {1, 2, 3})
        ASSERT_TRUE(handle_stream_event(&session, {1, kinds::Frame{{n}}}));
    std::vector<EncodedFrame> decoded;
    int ready = 0;
    ends.picture_ready = [&] { ++ready; };
    auto alive = session.decoder_alive;
    session.wake = {};  // the session is dropped: the loop drains the pending wake-up, then ends
    run_device_decoder(std::move(ends), [&](const EncodedFrame& frame) {
        decoded.push_back(frame);
        return DecodeOutcome{picture_of(4, 3)};
    });
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].bytes, std::vector<std::uint8_t>{3});
    EXPECT_TRUE(decoded[0].after_gap);
    EXPECT_EQ(ready, 1);
    EXPECT_FALSE(alive->load()) << "leaving the loop clears the alive flag";
}

TEST(DeviceDecoder, ALostOrFailingDecoderEndsTheWorkerAndTheSessionSaysSo) {
    const std::function<DecodeOutcome(const EncodedFrame&)> decoders[] = {
        [](const EncodedFrame&) {
            return DecodeOutcome{std::nullopt, true};
        },
        [](const EncodedFrame&) -> DecodeOutcome { throw std::bad_alloc(); },
    };
    for (const auto& decoder : decoders) {
        auto [session, ends] = make_device_session(1, {});
        ASSERT_TRUE(handle_stream_event(&session, {1, kinds::SurfaceShared{2, 2}}));
        ASSERT_TRUE(handle_stream_event(&session, {1, kinds::Frame{{1}}}));
        std::thread worker([&, ends = std::move(ends)]() mutable {
            run_device_decoder(std::move(ends), decoder);
        });
        worker.join();  // it left on its own: the session still holds the sending end
        EXPECT_FALSE(session.decoder_alive->load());
        ASSERT_TRUE(handle_stream_event(&session, {1, kinds::Frame{{2}}}));
        EXPECT_EQ(session.status, SessionStatus::failed("Mavo frame decoder is unavailable"));
    }
}

TEST(DeviceDecoder, AFrameTakenInTimeDoesNotCountAsAGap) {
    auto [session, ends] = make_device_session(1, {});
    ASSERT_TRUE(handle_stream_event(&session, {1, kinds::Frame{{1}}}));
    auto first = session.input->exchange(std::nullopt);  // the worker took it
    ASSERT_TRUE(handle_stream_event(&session, {1, kinds::Frame{{2}}}));
    EXPECT_FALSE(first->after_gap);
    EXPECT_FALSE(session.input->get()->after_gap);
}

TEST(DevicePictures, OnlyTheNewestPictureIsShownAndItSetsTheSurfaceSize) {
    auto [session, ends] = make_device_session(1, {});
    EXPECT_FALSE(take_device_picture(session).has_value());
    EXPECT_FALSE(device_picture_waiting(session));
    const DevicePicture older = picture_of(2, 2);
    const DevicePicture newer = picture_of(6, 4);
    ends.output->set(older);
    ends.output->set(newer);  // decoded before the page painted
    EXPECT_TRUE(device_picture_waiting(session));
    auto shown = take_device_picture(session);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(*shown, newer);
    EXPECT_EQ(session.surface, (SurfaceSize{6, 4}));
    EXPECT_FALSE(take_device_picture(session).has_value());
}

TEST(DeviceInput, IsForwardedOnlyWhileConnected) {
    auto [session, ends] = make_device_session(9, {});
    DeviceRequests requests;
    const DeviceInputEvent key = device_input::Key{true, 30};
    forward_device_input(session, key, requests);  // connecting
    EXPECT_TRUE(requests.empty());
    ASSERT_TRUE(handle_stream_event(&session, {9, kinds::SurfaceShared{10, 10}}));
    forward_device_input(session, key, requests);
    forward_device_input(session, device_input::PointerMoved{1.5, 2.5}, requests);
    ASSERT_TRUE(handle_stream_event(&session, {9, kinds::Ended{relay::EndReason::Closed, {}}}));
    forward_device_input(session, key, requests);  // failed
    close_device_session(session, requests);
    EXPECT_EQ(requests,
              (DeviceRequests{relay::WorkspaceInput{9, key},
                              relay::WorkspaceInput{9, device_input::PointerMoved{1.5, 2.5}},
                              relay::CloseWorkspaceStream{9}}));
}

// While the link is made again, input is dropped, not queued to be sent late, and the status
// line says so; once the link is back, input goes through again.
TEST(DeviceInput, IsDroppedWhileTheLinkIsMadeAgain) {
    auto [session, ends] = make_device_session(9, {});
    DeviceRequests requests;
    const DeviceInputEvent key = device_input::Key{true, 30};
    ASSERT_TRUE(handle_stream_event(&session, {9, kinds::SurfaceShared{10, 10}}));
    EXPECT_EQ(device_connected_text(session), "Connected");
    ASSERT_TRUE(handle_stream_event(&session, {9, kinds::Reconnecting{true}}));
    EXPECT_EQ(session.status, SessionStatus::connected()) << "the picture stays";
    EXPECT_EQ(device_connected_text(session), "Reconnecting\u2026");
    forward_device_input(session, key, requests);
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(device_connected_text(session),
              "Reconnecting\u2026 What you type is dropped until the link is back");
    ASSERT_TRUE(handle_stream_event(&session, {9, kinds::Reconnecting{false}}));
    EXPECT_EQ(device_connected_text(session), "Connected");
    forward_device_input(session, key, requests);
    EXPECT_EQ(requests, (DeviceRequests{relay::WorkspaceInput{9, key}}));
    // A second break starts without the first one's note.
    ASSERT_TRUE(handle_stream_event(&session, {9, kinds::Reconnecting{true}}));
    EXPECT_EQ(device_connected_text(session), "Reconnecting\u2026");
}

// The application, its relay host and a simulated device, pumped as the launcher pumps them.
struct DeviceSessionEndToEnd : ::testing::Test {
    RemoteApp app;
    mavo_relay::SimulatedTargets* targets = nullptr;
    std::unique_ptr<mavo_relay::RelayHost> host;

    void SetUp() override {
        host = std::make_unique<mavo_relay::RelayHost>(
            [] {},
            [this](std::shared_ptr<mavo_relay::StreamEvents> events) {
                auto backend = std::make_unique<mavo_relay::SimulatedTargets>(
                    std::move(events), mavo_relay::SimulatedTargetOptions{.width = 640,
                                                                          .height = 360,
                                                                          .frame_rate = 30,
                                                                          .share_delay = 50ms,
                                                                          .log_input = false});
                targets = backend.get();
                return backend;
            });
    }

    void pump() {
        if (auto requests = app.take_platform_requests(); !requests.empty())
            host->submit(std::move(requests));
        for (auto& event : host->take_events())
            app.handle_platform_event(std::move(event));
    }

    template <class Done>
    bool pump_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pump();
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
};

TEST_F(DeviceSessionEndToEnd, ConnectsDecodesForwardsInputAndCloses) {
    ConnectionProfile profile;
    profile.kind = ConnectionKind::Mavo;
    profile.host = endpoint();
    app.live = app.open_device(profile);
    DeviceSession* device = app.device_session();
    ASSERT_NE(device, nullptr);
    const relay::StreamId stream = device->stream;
    EXPECT_EQ(stream, 1u);
    EXPECT_EQ(app.device_session_counter, 2u);

    ASSERT_TRUE(pump_until([&] { return device->status == SessionStatus::connected(); }));
    EXPECT_EQ(device->surface, (SurfaceSize{640, 360}));
    std::optional<DevicePicture> picture;
    ASSERT_TRUE(pump_until([&] {
        if (!picture) picture = take_device_picture(*device);
        return picture.has_value();
    }));
    EXPECT_EQ((*picture)->width(), 640);
    EXPECT_EQ((*picture)->height(), 360);

    app.forward_device_input(device_input::PointerMoved{320.5, 180});
    app.forward_device_input(device_input::Key{true, 57});
    pump();
    EXPECT_EQ(targets->inputs_received(stream),
              (std::vector<DeviceInputEvent>{device_input::PointerMoved{320.5, 180},
                                             device_input::Key{true, 57}}));

    // Closing: the close request reaches the relay, which ends the stream; the decoder worker
    // ends with the session state.
    app.disconnect();
    EXPECT_EQ(app.device_session(), nullptr);
    EXPECT_EQ(app.platform_requests, (DeviceRequests{relay::CloseWorkspaceStream{stream}}));
    host->submit(app.take_platform_requests());
    std::vector<relay::WorkspaceStreamEvent> after;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (mavo_relay::running_simulated_devices() != 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    for (auto& event : host->take_events())
        after.push_back(std::move(event));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(),
              (relay::WorkspaceStreamEvent{stream, kinds::Ended{relay::EndReason::Closed, {}}}));
    wait_for_workers_to_end();
    EXPECT_EQ(running_device_workers(), 0u);
}

TEST_F(DeviceSessionEndToEnd, AnOfflineRelayFailsTheSession) {
    host = std::make_unique<mavo_relay::RelayHost>(
        [] {}, mavo_relay::relay_backend(mavo_relay::RelayMode::Offline));
    ConnectionProfile profile;
    profile.kind = ConnectionKind::Mavo;
    profile.host = endpoint();
    app.live = app.open_device(profile);
    ASSERT_TRUE(pump_until(
        [&] { return app.device_session()->status.kind == SessionStatus::Kind::Failed; }));
    EXPECT_EQ(session_status(app.live), SessionStatus::failed("Encrypted relay disconnected"));
}

TEST_F(DeviceSessionEndToEnd, ABadEndpointStartsNothing) {
    ConnectionProfile profile;
    profile.kind = ConnectionKind::Mavo;
    profile.host = "not-a-key";
    app.live = app.open_device(profile);
    EXPECT_EQ(session_status(app.live), SessionStatus::failed(std::string(device_host_invalid)));
    EXPECT_TRUE(app.take_platform_requests().empty());
    EXPECT_EQ(app.device_session_counter, 1u);
}

}  // namespace
}  // namespace remote
