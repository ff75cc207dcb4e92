// The receiving end of a camera pipeline: every encoded frame that the
// pipeline's encoder produces is written to each of its sinks, in order.
// Kept free of GStreamer so that the track side compiles without it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/error.h"

namespace gripton_remote_control::video_translator::frame_sink {

// One encoded frame (a whole VP8/VP9 frame or an H.264 access unit in
// byte-stream form). Times are nanoseconds of the pipeline's running time;
// -1 when the encoder set none.
struct EncodedFrame {
  std::span<const uint8_t> Data;  // valid only during WriteFrame: copy what is kept
  int64_t Timestamp = -1;         // presentation time
  int64_t Duration = -1;
  bool KeyFrame = false;  // decodable without earlier frames
};

class IFrameSink {
 public:
  virtual ~IFrameSink() = default;
  // Called on the pipeline's streaming thread, one frame at a time and never
  // after the pipeline's Stop has returned. It should not block: the encoder
  // waits meanwhile. A returned error is logged and the frame is dropped for
  // this sink only.
  virtual platform::Error WriteFrame(const EncodedFrame& frame) = 0;
  // Where the receivers' requests for a key frame go (a viewer that lost
  // pictures); the pipeline that feeds this sink sets it. The request may
  // come from any thread and must not block.
  virtual void OnKeyFrameRequest(std::function<void()> request) { (void)request; }
};

}  // namespace gripton_remote_control::video_translator::frame_sink
