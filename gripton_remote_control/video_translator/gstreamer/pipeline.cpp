// Camera encoding pipelines and the frame path from the appsink to the sinks.
#include "gripton_remote_control/video_translator/gstreamer/pipeline.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/video_translator/gstreamer/gst_internal.h"
#include "gripton_remote_control/video_translator/gstreamer/key_frame_limiter.h"
#include "gripton_remote_control/video_translator/video_translator_types/video_errors.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::video_translator::gstreamer {

namespace vtt = video_translator_types;
using internal::EnsureGstInit;

// One built pipeline. The frame handler is bound to this object, so frames
// of a replaced pipeline never reach another pipeline's sinks.
struct PipelineState : std::enable_shared_from_this<PipelineState> {
  PipelineState(int64_t id, std::vector<std::shared_ptr<IFrameSink>> tracks, GstElement* element)
      : id(id), tracks(std::move(tracks)), element(element) {}
  ~PipelineState() { stop(false); }

  void start();
  // `unregister`: also drop the registry entry when it is this pipeline.
  void stop(bool unregister);
  // Asks the encoder for a key frame, at most once per kKeyFrameInterval; a
  // request inside the interval is answered at its end.
  void requestKeyFrame();
  // The deferred request's timer `id` fired.
  void keyFrameDue(GstClockID id);

  const int64_t id;
  const std::vector<std::shared_ptr<IFrameSink>> tracks;
  // False once Stop has begun: frames still in flight are dropped.
  std::atomic<bool> flowing{false};

  std::mutex mu;  // start and stop
  GstElement* element;
  GstElement* appsink = nullptr;
  gulong sampleHandler = 0;
  GSource* busWatch = nullptr;
  bool started = false;
  bool stopped = false;
  KeyFrameLimiter keyFrames{kKeyFrameInterval};  // guarded by mu
  // The timer of the deferred key-frame request, on the system clock; a
  // reference of ours. Guarded by mu.
  GstClockID keyFrameTimer = nullptr;
};

namespace {

struct CodecSegment {
  std::string_view codecName;
  std::string_view segment;
};

constexpr CodecSegment kCodecSegments[] = {
    {"vp8", " ! vp8enc error-resilient=partitions keyframe-max-dist=10 auto-alt-ref=true cpu-used=5 deadline=1 ! "},
    {"vp9", " ! vp9enc ! "},
    {"h264",
     " ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast tune=zerolatency key-int-max=20 ! "
     "video/x-h264,stream-format=byte-stream ! "},
};

// The current pipeline of each camera number.
std::mutex pipelinesLock;
std::map<int64_t, std::shared_ptr<PipelineState>> pipelines;

int64_t clockTime(GstClockTime t) { return GST_CLOCK_TIME_IS_VALID(t) ? static_cast<int64_t>(t) : -1; }

void handlePipelineBuffer(PipelineState& state, GstBuffer* buffer) {
  if (!state.flowing.load(std::memory_order_acquire)) {
    logger::Error()
        .Int("pipeline_id", state.id)
        .Err(platform::Error::New("буффер игнорируется. Pipeline с таким id не существует"))
        .Send();
    return;
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  frame_sink::EncodedFrame frame;
  frame.Data = std::span<const uint8_t>(map.data, map.size);
  frame.Timestamp = clockTime(GST_BUFFER_PTS(buffer));
  frame.Duration = clockTime(GST_BUFFER_DURATION(buffer));
  frame.KeyFrame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  for (const auto& track : state.tracks) {
    platform::Error err;
    try {
      err = track->WriteFrame(frame);
    } catch (const std::exception& e) {
      err = platform::Error::New(e.what());
    } catch (...) {
      err = platform::Error::New("unknown exception");
    }
    if (err) {
      logger::Error().Err(err).Msg(
          "Принятие данные с gstreamer: что-то пошло не так при извлечении данных и записывании их в треки");
    }
  }
  gst_buffer_unmap(buffer, &map);
}

GstFlowReturn gstreamer_send_new_sample_handler(GstElement* appsink, gpointer data) {
  GstSample* sample = nullptr;
  g_signal_emit_by_name(appsink, "pull-sample", &sample);
  if (sample == nullptr) return GST_FLOW_OK;
  if (GstBuffer* buffer = gst_sample_get_buffer(sample)) handlePipelineBuffer(*static_cast<PipelineState*>(data), buffer);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

gboolean gstreamer_send_bus_call(GstBus*, GstMessage* message, gpointer) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      g_print("End of stream\n");
      break;
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      g_free(debug);
      g_printerr("Error: %s\n", error->message);
      g_error_free(error);
      break;
    }
    default:
      break;
  }
  return TRUE;
}

}  // namespace

