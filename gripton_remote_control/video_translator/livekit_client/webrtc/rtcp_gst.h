// RTCP of one webrtcbin: RTP receivers fed with the RTCP that its RTP
// sessions receive, and feedback packets added to the RTCP they send.
// Internal to the WebRTC layer (includes GStreamer).
#pragma once

#include <gst/gst.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "gripton_remote_control/video_translator/livekit_client/webrtc/rtp_receiver.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

class GstRTPReceiver;

class RtcpHub {
 public:
  explicit RtcpHub(GstElement* webrtcbin) : webrtc_(webrtcbin) {}
  // Disconnects from the sessions; the pipeline must be stopped by then.
  ~RtcpHub();
  RtcpHub(const RtcpHub&) = delete;
  RtcpHub& operator=(const RtcpHub&) = delete;

  // A receiver for a source pad of webrtcbin (its RTP session and SSRC come
  // from the rtpbin pad behind it); null when they cannot be told.
  std::shared_ptr<RTPReceiver> AddReceiver(GstPad* pad);
  // The pad went: its receiver's reads fail from now on.
  void RemoveReceiver(GstPad* pad);
  // A reader of the RTCP that concerns a stream this connection sends
  // (receiver reports, feedback); `sessions` bounds the RTP session ids
  // looked at. Null once closed.
  std::shared_ptr<RTPReceiver> AddSender(uint32_t ssrc, guint sessions);
  // Its reads fail from now on.
  void RemoveSender(const std::shared_ptr<RTPReceiver>& reader);
  // Queues feedback packets for the next RTCP packet of the sessions and
  // asks for it to be sent early.
  platform::Error Write(const std::vector<RTCPPacket>& packets);
  // Every receiver's reads fail from now on; writes fail too.
  void Close();

 private:
  GObject* Session(guint id);
  void Received(GstBuffer* buf);
  bool Sending(GstBuffer* buf);

  GstElement* webrtc_;
  std::mutex mu_;
  bool closed_ = false;                                          // guarded by mu_
  std::map<guint, GObject*> sessions_;                           // guarded by mu_, each ref'd
  std::map<GstPad*, std::shared_ptr<GstRTPReceiver>> receivers_;  // guarded by mu_
  std::vector<std::shared_ptr<GstRTPReceiver>> senders_;           // guarded by mu_
  std::vector<RTCPPacket> pending_;                              // guarded by mu_
};

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
