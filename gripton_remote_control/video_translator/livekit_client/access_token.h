// LiveKit access tokens: HS256-signed JWTs carrying a video grant, as the
// media server and its token library read them.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "platform/error.h"

namespace gripton_remote_control::video_translator::livekit_client {

// The grant record of the token library. Unset flags are left out of the
// claims, as the library does.
struct VideoGrant {
  bool RoomCreate = false;
  bool RoomList = false;
  bool RoomRecord = false;
  bool RoomAdmin = false;
  bool RoomJoin = false;
  std::string Room;
  bool CanPublish = false;
  bool CanSubscribe = false;
  bool CanPublishData = false;
  bool Hidden = false;
  bool Recorder = false;
};

// "missing API key or secret key"
const platform::Error& ErrKeysMissing();

// The library's default validity.
inline constexpr std::chrono::hours kDefaultTokenValidity{6};

class AccessToken {
 public:
  AccessToken(std::string apiKey, std::string apiSecret) : apiKey_(std::move(apiKey)), apiSecret_(std::move(apiSecret)) {}

  AccessToken& AddGrant(const VideoGrant& grant) {
    grant_ = grant;
    return *this;
  }
  AccessToken& SetIdentity(std::string identity) {
    identity_ = std::move(identity);
    return *this;
  }
  AccessToken& SetValidFor(std::chrono::seconds validFor) {
    validFor_ = validFor;
    return *this;
  }

  // Signs the token: header {"alg":"HS256","typ":"JWT"}, issuer the API key,
  // not valid before now, expiring `validFor` later, subject the identity
  // (left out when empty), the grant under "video".
  std::expected<std::string, platform::Error> ToJWT() const;

 private:
  std::string apiKey_;
  std::string apiSecret_;  // never logged
  std::string identity_;
  VideoGrant grant_;
  std::chrono::seconds validFor_ = kDefaultTokenValidity;
};

}  // namespace gripton_remote_control::video_translator::livekit_client
