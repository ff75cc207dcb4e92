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
  // For a video track with a RID: the funnel that merges the transceiver's
  // simulcast encodings (owned by the pipeline).
  GstElement* funnel = nullptr;
  uint32_t SSRC = 0;
  uint8_t PayloadType = 0;
};

// Adds the appsrc and a send-only transceiver for `track` (whose stream id
// becomes the msid). A video track with a RID is the first simulcast
// encoding: its packets carry the RID extension, the offer declares the rid
// ("a=rid:<rid> send") and the simulcast list, and an rtpfunnel sits between
// the appsrc and the transceiver so that more encodings can join.
std::expected<RtpSource, platform::Error> AddRtpSource(GstElement* pipeline, GstElement* webrtcbin,
                                                       const TrackLocal& track);
// One more simulcast encoding for the transceiver of `first` (made by
// AddRtpSource for a track with a RID): its own appsrc and SSRC into the same
// funnel, its rid added to the transceiver's offer.
std::expected<RtpSource, platform::Error> AddRtpEncoding(GstElement* pipeline, const RtpSource& first,
                                                         const TrackLocal& track);
// Hands one RTP packet to the appsrc.
platform::Error PushRtp(GstElement* appsrc, std::string_view packet);
// The header extensions of media section `mline` of a session description.
std::vector<RTPHeaderExtension> HeaderExtensionsOf(std::string_view sdp, size_t mline);

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
