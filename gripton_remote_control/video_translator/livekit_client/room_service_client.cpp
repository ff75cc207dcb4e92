/*
 * Turns a typed room-service request into one authenticated HTTP POST and decodes the Protocol
 * Buffers answer. Each method, generated from the header's method list, picks its grant with
 * GrantFor and hands request and empty response to Invoke, which signs, encodes, posts and parses
 * in that order. The first step to fail ends the call, and its error reaches the caller as the
 * unexpected value.
 */
#include "gripton_remote_control/video_translator/livekit_client/room_service_client.h"

#include "gripton_remote_control/video_translator/livekit_client/twirp.h"

namespace gripton_remote_control::video_translator::livekit_client {

std::string ToHttpURL(std::string_view url) {
  std::string s(url);
  if (s.size() >= 2 && s.starts_with("ws")) s.replace(0, 2, "http");
  return s;
}

Header newHeaderWithToken(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

RoomServiceClient::RoomServiceClient(std::string url, std::string apiKey, std::string apiSecret)
    : baseUrl_(ToHttpURL(url)), apiKey_(std::move(apiKey)), apiSecret_(std::move(apiSecret)) {}

namespace {

template <class Request>
VideoGrant GrantFor(GrantKind kind, const Request& req) {
  VideoGrant g;
  switch (kind) {
    case GrantKind::kRoomCreate:
      g.RoomCreate = true;
      break;
    case GrantKind::kRoomList:
      g.RoomList = true;
      break;
    case GrantKind::kRoomAdmin:
      g.RoomAdmin = true;
      // Checked at compile time, so a request type without room() still builds; its admin grant
      // then names no room.
      if constexpr (requires { req.room(); }) g.Room = req.room();
      break;
  }
  return g;
}

}  // namespace

platform::Error RoomServiceClient::Invoke(const platform::Context& ctx, std::string_view method, const VideoGrant& grant,
                                          const google::protobuf::MessageLite& req,
                                          google::protobuf::MessageLite& resp) const {
  // Signing comes before encoding and posting, so a missing key or secret fails here with nothing
  // sent.
  auto token = AccessToken(apiKey_, apiSecret_).AddGrant(grant).ToJWT();
  if (!token) return token.error();
  std::string body;
  if (!req.SerializeToString(&body)) return platform::Error::New("could not encode the request");
  std::string answer;
  const std::string url = baseUrl_ + "/twirp/livekit.RoomService/" + std::string(method);
  if (auto err = TwirpPost(ctx, url, newHeaderWithToken(*token), body, &answer)) return err;
  if (!resp.ParseFromString(answer)) return platform::Error::New("twirp error internal: failed to parse response");
  return nullptr;
}

// #method makes the C++ name the last path segment too: renaming an entry in the list changes the
// URL that is called.
#define LIVEKIT_DEFINE_METHOD(method, request, response, grant)                                           \
  std::expected<livekit::response, platform::Error> RoomServiceClient::method(const platform::Context& ctx, \
                                                                              const livekit::request& req) const { \
    livekit::response resp;                                                                                 \
    if (auto err = Invoke(ctx, #method, GrantFor(GrantKind::grant, req), req, resp)) return std::unexpected(err); \
    return resp;                                                                                            \
  }
LIVEKIT_ROOM_SERVICE_METHODS(LIVEKIT_DEFINE_METHOD)
#undef LIVEKIT_DEFINE_METHOD

}  // namespace gripton_remote_control::video_translator::livekit_client
