// Asks the token service for a camera publisher's access token to the
// broadcast's room.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "lmf_lib/helpers/json/json.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::video_translator::auth_service {

using lmf_lib::helpers::json::Json;

// The request body.
struct PublisherData {
  std::string RoomName;  // "room_name"
  std::string ChannelId;  // "channel_id"
  int64_t SourceId = 0;  // "source_id"
};

struct Data {
  std::string Token;  // "token"
};

// The reply of status 200.
struct TokenResponse {
  std::string ProtocolVersion;  // "protocol_version"
  int64_t Status = 0;           // "status"
  std::string ErrorText;        // "error_text"
  auth_service::Data Data;      // "data"
};

// The reply of any other status.
struct ErrorResponse {
  std::string Error;  // "error"
};

void to_json(Json& j, const PublisherData& v);
void from_json(const Json& j, PublisherData& v);
void from_json(const Json& j, Data& v);
void from_json(const Json& j, TokenResponse& v);
void from_json(const Json& j, ErrorResponse& v);

using VideoConfigSource = std::function<std::expected<app_context::context_types::VideoConfig, platform::Error>()>;

class AuthService {
 public:
  // The request gives up after this long (the caller holds the video stream
  // manager's lock meanwhile).
  static constexpr std::chrono::milliseconds kRequestTimeout{15000};

  // Reads AuthUrl from the process's configuration at each request.
  AuthService();
  explicit AuthService(VideoConfigSource config, std::chrono::milliseconds timeout = kRequestTimeout);

  // POSTs {"room_name","channel_id","source_id"} as JSON to AuthUrl and gives
  // the reply's "data"."token". Every error matches
  // ErrTokenAuthPublisherEmptyFiled (an empty room or channel, a negative
  // camera number: nothing is sent) or ErrTokenAuthPublisherJWT. TLS peers
  // are verified; the token is never logged. `ctx` ends the request early.
  std::pair<std::string, platform::Error> GetToken(std::string_view roomName, std::string_view channelId,
                                                   int64_t sourceId) const;
  std::pair<std::string, platform::Error> GetToken(const platform::Context& ctx, std::string_view roomName,
                                                   std::string_view channelId, int64_t sourceId) const;

 private:
  VideoConfigSource config_;
  std::chrono::milliseconds timeout_;
};

}  // namespace gripton_remote_control::video_translator::auth_service
