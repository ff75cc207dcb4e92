// The media server's room-service API (LiveKit's RoomService over Twirp:
// HTTP POST of Protocol Buffers bodies to "/twirp/livekit.RoomService/<Method>"),
// each call authorised by a freshly signed access token.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gripton_remote_control/video_translator/livekit_client/access_token.h"
#include "gripton_remote_control/video_translator/livekit_client/livekit.pb.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::video_translator::livekit_client {

// Header fields, in order.
using Header = std::vector<std::pair<std::string, std::string>>;

// "ws..." becomes "http..." (ws:// -> http://, wss:// -> https://); anything
// else is returned unchanged.
std::string ToHttpURL(std::string_view url);

// {"Authorization": "Bearer <token>"}
Header newHeaderWithToken(const std::string& token);

// Which grant a call's token carries: room creation, room listing, or
// administration of the request's room.
enum class GrantKind { kRoomCreate, kRoomList, kRoomAdmin };

// method, request, response, grant
#define LIVEKIT_ROOM_SERVICE_METHODS(X)                                                       \
  X(CreateRoom, CreateRoomRequest, Room, kRoomCreate)                                         \
  X(ListRooms, ListRoomsRequest, ListRoomsResponse, kRoomList)                                \
  X(DeleteRoom, DeleteRoomRequest, DeleteRoomResponse, kRoomCreate)                           \
  X(ListParticipants, ListParticipantsRequest, ListParticipantsResponse, kRoomAdmin)          \
  X(GetParticipant, RoomParticipantIdentity, ParticipantInfo, kRoomAdmin)                     \
  X(RemoveParticipant, RoomParticipantIdentity, RemoveParticipantResponse, kRoomAdmin)        \
  X(MutePublishedTrack, MuteRoomTrackRequest, MuteRoomTrackResponse, kRoomAdmin)              \
  X(UpdateParticipant, UpdateParticipantRequest, ParticipantInfo, kRoomAdmin)                 \
  X(UpdateSubscriptions, UpdateSubscriptionsRequest, UpdateSubscriptionsResponse, kRoomAdmin) \
  X(UpdateRoomMetadata, UpdateRoomMetadataRequest, Room, kRoomAdmin)                          \
  X(SendData, SendDataRequest, SendDataResponse, kRoomAdmin)

// Holds no mutable state after construction: calls may run concurrently.
// Calls have no time-out of their own; the caller's context ends them.
class RoomServiceClient {
 public:
  // `url` is the media server's address (ws, wss, http or https).
  RoomServiceClient(std::string url, std::string apiKey, std::string apiSecret);

#define LIVEKIT_DECLARE_METHOD(method, request, response, grant) \
  std::expected<livekit::response, platform::Error> method(const platform::Context& ctx, const livekit::request& req) const;
  LIVEKIT_ROOM_SERVICE_METHODS(LIVEKIT_DECLARE_METHOD)
#undef LIVEKIT_DECLARE_METHOD

  // An unsigned token carrying the client's key and secret only.
  AccessToken CreateToken() const { return AccessToken(apiKey_, apiSecret_); }

  const std::string& BaseURL() const { return baseUrl_; }

 private:
  // Signs the call's token and posts `req`; `resp` takes the decoded answer.
  platform::Error Invoke(const platform::Context& ctx, std::string_view method, const VideoGrant& grant,
                         const google::protobuf::MessageLite& req, google::protobuf::MessageLite& resp) const;

  std::string baseUrl_;
  std::string apiKey_;
  std::string apiSecret_;  // never logged
};

}  // namespace gripton_remote_control::video_translator::livekit_client
