/*
 * Checks the settings, builds a GStreamer chain from raw BGRx to H.264, then turns one picture per
 * call into encoded bytes. The chain and the picture count last from call to call, since each
 * timestamp follows from the count. A picture of the wrong size is refused before the count moves.
 */
#include "toolkit/callstream/video_encoder.hpp"

#include "toolkit/callstream/element_chain.hpp"

namespace mavo_callstream {

VideoEncoder::VideoEncoder(EncoderSettings settings, std::unique_ptr<ElementChain> chain)
    : settings_(settings), chain_(std::move(chain)) {}

VideoEncoder::~VideoEncoder() = default;

std::expected<std::unique_ptr<VideoEncoder>, std::string> VideoEncoder::create(
    const EncoderSettings& settings) {
    if (settings.width == 0 || settings.height == 0 || settings.frame_rate == 0 ||
        settings.key_interval == 0 || settings.width > 8192 || settings.height > 8192)
        return std::unexpected(std::string("unusable encoder settings"));
    // videoconvert is needed because x264enc is fed YUV here, not BGRx; the closing caps ask for
    // start codes and one whole access unit per buffer.
    const std::string description =
        "videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=" +
        std::to_string(settings.key_interval) +
        " bitrate=" + std::to_string(settings.bitrate_kbps) +
        " ! capsfilter caps=video/x-h264,stream-format=byte-stream,alignment=au";
    const std::string caps = "video/x-raw,format=BGRx,width=" + std::to_string(settings.width) +
                             ",height=" + std::to_string(settings.height) +
                             ",framerate=" + std::to_string(settings.frame_rate) + "/1";
    auto chain = ElementChain::create(description, caps);
    if (!chain) return std::unexpected("no H.264 encoder: " + chain.error());
    return std::unique_ptr<VideoEncoder>(new VideoEncoder(settings, std::move(*chain)));
}

std::expected<std::vector<std::uint8_t>, std::string> VideoEncoder::encode(
    std::span<const std::uint8_t> bgrx) {
    const std::size_t expected_size =
        static_cast<std::size_t>(settings_.width) * settings_.height * 4;
    if (bgrx.size() != expected_size)
        return std::unexpected(std::string("the picture does not match the encoder's size"));
    GstBuffer* buffer = gst_buffer_new_memdup(bgrx.data(), bgrx.size());
    // Whole nanoseconds, rounded down: 33,333,333 at 30 pictures a second.
    const GstClockTime duration = GST_SECOND / settings_.frame_rate;
    GST_BUFFER_PTS(buffer) = frames_ * duration;
    GST_BUFFER_DURATION(buffer) = duration;
    ++frames_;
    if (auto pushed = chain_->push(buffer); !pushed) return std::unexpected(pushed.error());
    // Joins whatever buffers the chain gave back, in order; if it gave none, the result is empty
    // but not an error.
    std::vector<std::uint8_t> access_unit;
    for (const BufferRef& out : chain_->take_output()) {
        GstMapInfo map;
        if (!gst_buffer_map(out.buffer, &map, GST_MAP_READ)) continue;
        access_unit.insert(access_unit.end(), map.data, map.data + map.size);
        gst_buffer_unmap(out.buffer, &map);
    }
    return access_unit;
}

}  // namespace mavo_callstream
