// The video translator: puts the chosen cameras into one LiveKit room, one
// publishing participant per camera, and changes or ends that broadcast.
//
// Not thread-safe on its own: the video stream manager calls every operation
// under its lock. The network and camera steps go through TranslatorBackend
// so that tests can make any of them fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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
  std::function<std::pair<Publisher, Error>(const std::string& url, const std::string& token, int64_t n)> publish;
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

// One camera's publisher in the room.
class RoomParticipant {
 public:
  explicit RoomParticipant(std::string roomName) : roomName_(std::move(roomName)) {}
  // Token, join, publish, pipeline, start; the first failure is returned
  // (also logged) and the participant keeps the state it reached.
  Error StartVideoStream(const TranslatorBackend& backend, const std::string& channelId, int64_t cameraNumber);
  // Stops the pipeline and leaves the room connection.
  void Stop();

  int64_t CameraNumber() const { return pipeline_.id(); }
  const std::string& ParticipantName() const { return participantName_; }

 private:
  std::string roomName_;
  gstreamer::Pipeline pipeline_;
  std::string participantName_;
  std::shared_ptr<void> connection_;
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

 private:
  std::pair<std::vector<Source>, Error> checkCameraAvailable(const std::vector<Source>& wanted,
                                                             const DeviceAddHandler& deviceAdd,
                                                             const DeviceDeleteHandler& deviceDelete);
  std::pair<std::vector<std::string>, Error> startAndUpdateParticipant(const std::vector<Source>& cameras,
                                                                       const std::string& room, Error err,
                                                                       const std::string& channelId);

  TranslatorBackend backend_;
  std::vector<std::shared_ptr<RoomParticipant>> participants_;
  std::string roomName_;
};

std::unique_ptr<VideoTranslator> NewVideoTranslator(const VideoConfig& cfg);

}  // namespace gripton_remote_control::video_translator::translator
