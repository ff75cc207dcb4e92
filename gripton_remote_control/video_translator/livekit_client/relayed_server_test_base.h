// What the tests that join a room start from: the fake media server with a
// TURN relay beside it (the only way relay-only ICE can connect), a token
// for "camera-0" in room "broadcast", and the server's far peer told to use
// the relay.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gripton_remote_control/video_translator/livekit_client/access_token.h"
#include "tests/support/fake_livekit/fake_livekit.h"
#include "tests/support/turn_server/turn_server.h"

namespace gripton_remote_control::video_translator::livekit_client {

class RelayedServerTest : public ::testing::Test {
 protected:
  using Json = tests::fake_livekit::Json;
  static constexpr const char* kKey = "APIkey1";
  static constexpr const char* kSecret = "a-secret-long-enough-for-hs256-signing";

  struct Setup {
    std::string turnPassword = "turnpass";
    bool canSubscribe = false;
    Json sfu = Json::object();  // further fields of the far peer's "sfu" command
  };

  // Call from SetUp under ASSERT_NO_FATAL_FAILURE.
  void StartServer(const Setup& setup) {
    turn_ = tests::turn_server::TurnServer::Start("turnuser", setup.turnPassword);
    ASSERT_TRUE(turn_);
    server_ = tests::fake_livekit::StartFakeLivekit(kKey, kSecret);
    ASSERT_TRUE(server_);
    url_ = "ws://127.0.0.1:" + std::to_string(server_->port());
    VideoGrant g;
    g.RoomJoin = true;
    g.Room = "broadcast";
    g.CanPublish = true;
    if (setup.canSubscribe) g.CanSubscribe = true;
    token_ = *AccessToken(kKey, kSecret).SetIdentity("camera-0").AddGrant(g).ToJWT();
    ice_ = Json::array();
    ice_.push_back(
        Json{{"urls", Json::array({turn_->URL()})}, {"username", "turnuser"}, {"credential", setup.turnPassword}});
    Json sfu = setup.sfu;
    sfu["cmd"] = "sfu";
    sfu["iceServers"] = ice_;
    Command(sfu);
  }

  // The join answer for "camera-0" (PA_self) in room RM_1 "broadcast".
  Json JoinResponse(const Json& others = nullptr) const {
    Json join = {{"join",
                  {{"room", {{"sid", "RM_1"}, {"name", "broadcast"}}},
                   {"participant", {{"sid", "PA_self"}, {"identity", "camera-0"}}},
                   {"iceServers", ice_}}}};
    if (!others.is_null()) join["join"]["otherParticipants"] = others;
    return join;
  }

  // The server answers every signalling connection with `response` (binary).
  void AnswerConnectsWith(const Json& response, const std::string& cmd = "on_connect") {
    Command({{"cmd", cmd}, {"send", Json::array({Json{{"json", response}, {"text", false}}})}});
  }

  void Command(const Json& cmd) {
    server_->Command(cmd);
    ASSERT_TRUE(server_->WaitEvent("done"));
  }

  std::unique_ptr<tests::turn_server::TurnServer> turn_;
  std::unique_ptr<tests::fake_cloud::FakeCloud> server_;
  std::string url_;
  std::string token_;
  Json ice_;
};

}  // namespace gripton_remote_control::video_translator::livekit_client
