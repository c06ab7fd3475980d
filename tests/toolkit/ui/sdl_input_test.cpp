/*
 * Checks how batches of SDL events become the toolkit's own input events, and how launch switches
 * are read. The SDL events are built by hand and passed to sdl::translate in one batch, which
 * matters because a key press and its text arrive as two SDL events and have to be joined into
 * one. The size of the output therefore shows what was merged or dropped. The switch tests supply
 * their own lookup function, so the real environment plays no part.
 */
#include "toolkit/ui/sdl_input.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "toolkit/ui/launcher.hpp"

namespace mavo_ui {
namespace {

// The scancode names the physical key and the keycode its meaning in the layout; they are separate
// parameters because translate reports both. Fields not set here stay zero.
SDL_Event key(Uint32 type, SDL_Scancode scancode, SDL_Keycode keycode, Uint16 mod = KMOD_NONE,
              bool repeat = false) {
    SDL_Event event{};
    event.type = type;
    event.key.type = type;
    event.key.repeat = repeat ? 1 : 0;
    event.key.keysym.scancode = scancode;
    event.key.keysym.sym = keycode;
    event.key.keysym.mod = mod;
    return event;
}

SDL_Event text(const char* utf8) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    // Copies at most one byte less than the buffer holds; as the event starts out zeroed, the text
    // stays terminated.
    std::strncpy(event.text.text, utf8, sizeof event.text.text - 1);
    return event;
}

// Throws if the event holds another type, which fails the test. The reference points into the
// given event, so the translated list has to outlive it.
const KeyEvent& as_key(const InputEvent& event) {
    return std::get<KeyEvent>(event);
}

TEST(SdlInput, PairsAPressWithItsTextExactlyOnce) {
    const SDL_Event events[] = {
        key(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT),
        text("A"),
        key(SDL_KEYUP, SDL_SCANCODE_A, SDLK_a),
        key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN),  // no text follows
        text("é"),                                           // composed: no press announced it
        key(SDL_KEYDOWN, SDL_SCANCODE_LEFT, SDLK_LEFT, KMOD_NONE, true),
    };
    const auto out = sdl::translate(events, {});
    // Six events go in and five come out, because the "A" text is folded into the press before it.
    ASSERT_EQ(out.size(), 5u);
    // The character comes from the keycode and ignores Shift, while the text is what was really
    // typed: "a" against "A".
    EXPECT_EQ(*as_key(out[0]).character(), "a");
    EXPECT_EQ(as_key(out[0]).text, "A");
    EXPECT_EQ(as_key(out[0]).code, "KeyA");
    EXPECT_TRUE(as_key(out[0]).modifiers.shift);
    EXPECT_FALSE(as_key(out[1]).pressed);
    EXPECT_TRUE(as_key(out[1]).text.empty());
    EXPECT_EQ(*as_key(out[2]).named(), NamedKey::Enter);
    // The "é" comes right after this press, yet isn't attached to it, since Return announces no
    // text. It becomes an event of its own.
    EXPECT_TRUE(as_key(out[2]).text.empty());
    EXPECT_TRUE(as_key(out[3]).text_only());
    EXPECT_EQ(as_key(out[3]).text, "é");
    EXPECT_EQ(*as_key(out[4]).named(), NamedKey::ArrowLeft);
    EXPECT_TRUE(as_key(out[4]).repeat);
}

