#include "app/launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace remote {
namespace {

class ScopedSample {
  public:
    explicit ScopedSample(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("MAVO_REMOTE_SAMPLE", value->c_str(), 1);
        } else {
            ::unsetenv("MAVO_REMOTE_SAMPLE");
        }
    }
    ~ScopedSample() { ::unsetenv("MAVO_REMOTE_SAMPLE"); }
};

TEST(Launch, DescriptorNamesTheApplicationAndItsReviewStates) {
    const ui::AppDescriptor descriptor = remote_descriptor();
    EXPECT_EQ(descriptor.app_id, "org.remote.app");
    EXPECT_EQ(descriptor.app_id.size(), 14u);
    EXPECT_EQ(descriptor.title, "Remote");
    EXPECT_EQ(descriptor.default_size, (ui::Size{1280, 800}));
    const std::vector<std::string> names = {
        "narrow",           "narrow-open",     "form",
        "form-mavo",        "session-ssh",     "session-vnc",
        "session-rdp",      "session-mavo",    "session-connecting",
        "session-failed",   "confirm-connect", "confirm-delete",
        "confirm-ssh-trust"};
    EXPECT_EQ(descriptor.review_states, names);
    const auto plain = descriptor.construct();
    EXPECT_EQ(plain->type_name(), "RemoteApp");
}

TEST(Launch, OnlyExactlyOneSelectsTheSampleLibrary) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"1", true}, {"1 ", false},         {"true", false}, {"01", false},
        {"", false}, {std::nullopt, false}, {"\xFF", false},
    };
    for (const auto& [value, sample] : cases) {
        ScopedSample env(value);
        EXPECT_EQ(sample_mode_requested(), sample) << value.value_or("(unset)");
        EXPECT_EQ(build_remote_app("")->sample_library, sample) << value.value_or("(unset)");
    }
}

TEST(Launch, ReviewStateLayoutAppliesAtTheFirstLayout) {
    struct Case {
        std::string_view state;
        float width;
        bool narrow;
        bool open;
    };
    const Case cases[] = {
        {"", 719, true, false},         {"", 720, false, true},
        {"narrow", 1280, false, false}, {"narrow-open", 700, true, true},
        {"form", 700, true, false},     {"unknown", 1280, false, true},
    };
    for (const auto& c : cases) {
        auto app = build_remote_app(c.state);
        app->layout({0, 0, c.width, 800});
        EXPECT_EQ(app->narrow, c.narrow) << c.state << " " << c.width;
        EXPECT_EQ(app->navigation_open(), c.open) << c.state << " " << c.width;
        EXPECT_FLOAT_EQ(app->flap.reveal(), c.open ? 1 : 0) << c.state;  // no animation at start
        EXPECT_FALSE(app->animation_pending()) << c.state;
    }
}

TEST(Launch, CrossingTheThresholdReturnsTheNavigationToAutomatic) {
    auto app = build_remote_app("narrow-open");
    app->layout({0, 0, 700, 800});
    EXPECT_TRUE(app->navigation_open());
    app->layout({0, 0, 800, 800});
    EXPECT_EQ(app->navigation, NavigationSetting::Automatic);
    app->layout({0, 0, 700, 800});
    EXPECT_FALSE(app->navigation_open());
    EXPECT_TRUE(app->animation_pending());  // the flap slides closed
}

TEST(Launch, ThePlainShellSaysWhatIsRunning) {
    auto app = build_remote_app("");
    app->layout({0, 0, 1280, 800});
    ui::TextShaper shaper;
    ui::TextRenderer sans(shaper, ui::FontFamily::Sans), mono(shaper, ui::FontFamily::Mono);
    ui::Scene scene({1280, 800});
    ui::Frame frame{scene, sans, mono, 0, 1};
    app->paint(frame);
    EXPECT_NE(scene.find_text("Remote Machines"), nullptr);
    EXPECT_NE(scene.find_text("0 saved · 0 online"), nullptr);
    EXPECT_NE(scene.find_text("No machines yet"), nullptr);
    app->connections.resize(1);
    ui::Scene again({1280, 800});
    ui::Frame next{again, sans, mono, 0, 1};
    app->paint(next);
    EXPECT_NE(again.find_text("1 saved · 0 online · 0 connectable here"), nullptr);
}

}  // namespace
}  // namespace remote
