// The GStreamer side of tracks that write their own RTP (TrackLocal): an
// appsrc of RTP linked to a webrtcbin sink pad, whose caps offer the codec,
// the SSRC and the header extensions. Internal to the WebRTC layer.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "gripton_remote_control/video_translator/livekit_client/webrtc/track_local.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

struct RtpSource {
  GstElement* appsrc = nullptr;                     // owned by the pipeline
  GstWebRTCRTPTransceiver* transceiver = nullptr;  // a reference of ours
  uint32_t SSRC = 0;
  uint8_t PayloadType = 0;
};

// Adds the appsrc and a send-only transceiver for `track` (whose stream id
// becomes the msid).
std::expected<RtpSource, platform::Error> AddRtpSource(GstElement* pipeline, GstElement* webrtcbin,
                                                       const TrackLocal& track);
// Hands one RTP packet to the appsrc.
platform::Error PushRtp(GstElement* appsrc, std::string_view packet);
// The header extensions of media section `mline` of a session description.
std::vector<RTPHeaderExtension> HeaderExtensionsOf(std::string_view sdp, size_t mline);

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