void PipelineState::start() {
  std::lock_guard lock(mu);
  if (started || stopped) return;
  started = true;
  GstBus* bus = gst_element_get_bus(element);
  busWatch = internal::AddBusWatch(bus, gstreamer_send_bus_call, nullptr);
  gst_object_unref(bus);
  if (GST_IS_BIN(element)) appsink = gst_bin_get_by_name(GST_BIN(element), "appsink");
  if (appsink != nullptr) {
    g_object_set(appsink, "emit-signals", TRUE, nullptr);
    sampleHandler = g_signal_connect_data(appsink, "new-sample", G_CALLBACK(gstreamer_send_new_sample_handler), this,
                                          nullptr, GConnectFlags(0));
  }
  flowing.store(true, std::memory_order_release);
  gst_element_set_state(element, GST_STATE_PLAYING);
}

namespace {

// The system clock (monotonic) times the key-frame requests; its timers run
// on GStreamer's one clock thread, so a camera costs no thread of its own.
KeyFrameLimiter::Time clockNow(GstClock* clock) { return KeyFrameLimiter::Time(gst_clock_get_time(clock)); }

// An upstream force-key-unit event: the encoder makes its next frame a key frame.
void forceKeyUnit(GstElement* sink) {
  GstStructure* s = gst_structure_new("GstForceKeyUnit", "running-time", G_TYPE_UINT64, GST_CLOCK_TIME_NONE,
                                      "all-headers", G_TYPE_BOOLEAN, TRUE, "count", G_TYPE_UINT, 0u, nullptr);
  gst_element_send_event(sink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  gst_object_unref(sink);
}

gboolean onKeyFrameDue(GstClock*, GstClockTime, GstClockID id, gpointer data) {
  if (auto state = static_cast<std::weak_ptr<PipelineState>*>(data)->lock()) state->keyFrameDue(id);
  return TRUE;
}

void unscheduleTimer(GstClockID id) {
  if (id == nullptr) return;
  gst_clock_id_unschedule(id);
  gst_clock_id_unref(id);
}

}  // namespace

void PipelineState::requestKeyFrame() {
  GstElement* sink = nullptr;
  GstClockID obsolete = nullptr;
  GstClock* clock = gst_system_clock_obtain();
  {
    std::lock_guard lock(mu);
    if (started && !stopped && appsink != nullptr) {
      // A viewer that floods requests must not make every frame a key frame.
      const auto decision = keyFrames.Request(clockNow(clock));
      if (decision.sendNow) sink = GST_ELEMENT(gst_object_ref(appsink));
      if (decision.dueAt) {
        const auto due = GstClockTime(decision.dueAt->count());
        obsolete = std::exchange(keyFrameTimer, gst_clock_new_single_shot_id(clock, due));
        gst_clock_id_wait_async(keyFrameTimer, onKeyFrameDue, new std::weak_ptr<PipelineState>(weak_from_this()),
                                [](gpointer data) { delete static_cast<std::weak_ptr<PipelineState>*>(data); });
      }
    }
  }
  gst_object_unref(clock);
  unscheduleTimer(obsolete);
  if (sink != nullptr) forceKeyUnit(sink);
}

void PipelineState::keyFrameDue(GstClockID id) {
  GstElement* sink = nullptr;
  GstClock* clock = gst_system_clock_obtain();
  {
    std::lock_guard lock(mu);
    if (id != keyFrameTimer) {
      gst_object_unref(clock);
      return;  // replaced, or taken by stop
    }
    keyFrameTimer = nullptr;
    if (!stopped && appsink != nullptr && keyFrames.Due(clockNow(clock))) sink = GST_ELEMENT(gst_object_ref(appsink));
  }
  gst_object_unref(clock);
  gst_clock_id_unref(id);  // ours; the clock keeps its own until the callback returns
  if (sink != nullptr) forceKeyUnit(sink);
}

void PipelineState::stop(bool unregister) {
  GstClockID timer = nullptr;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    timer = std::exchange(keyFrameTimer, nullptr);
    flowing.store(false, std::memory_order_release);
    // Returns once the streaming threads have left the frame handler.
    gst_element_set_state(element, GST_STATE_NULL);
    if (appsink != nullptr) {
      g_signal_handler_disconnect(appsink, sampleHandler);
      gst_object_unref(appsink);
      appsink = nullptr;
    }
    if (busWatch != nullptr) {
      g_source_destroy(busWatch);
      g_source_unref(busWatch);
      busWatch = nullptr;
    }
    gst_object_unref(element);
    element = nullptr;
  }
  unscheduleTimer(timer);
  if (unregister) {
    std::shared_ptr<PipelineState> self;  // released after the lock
    std::lock_guard lock(pipelinesLock);
    if (auto it = pipelines.find(id); it != pipelines.end() && it->second.get() == this) {
      self = std::move(it->second);
      pipelines.erase(it);
    }
  }
}

