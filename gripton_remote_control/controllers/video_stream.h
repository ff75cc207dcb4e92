// What the video routes use of the video broadcast: the video stream
// manager's operations, its one-time initialisation and the way to reach it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "gripton_remote_control/video_translator/video_translator_types/video_types.h"
#include "platform/chan.h"
#include "platform/error.h"

namespace gripton_remote_control::controllers::video {

namespace vtt = video_translator::video_translator_types;

struct ManagerConfig {
  platform::Chan<models::rcm::types::Feedback> SystemEvents = platform::Chan<models::rcm::types::Feedback>::Nil();
  std::optional<app_context::context_types::VideoConfig> Config;
  std::string Pin;        // the cloud link's token
  std::string ChannelId;  // the device's channel on the cloud link
};

class IVideoStreamManager {
 public:
  virtual ~IVideoStreamManager() = default;
  virtual std::expected<vtt::StreamState, platform::Error> GetStreamState() = 0;
  virtual vtt::StreamState SetDefaultChooseState() = 0;
  virtual std::expected<vtt::NewStreamResult, platform::Error> StartStream(const vtt::StreamData& data) = 0;
  virtual std::expected<vtt::ChangeStreamResult, platform::Error> ChangeStream(const vtt::StreamData& data) = 0;
  virtual platform::Error StopStream() = 0;
  // Sends "VIDEO_STREAM_ERROR" with `text` on the manager's system events.
  virtual void VideoStreamErrorCallbacks(const std::string& text) = 0;
};

// Creates the video stream manager once (a second call with one in place
// does nothing); fails on an incomplete configuration.
platform::Error Init(const ManagerConfig& config);

// The video stream manager, or null before Init and after a stop that
// dropped it.
std::shared_ptr<IVideoStreamManager> GetVideoStreamManager();

}  // namespace gripton_remote_control::controllers::video
