// Records what a VNC server sends for a busy 1080p desktop, for rfb_bench to replay: paints a
// desktop on the server's X display (windows, lines of text, a photograph-like picture), asks
// for one encoding, then records a full update and a series of incremental ones while the text
// scrolls and the picture changes. The file holds the framebuffer's size and then the server's
// FramebufferUpdate messages exactly as they came.
//
//   rfb_record DISPLAY PORT ENCODING OUTPUT      (ENCODING: tight, zrle or hextile)
//   rfb_record DISPLAY animate SECONDS           (keeps the desktop busy, for bench/vnc_link.sh)
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rfb/decoders.hpp"
#include "rfb/encodings.hpp"
#include "rfb/handshake.hpp"
#include "rfb/socket_stream.hpp"

namespace {

using namespace remote::rfb;

constexpr int updates = 8;

// Keeps a copy of every byte read.
class RecordingStream final : public Stream {
  public:
    explicit RecordingStream(Stream& inner) : inner_(inner) {}
    IoResult<void> read_exact(std::span<std::uint8_t> bytes) override {
        auto read = inner_.read_exact(bytes);
        if (read && recording) recorded.insert(recorded.end(), bytes.begin(), bytes.end());
        return read;
    }
    IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
        return inner_.write_all(bytes);
    }
    bool recording = false;
    std::vector<std::uint8_t> recorded;

  private:
    Stream& inner_;
};

struct Painter {
    Display* display;
    Window window;
    GC gc;
    int width, height;
    unsigned seed = 12345;

    unsigned next() { return seed = seed * 1103515245u + 12345u; }
    void colour(unsigned long rgb) { XSetForeground(display, gc, rgb); }
    void box(int x, int y, int w, int h, unsigned long rgb) {
        colour(rgb);
        XFillRectangle(display, window, gc, x, y, static_cast<unsigned>(w),
                       static_cast<unsigned>(h));
    }
    // A line of "text": glyph-sized marks of varying shapes.
    void text_line(int x, int y, int columns, unsigned long ink) {
        colour(ink);
        for (int c = 0; c < columns; ++c) {
            if (next() % 7 == 0) continue;  // a space
            const unsigned shape = next();
            const int gx = x + c * 8;
            XFillRectangle(display, window, gc, gx + 1, y + 2, 1 + shape % 5,
                           2 + (shape >> 3) % 10);
            if (shape & 0x100) XFillRectangle(display, window, gc, gx + 1, y + 6, 6, 1);
        }
    }
    // A smooth, many-coloured picture, different for each `phase`.
    void picture(int x, int y, int w, int h, double phase) {
        XImage* image =
            XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                         nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
        image->data = static_cast<char*>(std::calloc(
            static_cast<std::size_t>(image->bytes_per_line), static_cast<std::size_t>(h)));
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                const double u = i / 90.0 + phase, v = j / 70.0;
                const auto r = static_cast<unsigned>(127 + 120 * std::sin(u + v));
                const auto g = static_cast<unsigned>(127 + 120 * std::sin(u * 1.7 - v + phase));
                const auto b = static_cast<unsigned>(127 + 120 * std::cos(v * 2.1 + u * 0.3));
                XPutPixel(image, i, j, (r << 16) | (g << 8) | b);
            }
        XPutImage(display, window, gc, image, 0, 0, x, y, static_cast<unsigned>(w),
                  static_cast<unsigned>(h));
        XDestroyImage(image);
    }
};

void paint_desktop(Painter& p) {
    // Background, a panel, three windows: a terminal, a document, a photo viewer.
    for (int y = 0; y < p.height; y += 8)
        p.box(0, y, p.width, 8, 0x203040 + static_cast<unsigned long>(y / 8 % 32));
    p.box(0, p.height - 40, p.width, 40, 0x2B2B2B);
    for (int i = 0; i < 12; ++i)
        p.box(10 + i * 48, p.height - 34, 36, 28,
              0x3C6E9F + static_cast<unsigned long>(i) * 0x050301);
    p.box(60, 60, 900, 640, 0x101010);  // terminal
    p.box(60, 40, 900, 20, 0x444444);
    for (int line = 0; line < 40; ++line)
        p.text_line(68, 64 + line * 16, 110, line % 5 == 0 ? 0x55FF55 : 0xDDDDDD);
    p.box(1000, 80, 860, 560, 0xFAFAFA);  // document
    p.box(1000, 60, 860, 20, 0xC8C8C8);
    for (int line = 0; line < 32; ++line)
        p.text_line(1020, 96 + line * 16, 100, 0x222222);
    p.box(700, 700, 320, 20, 0x666666);  // photo viewer
    p.picture(700, 720, 320, 180, 0);
    XSync(p.display, False);
}

