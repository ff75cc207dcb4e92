// One camera's encoding pipeline: the camera's source, an encoder and an
// appsink whose frames go to the pipeline's frame sinks (the camera's track).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gripton_remote_control/video_translator/frame_sink/frame_sink.h"
#include "platform/error.h"

namespace gripton_remote_control::video_translator::gstreamer {

using frame_sink::IFrameSink;

inline constexpr float videoClockRate = 90000;
// The shortest time between two key frames that receivers' requests force.
inline constexpr std::chrono::milliseconds kKeyFrameInterval{300};

struct PipelineState;

// A handle: copies refer to the same pipeline. A default-made Pipeline is
// empty (not built): number 0, no element; Start and Stop do nothing.
class Pipeline {
 public:
  Pipeline() = default;

  // Attaches the bus watch and the frame handler, then sets the pipeline
  // playing and returns at once; failures show on the bus (printed) and as
  // frames that never come. Only a built pipeline that has not been stopped
  // starts.
  void Start();
  // Sets the pipeline to the null state and releases it; no frame reaches a
  // sink after Stop returns. Further calls do nothing.
  void Stop();

  bool Empty() const { return state_ == nullptr; }
  int64_t id() const { return id_; }
  const std::string& codecName() const { return codecName_; }
  float clockRate() const { return clockRate_; }
  const std::vector<std::shared_ptr<IFrameSink>>& tracks() const { return tracks_; }

 private:
  friend std::pair<Pipeline, platform::Error> CreatePipeline(std::string_view, std::vector<std::shared_ptr<IFrameSink>>,
                                                             std::string_view, int64_t);
  std::shared_ptr<PipelineState> state_;
  std::vector<std::shared_ptr<IFrameSink>> tracks_;
  int64_t id_ = 0;
  std::string codecName_;
  float clockRate_ = 0;
};

// Builds camera `id`'s pipeline from the source description `src`, the
// encoder of `codecName` ("vp8", "vp9" or "h264") and an appsink, and makes it
// the camera's current pipeline: one built earlier for the same camera is
// stopped and released. Another codec, or a description that does not parse
// (a missing plugin included), gives an empty Pipeline and ErrSourcesGstreamer
// wrapped with the reason.
std::pair<Pipeline, platform::Error> CreatePipeline(std::string_view codecName,
                                                    std::vector<std::shared_ptr<IFrameSink>> tracks,
                                                    std::string_view src, int64_t id);

// The full description CreatePipeline builds, or an empty text for a codec it
// does not know.
std::string pipelineDescription(std::string_view codecName, std::string_view src);

}  // namespace gripton_remote_control::video_translator::gstreamer
