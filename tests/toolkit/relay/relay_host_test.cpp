// The relay host and its backends: the offline relay ends every stream, and a simulated device
// answers an open with "not shared yet", its surface, then a live H.264 stream that decodes to
// pictures of that size and shows the input it was sent, until a close ends it.
#include "toolkit/relay/relay_host.hpp"
#include "toolkit/relay/network_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "toolkit/callstream/access_unit.hpp"
#include "toolkit/callstream/video_decoder.hpp"
#include "toolkit/relay/simulated_target.hpp"

namespace mavo_relay {
namespace {

using namespace std::chrono_literals;

EndpointId some_endpoint() {
    EndpointId::SecretSeed seed{};
    seed[0] = 42;
    return EndpointId::from_secret_seed(seed);
}

// Waits (up to 20 s) until `done(events so far)` holds, taking events as they come.
template <class Done>
std::vector<WorkspaceStreamEvent> collect(RelayHost& host, Done done) {
    std::vector<WorkspaceStreamEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done(events) && std::chrono::steady_clock::now() < deadline) {
        for (auto& event : host.take_events())
            events.push_back(std::move(event));
        std::this_thread::sleep_for(2ms);
    }
    return events;
}

template <class Kind>
std::size_t count_of(const std::vector<WorkspaceStreamEvent>& events) {
    std::size_t n = 0;
    for (const auto& event : events)
        n += std::holds_alternative<Kind>(event.kind);
    return n;
}

TEST(RelayMode, ReadsTheSwitch) {
    // Unset, real devices through the network, unless the caller's default says otherwise.
    EXPECT_EQ(parse_relay_mode(nullptr), RelayMode::Network);
    EXPECT_EQ(parse_relay_mode(""), RelayMode::Network);
    EXPECT_EQ(parse_relay_mode(nullptr, RelayMode::Simulated), RelayMode::Simulated);
    EXPECT_EQ(parse_relay_mode("network", RelayMode::Simulated), RelayMode::Network);
    EXPECT_EQ(parse_relay_mode("simulated"), RelayMode::Simulated);
    EXPECT_EQ(parse_relay_mode("offline"), RelayMode::Offline);
    EXPECT_EQ(parse_relay_mode("Offline"), std::nullopt);
    EXPECT_EQ(parse_relay_mode("on"), std::nullopt);
}

// With no rendezvous a device session ends at once, saying how to set one: never a picture a
// person could take for their machine.
TEST(RelayHost, TheNetworkWithoutARendezvousEndsEveryStreamSayingWhy) {
    RelayHost host([] {}, relay_backend(RelayMode::Network));
    host.submit({OpenWorkspaceStream{some_endpoint(), 3}, WorkspaceInput{3, input::Key{true, 30}},
                 CloseWorkspaceStream{3}});
    const std::vector<WorkspaceStreamEvent> expected = {
        {3,
         stream_event::Ended{EndReason::Other, "No relay is configured: set REMOTE_RENDEZVOUS"}}};
    EXPECT_EQ(host.take_events(), expected);
}

TEST(RelayHost, OfflineRelayEndsEveryStreamAsDisconnected) {
    int wakes = 0;
    RelayHost host([&] { ++wakes; }, relay_backend(RelayMode::Offline));
    host.submit({OpenWorkspaceStream{some_endpoint(), 7}, WorkspaceInput{7, input::Key{true, 30}},
                 CloseWorkspaceStream{7}, OpenWorkspaceStream{some_endpoint(), 8}});
    const std::vector<WorkspaceStreamEvent> expected = {
        {7, stream_event::Ended{EndReason::RelayDisconnected, {}}},
        {8, stream_event::Ended{EndReason::RelayDisconnected, {}}},
    };
    EXPECT_EQ(host.take_events(), expected);
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(host.take_events().empty());
}

// Keys typed into a device session may be a password: the simulated device prints them only
// when its switch asks for it.
TEST(SimulatedDeviceLog, InputIsPrintedOnlyWhenAskedFor) {
    for (const bool asked : {false, true}) {
        ::testing::internal::CaptureStderr();
        {
            RelayHost host([] {}, relay_backend(RelayMode::Simulated, asked));
            host.submit(
                {OpenWorkspaceStream{some_endpoint(), 5}, WorkspaceInput{5, input::Key{true, 30}}});
        }
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed.find("key 30") != std::string::npos, asked) << printed;
    }
}

struct SimulatedDevice : ::testing::Test {
    SimulatedTargetOptions options{.width = 320,
                                   .height = 240,
                                   .frame_rate = 30,
                                   .share_delay = 50ms,
                                   .max_frames_waiting = 4,
                                   .log_input = false};
    SimulatedTargets* targets = nullptr;
    std::unique_ptr<RelayHost> host;

    void SetUp() override {
        host = std::make_unique<RelayHost>([] {},
                                           [this](std::shared_ptr<StreamEvents> events) {
                                               auto backend = std::make_unique<SimulatedTargets>(
                                                   std::move(events), options);
                                               targets = backend.get();
                                               return backend;
                                           });
    }
};

