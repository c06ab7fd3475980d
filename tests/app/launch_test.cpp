/*
 * Checks how the application starts: the descriptor it publishes, the environment value that
 * selects sample data, the layout that each review state gives, and the device id it shows. Most
 * tests build an app with build_remote_app, lay it out at a chosen size and then read its fields,
 * or paint it into a scene and search the text. Layout comes before paint, and the accessibility
 * tree is read after painting. The environment is shared by the whole process, so values are set
 * before the app is built.
 */
#include "app/launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/relay.hpp"
#include "support/scoped_env.hpp"
#include "toolkit/ui/widgets/clipboard.hpp"

namespace remote {
namespace {

// Holds MAVO_REMOTE_SAMPLE at one value for a scope; nullopt means unset, which differs from an
// empty string. The destructor unsets the variable and does not bring back an earlier value, so
// instances must not be nested.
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
    // Compared as a whole vector, so a state that is added, dropped or moved fails the test.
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
    // The match is on the whole string: "1 " and "01" would pass a numeric parse, yet they must
    // not select the samples. The lone byte \xFF is not valid UTF-8 and must simply count as no.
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
    // The two empty states pin the threshold: 719 is narrow, 720 is not. "narrow" at 1280 shows
    // that a state closes the navigation without changing what counts as narrow, and "unknown"
    // behaves like the empty state.
    const Case cases[] = {
        {"", 719, true, false},         {"", 720, false, true},
        {"narrow", 1280, false, false}, {"narrow-open", 700, true, true},
        {"form", 700, true, false},     {"unknown", 1280, false, true},
    };
    for (const auto& c : cases) {
        // Each case needs its own app, because the state has to show in the very first layout.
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
    // 800 is past the 720 threshold, so the forced-open setting is dropped. Back at 700 the
    // automatic setting means closed, while without the reset the flap would still be open.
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
    // One default-constructed connection counts as saved but neither online nor connectable. The
    // second paint uses a new scene, so text from the first cannot satisfy the search.
    app->connections.resize(1);
    ui::Scene again({1280, 800});
    ui::Frame next{again, sans, mono, 0, 1};
    app->paint(next);
    EXPECT_NE(again.find_text("1 saved · 0 online · 0 connectable here"), nullptr);
}

// A node of the tree with this id; null when none has it.
const ui::a11y::AccessNode* node_with_id(const ui::a11y::AccessNode& node, std::string_view id) {
    // Depth first, parent before children, so the first match wins if an id occurs twice. The
    // result points into the given tree and is valid only as long as that tree is.
    if (node.id == id) return &node;
    for (const auto& child : node.children)
        if (const auto* found = node_with_id(child, id)) return found;
    return nullptr;
}

// This device's id is the one remote-share prints (the same key, made on first use), shown at
// the foot of the list and in the device form, and copied by its button; a key that cannot be
// used is said instead. A snapshot reads no key at all.
TEST(Launch, ShowsAndCopiesThisDevicesIdOrSaysWhyThereIsNone) {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's directory.
    const fs::path state =
        fs::path(::testing::TempDir()) / ("remote-own-id-" + std::to_string(::getpid()));
    fs::remove_all(state);
    fs::create_directories(state);
    testing::ScopedEnv env;
    // Must come before any app is built: the key's default path lies under XDG_STATE_HOME, and
    // without this the test would use the real user's key.
    env.set("XDG_STATE_HOME", state.string()).unset("MAVO_REMOTE_SAMPLE");

    // This check has to run first, since the build with true below creates the key.
    EXPECT_TRUE(build_remote_app("", false)->own_device_id.empty());
    EXPECT_FALSE(fs::exists(state / "org.remote.app")) << "a snapshot made a key";

    auto app = build_remote_app("", true);
    // Loads the key the app has just stored. Had the app not saved it, a new key would be made
    // here and the ids would differ.
    const auto key =
        platform::relay::DeviceKey::load_or_create(*platform::relay::DeviceKey::default_path());
    ASSERT_TRUE(key) << key.error();
    ASSERT_EQ(app->own_device_id, key->id().to_string());
    app->layout({0, 0, 1280, 800});
    ui::TextShaper shaper;
    ui::TextRenderer sans(shaper, ui::FontFamily::Sans), mono(shaper, ui::FontFamily::Mono);
    ui::Scene scene({1280, 800});
    ui::Frame frame{scene, sans, mono, 0, 1};
    app->paint(frame);
    auto tree = app->accessibility();
    const auto* shown = node_with_id(tree, "remote.list.device-id");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->value, app->own_device_id);
    const auto* copy = node_with_id(tree, "remote.list.copy-device-id");
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->bounds.has_value()) << "the button is placed where it is drawn";
    EXPECT_NE(scene.find_text(app->own_device_id), nullptr);
    // A known value first, so the later match proves that the button wrote to the clipboard.
    ui::clipboard().set("before");
    EXPECT_TRUE(app->route_widget_event({.id = "remote.list.copy-device-id"}));
    EXPECT_EQ(ui::clipboard().get(), app->own_device_id);

    app->update(message::NewConnection{});
    app->update(message::SelectKind{ConnectionKind::Mavo});
    ui::Scene form_scene({1280, 800});
    ui::Frame form_frame{form_scene, sans, mono, 0, 1};
    app->paint(form_frame);
    // Assigning the tree invalidates the shown and copy pointers taken from the old one.
    tree = app->accessibility();
    ASSERT_NE(node_with_id(tree, "remote.form.device-id"), nullptr);
    EXPECT_EQ(node_with_id(tree, "remote.form.device-id")->value, app->own_device_id);
    EXPECT_TRUE(app->route_widget_event({.id = "remote.form.copy-device-id"}));

    // A key others could read is refused, and the list says why.
    fs::permissions(*platform::relay::DeviceKey::default_path(), fs::perms(0644));
    // A new app is needed because the id is settled while the app is built; the first one still
    // holds its id.
    auto refused = build_remote_app("", true);
    EXPECT_TRUE(refused->own_device_id.empty());
    EXPECT_FALSE(refused->own_device_problem.empty());
    refused->layout({0, 0, 1280, 800});
    ui::Scene refused_scene({1280, 800});
    ui::Frame refused_frame{refused_scene, sans, mono, 0, 1};
    refused->paint(refused_frame);
    const auto refused_tree = refused->accessibility();
    const auto* said = node_with_id(refused_tree, "remote.list.device-id");
    ASSERT_NE(said, nullptr);
    EXPECT_TRUE(said->label.starts_with("This device has no id: ")) << said->label;
    // With no id there is nothing to copy, so the button is left out of the tree.
    EXPECT_EQ(node_with_id(refused_tree, "remote.list.copy-device-id"), nullptr);
    fs::remove_all(state);
}

}  // namespace
}  // namespace remote
