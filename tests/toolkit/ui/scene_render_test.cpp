/*
 * Checks the way from recorded drawing commands to pixels, and the text measurements used for
 * layout. A Scene only records commands and can be compared or searched without drawing; a
 * Renderer then replays it into a cairo context at a given scale. Canvas supplies that context on
 * an in-memory surface and reads the pixels back. One Renderer is reused over several frames where
 * its count of picture conversions matters. The last tests skip scenes and ask the text classes
 * directly for widths, caret positions and hits.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>

#include "toolkit/ui/renderer.hpp"
#include "toolkit/ui/scene.hpp"
#include "toolkit/ui/text.hpp"

namespace mavo_ui {
namespace {

// An offscreen target the renderer paints into, with pixel access.
class Canvas {
  public:
    // A new canvas is painted black, so blending results can be worked out: white at half opacity
    // comes to about 128 per channel.
    Canvas(int width, int height) {
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cr_ = cairo_create(surface_);
        cairo_set_source_rgb(cr_, 0, 0, 0);
        cairo_paint(cr_);
    }
    ~Canvas() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    cairo_t* cr() { return cr_; }
    // 0xRRGGBB at a device pixel.
    std::uint32_t pixel(int x, int y) {
        // Cairo may still hold back drawing; the flush makes the memory current before it is read
        // directly.
        cairo_surface_flush(surface_);
        // The stride counts bytes and may be larger than four times the width, so the row is found
        // in bytes before the cast to 32-bit pixels.
        const auto* row =
            cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        // The top byte is unused in RGB24 and its content undefined, so it is masked off.
        return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
    }

  private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// Unwraps the result of make() unchecked, so both sides must be at least 1. Alpha is straight: the
// colour bytes go in as given, not multiplied by it.
std::shared_ptr<const RgbaImage> solid_image(int width, int height, std::uint8_t r, std::uint8_t g,
                                             std::uint8_t b, std::uint8_t a = 255) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < width * height; ++i)
        pixels.insert(pixels.end(), {r, g, b, a});
    return *RgbaImage::make(width, height, std::move(pixels));
}

TEST(Scene, RecordsWhatIsPaintedAndBalancesLayers) {
    Scene scene({200, 100});
    scene.pop();  // unmatched: ignored
    scene.push_clip({0, 0, 50, 50});
    scene.fill_rect({1, 2, 3, 4}, Color::hex(0xff0000));
    scene.text("", {0, 0}, {});  // nothing to draw
    scene.text("hello", {10, 20}, {.size = 12, .weight = 3, .color = Color::hex(0x00ff00)});
    scene.pop();
    // The clip is already closed, so this pop is dropped like the one at the start. That leaves
    // four commands: clip, fill, "hello" and one pop.
    scene.pop();
    ASSERT_EQ(scene.commands().size(), 4u);
    EXPECT_TRUE(std::holds_alternative<draw::PushClip>(scene.commands()[0]));
    EXPECT_TRUE(std::holds_alternative<draw::Pop>(scene.commands()[3]));
    const draw::Text* hello = scene.find_text("hello");
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->origin, (Point{10, 20}));
    EXPECT_EQ(hello->style.weight, 3);
    EXPECT_EQ(hello->style.color, Color::hex(0x00ff00));
    EXPECT_EQ(scene.texts().size(), 1u);
}

TEST(Scene, EqualityTracksPictureGenerationsNotPointers) {
    const auto picture = solid_image(2, 2, 1, 2, 3);
    Scene a({10, 10}), b({10, 10});
    a.image(picture, {0, 0, 10, 10});
    b.image(picture, {0, 0, 10, 10});
    EXPECT_EQ(a, b);
    Scene c({10, 10});
    // Equal bytes are not enough: comparing scenes doesn't look into the pixels, so a picture made
    // anew counts as a change.
    c.image(solid_image(2, 2, 1, 2, 3), {0, 0, 10, 10});  // same pixels, a new picture
    EXPECT_NE(a, c);
    // A 2 by 2 picture needs 16 bytes, so 15 are refused. Below, a width of 0 is refused even
    // though its empty buffer has the matching size.
    EXPECT_FALSE(RgbaImage::make(2, 2, std::vector<std::uint8_t>(15)).has_value());
    EXPECT_FALSE(RgbaImage::make(0, 2, {}).has_value());
}

TEST(Renderer, PaintsFillsLayersAndPicturesAtTheScale) {
    TextShaper shaper;
    Renderer renderer(shaper);
    const auto picture = solid_image(4, 4, 0, 0, 255);
    Scene scene({100, 50});
    scene.fill_rect({0, 0, 50, 50}, Color::hex(0xff0000));
    scene.push_opacity({50, 0, 50, 50}, 0.5f);
    scene.fill_rect({50, 0, 50, 50}, Color::hex(0xffffff));
    scene.pop();
    scene.push_clip({0, 40, 100, 10});
    // The 4 by 4 picture is stretched over the whole scene, but the clip lets only y from 40 to 50
    // through. Full blue at (75, 45) also shows that the opacity layer has ended.
    scene.image(picture, {0, 0, 100, 50});  // only its bottom strip shows
    scene.pop();

    for (const float scale : {1.0f, 2.0f}) {
        Canvas canvas(static_cast<int>(100 * scale), static_cast<int>(50 * scale));
        renderer.render(scene, canvas.cr(), scale);
        // Takes scene coordinates: at scale 2, (75, 45) reads the device pixel (150, 90).
        const auto at = [&](float x, float y) {
            return canvas.pixel(static_cast<int>(x * scale), static_cast<int>(y * scale));
        };
        EXPECT_EQ(at(10, 10), 0xff0000u) << scale;
        const std::uint32_t half = at(75, 10);
        EXPECT_NEAR(static_cast<int>(half & 0xff), 128, 2)
            << scale;  // white at half opacity over black
        EXPECT_EQ(at(10, 45), 0x0000ffu) << scale;
        EXPECT_EQ(at(75, 45), 0x0000ffu) << scale;
    }
    // Two frames showing the same picture converted it once.
    EXPECT_EQ(renderer.conversions(), 1u);
    Scene other({100, 50});
    other.image(solid_image(4, 4, 0, 255, 0), {0, 0, 100, 50});
    Canvas canvas(100, 50);
    renderer.render(other, canvas.cr(), 1);
    EXPECT_EQ(renderer.conversions(), 2u);
    EXPECT_EQ(canvas.pixel(50, 25), 0x00ff00u);
}

TEST(Renderer, BlendsPicturesWithStraightAlpha) {
    TextShaper shaper;
    Renderer renderer(shaper);
    Scene scene({20, 10});
    scene.fill_rect({0, 0, 20, 10}, Color::hex(0x0000ff));
    scene.image(solid_image(2, 2, 255, 0, 0, 128), {0, 0, 10, 10});  // half-transparent red
    scene.image(solid_image(2, 2, 0, 255, 0, 0), {10, 0, 10, 10});   // fully transparent
    Canvas canvas(20, 10);
    renderer.render(scene, canvas.cr(), 1);
    // Alpha 128 of 255 leaves 255 × 128/255 = 128 red and lets 255 × 127/255 = 127 blue through.
    const std::uint32_t blended = canvas.pixel(5, 5);
    EXPECT_NEAR(static_cast<int>(blended >> 16), 128, 2);
    EXPECT_EQ((blended >> 8) & 0xff, 0u);
    EXPECT_NEAR(static_cast<int>(blended & 0xff), 127, 2);
    // Colour under zero alpha must vanish. If it weren't multiplied by alpha first, cairo would
    // add the picture's green to the blue.
    EXPECT_EQ(canvas.pixel(15, 5), 0x0000ffu);
}

TEST(Renderer, DrawsTextWhereTheSceneSays) {
    TextShaper shaper;
    Renderer renderer(shaper);
    Scene scene({200, 40});
    scene.text("MMMM", {100, 5}, {.size = 20, .weight = 3, .color = Color::hex(0xffffff)});
    Canvas canvas(200, 40);
    renderer.render(scene, canvas.cr(), 1);
    int lit_left = 0, lit_right = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 200; ++x) {
            // Only pixels brighter than half count, so faint antialiased edges don't. The text
            // starts at x = 100, hence nothing may be lit to the left.
            if ((canvas.pixel(x, y) & 0xff) > 128) (x < 100 ? lit_left : lit_right)++;
        }
    }
    EXPECT_EQ(lit_left, 0);
    EXPECT_GT(lit_right, 100);
}

TEST(TextRenderer, MonospaceRunsStayOnTheirCells) {
    TextShaper shaper;
    const TextRenderer mono(shaper, FontFamily::Mono);
    const TextRenderer sans(shaper, FontFamily::Sans);
    // A cell is 0.6 of the font size: 14 × 0.6 = 8.4, and 80 cells make 672.
    EXPECT_FLOAT_EQ(mono.measure(std::string(80, 'x'), 14), 672.0f);
    // Five characters give 42; counting the six bytes would give 50.4.
    EXPECT_NEAR(mono.measure("héllo", 14), 42, 1e-4);  // characters, not bytes
    // The shaped run really ends at the last cell (within a tenth of a pixel).
    const std::string row(80, 'W');
    // The last cell starts at 79 × 8.4 = 663.6. Asking the shaper itself shows that small errors
    // per glyph don't add up along the row.
    EXPECT_NEAR(shaper.x_of(row, {.size = 14, .family = FontFamily::Mono}, 79), 79 * 8.4, 0.1);

    const float narrow = sans.measure("iiii", 14), wide = sans.measure("WWWW", 14);
    EXPECT_GT(narrow, 0);
    EXPECT_GT(wide, narrow);
    EXPECT_GT(sans.measure_weighted("Remote", 14, 3), sans.measure("Remote", 14));
    EXPECT_NEAR(sans.measure("Remote", 28), 2 * sans.measure("Remote", 14),
                0.5);                                  // unhinted metrics
    EXPECT_GT(sans.measure("bad \xFF bytes", 14), 0);  // repaired, not refused
}

TEST(TextRenderer, CaretPositionsAndHitTestingAgree) {
    TextShaper shaper;
    const TextRenderer sans(shaper, FontFamily::Sans);
    const std::string text = "añb€c";  // 1-, 2-, 1-, 3- and 1-byte characters
    // Byte offsets where a character starts, plus the end. 2, 5 and 6 are left out because they
    // fall inside ñ and €.
    const std::size_t boundaries[] = {0, 1, 3, 4, 7, 8};
    // Below zero, so that the first caret position, at or near 0, still counts as an increase.
    float previous = -1;
    for (std::size_t index : boundaries) {
        const float x = sans.x_of(text, 14, index);
        EXPECT_GT(x, previous) << index;
        previous = x;
        // Half a pixel to the right of a caret is still nearest to that caret, so rounding can't
        // tip the hit to its neighbour.
        EXPECT_EQ(sans.index_at(text, 14, x + 0.5f), index) << index;
    }
    // Points beyond either end are clamped to the first or last caret position.
    EXPECT_EQ(sans.index_at(text, 14, -20), 0u);
    EXPECT_EQ(sans.index_at(text, 14, 10000), text.size());
}

}  // namespace
}  // namespace mavo_ui
