// Frame costs of the toolkit: building and rasterising a representative 1280 × 800 frame, and
// showing a 1920 × 1080 remote picture scaled into 1280 × 720 (conversion and drawing apart).
// References in the same run: filling and copying the same number of bytes.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstring>
#include <string>
#include <vector>

#include "toolkit/ui/renderer.hpp"
#include "toolkit/ui/style.hpp"
#include "toolkit/ui/text.hpp"

namespace {

using namespace mavo_ui;

constexpr int frame_width = 1280, frame_height = 800;

// About what the connection list paints: 30 cards and badges, 60 text runs.
void build_frame(Scene& scene, const TextRenderer& text) {
    const auto& colors = tokens::colors::colors();
    chrome::shell::panel_ground(scene, {0, 0, frame_width, frame_height});
    scene.fill_rect({0, 0, 64, frame_height}, colors.panel);
    for (int row = 0; row < 15; ++row) {
        const float y = 80 + static_cast<float>(row) * 46;
        surface::card(scene, {96, y, 1150, 40}, 10, colors.card);
        surface::pill(scene, {1100, y + 10, 80, 20}, colors.accent.with_alpha(0.2f));
        const std::string name = "Machine " + std::to_string(row) + " in the lab";
        text.draw_text_weighted(scene, name, colors.text, {112, y + 4}, 2, 14);
        text.draw_text(scene, "admin@host-" + std::to_string(row) + ".example.com:22",
                       colors.text_muted, {112, y + 22}, 12);
        text.draw_text(scene, "SSH", colors.text, {1110, y + 12}, 11);
        text.draw_text(scene, "just now", colors.text_muted, {980, y + 12}, 12);
    }
}

std::vector<std::uint8_t> picture_pixels() {
    std::vector<std::uint8_t> pixels(1920u * 1080u * 4u);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = static_cast<std::uint8_t>(i >> 4);
        pixels[i + 1] = static_cast<std::uint8_t>(i >> 10);
        pixels[i + 2] = static_cast<std::uint8_t>(i >> 16);
        pixels[i + 3] = 255;
    }
    return pixels;
}

struct Target {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, frame_width, frame_height);
    cairo_t* cr = cairo_create(surface);
    ~Target() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
};

void BM_Reference_FillFrame(benchmark::State& state) {
    std::vector<std::uint8_t> frame(frame_width * frame_height * 4u);
    for (auto _ : state) {
        std::memset(frame.data(), static_cast<int>(state.iterations() & 0xff), frame.size());
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Reference_FillFrame)->Unit(benchmark::kMillisecond);

void BM_SceneBuild(benchmark::State& state) {
    TextShaper shaper;
    TextRenderer text(shaper, FontFamily::Sans);
    for (auto _ : state) {
        Scene scene({frame_width, frame_height});
        build_frame(scene, text);
        benchmark::DoNotOptimize(scene.commands().data());
    }
}
BENCHMARK(BM_SceneBuild)->Unit(benchmark::kMillisecond);

// Steady state: the layouts are cached after the first frame.
void BM_FrameRaster(benchmark::State& state) {
    TextShaper shaper;
    TextRenderer text(shaper, FontFamily::Sans);
    Renderer renderer(shaper);
    Scene scene({frame_width, frame_height});
    build_frame(scene, text);
    Target target;
    for (auto _ : state) {
        renderer.render(scene, target.cr, 1);
        cairo_surface_flush(target.surface);
    }
}
BENCHMARK(BM_FrameRaster)->Unit(benchmark::kMillisecond);

// Every text shaped afresh, as on the first frame of a page.
void BM_FrameRasterColdText(benchmark::State& state) {
    Target target;
    for (auto _ : state) {
        TextShaper shaper;
        TextRenderer text(shaper, FontFamily::Sans);
        Renderer renderer(shaper);
        Scene scene({frame_width, frame_height});
        build_frame(scene, text);
        renderer.render(scene, target.cr, 1);
        cairo_surface_flush(target.surface);
    }
}
BENCHMARK(BM_FrameRasterColdText)->Unit(benchmark::kMillisecond);

void BM_Reference_CopyPicture(benchmark::State& state) {
    const std::vector<std::uint8_t> source = picture_pixels();
    std::vector<std::uint8_t> copy(source.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), source.data(), source.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Reference_CopyPicture)->Unit(benchmark::kMillisecond);

// A new picture every frame: conversion plus the scaled draw.
void BM_PictureUploadAndDraw(benchmark::State& state) {
    TextShaper shaper;
    Renderer renderer(shaper);
    const std::vector<std::uint8_t> pixels = picture_pixels();
    Target target;
    for (auto _ : state) {
        state.PauseTiming();
        Scene scene({frame_width, frame_height});
        scene.image(*RgbaImage::make(1920, 1080, pixels), {0, 40, 1280, 720});
        state.ResumeTiming();
        renderer.render(scene, target.cr, 1);
        cairo_surface_flush(target.surface);
    }
}
BENCHMARK(BM_PictureUploadAndDraw)->Unit(benchmark::kMillisecond);

// The same picture again: the scaled draw alone.
void BM_PictureDraw(benchmark::State& state) {
    TextShaper shaper;
    Renderer renderer(shaper);
    Scene scene({frame_width, frame_height});
    scene.image(*RgbaImage::make(1920, 1080, picture_pixels()), {0, 40, 1280, 720});
    Target target;
    for (auto _ : state) {
        renderer.render(scene, target.cr, 1);
        cairo_surface_flush(target.surface);
    }
}
BENCHMARK(BM_PictureDraw)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
