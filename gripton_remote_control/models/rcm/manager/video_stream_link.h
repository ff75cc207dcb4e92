// What the handling of cloud messages needs of the video stream manager. The
// video stream manager exists only between "/video_stream/init" and the stop
// that forgets it; the lookup gives null outside that time.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "gripton_remote_control/video_translator/video_translator_types/stream_state.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm {

class IVideoStreamLink {
 public:
  virtual ~IVideoStreamLink() = default;
  // The state, also with an error (the state is still usable then).
  virtual std::pair<video_translator::video_translator_types::StreamState, platform::Error> GetStreamState() = 0;
  virtual platform::Error StopStream() = 0;
  // Answer a viewer's request through the mode manager; failures are logged.
  virtual void SendConnectionAccepted() = 0;
  virtual void SendConnectionDenied(std::string_view message) = 0;
  // Drops the manager once the cloud link has ended, so the next Init
  // starts afresh with the new pin and channel.
  virtual void Forget() {}
};

// Installed by the video stream manager; until then there is none.
using VideoStreamLookup = std::function<std::shared_ptr<IVideoStreamLink>()>;
void SetVideoStreamLookup(VideoStreamLookup lookup);
std::shared_ptr<IVideoStreamLink> CurrentVideoStream();

}  // namespace gripton_remote_control::models::rcm
