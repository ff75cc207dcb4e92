/*
 * Connects tracks that produce finished RTP packets to webrtcbin. AddRtpSource builds the path for
 * a track, an appsrc linked to a new webrtcbin pad, with an rtpfunnel between them for a video
 * track with a RID, and sets up the transceiver from which the offer is written. AddRtpEncoding
 * hangs a further appsrc on that funnel, so it needs the result of an earlier AddRtpSource for
 * such a track. PushRtp then feeds packets into an appsrc, and HeaderExtensionsOf reads from an
 * SDP which extension ids apply to a media section.
 */
#include "gripton_remote_control/video_translator/livekit_client/webrtc/sample_track_gst.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "gripton_remote_control/video_translator/livekit_client/webrtc/rtp_packetizer.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

namespace {

// Ties a MIME type to the encoding name used in RTP caps and to the payload type offered for it.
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
constexpr uint8_t kAudioLevelID = 1, kMidID = 2, kRIDID = 3;

// Leaves the lower-case MIME type in `mime` even when no entry matches, since callers go on to
// test its prefix. Lowering it first makes the match ignore case, so "video/VP8" finds
// "video/vp8". The result points into the static table and is never freed.
const CodecEntry* codecOf(const TrackLocal& track, std::string& mime) {
  mime = track.Codec().MimeType;
  std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const auto& e : kCodecs) {
    if (e.mime == mime) return &e;
  }
  return nullptr;
}

// The RTP caps of one encoding of a video track with a RID.
GstCaps* simulcastCaps(const CodecEntry& entry, uint32_t clockRate, uint32_t ssrc) {
  // The caller owns the returned caps. The extmap entries announce mid and RID, by which the
  // receiver can assign packets of several SSRCs to their encodings.
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                             entry.encodingName, "payload", G_TYPE_INT, int(entry.payloadType), "clock-rate",
                             G_TYPE_INT, int(clockRate), "ssrc", G_TYPE_UINT, ssrc,
                             ("extmap-" + std::to_string(kMidID)).c_str(), G_TYPE_STRING,
                             std::string(kSDESMidURI).c_str(), ("extmap-" + std::to_string(kRIDID)).c_str(),
                             G_TYPE_STRING, std::string(kSDESRTPStreamIDURI).c_str(), nullptr);
}

GstElement* liveRtpSource(GstCaps* caps) {
  // The caps stay the caller's to release, whether or not an element comes back.
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  if (!src) return nullptr;
  // Packets are timestamped on arrival; rtpbin's reports follow that clock.
  g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
  return src;
}

}  // namespace

std::expected<RtpSource, platform::Error> AddRtpEncoding(GstElement* pipeline, const RtpSource& first,
                                                         const TrackLocal& track) {
  // AddRtpSource creates a funnel only for a video track with a RID, so its presence shows that
  // the first track can take more encodings.
  if (!first.funnel || !first.transceiver) {
    return std::unexpected(platform::Error::New("the transceiver's first track has no RID: it takes no encodings"));
  }
  std::string mime;
  const CodecEntry* entry = codecOf(track, mime);
  if (!entry || !mime.starts_with("video/") || track.RID().empty()) {
    return std::unexpected(platform::Error::New("a simulcast encoding is a video track with a RID"));
  }
  RtpSource out;
  // Each encoding gets an SSRC of its own, which keeps the streams apart after the funnel has
  // merged them.
  out.SSRC = RandomUint32();
  out.PayloadType = entry->payloadType;
  out.funnel = first.funnel;
  GstCaps* caps = simulcastCaps(*entry, track.Codec().ClockRate, out.SSRC);
  GstElement* src = liveRtpSource(caps);
  gst_caps_unref(caps);
  if (!src) return std::unexpected(platform::Error::New("appsrc is not available"));
  // The pipeline owns the element from here on, so the failure path below has to take it out
  // again.
  gst_bin_add(GST_BIN(pipeline), src);
  GstPad* sink = gst_element_request_pad_simple(first.funnel, "sink_%u");
  GstPad* srcPad = gst_element_get_static_pad(src, "src");
  const bool linked = sink && gst_pad_link(srcPad, sink) == GST_PAD_LINK_OK;
  gst_object_unref(srcPad);
  if (sink) gst_object_unref(sink);
  if (!linked) {
    // An element must be in the NULL state before its last reference goes, and removing it from
    // the bin may drop that one.
    gst_element_set_state(src, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline), src);
    return std::unexpected(platform::Error::New("could not add the simulcast encoding"));
  }
  // The offer declares the new rid and lists it in the simulcast line.
  GstCaps* prefs = nullptr;
  g_object_get(first.transceiver, "codec-preferences", &prefs, nullptr);
  // The caps read from the transceiver may be shared and so must not be edited; the copy is
  // changed and set back as a whole.
  GstCaps* updated = prefs ? gst_caps_copy(prefs) : gst_caps_new_empty_simple("application/x-rtp");
  if (prefs) gst_caps_unref(prefs);
  GstStructure* st = gst_caps_get_structure(updated, 0);
  const gchar* list = gst_structure_get_string(st, "a-simulcast");
  // Extends the list left by the earlier encodings: "send q" with a new RID of h becomes "send
  // q;h". With no list yet it starts as "send h".
  const std::string simulcast = std::string(list ? list : "send ") + (list ? ";" : "") + track.RID();
  gst_structure_set(st, ("rid-" + track.RID()).c_str(), G_TYPE_STRING, "send", "a-simulcast", G_TYPE_STRING,
                    simulcast.c_str(), nullptr);
  g_object_set(first.transceiver, "codec-preferences", updated, nullptr);
  gst_caps_unref(updated);
  // An element added to a pipeline that is already running does not follow its state by itself.
  gst_element_sync_state_with_parent(src);
  out.appsrc = src;
  // Takes a reference of its own, as AddRtpSource does through g_object_get, so every returned
  // RtpSource holds one on the transceiver.
  out.transceiver = GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(first.transceiver));
  return out;
}

