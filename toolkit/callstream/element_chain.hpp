// A run of GStreamer elements driven synchronously from the calling thread: a buffer pushed in
// travels through every element before `push` returns, and whatever came out is collected.
// No source or sink element, no streaming thread and no clock: nothing waits, nothing queues.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mavo_callstream {

// Initialises GStreamer once for the process; false (and the reason, once on standard error)
// when it cannot be.
bool gstreamer_ready();

// An owned reference to a GStreamer buffer.
struct BufferRef {
    GstBuffer* buffer = nullptr;
    BufferRef() = default;
    explicit BufferRef(GstBuffer* owned) : buffer(owned) {}
    BufferRef(const BufferRef&) = delete;
    BufferRef& operator=(const BufferRef&) = delete;
    BufferRef(BufferRef&& other) noexcept : buffer(std::exchange(other.buffer, nullptr)) {}
    BufferRef& operator=(BufferRef&& other) noexcept {
        if (this != &other) {
            reset();
            buffer = std::exchange(other.buffer, nullptr);
        }
        return *this;
    }
    ~BufferRef() { reset(); }
    void reset() {
        if (buffer) gst_mini_object_unref(GST_MINI_OBJECT_CAST(buffer));
        buffer = nullptr;
    }
};

class ElementChain {
  public:
    // `description` in gst-launch syntax with one unlinked sink pad and one unlinked source pad;
    // `input_caps` (in the same syntax) describe what will be pushed.
    static std::expected<std::unique_ptr<ElementChain>, std::string> create(
        const std::string& description, const std::string& input_caps);

    ElementChain(const ElementChain&) = delete;
    ElementChain& operator=(const ElementChain&) = delete;
    ~ElementChain();

    // Pushes `buffer` (taken) through every element. Fails with the first error an element
    // reported, or the flow result; the chain should then be rebuilt.
    std::expected<void, std::string> push(GstBuffer* buffer);

    // The buffers that came out since the last call, oldest first.
    std::vector<BufferRef> take_output();

    // What the output buffers are, once the chain has said so.
    const std::optional<GstVideoInfo>& output_info() const { return output_info_; }

  private:
    ElementChain() = default;

    static GstFlowReturn on_output(GstPad* pad, GstObject* parent, GstBuffer* buffer);
    static gboolean on_input_query(GstPad* pad, GstObject* parent, GstQuery* query);
    static gboolean on_output_event(GstPad* pad, GstObject* parent, GstEvent* event);
    static GstBusSyncReply on_message(GstBus* bus, GstMessage* message, gpointer self);

    GstElement* pipeline_ = nullptr;
    GstPad* input_ = nullptr;   // ours, linked to the chain's sink pad
    GstPad* output_ = nullptr;  // ours, linked from the chain's source pad
    std::vector<BufferRef> produced_;
    std::optional<GstVideoInfo> output_info_;
    std::string first_error_;
};

}  // namespace mavo_callstream
