/*
 * Routes RTCP between the RTP sessions inside webrtcbin and the readers of single streams. Adding
 * a receiver or a sender attaches to the sessions it needs; from then on their signals run
 * Received, which parses an incoming compound packet and queues the parts that concern a reader's
 * SSRC, and Sending, which appends feedback to outgoing RTCP. Write only queues that feedback and
 * asks the sessions to send. mu_ guards the maps and the queue, and is released before readers are
 * closed or a send is requested. Close ends the readers, while the signal handlers stay connected
 * until the destructor.
 */
#include "gripton_remote_control/video_translator/livekit_client/webrtc/rtcp_gst.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/chan.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

// Batches wait here for the reader; a reader that falls this far behind loses
// the newest ones rather than stall the streaming thread.
class GstRTPReceiver final : public RTPReceiver {
 public:
  explicit GstRTPReceiver(uint32_t ssrc) : ssrc_(ssrc) {}
  uint32_t SSRC() const override { return ssrc_; }
  std::expected<std::vector<RTCPPacket>, platform::Error> ReadRTCP(const platform::Context& ctx) override {
    auto r = batches_.Recv(ctx);
    if (r) return std::move(*r);
    // A closed channel gets its own error, so a caller can tell the end of the stream from a ctx
    // that is done.
    if (r.status == platform::ChanStatus::kClosed) return std::unexpected(ErrReceiverClosed());
    return std::unexpected(platform::StatusError(r.status, &ctx));
  }
  void Deliver(std::vector<RTCPPacket> batch) { batches_.TrySend(std::move(batch)); }
  void Close() { batches_.Close(); }

 private:
  const uint32_t ssrc_;
  platform::Chan<std::vector<RTCPPacket>> batches_{64};
};

RtcpHub::~RtcpHub() {
  // Readers are ended first. The sessions are then moved out under the lock but disconnected
  // without it, since both signal handlers take mu_ themselves.
  Close();
  std::map<guint, GObject*> sessions;
  {
    std::lock_guard g(mu_);
    sessions.swap(sessions_);
  }
  for (auto& [id, s] : sessions) {
    // Disconnecting comes before the unref: a session that outlives this reference would otherwise
    // still call into the destroyed hub.
    g_signal_handlers_disconnect_by_data(s, this);
    g_object_unref(s);
  }
}

// Returns the session from the map, or fetches it from rtpbin and attaches to it on first use. The
// pointer is borrowed from sessions_. Null means closed, no rtpbin yet, or no session with that
// id.
GObject* RtcpHub::Session(guint id) {
  {
    std::lock_guard g(mu_);
    if (closed_) return nullptr;
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  }
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (!rtpbin) return nullptr;
  GObject* s = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", id, &s);
  gst_object_unref(rtpbin);
  if (!s) return nullptr;
  std::lock_guard g(mu_);
  // The lock was dropped during the lookup, so the map is searched again. Connecting the same
  // session twice would deliver each of its RTCP packets twice.
  if (auto it = sessions_.find(id); it != sessions_.end()) {  // a racing caller won
    g_object_unref(s);
    return it->second;
  }
  g_signal_connect(s, "on-receiving-rtcp", G_CALLBACK(+[](GObject*, GstBuffer* buf, gpointer self) {
                     static_cast<RtcpHub*>(self)->Received(buf);
                   }),
                   this);
  // The handler's result decides the fate of an early RTCP packet: TRUE keeps it from being
  // suppressed, which is wanted once feedback has been added to it.
  g_signal_connect(s, "on-sending-rtcp", G_CALLBACK(+[](GObject*, GstBuffer* buf, gboolean, gpointer self) -> gboolean {
                     return static_cast<RtcpHub*>(self)->Sending(buf) ? TRUE : FALSE;
                   }),
                   this);
  sessions_[id] = s;
  return s;
}

std::shared_ptr<RTPReceiver> RtcpHub::AddReceiver(GstPad* pad) {
  // webrtcbin's source pad is a ghost of rtpbin's "recv_rtp_src_<session>_<ssrc>_<pt>".
  guint session = 0, ssrc = 0, pt = 0;
  bool found = false;
  if (GST_IS_GHOST_PAD(pad)) {
    if (GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad))) {
      gchar* name = gst_pad_get_name(target);
      // "recv_rtp_src_0_1234_96" gives session 0, SSRC 1234 and payload type 96. All three fields
      // must parse, though the payload type is not used further.
      found = name && std::sscanf(name, "recv_rtp_src_%u_%u_%u", &session, &ssrc, &pt) == 3;
      g_free(name);
      gst_object_unref(target);
    }
  }
  if (!found || !Session(session)) return nullptr;
  auto r = std::make_shared<GstRTPReceiver>(ssrc);
  std::lock_guard g(mu_);
  if (closed_) return nullptr;
  receivers_[pad] = r;
  return r;
}

void RtcpHub::RemoveReceiver(GstPad* pad) {
  std::shared_ptr<GstRTPReceiver> r;
  {
    std::lock_guard g(mu_);
    auto it = receivers_.find(pad);
    if (it == receivers_.end()) return;
    r = std::move(it->second);
    receivers_.erase(it);
  }
  r->Close();
}

std::shared_ptr<RTPReceiver> RtcpHub::AddSender(uint32_t ssrc, guint sessions) {
  // Under bundling one session carries everything; which id it has depends
  // on the media sections, so every existing one is listened to.
  for (guint id = 0; id < sessions; ++id) Session(id);
  // Sessions that could not be found are passed over, so only a closed hub yields null here.
  auto r = std::make_shared<GstRTPReceiver>(ssrc);
  std::lock_guard g(mu_);
  if (closed_) return nullptr;
  senders_.push_back(r);
  return r;
}