std::expected<RtpSource, platform::Error> AddRtpSource(GstElement* pipeline, GstElement* webrtcbin,
                                                       const TrackLocal& track) {
  const RTPCodecCapability codec = track.Codec();
  std::string mime;
  const CodecEntry* entry = codecOf(track, mime);
  if (!entry) return std::unexpected(platform::Error::New("codec " + codec.MimeType + " cannot be sent"));
  const bool audio = mime.starts_with("audio/");
  // A RID counts only for video; an audio track with one is set up like any other audio track.
  const bool simulcast = !audio && !track.RID().empty();

  RtpSource out;
  out.SSRC = RandomUint32();
  out.PayloadType = entry->payloadType;
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, audio ? "audio" : "video",
                                      "encoding-name", G_TYPE_STRING, entry->encodingName, "payload", G_TYPE_INT,
                                      int(entry->payloadType), "clock-rate", G_TYPE_INT, int(codec.ClockRate),
                                      "ssrc", G_TYPE_UINT, out.SSRC, nullptr);
  // Becomes the channel count in the SDP, as in opus/48000/2, which the Opus payload format
  // requires even for mono.
  if (mime == "audio/opus") gst_caps_set_simple(caps, "encoding-params", G_TYPE_STRING, "2", nullptr);
  if (audio) {
    gst_caps_set_simple(caps, ("extmap-" + std::to_string(kAudioLevelID)).c_str(), G_TYPE_STRING,
                        std::string(kAudioLevelURI).c_str(), nullptr);
  } else if (simulcast) {
    // The plain video caps are replaced, not extended, by a set that also maps the RID extension.
    gst_caps_unref(caps);
    caps = simulcastCaps(*entry, codec.ClockRate, out.SSRC);
  } else {
    // Without a RID the SSRC alone names the stream: the track writes the
    // mid and no RID.
    gst_caps_set_simple(caps, ("extmap-" + std::to_string(kMidID)).c_str(), G_TYPE_STRING,
                        std::string(kSDESMidURI).c_str(), nullptr);
  }

  GstElement* src = liveRtpSource(caps);
  if (!src) {
    gst_caps_unref(caps);
    return std::unexpected(platform::Error::New("appsrc is not available"));
  }
  gst_bin_add(GST_BIN(pipeline), src);
  // Whatever is last in the chain gets linked to webrtcbin: the appsrc itself, or the funnel when
  // there is one.
  GstElement* upstream = src;
  if (simulcast) {
    // The encodings of one transceiver merge here, each with its own SSRC.
    out.funnel = gst_element_factory_make("rtpfunnel", nullptr);
    if (!out.funnel) {
      gst_caps_unref(caps);
      return std::unexpected(platform::Error::New("rtpfunnel is not available"));
    }
    gst_bin_add(GST_BIN(pipeline), out.funnel);
    if (!gst_element_link(src, out.funnel)) {
      gst_caps_unref(caps);
      return std::unexpected(platform::Error::New("could not link the simulcast funnel"));
    }
    upstream = out.funnel;
  }
  // Requesting this pad is what gives the track a transceiver in webrtcbin; it is read back from
  // the pad below.
  GstPad* sink = gst_element_request_pad_simple(webrtcbin, "sink_%u");
  if (!sink) {
    gst_caps_unref(caps);
    return std::unexpected(platform::Error::New("could not add a transceiver"));
  }
  // Puts the track's stream id into the offer, so the remote side can group tracks of the same
  // stream.
  g_object_set(sink, "msid", track.StreamID().c_str(), nullptr);
  GstPad* srcPad = gst_element_get_static_pad(upstream, "src");
  const GstPadLinkReturn lr = gst_pad_link(srcPad, sink);
  gst_object_unref(srcPad);
  // Must happen before the pad is released. The getter hands over a new reference, which the
  // failure branch gives back and a successful result keeps.
  g_object_get(sink, "transceiver", &out.transceiver, nullptr);
  gst_object_unref(sink);
  if (lr != GST_PAD_LINK_OK || !out.transceiver) {
    if (out.transceiver) gst_object_unref(out.transceiver);
    gst_caps_unref(caps);
    return std::unexpected(platform::Error::New("could not add a transceiver"));
  }
  // webrtcbin writes the media section from these: nothing flows before
  // the track is bound, so the pad has no caps of its own yet.
  if (simulcast) {
    // The offer names the encodings by rid; their SSRCs are learnt from the
    // RID extension of the packets, so none is declared.
    gst_caps_set_simple(caps, ("rid-" + track.RID()).c_str(), G_TYPE_STRING, "send", "a-simulcast", G_TYPE_STRING,
                        ("send " + track.RID()).c_str(), nullptr);
    // Only the preferences lose the SSRC; out.SSRC still carries it for the caller.
    gst_structure_remove_field(gst_caps_get_structure(caps, 0), "ssrc");
  }
  // Send-only, as nothing is received through this transceiver. AddRtpEncoding later reads these
  // preferences back and extends them.
  g_object_set(out.transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
               nullptr);
  gst_caps_unref(caps);
  // Started from the downstream end, so the funnel is ready before the source can push into it.
  if (out.funnel) gst_element_sync_state_with_parent(out.funnel);
  gst_element_sync_state_with_parent(src);
  out.appsrc = src;
  return out;
}