TEST_F(SimulatedDevice, SharesItsSurfaceThenStreamsPicturesUntilClosed) {
    host->submit({OpenWorkspaceStream{some_endpoint(), 3}});
    auto events =
        collect(*host, [](const auto& got) { return count_of<stream_event::Frame>(got) >= 12; });
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], (WorkspaceStreamEvent{3, stream_event::NotSharedYet{}}));
    EXPECT_EQ(events[1], (WorkspaceStreamEvent{3, stream_event::SurfaceShared{320, 240}}));
    mavo_callstream::VideoDecoder decoder;
    std::size_t pictures = 0;
    for (std::size_t i = 2; i < events.size(); ++i) {
        EXPECT_EQ(events[i].stream, 3u);
        const auto* frame = std::get_if<stream_event::Frame>(&events[i].kind);
        ASSERT_NE(frame, nullptr) << "event " << i;
        if (i == 2) {
            EXPECT_TRUE(mavo_callstream::is_idr_access_unit(frame->bytes));
        }
        auto picture = decoder.decode(frame->bytes);
        ASSERT_TRUE(picture.has_value()) << "frame " << i - 2;
        EXPECT_EQ((*picture)->width(), 320);
        EXPECT_EQ((*picture)->height(), 240);
        ++pictures;
    }
    EXPECT_GE(pictures, 12u);

    // The close is answered with "closed", and nothing follows it.
    host->submit({CloseWorkspaceStream{3}});
    events =
        collect(*host, [](const auto& got) { return count_of<stream_event::Ended>(got) == 1; });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (WorkspaceStreamEvent{3, stream_event::Ended{EndReason::Closed, {}}}));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(host->take_events().empty());
    for (int i = 0; i < 200 && running_simulated_devices() != 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(running_simulated_devices(), 0u);
}

TEST_F(SimulatedDevice, ShowsThePointerAndRecordsTheInputItWasSent) {
    host->submit({OpenWorkspaceStream{some_endpoint(), 5}});
    collect(*host, [](const auto& got) { return count_of<stream_event::SurfaceShared>(got) == 1; });
    const std::vector<InputEvent> sent = {input::PointerMoved{100.5, 60.25}, input::PrimaryPress{},
                                          input::PointerButton{true, 272}, input::Key{true, 30},
                                          input::Key{false, 30}};
    std::vector<RelayRequest> requests;
    for (const auto& event : sent)
        requests.push_back(WorkspaceInput{5, event});
    requests.push_back(WorkspaceInput{6, input::Key{true, 31}});  // another stream: not this device
    host->submit(std::move(requests));
    EXPECT_EQ(targets->inputs_received(5), sent);
    EXPECT_TRUE(targets->inputs_received(6).empty());

    // Within a few pictures the marker (yellow, filled while the button is down) is drawn there.
    mavo_callstream::VideoDecoder decoder;
    bool marker_seen = false;
    collect(*host, [&](const auto& got) {
        for (const auto& event : got) {
            const auto* frame = std::get_if<stream_event::Frame>(&event.kind);
            if (!frame) continue;
            auto picture = decoder.decode(frame->bytes);
            if (!picture) continue;
            const std::uint8_t* p = &(*picture)->pixels()[(std::size_t{60} * 320 + 100) * 4];
            if (p[0] > 200 && p[1] > 170 && p[2] < 90) marker_seen = true;
        }
        return marker_seen;
    });
    EXPECT_TRUE(marker_seen);
    host->submit({CloseWorkspaceStream{5}});
}

TEST_F(SimulatedDevice, LeavesPicturesOutRatherThanPilingThemUp) {
    host->submit({OpenWorkspaceStream{some_endpoint(), 9}});
    // Nobody takes events for a while: the device stops adding frames at its limit.
    std::this_thread::sleep_for(600ms);
    auto events = host->take_events();
    EXPECT_EQ(count_of<stream_event::Frame>(events), options.max_frames_waiting);
    // Once taken, the stream goes on, and every frame sent still decodes: pictures left out
    // were never encoded, so nothing refers to them.
    auto later =
        collect(*host, [](const auto& got) { return count_of<stream_event::Frame>(got) >= 3; });
    events.insert(events.end(), later.begin(), later.end());
    mavo_callstream::VideoDecoder decoder;
    for (const auto& event : events) {
        if (const auto* frame = std::get_if<stream_event::Frame>(&event.kind)) {
            EXPECT_TRUE(decoder.decode(frame->bytes).has_value());
        }
    }
    EXPECT_EQ(decoder.skipped(), 0u);
    host->submit({CloseWorkspaceStream{9}});
}

TEST_F(SimulatedDevice, EndsEveryStreamWhenTheRelayGoesAway) {
    host->submit(
        {OpenWorkspaceStream{some_endpoint(), 1}, OpenWorkspaceStream{some_endpoint(), 2}});
    collect(*host, [](const auto& got) { return count_of<stream_event::Frame>(got) >= 2; });
    host.reset();  // joins every device thread
    EXPECT_EQ(running_simulated_devices(), 0u);
}

}  // namespace
}  // namespace mavo_relay
