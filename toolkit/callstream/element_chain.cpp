/*
 * Runs buffers through a GStreamer bin built from a text description, using two pads of its own in
 * place of source and sink elements. `create` links the pads to the bin, starts the pipeline and
 * sends the events that must precede data. Each `push` then calls into the elements, and the
 * static callbacks record output buffers, their video format and the first error in the chain
 * object. `take_output` hands the collected buffers over. No lock guards that shared state, so the
 * elements must do their work on the pushing thread.
 */
#include "toolkit/callstream/element_chain.hpp"

#include <cstdio>
#include <mutex>

namespace mavo_callstream {

bool gstreamer_ready() {
    // Concurrent first callers wait for the one initialisation. A failure is remembered and not
    // tried again.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        GError* error = nullptr;
        ready = gst_init_check(nullptr, nullptr, &error) != FALSE;
        if (!ready) {
            std::fprintf(stderr, "mavo_callstream: GStreamer could not start: %s\n",
                         error ? error->message : "no reason given");
        }
        if (error) g_error_free(error);
    });
    return ready;
}

namespace {

// An element named "dec0" reporting "bad data" gives "dec0: bad data". The separator keeps the
// text from ever being empty, which matters because an empty `first_error_` means no error.
std::string element_error_text(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "?";
    text += ": ";
    text += error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    g_free(debug);
    return text;
}

}  // namespace

