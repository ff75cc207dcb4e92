/*
 * Runs a GStreamer pipeline that encodes a test pattern to VP8 and passes each encoded buffer to
 * the caller's function. Start builds the pipeline, connects the appsink signal and only then sets
 * it playing, so no frame comes before the handler is in place.
 */
#include "tests/support/vp8_source/vp8_source.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <mutex>

namespace tests::vp8_source {

// The signal handler holds a raw pointer to this, so it must outlive the streaming.
struct Vp8Source::Impl {
  GstElement* pipe = nullptr;
  OnFrame onFrame;
};

std::unique_ptr<Vp8Source> Vp8Source::Start(OnFrame onFrame) {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  std::unique_ptr<Vp8Source> s(new Vp8Source());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->onFrame = std::move(onFrame);
  GError* err = nullptr;
  s->impl_->pipe = gst_parse_launch(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
      "vp8enc deadline=1 keyframe-max-dist=30 ! appsink name=sink emit-signals=true sync=false",
      &err);
  if (!s->impl_->pipe) {
    if (err) g_error_free(err);
    return nullptr;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(s->impl_->pipe), "sink");
  g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstAppSink* sink, gpointer user) -> GstFlowReturn {
                     GstSample* sample = gst_app_sink_pull_sample(sink);
                     if (!sample) return GST_FLOW_OK;
                     GstBuffer* b = gst_sample_get_buffer(sample);
                     GstMapInfo m;
                     if (b && gst_buffer_map(b, &m, GST_MAP_READ)) {
                       // The span points into the mapped buffer and is valid only during the call.
                       // A buffer without the delta flag is a key frame.
                       static_cast<Impl*>(user)->onFrame(std::span<const uint8_t>(m.data, m.size),
                                                         int64_t(GST_BUFFER_PTS(b)),
                                                         !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT));
                       gst_buffer_unmap(b, &m);
                     }
                     gst_sample_unref(sample);
                     return GST_FLOW_OK;
                   }),
                   s->impl_.get());
  // Drops the reference from the lookup; the pipeline keeps its own.
  gst_object_unref(sink);
  if (gst_element_set_state(s->impl_->pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return nullptr;
  return s;
}

Vp8Source::~Vp8Source() {
  // Going to NULL stops the streaming thread before impl_ is destroyed, so no callback can reach a
  // freed Impl. This also cleans up when Start fails to play.
  if (impl_ && impl_->pipe) {
    gst_element_set_state(impl_->pipe, GST_STATE_NULL);
    gst_object_unref(impl_->pipe);
  }
}

}  // namespace tests::vp8_source
