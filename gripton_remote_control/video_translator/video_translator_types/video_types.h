// Records shared by the layers of the video broadcast: the mode payloads sent
// to the cloud service, the bodies of the start and change requests and the
// data of their replies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gripton_remote_control/video_translator/video_translator_types/stream_state.h"

namespace gripton_remote_control::video_translator::video_translator_types {

// One camera's participant in the room.
struct VideoCamera {
  std::string ParticipantName;  // "participant_name"

  friend bool operator==(const VideoCamera&, const VideoCamera&) = default;
};

// The broadcast as the cloud service is told of it.
struct VideoStreamContext {
  std::string RoomName;              // "room_name": "room-" and the pin
  std::vector<VideoCamera> Cameras;  // "cameras": [] when there is no participant, never null
  std::string MainCameraName;        // "main_camera_name": empty when none

  friend bool operator==(const VideoStreamContext&, const VideoStreamContext&) = default;
};

struct VideoStreamConnectionDeniedMessage {
  std::string Message;  // "message": why a viewer was refused

  friend bool operator==(const VideoStreamConnectionDeniedMessage&,
                         const VideoStreamConnectionDeniedMessage&) = default;
};

// Body of "/video_stream/start" and "/video_stream/change".
struct StreamData {
  std::vector<Source> Sources;  // "sources"
  int64_t MainSourceId = 0;     // "main_source_id"

  friend bool operator==(const StreamData&, const StreamData&) = default;
};

// In-process requests of the video stream manager to the translator.
struct NewStreamData {
  std::string Token;  // the cloud link's pin
  std::string ChannelId;
  std::vector<Source> SelectedSources;
};

struct ChangeStreamData {
  std::string ChannelId;
  std::vector<Source> SelectedSources;
};

// Data of a successful start reply: keys are the field names.
struct NewStreamResult {
  std::string RoomName;            // "RoomName"
  std::vector<std::string> Users;  // "Users": participant names

  friend bool operator==(const NewStreamResult&, const NewStreamResult&) = default;
};

// Data of a successful change reply; Users is null when no broadcast ran.
struct ChangeStreamResult {
  std::optional<std::vector<std::string>> Users;  // "Users"

  friend bool operator==(const ChangeStreamResult&, const ChangeStreamResult&) = default;
};

void to_json(Json& j, const VideoCamera& v);
void from_json(const Json& j, VideoCamera& v);
void to_json(Json& j, const VideoStreamContext& v);
void from_json(const Json& j, VideoStreamContext& v);
void to_json(Json& j, const VideoStreamConnectionDeniedMessage& v);
void from_json(const Json& j, VideoStreamConnectionDeniedMessage& v);
void to_json(Json& j, const StreamData& v);
void from_json(const Json& j, StreamData& v);
void to_json(Json& j, const NewStreamResult& v);
void from_json(const Json& j, NewStreamResult& v);
void to_json(Json& j, const ChangeStreamResult& v);
void from_json(const Json& j, ChangeStreamResult& v);

}  // namespace gripton_remote_control::video_translator::video_translator_types
