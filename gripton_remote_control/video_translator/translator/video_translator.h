// The video translator: puts the chosen cameras into one LiveKit room, one
// publishing participant per camera, and changes or ends that broadcast.
//
// The video stream manager runs the operations that change the broadcast
// (start, change, stop, camera removal) one at a time; the list of
// participants has a lock of its own, so the readers (GetTotalUsers,
// GetMainParticipantName) answer at once while a start waits for the media
// server. The network and camera steps go through TranslatorBackend so that
// tests can make any of them fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/video_translator/frame_sink/frame_sink.h"
#include "gripton_remote_control/video_translator/gstreamer/pipeline.h"
#include "gripton_remote_control/video_translator/gstreamer/sources.h"
#include "gripton_remote_control/video_translator/video_translator_types/video_types.h"
#include "platform/error.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {
class LocalVideoTrack;
}

namespace gripton_remote_control::video_translator::translator {

using app_context::context_types::VideoConfig;
using gstreamer::DeviceAddHandler;
using gstreamer::DeviceDeleteHandler;
using platform::Error;
using video_translator_types::ChangeStreamData;
using video_translator_types::ChangeStreamResult;
using video_translator_types::NewStreamData;
using video_translator_types::NewStreamResult;
using video_translator_types::Source;

// Writes each pipeline frame to a LiveKit track.
std::shared_ptr<frame_sink::IFrameSink> NewTrackFrameSink(std::shared_ptr<livekit_client::webrtc::LocalVideoTrack> track);

// The room-service calls the translator makes. Rooms and participants are
// named by their texts; only the room's name is used of its record.
class IRoomService {
 public:
  virtual ~IRoomService() = default;
  // The created room's name.
  virtual std::pair<std::string, Error> CreateRoom(const std::string& name) = 0;
  // The names of the listed rooms.
  virtual std::pair<std::vector<std::string>, Error> ListRooms(const std::string& name) = 0;
  // The identities of the room's participants.
  virtual std::pair<std::vector<std::string>, Error> ListParticipants(const std::string& room) = 0;
  virtual Error RemoveParticipant(const std::string& room, const std::string& identity) = 0;
  virtual Error DeleteRoom(const std::string& room) = 0;
};

// The room-service client of the media server at `cfg.LivekitUrl`. Every call
// ends after `timeout`, so a dead server never holds the caller's lock long.
std::shared_ptr<IRoomService> NewRoomService(const VideoConfig& cfg,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A joined publisher: the connection that keeps it in the room and the sink
// its camera's frames go to.
struct Publisher {
  std::shared_ptr<void> connection;
  std::shared_ptr<frame_sink::IFrameSink> sink;
};

struct TranslatorBackend {
  std::function<std::pair<std::vector<Source>, Error>(DeviceAddHandler, DeviceDeleteHandler)> listCameras;
  std::function<bool(const Source&)> probeCamera;
  std::function<std::expected<VideoConfig, Error>()> videoConfig;
  // Publisher token for (room, channel, camera number).
  std::function<std::pair<std::string, Error>(const std::string&, const std::string&, int64_t)> getToken;
  // Joins the room at url with the token and publishes camera n's VP8 track.
  // `lost` is called (from the connection's own thread) when the connection
  // to the media server is given up for good: reconnection failed, or the
  // server sent the participant away.
  std::function<std::pair<Publisher, Error>(const std::string& url, const std::string& token, int64_t n,
                                            std::function<void()> lost)>
      publish;
  std::shared_ptr<IRoomService> rooms;
};

// The real cameras, token service, media server and configuration.
TranslatorBackend DefaultBackend(const VideoConfig& cfg);

// Whether two cameras are the same one: same display name and same number.
bool SameCamera(const Source& a, const Source& b);

// Keeps the user's choice across listings: appends the reported cameras that
// `current` lacks (not selected), then drops the entries no longer reported.
// Kept entries keep their selection and size.
std::vector<Source> compareSources(const std::vector<Source>& reported, std::vector<Source> current);

// One camera's publisher in the room. Its start runs on a task of its own
// while other threads read its name and number.
class RoomParticipant : public std::enable_shared_from_this<RoomParticipant> {
 public:
  explicit RoomParticipant(std::string roomName) : roomName_(std::move(roomName)) {}
  // Token, join, publish, pipeline, start; the first failure is returned
  // (also logged) and the participant keeps the state it reached. `lost` is
  // called once if the media server connection is given up while the
  // participant has not been stopped.
  Error StartVideoStream(const TranslatorBackend& backend, const std::string& channelId, int64_t cameraNumber,
                         std::function<void()> lost = nullptr);
  // Stops the pipeline and leaves the room connection.
  void Stop();

  int64_t CameraNumber() const;
  std::string ParticipantName() const;
  // The media server connection was given up (and Stop has not run since).
  bool Lost() const;

 private:
  void markLost();

  std::string roomName_;
  mutable std::mutex mu_;  // guards the fields below
  gstreamer::Pipeline pipeline_;
  std::string participantName_;
  std::shared_ptr<void> connection_;
  bool stopped_ = false;
  bool lost_ = false;
};

class IVideoTranslator {
 public:
  virtual ~IVideoTranslator() = default;
  virtual std::pair<std::vector<Source>, Error> GetSources(DeviceAddHandler deviceAdd,
                                                           DeviceDeleteHandler deviceDelete) = 0;
  virtual std::pair<NewStreamResult, Error> StartStream(const NewStreamData& data, DeviceAddHandler deviceAdd,
                                                        DeviceDeleteHandler deviceDelete) = 0;
  virtual std::pair<ChangeStreamResult, Error> ChangeStream(const ChangeStreamData& data,
                                                            DeviceAddHandler deviceAdd,
                                                            DeviceDeleteHandler deviceDelete) = 0;
  virtual Error StopStream() = 0;
  virtual Error DeleteDeviceTranslation(int64_t cameraNumber) = 0;
  virtual std::string GetMainParticipantName(int64_t cameraNumber) const = 0;
  virtual std::vector<std::string> GetTotalUsers() const = 0;
  // Where the news of a participant whose media server connection was given
  // up goes (its camera number), from the connection's thread; the receiver
  // must not block.
  virtual void SetOnParticipantLost(std::function<void(int64_t cameraNumber)> handler) { (void)handler; }
  // Ends every participant whose connection was given up: its pipeline stops
  // and it leaves the list (and the room, as far as the server answers). The
  // camera numbers ended.
  virtual std::vector<int64_t> EndLostParticipants() { return {}; }
};

class VideoTranslator : public IVideoTranslator {
 public:
  explicit VideoTranslator(TranslatorBackend backend);
  ~VideoTranslator() override;

  std::pair<std::vector<Source>, Error> GetSources(DeviceAddHandler deviceAdd,
                                                   DeviceDeleteHandler deviceDelete) override;
  std::pair<NewStreamResult, Error> StartStream(const NewStreamData& data, DeviceAddHandler deviceAdd,
                                                DeviceDeleteHandler deviceDelete) override;
  std::pair<ChangeStreamResult, Error> ChangeStream(const ChangeStreamData& data, DeviceAddHandler deviceAdd,
                                                    DeviceDeleteHandler deviceDelete) override;
  Error StopStream() override;
  Error DeleteDeviceTranslation(int64_t cameraNumber) override;
  std::string GetMainParticipantName(int64_t cameraNumber) const override;
  std::vector<std::string> GetTotalUsers() const override;
  void SetOnParticipantLost(std::function<void(int64_t cameraNumber)> handler) override;
  std::vector<int64_t> EndLostParticipants() override;

 private:
  struct LostSink {
    std::mutex mu;
    std::function<void(int64_t)> handler;
  };
  std::vector<std::shared_ptr<RoomParticipant>> participantsCopy() const;
  std::string roomNameCopy() const;

  std::pair<std::vector<Source>, Error> checkCameraAvailable(const std::vector<Source>& wanted,
                                                             const DeviceAddHandler& deviceAdd,
                                                             const DeviceDeleteHandler& deviceDelete);
  std::pair<std::vector<std::string>, Error> startAndUpdateParticipant(const std::vector<Source>& cameras,
                                                                       const std::string& room, Error err,
                                                                       const std::string& channelId);

  TranslatorBackend backend_;
  std::shared_ptr<LostSink> lost_ = std::make_shared<LostSink>();
  mutable std::mutex mu_;  // guards participants_ and roomName_ (never held across a wait)
  std::vector<std::shared_ptr<RoomParticipant>> participants_;
  std::string roomName_;
};

std::unique_ptr<VideoTranslator> NewVideoTranslator(const VideoConfig& cfg);

}  // namespace gripton_remote_control::video_translator::translator