TEST(SdlInput, FocusChangesComeInOrderWithTheKeys) {
    SDL_Event lost{};
    lost.type = SDL_WINDOWEVENT;
    lost.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    // The copies keep the window event type and change only the kind of window event.
    SDL_Event gained = lost;
    gained.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
    SDL_Event exposed = lost;
    exposed.window.event = SDL_WINDOWEVENT_EXPOSED;
    const SDL_Event events[] = {
        key(SDL_KEYDOWN, SDL_SCANCODE_F13, SDLK_F13), lost, exposed, gained,
        key(SDL_KEYUP, SDL_SCANCODE_F13, SDLK_F13),
    };
    // The exposed event yields nothing, so five events become four. The focus changes keep their
    // place between press and release, which lets a receiver see that focus was lost while F13 was
    // down.
    const auto out = sdl::translate(events, {});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(*as_key(out[0]).named(), NamedKey::F13);
    EXPECT_EQ(as_key(out[0]).code, "F13");
    EXPECT_FALSE(std::get<FocusEvent>(out[1]).focused);
    EXPECT_TRUE(std::get<FocusEvent>(out[2]).focused);
    EXPECT_FALSE(as_key(out[3]).pressed);
    EXPECT_EQ(describe(out[1]), "focus out");
}

TEST(SdlInput, SpaceAndKeypadKeysCarryTheirText) {
    const SDL_Event events[] = {
        key(SDL_KEYDOWN, SDL_SCANCODE_SPACE, SDLK_SPACE), text(" "),
        key(SDL_KEYDOWN, SDL_SCANCODE_KP_5, SDLK_KP_5),   text("5"),
        key(SDL_KEYUP, SDL_SCANCODE_KP_5, SDLK_KP_5),
    };
    const auto out = sdl::translate(events, {});
    ASSERT_EQ(out.size(), 3u);
    // Space is a named key and carries text as well, while keypad 5 is an ordinary character whose
    // code alone tells it from the digit row.
    EXPECT_EQ(*as_key(out[0]).named(), NamedKey::Space);
    EXPECT_EQ(as_key(out[0]).text, " ");
    EXPECT_EQ(*as_key(out[1]).character(), "5");
    EXPECT_EQ(as_key(out[1]).text, "5");
    EXPECT_EQ(as_key(out[1]).code, "Numpad5");
    EXPECT_FALSE(as_key(out[2]).text_only());  // a release, not text from nowhere
}

TEST(SdlInput, DropsShortcutTextButKeepsAltGraphText) {
    struct Case {
        Uint16 mod;
        const char* typed;
        std::string_view kept;
    };
    // Ctrl or Super drops the text unless AltGr, reported as right Alt or as Mode, is held too:
    // the last row has Ctrl and right Alt and keeps its "@". Each row presses the same Q key, so
    // only the modifiers decide.
    const Case cases[] = {
        {KMOD_LCTRL, "n", ""},  // Ctrl+N is a shortcut
        {KMOD_LGUI, "f", ""},   // so is Super+F
        {KMOD_RALT, "@", "@"},  // AltGr+Q on a German layout
        {KMOD_MODE, "€", "€"},
        {KMOD_LALT, "x", "x"},  // Alt adds nothing, takes nothing
        {KMOD_RCTRL | KMOD_RALT, "@", "@"},
    };
    for (const auto& c : cases) {
        const SDL_Event events[] = {key(SDL_KEYDOWN, SDL_SCANCODE_Q, SDLK_q, c.mod), text(c.typed)};
        const auto out = sdl::translate(events, {});
        ASSERT_EQ(out.size(), 1u) << c.typed;  // the text never arrives a second time
        EXPECT_EQ(as_key(out[0]).text, c.kept) << c.typed;
    }
}