void Pipeline::Start() {
  if (state_) state_->start();
}

void Pipeline::Stop() {
  if (state_) state_->stop(true);
}

std::string pipelineDescription(std::string_view codecName, std::string_view src) {
  for (const auto& c : kCodecSegments) {
    if (c.codecName == codecName) return std::string(src).append(c.segment).append("appsink name=appsink");
  }
  return {};
}

std::pair<Pipeline, platform::Error> CreatePipeline(std::string_view codecName,
                                                    std::vector<std::shared_ptr<IFrameSink>> tracks,
                                                    std::string_view src, int64_t id) {
  const std::string description = pipelineDescription(codecName, src);
  if (description.empty()) {
    return {Pipeline{}, vtt::WrapError(vtt::ErrSourcesGstreamer, platform::GoSprintf("Unhandled codec: %s", codecName))};
  }
  EnsureGstInit();
  Pipeline pipeline;
  std::shared_ptr<PipelineState> replaced;
  {
    std::lock_guard lock(pipelinesLock);
    GError* error = nullptr;
    GstElement* element = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    if (error != nullptr || element == nullptr) {
      const std::string reason = error != nullptr ? error->message : "pipeline not created";
      if (error != nullptr) g_error_free(error);
      if (element != nullptr) gst_object_unref(element);
      return {Pipeline{}, vtt::WrapError(vtt::ErrSourcesGstreamer, reason)};
    }
    auto state = std::make_shared<PipelineState>(id, tracks, element);
    for (const auto& track : tracks) {
      if (!track) continue;
      track->OnKeyFrameRequest([weak = std::weak_ptr<PipelineState>(state)] {
        if (auto s = weak.lock()) s->requestKeyFrame();
      });
    }
    auto& slot = pipelines[id];
    replaced = std::move(slot);
    slot = state;
    pipeline.state_ = std::move(state);
  }
  pipeline.tracks_ = std::move(tracks);
  pipeline.id_ = id;
  pipeline.codecName_ = std::string(codecName);
  pipeline.clockRate_ = videoClockRate;
  // Its frames must not keep flowing beside the new one's.
  if (replaced) replaced->stop(false);
  return {std::move(pipeline), {}};
}

}  // namespace gripton_remote_control::video_translator::gstreamer