void change_desktop(Painter& p, int step) {
    // The terminal scrolls by a line and prints a new one; the photo changes; the document
    // gets a new line.
    XCopyArea(p.display, p.window, p.window, p.gc, 60, 80, 900, 620, 60, 64);
    p.box(60, 684, 900, 16, 0x101010);
    p.text_line(68, 684, 110, 0xDDDDDD);
    p.picture(700, 720, 320, 180, step * 0.35);
    p.box(1020, 96 + (step % 32) * 16, 820, 16, 0xFAFAFA);
    p.text_line(1020, 96 + (step % 32) * 16, 100, 0x222222);
    XSync(p.display, False);
}

// A window over the whole screen of `display`, with the desktop painted on it.
std::optional<Painter> open_desktop(const char* name) {
    Display* display = XOpenDisplay(name);
    if (!display) {
        std::fprintf(stderr, "cannot open display %s\n", name);
        return std::nullopt;
    }
    const int screen = DefaultScreen(display);
    Painter painter{display, RootWindow(display, screen), nullptr, DisplayWidth(display, screen),
                    DisplayHeight(display, screen)};
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    painter.window =
        XCreateWindow(display, painter.window, 0, 0, static_cast<unsigned>(painter.width),
                      static_cast<unsigned>(painter.height), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display, painter.window);
    painter.gc = XCreateGC(display, painter.window, 0, nullptr);
    paint_desktop(painter);
    return painter;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[2]) == "animate") {
        auto desktop = open_desktop(argv[1]);
        if (!desktop) return 1;
        Painter& painter = *desktop;
        // About 30 changes a second: the terminal scrolls and the picture moves.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[3]));
        for (int step = 1; std::chrono::steady_clock::now() < until; ++step) {
            change_desktop(painter, step);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        XCloseDisplay(painter.display);
        return 0;
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: rfb_record DISPLAY PORT tight|zrle|hextile OUTPUT\n");
        return 2;
    }
    const std::string name = argv[3];
    const std::int32_t wanted = name == "tight"  ? encoding::tight
                                : name == "zrle" ? encoding::zrle
                                                 : encoding::hextile;
    auto desktop = open_desktop(argv[1]);
    if (!desktop) return 1;
    Painter& painter = *desktop;

    auto connected = SocketStream::connect(
        "127.0.0.1", static_cast<std::uint16_t>(std::stoi(argv[2])), [] { return false; });
    if (!connected) {
        std::fprintf(stderr, "connect: %s\n", connected.error().message.c_str());
        return 1;
    }
    RecordingStream stream(**connected);
    auto init = handshake(stream, std::string_view{});
    if (!init) {
        std::fprintf(stderr, "handshake: %s\n", init.error().message.c_str());
        return 1;
    }
    // The client's pixel format, then only the encoding under test, CopyRect and LastRect (and
    // JPEG at quality 8 for Tight, as over a home link): what every client replaying it decodes.
    std::vector<std::uint8_t> setup = {0, 0, 0, 0};
    const auto format = PixelFormat::client().encode();
    setup.insert(setup.end(), format.begin(), format.end());
    std::vector<std::int32_t> list = {wanted, encoding::copy_rect, encoding::last_rect};
    if (wanted == encoding::tight)
        list.insert(list.end(), {encoding::jpeg_quality_0 + 8, encoding::compress_level_0 + 2});
    setup.insert(setup.end(), {2, 0, 0, static_cast<std::uint8_t>(list.size())});
    for (std::int32_t value : list)
        for (int shift : {24, 16, 8, 0})
            setup.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> shift));
    if (!stream.write_all(setup)) return 1;

    RfbFramebuffer framebuffer(init->width, init->height);
    Decoders decoders;
    stream.recording = true;
    for (int i = 0; i < updates; ++i) {
        if (i > 0) change_desktop(painter, i);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!request_update(stream, i > 0, init->width, init->height)) return 1;
        // Whatever else comes first (a bell, cut text) is not expected from a fresh display.
        std::array<std::uint8_t, 1> type{};
        if (!stream.read_exact(type) || type[0] != 0) {
            std::fprintf(stderr, "expected a framebuffer update\n");
            return 1;
        }
        auto applied =
            read_framebuffer_update(stream, framebuffer, PixelFormat::client(), decoders);
        if (!applied) {
            std::fprintf(stderr, "update: %s\n", applied.error().message.c_str());
            return 1;
        }
    }
    std::ofstream out(argv[4], std::ios::binary);
    const std::uint8_t size[4] = {
        static_cast<std::uint8_t>(init->width >> 8), static_cast<std::uint8_t>(init->width),
        static_cast<std::uint8_t>(init->height >> 8), static_cast<std::uint8_t>(init->height)};
    out.write(reinterpret_cast<const char*>(size), 4);
    out.write(reinterpret_cast<const char*>(stream.recorded.data()),
              static_cast<std::streamsize>(stream.recorded.size()));
    std::printf("%s: %zu bytes in %d updates\n", name.c_str(), stream.recorded.size(), updates);
    XCloseDisplay(painter.display);
    return 0;
}
