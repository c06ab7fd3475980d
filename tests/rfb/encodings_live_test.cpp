// Every encoding against real servers: Xvnc, and x11vnc sharing its display. The client's
// picture is checked against the server's own screen, read back through X: pixel for pixel for
// the lossless encodings, closely for JPEG. A desktop resize made with xrandr is followed, and
// the remote cursor's shape arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "rfb/session.hpp"
#include "support/run_command.hpp"
#include "vnc_server.hpp"
#include "x_display.hpp"

namespace remote {
namespace {

using namespace std::chrono_literals;
using rfb::EncodingChoice;
namespace encoding = rfb::encoding;

// A default value means no picture of the right size was seen. It still has differing 0 and mean
// 0, so a caller has to check sized before trusting either number.
struct Difference {
    std::size_t differing = 0;  // pixels not exactly the server's
    double mean = 0;            // mean absolute difference of a colour component
    bool sized = false;         // the picture had the screen's size
};

// Both sides are compared as 32-bit words, one per pixel, row by row. A frame of another size
// returns before a pixel is read, which keeps the index below inside the frame's bytes.
Difference compare(const rfb::FrameSnapshot& frame, const std::vector<std::uint32_t>& truth,
                   std::uint32_t width, std::uint32_t height) {
    Difference difference;
    if (frame.width != width || frame.height != height) return difference;
    difference.sized = true;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        std::uint32_t value;
        // The frame stores plain bytes, so four of them are copied into a word instead of being
        // read through a cast pointer. The exact test covers all four bytes, while the mean below
        // uses only the three colour ones.
        std::memcpy(&value, frame.pixels->data() + i * 4, 4);
        if (value != truth[i]) ++difference.differing;
        // For one pixel, 0x102030 against 0x102233 adds 3, 2 and 0, so total grows by 5 and the
        // mean of that pixel alone would be 5 / 3.
        for (int shift : {0, 8, 16})
            total +=
                static_cast<std::uint64_t>(std::abs(static_cast<int>((value >> shift) & 0xFF) -
                                                    static_cast<int>((truth[i] >> shift) & 0xFF)));
    }
    // SetUp's demand for a non-empty truth also keeps this divisor above zero.
    difference.mean = static_cast<double>(total) / (3.0 * truth.size());
    return difference;
}

// Waits (5 s at most) for a picture close enough to the server's; returns the last comparison.
Difference wait_for_picture(const VncSession& session, const std::vector<std::uint32_t>& truth,
                            std::uint32_t width, std::uint32_t height, double tolerance) {
    // If no painted frame comes in time this stays as it is, with sized false.
    Difference last;
    // Remembers the generation last taken, so each pass compares only a frame it has not seen yet.
    std::optional<std::uint64_t> taken;
    for (int i = 0; i < 500; ++i) {
        // Generation 0 is the blank picture from before the first update and is passed over.
        if (auto frame = rfb::take_new_snapshot(*session.frames, taken);
            frame && frame->generation > 0) {
            // A picture may be complete only after several updates, so a mismatch just means
            // waiting for the next one. Tolerance 0 asks for every pixel to be equal instead of a
            // mean of 0, because the mean ignores the fourth byte.
            last = compare(*frame, truth, width, height);
            if (last.sized && (tolerance == 0 ? last.differing == 0 : last.mean <= tolerance))
                return last;
        }
        std::this_thread::sleep_for(10ms);
    }
    // After a time-out the last comparison lets the failed expectation report how far off the
    // picture was.
    return last;
}

// Gives up after about 5 s and then returns Connecting, so callers compare the result with the
// status they want.
SessionStatus wait_while_connecting(const VncSession& session) {
    for (int i = 0; i < 500 && vnc_status(session).kind == SessionStatus::Kind::Connecting; ++i)
        std::this_thread::sleep_for(10ms);
    return vnc_status(session);
}

// The tests share one Xvnc, painted and read back once for the suite. The stored truth holds only
// while that screen keeps its picture and size, so a test that changes either starts a server of
// its own.
class LiveEncodings : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it. A failed
        // start leaves it null, which SetUp turns into a failure of each test.
        xvnc = testing::VncServer::start(why).release();
        if (!xvnc) return;
        painted = testing::paint_test_picture(xvnc->display());
        truth = testing::screen_pixels(xvnc->display(), width, height);
    }
    static void TearDownTestSuite() {
        delete xvnc;
        xvnc = nullptr;
    }
    // A fatal failure here keeps the test body from running, so the bodies use xvnc without
    // checking it.
    void SetUp() override {
        ASSERT_TRUE(xvnc) << "Xvnc did not start";
        ASSERT_TRUE(painted && !truth.empty()) << "could not paint on " << xvnc->display();
    }
    // Workers can outlive the session objects for a moment. Waiting up to 5 s keeps one test's
    // workers from running into the next.
    void TearDown() override {
        for (int i = 0; i < 500 && running_vnc_workers() > 0; ++i)
            std::this_thread::sleep_for(10ms);
    }

    // The session lives only for this call, so each encoding starts with a new connection. A start
    // that fails gives the default Difference, which the callers' check of sized catches.
    static Difference show(std::uint16_t port, const EncodingChoice& choice, double tolerance) {
        auto session = start_vnc_session("127.0.0.1", port, std::nullopt, {}, {}, {choice});
        if (!session) return {};
        return wait_for_picture(**session, truth, width, height, tolerance);
    }

    static inline testing::VncServer* xvnc = nullptr;
    static inline bool painted = false;
    static inline std::vector<std::uint32_t> truth;
    static inline std::uint32_t width = 0;
    static inline std::uint32_t height = 0;
};

