// Framebuffer updates come from the VNC server: whatever the bytes, decoding stays within the
// framebuffer and its limits, and a failed update leaves the generation where it was.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rfb/decoders.hpp"
#include "rfb/framebuffer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the pixel format: the client's own, or a 16-bit big-endian one.
    remote::rfb::PixelFormat format = remote::rfb::PixelFormat::client();
    if (data[0] & 1) format = {16, 16, true, true, 31, 63, 31, 11, 5, 0};
    remote::rfb::MemoryStream stream(std::span(data + 1, size - 1));
    remote::rfb::RfbFramebuffer framebuffer(37, 23);
    remote::rfb::FrameSlot slot;
    framebuffer.publish(slot);  // held, as the view holds it: updates copy first
    remote::rfb::Decoders decoders;
    const auto applied =
        remote::rfb::read_framebuffer_update(stream, framebuffer, format, decoders);
    if (applied && framebuffer.generation() != 1) std::abort();
    if (!applied && (framebuffer.generation() != 0 || applied.error().message.empty()))
        std::abort();
    const auto published = slot.get();
    for (std::uint8_t byte : *published->pixels)
        if (byte != 0) std::abort();  // the snapshot the view holds never changes
    return 0;
}
