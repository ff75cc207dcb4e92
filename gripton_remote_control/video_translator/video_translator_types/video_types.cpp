/*
 * Turns the broadcast records into JSON and back. A field list pairs each key with its member, and
 * the plain records use one list in both directions, so their reader and writer cannot drift
 * apart. Records whose empty list needs a fixed form write their keys by hand and use the list
 * only for reading, so a new field there has to be added in both places. ChangeStreamResult has no
 * list and is handled by hand both ways.
 */
#include "gripton_remote_control/video_translator/video_translator_types/video_types.h"

namespace gripton_remote_control::video_translator::video_translator_types {

namespace {

using lmf_lib::helpers::json::ReadFields;
using lmf_lib::helpers::json::WriteFields;

// The generic v lets one list serve a const record when writing and a mutable one when reading.
constexpr auto kCameraFields = [](auto& v, auto&& f) { f("participant_name", v.ParticipantName); };
constexpr auto kContextFields = [](auto& v, auto&& f) {
  f("room_name", v.RoomName);
  f("cameras", v.Cameras);
  f("main_camera_name", v.MainCameraName);
};
constexpr auto kDeniedFields = [](auto& v, auto&& f) { f("message", v.Message); };
constexpr auto kStreamDataFields = [](auto& v, auto&& f) {
  f("sources", v.Sources);
  f("main_source_id", v.MainSourceId);
};
constexpr auto kNewResultFields = [](auto& v, auto&& f) {
  f("RoomName", v.RoomName);
  f("Users", v.Users);
};

}  // namespace

void to_json(Json& j, const VideoCamera& v) { WriteFields(j, v, kCameraFields); }
void from_json(const Json& j, VideoCamera& v) { ReadFields(j, v, kCameraFields); }

void to_json(Json& j, const VideoStreamContext& v) {
  j = Json::object();
  // An empty camera list is written as [], which the service expects.
  j["room_name"] = v.RoomName;
  j["cameras"] = Json::array();
  for (const auto& c : v.Cameras) j["cameras"].push_back(c);
  j["main_camera_name"] = v.MainCameraName;
}
void from_json(const Json& j, VideoStreamContext& v) { ReadFields(j, v, kContextFields); }

void to_json(Json& j, const VideoStreamConnectionDeniedMessage& v) { WriteFields(j, v, kDeniedFields); }
void from_json(const Json& j, VideoStreamConnectionDeniedMessage& v) { ReadFields(j, v, kDeniedFields); }

void to_json(Json& j, const StreamData& v) {
  j = Json::object();
  // No sources becomes null rather than [], unlike the cameras of VideoStreamContext.
  if (v.Sources.empty()) {
    j["sources"] = nullptr;
  } else {
    j["sources"] = v.Sources;
  }
  j["main_source_id"] = v.MainSourceId;
}
void from_json(const Json& j, StreamData& v) { ReadFields(j, v, kStreamDataFields); }

void to_json(Json& j, const NewStreamResult& v) {
  j = Json::object();
  j["RoomName"] = v.RoomName;
  if (v.Users.empty()) {
    j["Users"] = nullptr;
  } else {
    j["Users"] = v.Users;
  }
}
void from_json(const Json& j, NewStreamResult& v) { ReadFields(j, v, kNewResultFields); }

void to_json(Json& j, const ChangeStreamResult& v) {
  j = Json::object();
  // A list that is present but empty is written as [], so it stays distinct from null.
  if (v.Users) {
    j["Users"] = *v.Users;
  } else {
    j["Users"] = nullptr;
  }
}
void from_json(const Json& j, ChangeStreamResult& v) {
  const Json* users = lmf_lib::helpers::json::Find(j, "Users");
  // A missing key and null both leave v.Users as it was, which in a fresh record means no list.
  if (users == nullptr || users->is_null()) return;
  v.Users = users->get<std::vector<std::string>>();
}

}  // namespace gripton_remote_control::video_translator::video_translator_types