TEST_F(LiveEncodings, EachLosslessEncodingShowsTheServersPictureExactly) {
    struct Row {
        const char* label;
        EncodingChoice choice;
    };
    const std::vector<Row> from_xvnc = {
        {"Tight without JPEG", {.preferred = encoding::tight, .compress_level = 1}},
        {"ZRLE", {.preferred = encoding::zrle}},
        {"Hextile", {.preferred = encoding::hextile}},
    };
    for (const Row& row : from_xvnc) {
        // The two expectations belong together: with no usable frame differing is 0 as well, and
        // only sized tells the cases apart.
        const Difference difference = show(xvnc->port(), row.choice, 0);
        EXPECT_TRUE(difference.sized) << row.label;
        EXPECT_EQ(difference.differing, 0u) << row.label << " from Xvnc";
    }
    std::string why;
    // It serves the display of the shared Xvnc, so the same truth applies to its picture.
    auto shared = testing::X11vnc::start(xvnc->display(), why);
    ASSERT_TRUE(shared) << why;
    const std::vector<Row> from_x11vnc = {
        {"Zlib", {.preferred = encoding::zlib}},
        {"ZRLE", {.preferred = encoding::zrle}},
        {"Tight without JPEG", {.preferred = encoding::tight}},
    };
    for (const Row& row : from_x11vnc) {
        const Difference difference = show(shared->port(), row.choice, 0);
        EXPECT_TRUE(difference.sized) << row.label;
        EXPECT_EQ(difference.differing, 0u) << row.label << " from x11vnc";
    }
}

TEST_F(LiveEncodings, TightJpegStaysCloseToThePicture) {
    // The tolerance is a mean over all colour components, each 0 to 255, so single pixels may be
    // further off than 2.
    const Difference difference =
        show(xvnc->port(), {.preferred = encoding::tight, .jpeg_quality = 9}, 2.0);
    EXPECT_TRUE(difference.sized);
    EXPECT_LE(difference.mean, 2.0);
}

TEST_F(LiveEncodings, FollowsADesktopResizeAndReceivesTheCursor) {
    std::string why;
    // Resizing the shared server would make the suite's truth, width and height wrong for the
    // other tests.
    auto server = testing::VncServer::start(why);
    ASSERT_TRUE(server) << why;
    ASSERT_TRUE(testing::paint_test_picture(server->display(), true));
    auto session = start_vnc_session("127.0.0.1", server->port(), std::nullopt);
    ASSERT_TRUE(session);
    // Until the client moves the pointer the server draws the cursor into the picture itself;
    // from then on it sends the shape.
    ASSERT_EQ(wait_while_connecting(**session), SessionStatus::connected());
    ASSERT_TRUE(send_vnc_input(**session, vnc::Pointer{0, 100, 100}));
    std::optional<rfb::CursorImage> cursor;
    // An image without width does not end the wait, since a server can send an empty cursor before
    // the real one.
    for (int i = 0; i < 500 && !(cursor && cursor->width > 0); ++i) {
        cursor = (*session)->cursor->get();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(cursor) << "the server sends its cursor's shape";
    EXPECT_EQ(cursor->width, 12) << "the window's own cursor";
    EXPECT_EQ(cursor->hot_x, 6);
    EXPECT_EQ(cursor->pixels->size(), std::size_t{cursor->width} * cursor->height * 4);

    testing::run_command("xrandr -display " + server->display() + " -s 640x480 2>&1");
    std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
    for (int i = 0; i < 500; ++i) {
        size = vnc_framebuffer_size(**session);
        // An empty size never equals the pair, so the loop also covers the time before a size is
        // known.
        if (size == std::pair<std::uint16_t, std::uint16_t>{640, 480}) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(size, (std::pair<std::uint16_t, std::uint16_t>{640, 480}));
    EXPECT_EQ(vnc_status(**session), SessionStatus::connected());
}

// Cut text both ways through the server's own clipboard, set and read with xclip, as UTF-8
// through the extended clipboard messages.
TEST_F(LiveEncodings, CutTextGoesBothWaysThroughTheServersClipboard) {
    auto session = start_vnc_session("127.0.0.1", xvnc->port(), std::nullopt);
    ASSERT_TRUE(session);
    ASSERT_EQ(wait_while_connecting(**session), SessionStatus::connected());
    const std::string clip = "xclip -selection clipboard -display " + xvnc->display();
    // The server may pass on what its clipboard held before: the text set here is awaited.
    const std::string from_server = "café — 東京\nfrom the server";
    // With -quiet xclip stays in the foreground to serve the selection, so the subshell puts it in
    // the background and timeout ends it after 10 s. Its output is discarded so that it does not
    // hold run_command's pipe open. The text stands in single quotes and so must not contain one.
    testing::run_command("(printf '%s' '" + from_server + "' | timeout 10 " + clip +
                         " -quiet >/dev/null 2>&1 &)");
    std::optional<std::string> received;
    for (int i = 0; i < 500 && received != from_server; ++i) {
        if (auto text = take_vnc_cut_text(**session)) received = std::move(text);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(received, from_server);

    send_vnc_cut_text(**session, "naïve €\nfrom here");
    std::string shown;
    // The new text needs time to reach the server's clipboard, so it is read again and again. The
    // inner timeout bounds a read that a selection owner leaves unanswered.
    for (int i = 0; i < 100 && shown != "naïve €\nfrom here"; ++i) {
        std::this_thread::sleep_for(50ms);
        shown = testing::run_command("timeout 5 " + clip + " -o 2>/dev/null");
    }
    EXPECT_EQ(shown, "naïve €\nfrom here");
}

}  // namespace
}  // namespace remote