std::expected<std::unique_ptr<ElementChain>, std::string> ElementChain::create(
    const std::string& description, const std::string& input_caps_text) {
    if (!gstreamer_ready()) return std::unexpected(std::string("GStreamer is not available"));
    GstCaps* input_caps = gst_caps_from_string(input_caps_text.c_str());
    if (!input_caps) return std::unexpected("unreadable caps: " + input_caps_text);
    // From here an early return destroys a half-built chain, which the destructor allows for by
    // testing its pointers. `input_caps` is not owned by the chain and must be released on each
    // such path.
    std::unique_ptr<ElementChain> chain(new ElementChain());
    GError* error = nullptr;
    // TRUE exposes the unlinked pads on the bin itself, under the names "sink" and "src" looked up
    // below.
    GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    if (!bin) {
        std::string why = error && error->message ? error->message : "the pipeline is invalid";
        if (error) g_error_free(error);
        gst_caps_unref(input_caps);
        return std::unexpected(why);
    }
    if (error) g_error_free(error);  // a missing property or similar: the bin was still made

    chain->pipeline_ = gst_pipeline_new(nullptr);
    gst_bin_add(GST_BIN(chain->pipeline_), bin);  // takes the floating reference
    GstBus* bus = gst_element_get_bus(chain->pipeline_);
    // A sync handler runs inside the call that posts the message, so an error is recorded before
    // the push returns. The raw pointer stays valid when the `unique_ptr` moves.
    gst_bus_set_sync_handler(bus, &ElementChain::on_message, chain.get(), nullptr);
    gst_object_unref(bus);

    // The input is a source pad because it feeds the bin's sink, and the output is the reverse.
    // Neither belongs to an element, so the chain holds and releases these references itself.
    chain->input_ = GST_PAD(gst_object_ref_sink(gst_pad_new("input", GST_PAD_SRC)));
    chain->output_ = GST_PAD(gst_object_ref_sink(gst_pad_new("output", GST_PAD_SINK)));
    gst_pad_set_query_function(chain->input_, &ElementChain::on_input_query);
    gst_pad_set_element_private(chain->output_, chain.get());
    gst_pad_set_chain_function(chain->output_, &ElementChain::on_output);
    gst_pad_set_event_function(chain->output_, &ElementChain::on_output_event);

    GstPad* bin_sink = gst_element_get_static_pad(bin, "sink");
    GstPad* bin_src = gst_element_get_static_pad(bin, "src");
    const bool linked = bin_sink && bin_src &&
                        gst_pad_link(chain->input_, bin_sink) == GST_PAD_LINK_OK &&
                        gst_pad_link(bin_src, chain->output_) == GST_PAD_LINK_OK;
    if (bin_sink) gst_object_unref(bin_sink);
    if (bin_src) gst_object_unref(bin_src);
    if (!linked) {
        gst_caps_unref(input_caps);
        return std::unexpected(
            std::string("the pipeline needs one free input and one free output"));
    }
    // No element owns these pads, so the pipeline's state change does not activate them; inactive
    // pads refuse data.
    gst_pad_set_active(chain->output_, TRUE);
    gst_pad_set_active(chain->input_, TRUE);
    // No sink and no source: the pipeline reaches PLAYING at once.
    if (gst_element_set_state(chain->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_caps_unref(input_caps);
        return std::unexpected(chain->first_error_.empty()
                                   ? std::string("the pipeline did not start")
                                   : chain->first_error_);
    }
    // GStreamer expects stream start, caps and segment in this order before the first buffer. The
    // caps event takes its own reference, so ours is released after it.
    gst_pad_push_event(chain->input_, gst_event_new_stream_start("mavo-callstream"));
    gst_pad_push_event(chain->input_, gst_event_new_caps(input_caps));
    gst_caps_unref(input_caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(chain->input_, gst_event_new_segment(&segment));
    return chain;
}

// Uncollected buffers go first, while the elements that may have allocated them still exist. The
// pipeline is stopped before the pads are released, and the handler is removed before the last
// pipeline reference so that no message reaches a destroyed chain.
ElementChain::~ElementChain() {
    produced_.clear();
    if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (input_) {
        gst_pad_set_active(input_, FALSE);
        gst_object_unref(input_);
    }
    if (output_) {
        gst_pad_set_active(output_, FALSE);
        gst_object_unref(output_);
    }
    if (pipeline_) {
        GstBus* bus = gst_element_get_bus(pipeline_);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(pipeline_);
    }
}

std::expected<void, std::string> ElementChain::push(GstBuffer* buffer) {
    // Cleared first so that an error from an earlier push is not reported again.
    first_error_.clear();
    const GstFlowReturn flow = gst_pad_push(input_, buffer);
    // The element's own message is preferred to the flow result, and fails the push even if the
    // flow was OK. Without one, the text is like "the pipeline stopped: not-negotiated".
    if (!first_error_.empty()) return std::unexpected(first_error_);
    if (flow != GST_FLOW_OK) {
        return std::unexpected(std::string("the pipeline stopped: ") + gst_flow_get_name(flow));
    }
    return {};
}

// Output accumulates over pushes until taken; one push may add no buffer or several. The caller
// receives the references and `produced_` is left empty.
std::vector<BufferRef> ElementChain::take_output() {
    return std::exchange(produced_, {});
}

// A chain function owns the buffer it is given, so the reference passes straight into `produced_`
// without another being taken.
GstFlowReturn ElementChain::on_output(GstPad* pad, GstObject*, GstBuffer* buffer) {
    auto* self = static_cast<ElementChain*>(gst_pad_get_element_private(pad));
    self->produced_.emplace_back(buffer);
    return GST_FLOW_OK;
}

gboolean ElementChain::on_input_query(GstPad* pad, GstObject* parent, GstQuery* query) {
    // What is pushed in arrives as it happens: say so, so that no element buffers ahead.
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        gst_query_set_latency(query, TRUE, 0, GST_CLOCK_TIME_NONE);
        return TRUE;
    }
    return gst_pad_query_default(pad, parent, query);
}

gboolean ElementChain::on_output_event(GstPad* pad, GstObject*, GstEvent* event) {
    auto* self = static_cast<ElementChain*>(gst_pad_get_element_private(pad));
    // Caps arrive ahead of the buffers they describe. A change midway replaces `output_info_`,
    // though buffers still waiting in `produced_` have the earlier format, and caps that are not
    // video clear it. The caps belong to the event and are not released here.
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        GstVideoInfo info;
        if (caps && gst_video_info_from_caps(&info, caps)) {
            self->output_info_ = info;
        } else {
            self->output_info_.reset();
        }
    }
    // The event function owns the event, and nothing lies further downstream to forward it to.
    gst_event_unref(event);
    return TRUE;
}

GstBusSyncReply ElementChain::on_message(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<ElementChain*>(data);
    // Only errors matter, and they are read where the push returns; nothing stays on the bus.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && self->first_error_.empty())
        self->first_error_ = element_error_text(message);
    // A dropped message is the handler's to release: each one holds its element, and with it
    // the whole pipeline, which would otherwise never be freed.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

}  // namespace mavo_callstream
