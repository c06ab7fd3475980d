#include "toolkit/callstream/video_decoder.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/callstream/access_unit.hpp"
#include "toolkit/callstream/element_chain.hpp"
#include "toolkit/callstream/yuv_to_rgba.hpp"

namespace mavo_callstream {

namespace {

// Parse into whole access units, refuse oversized pictures before the decoder allocates for
// them, decode on this thread only (one access unit in, its picture out), and never pass on
// pictures the decoder knows to be damaged. Pictures leave the pipeline as 8-bit 4:2:0 (what
// nearly every stream is: the conversion element then passes them through untouched) and are
// converted to RGBA here, in one pass.
std::string decoder_description() {
    const std::string side = std::to_string(max_picture_side);
    return "h264parse ! video/x-h264,stream-format=byte-stream,alignment=au,width=[1," + side +
           "],height=[1," + side +
           "] ! avdec_h264 max-threads=1 output-corrupt=false ! videoconvert ! "
           "capsfilter caps=video/x-raw,format=I420";
}

constexpr const char* access_unit_caps = "video/x-h264,stream-format=byte-stream,alignment=au";

// 60 pictures a second: timestamps only keep the elements content; nothing waits on them.
constexpr GstClockTime frame_duration = GST_SECOND / 60;

// RGBA buffers for pictures, reused once the pictures made in them are released (on whichever
// thread that happens): a fresh 8 MB buffer per 1080p picture would cost more in page faults
// than the colour conversion that fills it.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
  public:
    std::shared_ptr<const std::uint8_t[]> take(std::size_t bytes) {
        std::unique_ptr<std::uint8_t[]> buffer;
        {
            std::lock_guard lock(mutex_);
            if (bytes != size_) {
                free_.clear();
                size_ = bytes;
            } else if (!free_.empty()) {
                buffer = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
        std::weak_ptr<PicturePool> pool = weak_from_this();
        return std::shared_ptr<const std::uint8_t[]>(
            buffer.release(), [pool, bytes](const std::uint8_t* pixels) {
                std::unique_ptr<std::uint8_t[]> owned(const_cast<std::uint8_t*>(pixels));
                if (auto alive = pool.lock()) alive->give_back(std::move(owned), bytes);
            });
    }

  private:
    // Pictures in flight: the one being shown, the next one waiting, one being converted.
    static constexpr std::size_t kept = 2;

    void give_back(std::unique_ptr<std::uint8_t[]> buffer, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        if (bytes == size_ && free_.size() < kept) free_.push_back(std::move(buffer));
    }

    std::mutex mutex_;
    std::size_t size_ = 0;
    std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

// The picture in `buffer` (8-bit 4:2:0) as RGBA, in the stream's colour matrix and range.
std::optional<Picture> to_rgba(const GstVideoInfo& info, GstBuffer* buffer, PicturePool& pool) {
    if (GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420) return std::nullopt;
    GstVideoInfo map_info = info;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &map_info, buffer, GST_MAP_READ)) return std::nullopt;
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    gdouble kr = 0.2126, kb = 0.0722;  // BT.709 unless the stream says otherwise
    (void)gst_video_color_matrix_get_Kr_Kb(info.colorimetry.matrix, &kr, &kb);
    const bool full_range = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
    const YuvPlanes planes{
        .y = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
        .u = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)),
        .v = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2)),
        .y_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
        .u_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1),
        .v_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2)};
    // Every byte is written below: a recycled buffer needs no clearing.
    auto pixels = pool.take(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    yuv420_to_rgba(planes, width, height, YuvMatrix::from_weights(kr, kb, full_range),
                   const_cast<std::uint8_t*>(pixels.get()));
    gst_video_frame_unmap(&frame);
    return mavo_ui::RgbaImage::make_shared_buffer(width, height, std::move(pixels));
}

}  // namespace

struct VideoDecoder::Pipeline {
    std::unique_ptr<ElementChain> chain;
    std::shared_ptr<PicturePool> pictures = std::make_shared<PicturePool>();
};

VideoDecoder::VideoDecoder() = default;
VideoDecoder::~VideoDecoder() = default;

void VideoDecoder::mark_discontinuity() {
    awaiting_idr_ = true;
}

void VideoDecoder::refuse(const char* why) {
    std::fprintf(stderr, "mavo_callstream: an H.264 access unit was refused: %s\n", why);
    ++refused_;
    // The decoder may hold what the unit brought (a parameter set, say): start afresh at the
    // next IDR access unit.
    pipeline_.reset();
    awaiting_idr_ = true;
}

std::optional<Picture> VideoDecoder::decode(std::span<const std::uint8_t> access_unit) {
    if (unavailable_ || access_unit.empty()) return std::nullopt;
    // Every sequence parameter set, not just the one the parser describes: a unit may carry
    // several, and its slices may use any of them.
    for (const auto& size : sequence_sizes(access_unit)) {
        if (!size) {
            refuse("a sequence parameter set that cannot be read");
            return std::nullopt;
        }
        if (size->width > max_picture_side || size->height > max_picture_side) {
            refuse("a picture larger than the limit");
            return std::nullopt;
        }
    }
    if (awaiting_idr_) {
        if (!is_idr_access_unit(access_unit)) {
            ++skipped_;
            return std::nullopt;
        }
        awaiting_idr_ = false;
    }
    if (!pipeline_) {
        auto chain = ElementChain::create(decoder_description(), access_unit_caps);
        if (!chain) {
            std::fprintf(stderr, "mavo_callstream: no H.264 decoder: %s\n", chain.error().c_str());
            unavailable_ = true;
            return std::nullopt;
        }
        pipeline_ = std::make_unique<Pipeline>(Pipeline{std::move(*chain)});
    }

    GstBuffer* buffer = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
    GST_BUFFER_PTS(buffer) = frames_ * frame_duration;
    GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
    GST_BUFFER_DURATION(buffer) = frame_duration;
    ++frames_;
    auto pushed = pipeline_->chain->push(buffer);
    std::vector<BufferRef> out = pipeline_->chain->take_output();
    if (!pushed) {
        // The elements may be left in any state: start afresh at the next IDR access unit.
        std::fprintf(stderr, "mavo_callstream: an H.264 access unit could not be decoded: %s\n",
                     pushed.error().c_str());
        pipeline_.reset();
        awaiting_idr_ = true;
        return std::nullopt;
    }
    if (out.empty() || !pipeline_->chain->output_info()) return std::nullopt;
    // And the picture actually decoded, before a buffer is taken for it.
    const GstVideoInfo& info = *pipeline_->chain->output_info();
    if (GST_VIDEO_INFO_WIDTH(&info) <= 0 || GST_VIDEO_INFO_HEIGHT(&info) <= 0 ||
        static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info)) > max_picture_side ||
        static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info)) > max_picture_side) {
        out.clear();
        refuse("a decoded picture larger than the limit");
        return std::nullopt;
    }
    return to_rgba(info, out.back().buffer, *pipeline_->pictures);
}

}  // namespace mavo_callstream