TEST(SdlInput, PhysicalKeyCodesAndPointerInLogicalPixels) {
    // Names follow the key's position, not the layout. An unknown scancode gives an empty name,
    // not an error.
    const std::pair<SDL_Scancode, std::string_view> codes[] = {
        {SDL_SCANCODE_Z, "KeyZ"},          {SDL_SCANCODE_0, "Digit0"},
        {SDL_SCANCODE_GRAVE, "Backquote"}, {SDL_SCANCODE_KP_ENTER, "NumpadEnter"},
        {SDL_SCANCODE_RALT, "AltRight"},   {SDL_SCANCODE_NONUSBACKSLASH, "IntlBackslash"},
        {SDL_SCANCODE_F12, "F12"},         {SDL_SCANCODE_UNKNOWN, ""},
    };
    for (const auto& [scancode, name] : codes)
        EXPECT_EQ(sdl::w3c_code(scancode), name);

    SDL_Event press{};
    press.type = SDL_MOUSEBUTTONDOWN;
    press.button.button = SDL_BUTTON_LEFT;
    press.button.x = 200;
    press.button.y = 100;
    // The factor multiplies window coordinates: (200, 100) × 0.5 = (100, 50). The span presents
    // the single event as a batch of one.
    const auto out = sdl::translate(std::span(&press, 1), {.factor = 0.5f});
    ASSERT_EQ(out.size(), 1u);
    const auto& pointer = std::get<PointerEvent>(out[0]);
    EXPECT_EQ(pointer.kind, PointerEvent::Kind::Press);
    EXPECT_EQ(pointer.position, (Point{100, 50}));
}

TEST(LaunchSwitches, ReadsTheToolkitSwitches) {
    const std::map<std::string, std::string> environment = {
        {"MAVO_UI_REVIEW_STATE", "narrow-open"},
        {"MAVO_UI_SNAPSHOT", "/tmp/x.png"},
        {"MAVO_UI_SIZE", "700x600"},
        {"MAVO_UI_SCALE", "2"},
        {"MAVO_UI_HEADLESS", "1"},
        {"MAVO_UI_ANIMATIONS", "0"},
    };
    // Behaves like getenv, with null for a name that isn't set. The returned pointers stay valid
    // because the map outlives the call and isn't changed.
    const auto switches = read_switches([&](const char* name) -> const char* {
        auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(switches.review_state, "narrow-open");
    EXPECT_EQ(switches.snapshot, "/tmp/x.png");
    EXPECT_EQ(switches.size, (Size{700, 600}));
    EXPECT_EQ(switches.scale, 2.0f);
    EXPECT_TRUE(switches.headless);
    EXPECT_TRUE(switches.animations_off);

    // With nothing set, the optional values stay empty and the flags are false.
    const auto none = read_switches([](const char*) -> const char* { return nullptr; });
    EXPECT_FALSE(none.review_state || none.snapshot || none.size || none.scale);
    EXPECT_FALSE(none.headless || none.animations_off);
    // The limits 0.5 and 8 are included; 0.4 and 9 fall outside. Trailing characters as in "2x"
    // void the whole value, and "nan" is refused although number parsers commonly accept it.
    const std::pair<const char*, std::optional<float>> scales[] = {
        {"2", 2.0f}, {"1.5", 1.5f}, {"0.5", 0.5f}, {"8", 8.0f}, {"0.4", {}},
        {"9", {}},   {"2x", {}},    {"", {}},      {"-1", {}},  {"nan", {}},
    };
    for (const auto& [text, scale] : scales) {
        const auto read = read_switches([&](const char* name) -> const char* {
            return std::string_view(name) == "MAVO_UI_SCALE" ? text : nullptr;
        });
        EXPECT_EQ(read.scale, scale) << text;
    }

    // Each side must lie between 1 and 16384, both included, so 16384 passes and 16385 doesn't.
    // Only a lowercase x separates the two, and a missing side, a space or a sign makes the whole
    // text invalid.
    const std::pair<std::string_view, std::optional<Size>> sizes[] = {
        {"1280x800", Size{1280, 800}},
        {"1x1", Size{1, 1}},
        {"16384x2", Size{16384, 2}},
        {"0x800", {}},
        {"16385x1", {}},
        {"1280X800", {}},
        {"1280x", {}},
        {"x800", {}},
        {"12 80x800", {}},
        {"-1x5", {}},
        {"", {}},
    };
    for (const auto& [text, size] : sizes)
        EXPECT_EQ(parse_size(text), size) << text;
}

}  // namespace
}  // namespace mavo_ui
