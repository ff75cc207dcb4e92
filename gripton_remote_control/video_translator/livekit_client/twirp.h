// One Twirp call over libcurl: POST of a Protocol Buffers body; a non-200
// answer is Twirp's JSON error, returned as "twirp error <code>: <msg>".
// libcurl verifies TLS (chain, host name, SNI) by default and keeps that.
#pragma once

#include <string>

#include "gripton_remote_control/video_translator/livekit_client/room_service_client.h"

namespace gripton_remote_control::video_translator::livekit_client {

platform::Error TwirpPost(const platform::Context& ctx, const std::string& url, const Header& header,
                          const std::string& body, std::string* answer);

}  // namespace gripton_remote_control::video_translator::livekit_client
