#include "gripton_remote_control/video_translator/livekit_client/webrtc/sample_track_gst.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "gripton_remote_control/video_translator/livekit_client/webrtc/rtp_packetizer.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

namespace {

struct CodecEntry {
  std::string_view mime;  // lower case
  const char* encodingName;
  uint8_t payloadType;  // static where RFC 3551 gives one, else dynamic
};
constexpr CodecEntry kCodecs[] = {
    {"video/vp8", "VP8", 96},  {"video/vp9", "VP9", 98},   {"video/h264", "H264", 102}, {"audio/opus", "OPUS", 111},
    {"audio/g722", "G722", 9}, {"audio/pcmu", "PCMU", 0}, {"audio/pcma", "PCMA", 8},
};

// Extension ids we offer; the answer keeps those it accepts.
constexpr uint8_t kAudioLevelID = 1, kMidID = 2;

}  // namespace

std::expected<RtpSource, platform::Error> AddRtpSource(GstElement* pipeline, GstElement* webrtcbin,
                                                       const TrackLocal& track) {
  const RTPCodecCapability codec = track.Codec();
  std::string mime = codec.MimeType;
  std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const CodecEntry* entry = nullptr;
  for (const auto& e : kCodecs) {
    if (e.mime == mime) entry = &e;
  }
  if (!entry) return std::unexpected(platform::Error::New("codec " + codec.MimeType + " cannot be sent"));
  const bool audio = mime.starts_with("audio/");

  RtpSource out;
  out.SSRC = RandomUint32();
  out.PayloadType = entry->payloadType;
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, audio ? "audio" : "video",
                                      "encoding-name", G_TYPE_STRING, entry->encodingName, "payload", G_TYPE_INT,
                                      int(entry->payloadType), "clock-rate", G_TYPE_INT, int(codec.ClockRate),
                                      "ssrc", G_TYPE_UINT, out.SSRC, nullptr);
  if (mime == "audio/opus") gst_caps_set_simple(caps, "encoding-params", G_TYPE_STRING, "2", nullptr);
  if (audio) {
    gst_caps_set_simple(caps, ("extmap-" + std::to_string(kAudioLevelID)).c_str(), G_TYPE_STRING,
                        std::string(kAudioLevelURI).c_str(), nullptr);
  } else {
    // No rtp-stream-id: webrtcbin 1.22 writes no rid or simulcast
    // attributes, and a receiver routes RID-tagged packets by the rids the
    // offer declares (werift drops them), so the SSRC alone names the
    // stream. Without it the track writes neither mid nor RID.
    gst_caps_set_simple(caps, ("extmap-" + std::to_string(kMidID)).c_str(), G_TYPE_STRING,
                        std::string(kSDESMidURI).c_str(), nullptr);
  }

  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  if (!src) {
    gst_caps_unref(caps);
    return std::unexpected(platform::Error::New("appsrc is not available"));
  }
  // Packets are timestamped on arrival; rtpbin's reports follow that clock.
  g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
  gst_bin_add(GST_BIN(pipeline), src);
  GstPad* sink = gst_element_request_pad_simple(webrtcbin, "sink_%u");
  if (!sink) {
    gst_caps_unref(caps);
    return std::unexpected(platform::Error::New("could not add a transceiver"));
  }
  g_object_set(sink, "msid", track.StreamID().c_str(), nullptr);
  GstPad* srcPad = gst_element_get_static_pad(src, "src");
  const GstPadLinkReturn lr = gst_pad_link(srcPad, sink);
  gst_object_unref(srcPad);
  g_object_get(sink, "transceiver", &out.transceiver, nullptr);
  gst_object_unref(sink);
  if (lr != GST_PAD_LINK_OK || !out.transceiver) {
    if (out.transceiver) gst_object_unref(out.transceiver);
    gst_caps_unref(caps);
    return std::unexpected(platform::Error::New("could not add a transceiver"));
  }
  // webrtcbin writes the media section from these: nothing flows before
  // the track is bound, so the pad has no caps of its own yet.
  g_object_set(out.transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
               nullptr);
  gst_caps_unref(caps);
  gst_element_sync_state_with_parent(src);
  out.appsrc = src;
  return out;
}

platform::Error PushRtp(GstElement* appsrc, std::string_view packet) {
  GstBuffer* b = gst_buffer_new_memdup(packet.data(), packet.size());
  if (gst_app_src_push_buffer(GST_APP_SRC(appsrc), b) != GST_FLOW_OK) {
    return platform::Error::New("could not write the RTP packet");
  }
  return nullptr;
}

std::vector<RTPHeaderExtension> HeaderExtensionsOf(std::string_view sdp, size_t mline) {
  std::vector<RTPHeaderExtension> out;
  std::istringstream in{std::string(sdp)};
  std::string line;
  size_t section = 0;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      inSection = section++ == mline;
    } else if (inSection && line.starts_with("a=extmap:")) {
      // a=extmap:<id>[/<direction>] <uri> [<attributes>]
      const std::string rest = line.substr(9);
      const size_t sp = rest.find(' ');
      if (sp == std::string::npos) continue;
      int id = std::atoi(rest.substr(0, rest.find_first_of("/ ")).c_str());
      std::string uri = rest.substr(sp + 1);
      uri = uri.substr(0, uri.find(' '));
      if (id >= 1 && id <= 14) out.push_back({uri, uint8_t(id)});
    }
  }
  return out;
}

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