platform::Error PushRtp(GstElement* appsrc, std::string_view packet) {
  // The bytes are copied, so the caller may reuse its storage at once. The push takes over the
  // buffer even when it fails, so it is not released here; failure is what a flushing or ended
  // appsrc returns.
  GstBuffer* b = gst_buffer_new_memdup(packet.data(), packet.size());
  if (gst_app_src_push_buffer(GST_APP_SRC(appsrc), b) != GST_FLOW_OK) {
    return platform::Error::New("could not write the RTP packet");
  }
  return nullptr;
}

// Collects the extension URIs and ids of the media section with index `mline`, counted from 0.
// Lines before the first "m=" belong to the session and are not looked at; an index past the last
// section gives an empty list.
std::vector<RTPHeaderExtension> HeaderExtensionsOf(std::string_view sdp, size_t mline) {
  std::vector<RTPHeaderExtension> out;
  std::istringstream in{std::string(sdp)};
  std::string line;
  size_t section = 0;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      // Compares before counting up, so the first "m=" line is section 0. Each later one decides
      // anew, which ends the wanted section.
      inSection = section++ == mline;
    } else if (inSection && line.starts_with("a=extmap:")) {
      // a=extmap:<id>[/<direction>] <uri> [<attributes>]
      const std::string rest = line.substr(9);
      const size_t sp = rest.find(' ');
      if (sp == std::string::npos) continue;
      // The id ends at a slash or a space: "3/sendonly urn:x" gives 3. Text that is not a number
      // gives 0 and fails the range check below.
      int id = std::atoi(rest.substr(0, rest.find_first_of("/ ")).c_str());
      std::string uri = rest.substr(sp + 1);
      uri = uri.substr(0, uri.find(' '));
      // The same range that RTPPacket::SetExtension accepts; higher ids need the two-byte form,
      // which Marshal does not write.
      if (id >= 1 && id <= 14) out.push_back({uri, uint8_t(id)});
    }
  }
  return out;
}

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