void RtcpHub::RemoveSender(const std::shared_ptr<RTPReceiver>& reader) {
  std::shared_ptr<GstRTPReceiver> r;
  {
    std::lock_guard g(mu_);
    // The two pointer types differ, but shared_ptr equality compares the object addresses, so the
    // caller's handle finds its own entry.
    auto it = std::find(senders_.begin(), senders_.end(), reader);
    if (it == senders_.end()) return;
    r = *it;
    senders_.erase(it);
  }
  r->Close();
}

void RtcpHub::Close() {
  std::map<GstPad*, std::shared_ptr<GstRTPReceiver>> receivers;
  std::vector<std::shared_ptr<GstRTPReceiver>> senders;
  {
    std::lock_guard g(mu_);
    // Set under the same lock that empties the maps: a racing AddReceiver or AddSender either
    // registers before the swap and is closed below, or sees closed_ and returns null.
    closed_ = true;
    receivers.swap(receivers_);
    senders.swap(senders_);
    pending_.clear();
  }
  for (auto& [pad, r] : receivers) r->Close();
  for (auto& r : senders) r->Close();
}

platform::Error RtcpHub::Write(const std::vector<RTCPPacket>& packets) {
  for (const auto& p : packets) {
    // The whole list is checked before anything is queued, so a bad packet leaves nothing half
    // written. 12 bytes are the common header plus the sender and media SSRCs, which Sending
    // relies on when it subtracts 12.
    if ((p.Type != kRTCPTransportFeedback && p.Type != kRTCPPayloadFeedback) || p.Raw.size() < 12 ||
        p.Raw.size() % 4 != 0) {
      return platform::Error::New("only feedback packets can be written");
    }
  }
  std::vector<GObject*> sessions;
  {
    std::lock_guard g(mu_);
    if (closed_) return platform::Error::New("peer connection is closed");
    if (sessions_.empty()) return platform::Error::New("no RTP session to send RTCP on");
    pending_.insert(pending_.end(), packets.begin(), packets.end());
    // The extra references keep the sessions alive while they are signalled without the lock,
    // which Sending needs.
    for (auto& [id, s] : sessions_) sessions.push_back(G_OBJECT(g_object_ref(s)));
  }
  // Early feedback where the profile allows it, else with the next report.
  for (GObject* s : sessions) {
    g_signal_emit_by_name(s, "send-rtcp", guint64(0));
    g_object_unref(s);
  }
  return nullptr;
}

void RtcpHub::Received(GstBuffer* buf) {
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
  auto packets = ParseRTCP(std::string_view(reinterpret_cast<const char*>(map.data), map.size));
  gst_buffer_unmap(buf, &map);
  if (!packets) return;
  std::vector<std::shared_ptr<GstRTPReceiver>> receivers;
  {
    std::lock_guard g(mu_);
    // Copying the shared pointers lets delivery run without mu_, and keeps a reader alive if it is
    // removed meanwhile.
    for (auto& [pad, r] : receivers_) receivers.push_back(r);
    receivers.insert(receivers.end(), senders_.begin(), senders_.end());
  }
  for (auto& r : receivers) {
    std::vector<RTCPPacket> batch;
    for (const auto& p : *packets) {
      // One packet can go to several readers: a report with blocks about two of our streams is
      // copied into both batches.
      if (p.Concerns(r->SSRC())) batch.push_back(p);
    }
    if (!batch.empty()) r->Deliver(std::move(batch));
  }
}

bool RtcpHub::Sending(GstBuffer* buf) {
  std::vector<RTCPPacket> packets;
  {
    std::lock_guard g(mu_);
    // Takes the whole queue, so with several sessions the first one to send carries the feedback.
    packets.swap(pending_);
  }
  if (packets.empty()) return false;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buf, GST_MAP_READWRITE, &rtcp)) {
    std::lock_guard g(mu_);
    // Back to the front, ahead of anything Write queued in the meantime, so the order is kept.
    pending_.insert(pending_.begin(), packets.begin(), packets.end());
    return false;
  }
  size_t added = 0;
  for (; added < packets.size(); ++added) {
    const RTCPPacket& p = packets[added];
    GstRTCPPacket packet;
    if (!gst_rtcp_buffer_add_packet(&rtcp, GstRTCPType(p.Type), &packet)) break;  // full: the next report
    gst_rtcp_packet_fb_set_type(&packet, GstRTCPFBType(p.Count));
    gst_rtcp_packet_fb_set_sender_ssrc(&packet, p.SenderSSRC);
    gst_rtcp_packet_fb_set_media_ssrc(&packet, p.MediaSSRC);
    // What follows the two SSRCs is the feedback control information. A PLI has 12 bytes in all
    // and so none; a 20-byte packet has 8, set below as a length of 2 words.
    const size_t fci = p.Raw.size() - 12;
    if (fci > 0) {
      if (!gst_rtcp_packet_fb_set_fci_length(&packet, guint16(fci / 4))) {
        // The packet was already added without its body, so it is taken out again before the rest
        // is put off.
        gst_rtcp_packet_remove(&packet);
        break;
      }
      std::memcpy(gst_rtcp_packet_fb_get_fci(&packet), p.Raw.data() + 12, fci);
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
  if (added < packets.size()) {
    std::lock_guard g(mu_);
    // With three packets queued and room for one, added is 1: the second and third return to the
    // front of the queue and the result is true.
    pending_.insert(pending_.begin(), packets.begin() + added, packets.end());
  }
  return added > 0;
}

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
