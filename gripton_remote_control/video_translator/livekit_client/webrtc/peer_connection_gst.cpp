// webrtcbin behind the PeerConnection interface. Promises are waited on only
// from the callers' threads, never inside a webrtcbin callback.
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <agent.h>  // libnice: webrtcbin's ICE agent
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>

#include "gripton_remote_control/video_translator/livekit_client/webrtc/peer_connection.h"
#include "gripton_remote_control/video_translator/livekit_client/webrtc/sample_track_gst.h"
#include "gripton_remote_control/video_translator/livekit_client/webrtc/rtcp_gst.h"
#include "platform/chan.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {

std::string_view ToString(ICEConnectionState s) {
  switch (s) {
    case ICEConnectionState::kNew: return "new";
    case ICEConnectionState::kChecking: return "checking";
    case ICEConnectionState::kConnected: return "connected";
    case ICEConnectionState::kCompleted: return "completed";
    case ICEConnectionState::kFailed: return "failed";
    case ICEConnectionState::kDisconnected: return "disconnected";
    case ICEConnectionState::kClosed: return "closed";
  }
  return "unknown";
}

namespace {

std::string Escape(const std::string& s) {
  gchar* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
  std::string out(e);
  g_free(e);
  return out;
}

}  // namespace

std::string TurnURL(const std::string& url, const std::string& user, const std::string& credential) {
  std::string scheme, rest;
  if (url.starts_with("turn:")) {
    scheme = "turn", rest = url.substr(5);
  } else if (url.starts_with("turns:")) {
    scheme = "turns", rest = url.substr(6);
  } else {
    return "";
  }
  if (rest.starts_with("//")) rest.erase(0, 2);
  return scheme + "://" + Escape(user) + ":" + Escape(credential) + "@" + rest;
}

std::vector<std::string> MidsOf(std::string_view sdp) {
  std::vector<std::string> mids;
  std::istringstream in{std::string(sdp)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      mids.emplace_back();
    } else if (line.starts_with("a=mid:") && !mids.empty()) {
      mids.back() = line.substr(6);
    }
  }
  return mids;
}

namespace {

// msid ("stream track") and media kind of every m-line.
std::vector<RemoteTrack> TracksOf(std::string_view sdp) {
  std::vector<RemoteTrack> out;
  std::istringstream in{std::string(sdp)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      RemoteTrack t;
      t.Kind = line.substr(2, line.find(' ') - 2);
      out.push_back(t);
    } else if (out.empty()) {
      continue;
    } else if (line.starts_with("a=mid:")) {
      out.back().Mid = line.substr(6);
    } else if (line.starts_with("a=msid:") || (line.starts_with("a=ssrc:") && line.find(" msid:") != std::string::npos)) {
      const std::string v = line.starts_with("a=msid:") ? line.substr(7) : line.substr(line.find(" msid:") + 6);
      const size_t sp = v.find(' ');
      out.back().StreamID = v.substr(0, sp);
      if (sp != std::string::npos) out.back().ID = v.substr(sp + 1);
    }
  }
  return out;
}

// DTLS runs OpenSSL on GStreamer's pooled streaming threads, and an idle pool
// thread may be ending while the process exits. OpenSSL's own clean-up at exit
// frees the per-thread state of every thread that used it and races such an
// ending thread, which frees its state too: a double free or a lost state, and
// a crash on the way out. The memory goes with the process anyway, so that
// clean-up is not registered; only the first start of OpenSSL decides, hence
// before main.
[[maybe_unused]] const bool kOpenSSLStartedWithoutExitCleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

void InitGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// How long a closing connection waits for the relay to drop its allocations.
constexpr auto kRelayReleaseBound = std::chrono::seconds(2);

// Deletes the TURN allocations of webrtcbin's ICE agent (a refresh with
// lifetime 0 to each relay), which webrtcbin itself never does: without it
// every closed connection keeps its relayed ports on the server until they
// expire. Waits at most kRelayReleaseBound; libnice's own retransmissions are
// shortened to end inside it, so its callback always comes and nothing is
// left pending on the agent.
void ReleaseRelayAllocations(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  NiceAgent* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  gst_object_unref(ice);
  if (!agent) return;
  GMainContext* agentContext = nullptr;
  g_object_get(agent, "main-context", &agentContext, nullptr);
  if (!agentContext) {
    g_object_unref(agent);
    return;
  }
  // Waits of 100, 200, 400 and 800 ms: libnice gives up on a silent relay
  // after 1.5 s.
  g_object_set(agent, "stun-initial-timeout", 100u, "stun-max-retransmissions", 3u, "stun-reliable-timeout", 1500u,
               nullptr);

  struct Closing {
    NiceAgent* agent;  // a reference
    std::shared_ptr<platform::Chan<bool>> done;
  };
  auto done = std::make_shared<platform::Chan<bool>>(1);
  // Started on the agent's own thread with its context as the thread's
  // default, so the completion is delivered there (this thread runs no loop).
  g_main_context_invoke_full(
      agentContext, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* c = static_cast<Closing*>(data);
        GMainContext* ctx = nullptr;
        g_object_get(c->agent, "main-context", &ctx, nullptr);
        g_main_context_push_thread_default(ctx);
        nice_agent_close_async(
            c->agent,
            +[](GObject*, GAsyncResult*, gpointer d) {
              auto* ch = static_cast<std::shared_ptr<platform::Chan<bool>>*>(d);
              (*ch)->TrySend(true);
              delete ch;
            },
            new std::shared_ptr<platform::Chan<bool>>(c->done));
        g_main_context_pop_thread_default(ctx);
        return G_SOURCE_REMOVE;
      },
      new Closing{agent, done},
      +[](gpointer data) {
        auto* c = static_cast<Closing*>(data);
        g_object_unref(c->agent);
        delete c;
      });
  done->RecvFor(kRelayReleaseBound);
}

// Waits for a promise's reply; the reply's "error" (if any) becomes the error.
std::pair<GstStructure*, platform::Error> Wait(GstPromise* p, const char* what) {
  const GstPromiseResult r = gst_promise_wait(p);
  if (r != GST_PROMISE_RESULT_REPLIED) return {nullptr, platform::Error::New(std::string(what) + ": no reply")};
  const GstStructure* reply = gst_promise_get_reply(p);
  if (!reply) return {nullptr, nullptr};
  GError* err = nullptr;
  if (gst_structure_has_field(reply, "error") && gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr) && err) {
    platform::Error e = platform::Error::New(std::string(what) + ": " + err->message);
    g_error_free(err);
    return {nullptr, e};
  }
  return {gst_structure_copy(reply), nullptr};
}

std::optional<SessionDescription> FromGst(GstWebRTCSessionDescription* d) {
  if (!d) return std::nullopt;
  SessionDescription sd;
  switch (d->type) {
    case GST_WEBRTC_SDP_TYPE_OFFER: sd.Type = SDPType::kOffer; break;
    case GST_WEBRTC_SDP_TYPE_PRANSWER: sd.Type = SDPType::kPranswer; break;
    case GST_WEBRTC_SDP_TYPE_ANSWER: sd.Type = SDPType::kAnswer; break;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: sd.Type = SDPType::kRollback; break;
    default: break;
  }
  gchar* text = gst_sdp_message_as_text(d->sdp);
  sd.SDP = text;
  g_free(text);
  return sd;
}

std::expected<GstWebRTCSessionDescription*, platform::Error> ToGst(const SessionDescription& sd) {
  GstWebRTCSDPType t;
  switch (sd.Type) {
    case SDPType::kOffer: t = GST_WEBRTC_SDP_TYPE_OFFER; break;
    case SDPType::kPranswer: t = GST_WEBRTC_SDP_TYPE_PRANSWER; break;
    case SDPType::kAnswer: t = GST_WEBRTC_SDP_TYPE_ANSWER; break;
    case SDPType::kRollback: t = GST_WEBRTC_SDP_TYPE_ROLLBACK; break;
    default: return std::unexpected(platform::Error::New("unknown session description type"));
  }
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sd.SDP.c_str(), &msg) != GST_SDP_OK) {
    return std::unexpected(platform::Error::New("could not parse the session description"));
  }
  return gst_webrtc_session_description_new(t, msg);
}

class GstDataChannel final : public DataChannel {
 public:
  explicit GstDataChannel(GstWebRTCDataChannel* ch) : ch_(ch) {
    g_signal_connect(ch_, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer self) {
                       static_cast<GstDataChannel*>(self)->Deliver(true, s ? std::string(s) : std::string());
                     }),
                     this);
    g_signal_connect(ch_, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer self) {
                       gsize n = 0;
                       const char* d = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
                       static_cast<GstDataChannel*>(self)->Deliver(false, std::string(d ? d : "", n));
                     }),
                     this);
  }
  ~GstDataChannel() override {
    g_signal_handlers_disconnect_by_data(ch_, this);
    g_object_unref(ch_);
  }
  std::string Label() const override {
    gchar* l = nullptr;
    g_object_get(ch_, "label", &l, nullptr);
    std::string s = l ? l : "";
    g_free(l);
    return s;
  }
  std::optional<uint16_t> ID() const override {
    gint id = -1;
    g_object_get(ch_, "id", &id, nullptr);
    if (id < 0 || id > 65535) return std::nullopt;
    return uint16_t(id);
  }
  bool IsOpen() const override {
    GstWebRTCDataChannelState st;
    g_object_get(ch_, "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  platform::Error Send(std::string_view bytes) override {
    if (!IsOpen()) return platform::Error::New("data channel is not open");
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GError* err = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, b, &err);
    g_bytes_unref(b);
    if (!ok) {
      platform::Error e = platform::Error::New(err ? err->message : "could not send on the data channel");
      if (err) g_error_free(err);
      return e;
    }
    return nullptr;
  }
  void OnMessage(std::function<void(bool, const std::string&)> handler) override {
    std::lock_guard g(mu_);
    handler_ = std::move(handler);
  }

 private:
  void Deliver(bool text, const std::string& data) {
    std::function<void(bool, const std::string&)> h;
    {
      std::lock_guard g(mu_);
      h = handler_;
    }
    if (h) h(text, data);
  }

  GstWebRTCDataChannel* ch_;
  std::mutex mu_;
  std::function<void(bool, const std::string&)> handler_;
};

// How a LocalVideoTrack's whole encoded frames become RTP, by the track's
// MIME type (compared without regard to case).
struct VideoPayloading {
  std::string_view mime;  // lower case
  const char* encodingName;
  const char* frameCaps;  // what the track is written
  const char* payloader;
  // What the offer names; packetization-mode 1 (fragmentation units), which
  // rtph264pay sends, is what receivers of H.264 expect.
  const char* rtpCaps;
};
constexpr VideoPayloading kVideoPayloading[] = {
    {"video/vp8", "VP8", "video/x-vp8", "rtpvp8pay",
     "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000"},
    {"video/h264", "H264", "video/x-h264,stream-format=byte-stream,alignment=au", "rtph264pay",
     "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,packetization-mode=(string)1"},
};

const VideoPayloading* videoPayloadingOf(std::string mime) {
  std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const auto& p : kVideoPayloading) {
    if (p.mime == mime) return &p;
  }
  return nullptr;
}

class GstSender final : public RTPSender {
 public:
  // The transceiver keeps the media transport alive, and the transport its
  // ICE agent with the agent's sockets.
  ~GstSender() override {
    if (transceiver) gst_object_unref(transceiver);
  }
  std::shared_ptr<LocalVideoTrack> Track() const override {
    std::lock_guard g(mu_);
    return track_;
  }
  mutable std::mutex mu_;
  std::shared_ptr<LocalVideoTrack> track_;
  GstElement* appsrc = nullptr;
  GstWebRTCRTPTransceiver* transceiver = nullptr;  // a reference of ours
  // Offered in a local offer, then negotiated once its answer is applied.
  std::atomic<bool> offered{false};
  std::atomic<bool> negotiated{false};
  // A track that writes its own RTP (instead of track_), bound once.
  std::shared_ptr<TrackLocal> local;  // guarded by mu_
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  GstElement* funnel = nullptr;  // simulcast: where further encodings join (owned by the pipeline)
  std::atomic<bool> localBound{false};
  std::shared_ptr<RTPReceiver> rtcpReader;  // guarded by mu_, while bound
};

class GstTransceiver final : public RTPTransceiver {
 public:
  GstTransceiver(GstWebRTCRTPTransceiver* t, std::shared_ptr<GstSender> sender)
      : t_(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(t))), sender_(std::move(sender)) {}
  ~GstTransceiver() override { gst_object_unref(t_); }
  std::string Mid() const override {
    gchar* mid = nullptr;
    g_object_get(t_, "mid", &mid, nullptr);
    std::string s = mid ? mid : "";
    g_free(mid);
    return s;
  }
  std::shared_ptr<RTPSender> Sender() const override { return sender_; }
  const std::shared_ptr<GstSender>& GstSenderOf() const { return sender_; }

 private:
  GstWebRTCRTPTransceiver* t_;
  std::shared_ptr<GstSender> sender_;
};

class GstPeerConnection final : public PeerConnection {
 public:
  GstPeerConnection() = default;

  platform::Error Init(const Configuration& config) {
    InitGst();
    pipe_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipe_ || !webrtc_) return platform::Error::New("webrtcbin is not available");
    gst_bin_add(GST_BIN(pipe_), webrtc_);
    rtcp_ = std::make_unique<RtcpHub>(webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
                 GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    bool loopbackRelay = false;
    for (const auto& s : config.ICEServers) {
      for (const auto& u : s.URLs) {
        const std::string turn = TurnURL(u, s.Username, s.Credential);
        if (turn.empty()) continue;
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &ok);
        loopbackRelay = loopbackRelay || turn.find("@127.") != std::string::npos;
      }
    }
    // libnice leaves the loopback interface out of gathering; a relay on
    // loopback (a media server on the same machine) is reached from there.
    if (loopbackRelay) {
      GstWebRTCICE* ice = nullptr;
      g_object_get(webrtc_, "ice-agent", &ice, nullptr);
      if (ice) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
        gst_object_unref(ice);
      }
    }
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer self) {
                       static_cast<GstPeerConnection*>(self)->LocalCandidate(mline, cand ? cand : "");
                     }),
                     this);
    g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer self) {
                       static_cast<GstPeerConnection*>(self)->IceStateChanged();
                     }),
                     this);
    // webrtcbin 1.22 collates its ICE connection state from RTP transceivers
    // only; with data channels alone it stays "new", so the peer connection's
    // state stands in for it.
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer self) {
                       static_cast<GstPeerConnection*>(self)->IceStateChanged();
                     }),
                     this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                       static_cast<GstPeerConnection*>(self)->PadAdded(pad);
                     }),
                     this);
    g_signal_connect(webrtc_, "pad-removed", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                       static_cast<GstPeerConnection*>(self)->rtcp_->RemoveReceiver(pad);
                     }),
                     this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer self) {
                       static_cast<GstPeerConnection*>(self)->RemoteDataChannel(ch);
                     }),
                     this);
    if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return platform::Error::New("could not start the peer connection");
    }
    return nullptr;
  }

  ~GstPeerConnection() override {
    Close();
    if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
    rtcp_.reset();  // the pipeline has stopped: no session signal runs any more
    {
      std::lock_guard g(mu_);
      senders_.clear();
      channels_.clear();
    }
    if (pipe_) gst_object_unref(pipe_);
  }

  std::expected<SessionDescription, platform::Error> CreateOffer() override { return Create("create-offer", "offer"); }
  std::expected<SessionDescription, platform::Error> CreateAnswer() override {
    return Create("create-answer", "answer");
  }

  platform::Error SetLocalDescription(const SessionDescription& sd) override {
    if (auto err = SetDescription("set-local-description", sd)) return err;
    std::vector<std::shared_ptr<GstSender>> senders;
    {
      std::lock_guard g(mu_);
      localMids_ = MidsOf(sd.SDP);
      senders = senders_;
    }
    if (sd.Type == SDPType::kOffer) {
      for (auto& x : senders) x->offered = true;
    }
    return nullptr;
  }

  platform::Error SetRemoteDescription(const SessionDescription& sd) override {
    {
      std::lock_guard g(mu_);
      remoteTracks_ = TracksOf(sd.SDP);
      remoteSDP_ = sd.SDP;
    }
    if (auto err = SetDescription("set-remote-description", sd)) return err;
    if (sd.Type == SDPType::kAnswer) {
      std::vector<std::shared_ptr<GstSender>> senders;
      {
        std::lock_guard g(mu_);
        senders = senders_;
      }
      for (auto& x : senders) {
        if (x->offered) x->negotiated = true;
      }
    }
    BindWhenConnected();
    return nullptr;
  }

  std::optional<SessionDescription> LocalDescription() const override { return Description("local-description"); }
  std::optional<SessionDescription> RemoteDescription() const override { return Description("remote-description"); }

  platform::Error AddICECandidate(const ICECandidateInit& c) override {
    if (c.Candidate.empty()) return nullptr;  // end of candidates
    guint mline = 0;
    if (c.SDPMLineIndex) {
      mline = *c.SDPMLineIndex;
    } else {
      std::lock_guard g(mu_);
      bool found = false;
      for (size_t i = 0; i < remoteTracks_.size(); ++i) {
        if (c.SDPMid && remoteTracks_[i].Mid == *c.SDPMid) {
          mline = guint(i);
          found = true;
          break;
        }
      }
      if (!found) return platform::Error::New("candidate names no known media section");
    }
    std::string cand = c.Candidate;
    if (cand.starts_with("a=")) cand.erase(0, 2);
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, cand.c_str());
    return nullptr;
  }

  SignalingState GetSignalingState() const override {
    GstWebRTCSignalingState s;
    g_object_get(webrtc_, "signaling-state", &s, nullptr);
    switch (s) {
      case GST_WEBRTC_SIGNALING_STATE_CLOSED: return SignalingState::kClosed;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return SignalingState::kHaveLocalOffer;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return SignalingState::kHaveRemoteOffer;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return SignalingState::kHaveLocalPranswer;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return SignalingState::kHaveRemotePranswer;
      default: return SignalingState::kStable;
    }
  }

  ICEConnectionState GetICEConnectionState() const override { return iceState_.load(); }

  std::expected<std::shared_ptr<DataChannel>, platform::Error> CreateDataChannel(
      const std::string& label, bool ordered, std::optional<int> maxRetransmits) override {
    GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, ordered ? TRUE : FALSE, nullptr);
    if (maxRetransmits) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, *maxRetransmits, nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), opts, &ch);
    gst_structure_free(opts);
    if (!ch) return std::unexpected(platform::Error::New("could not create data channel " + label));
    auto dc = std::make_shared<GstDataChannel>(ch);
    std::lock_guard g(mu_);
    channels_.push_back(dc);
    return dc;
  }

  std::expected<std::shared_ptr<RTPSender>, platform::Error> AddTransceiverSendOnly(
      std::shared_ptr<LocalVideoTrack> track) override {
    if (!track) return std::unexpected(platform::Error::New("no track"));
    const VideoPayloading* codec = videoPayloadingOf(track->MimeType());
    if (!codec) return std::unexpected(platform::Error::New("codec " + track->MimeType() + " cannot be sent"));
    const std::string name = codec->encodingName;
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make(codec->payloader, nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    if (!src || !pay || !filter) {
      for (GstElement* e : {src, pay, filter}) {
        if (e) gst_object_unref(gst_object_ref_sink(e));
      }
      return std::unexpected(platform::Error::New(name + " payloader is not available"));
    }
    GstCaps* caps = gst_caps_from_string(codec->frameCaps);
    g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    // The SSRC is fixed up front: webrtcbin writes a track's ssrc and msid
    // lines into the offer only from caps that carry it.
    const guint ssrc = g_random_int();
    g_object_set(pay, "mtu", 1200u, "ssrc", ssrc, nullptr);
    // 15-bit picture ids, as browsers and SFUs expect for VP8. (H.264 access
    // units carry their parameter sets before every key frame themselves.)
    if (name == "VP8") g_object_set(pay, "picture-id-mode", 2, nullptr);
    GstCaps* rtp = gst_caps_from_string(codec->rtpCaps);
    gst_caps_set_simple(rtp, "ssrc", G_TYPE_UINT, ssrc, nullptr);
    g_object_set(filter, "caps", rtp, nullptr);
    gst_caps_unref(rtp);
    gst_bin_add_many(GST_BIN(pipe_), src, pay, filter, nullptr);
    if (!gst_element_link_many(src, pay, filter, nullptr)) {
      return std::unexpected(platform::Error::New("could not link the " + name + " payloader"));
    }
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    if (!sink) return std::unexpected(platform::Error::New("could not add a transceiver"));
    g_object_set(sink, "msid", track->StreamID().c_str(), nullptr);
    GstPad* srcPad = gst_element_get_static_pad(filter, "src");
    const GstPadLinkReturn lr = gst_pad_link(srcPad, sink);
    gst_object_unref(srcPad);
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    gst_object_unref(sink);
    if (lr != GST_PAD_LINK_OK || !trans) {
      if (trans) gst_object_unref(trans);
      return std::unexpected(platform::Error::New("could not add a transceiver"));
    }
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    // A receiver's picture loss indication comes up from the RTP session as
    // an upstream force-key-unit event; the track hands it to its encoder.
    GstPad* appsrcPad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(
        appsrcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
          if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_CUSTOM_UPSTREAM && gst_event_has_name(ev, "GstForceKeyUnit")) {
            if (auto t = static_cast<std::weak_ptr<LocalVideoTrack>*>(data)->lock()) t->RequestKeyFrame();
          }
          return GST_PAD_PROBE_OK;
        },
        new std::weak_ptr<LocalVideoTrack>(track),
        [](gpointer data) { delete static_cast<std::weak_ptr<LocalVideoTrack>*>(data); });
    gst_object_unref(appsrcPad);
    gst_element_sync_state_with_parent(filter);
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(src);
    auto sender = std::make_shared<GstSender>();
    sender->track_ = track;
    sender->appsrc = src;
    sender->transceiver = trans;
    {
      std::lock_guard g(mu_);
      senders_.push_back(sender);
    }
    BindWhenConnected();
    return sender;
  }

  // A sample track's sender over its RTP source, bound once the connection is up.
  std::shared_ptr<GstSender> AddSampleSender(std::shared_ptr<TrackLocal> track, const RtpSource& src) {
    auto sender = std::make_shared<GstSender>();
    {
      std::lock_guard g(sender->mu_);
      sender->local = std::move(track);
    }
    sender->appsrc = src.appsrc;
    sender->transceiver = src.transceiver;
    sender->ssrc = src.SSRC;
    sender->payloadType = src.PayloadType;
    sender->funnel = src.funnel;
    {
      std::lock_guard g(mu_);
      senders_.push_back(sender);
    }
    BindWhenConnected();
    return sender;
  }

  std::expected<std::shared_ptr<RTPTransceiver>, platform::Error> AddTransceiverFromTrack(
      std::shared_ptr<TrackLocal> track) override {
    if (!track) return std::unexpected(platform::Error::New("no track"));
    auto src = AddRtpSource(pipe_, webrtc_, *track);
    if (!src) return std::unexpected(src.error());
    auto sender = AddSampleSender(std::move(track), *src);
    return std::make_shared<GstTransceiver>(src->transceiver, sender);
  }

  // The encoding gets a sender of its own on the same transceiver (its own
  // appsrc and SSRC, merged by the transceiver's funnel); the transceiver's
  // offer declares its rid.
  platform::Error AddEncoding(const std::shared_ptr<RTPTransceiver>& transceiver,
                              std::shared_ptr<TrackLocal> track) override {
    auto t = std::dynamic_pointer_cast<GstTransceiver>(transceiver);
    if (!t || !track) return platform::Error::New("no transceiver of this connection, or no track");
    const auto& first = t->GstSenderOf();
    RtpSource base;
    base.funnel = first->funnel;
    base.transceiver = first->transceiver;
    auto src = AddRtpEncoding(pipe_, base, *track);
    if (!src) return src.error();
    AddSampleSender(std::move(track), *src);
    return nullptr;
  }

  std::vector<std::shared_ptr<RTPSender>> GetSenders() const override {
    std::lock_guard g(mu_);
    return {senders_.begin(), senders_.end()};
  }

  platform::Error RemoveTrack(const std::shared_ptr<RTPSender>& sender) override {
    std::shared_ptr<GstSender> s;
    {
      std::lock_guard g(mu_);
      for (auto& x : senders_) {
        if (x == sender) s = x;
      }
    }
    if (!s) return platform::Error::New("the sender does not belong to this peer connection");
    std::shared_ptr<LocalVideoTrack> track;
    {
      std::lock_guard g(s->mu_);
      track = std::move(s->track_);
    }
    if (track) track->Unbind();
    UnbindLocal(*s, true);
    g_object_set(s->transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
    return nullptr;
  }

  void OnICECandidate(std::function<void(const ICECandidateInit&)> h) override {
    std::lock_guard g(mu_);
    onCandidate_ = std::move(h);
  }
  void OnICEConnectionStateChange(std::function<void(ICEConnectionState)> h) override {
    std::lock_guard g(mu_);
    onIceState_ = std::move(h);
  }
  platform::Error WriteRTCP(const std::vector<RTCPPacket>& packets) override {
    if (closed_) return platform::Error::New("peer connection is closed");
    return rtcp_->Write(packets);
  }

  void OnTrack(std::function<void(const RemoteTrack&, std::shared_ptr<RTPReceiver>)> h) override {
    std::lock_guard g(mu_);
    onTrack_ = std::move(h);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> h) override {
    std::lock_guard g(mu_);
    onDataChannel_ = std::move(h);
  }

  platform::Error Close() override {
    if (closed_.exchange(true)) return nullptr;
    std::vector<std::shared_ptr<GstSender>> senders;
    {
      std::lock_guard g(mu_);
      senders = senders_;
      onCandidate_ = nullptr;
      onIceState_ = nullptr;
      onTrack_ = nullptr;
      onDataChannel_ = nullptr;
    }
    for (auto& s : senders) {
      if (auto t = s->Track()) t->Unbind();
      // Let the track go: it holds its transceiver, which holds the sender.
      UnbindLocal(*s, true);
    }
    if (rtcp_) rtcp_->Close();
    if (webrtc_) ReleaseRelayAllocations(webrtc_);
    if (pipe_) gst_element_set_state(pipe_, GST_STATE_NULL);
    iceState_ = ICEConnectionState::kClosed;
    return nullptr;
  }

 private:
  std::expected<SessionDescription, platform::Error> Create(const char* signal, const char* field) {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, signal, nullptr, p);
    auto [reply, err] = Wait(p, signal);
    gst_promise_unref(p);
    if (err) return std::unexpected(err);
    if (!reply) return std::unexpected(platform::Error::New(std::string(signal) + ": empty reply"));
    GstWebRTCSessionDescription* d = nullptr;
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
    gst_structure_free(reply);
    auto sd = FromGst(d);
    if (d) gst_webrtc_session_description_free(d);
    if (!sd) return std::unexpected(platform::Error::New(std::string(signal) + ": no description"));
    return *sd;
  }

  platform::Error SetDescription(const char* signal, const SessionDescription& sd) {
    auto d = ToGst(sd);
    if (!d) return d.error();
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, signal, *d, p);
    auto [reply, err] = Wait(p, signal);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(*d);
    if (reply) gst_structure_free(reply);
    return err;
  }

  std::optional<SessionDescription> Description(const char* prop) const {
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(webrtc_, prop, &d, nullptr);
    auto sd = FromGst(d);
    if (d) gst_webrtc_session_description_free(d);
    return sd;
  }

  // Frames flow into a transceiver only once ICE is up and its m-line is
  // negotiated: pushing into webrtcbin before that ends the feeding task.
  void BindWhenConnected() {
    const auto st = iceState_.load();
    if (st != ICEConnectionState::kConnected && st != ICEConnectionState::kCompleted) return;
    std::vector<std::shared_ptr<GstSender>> senders;
    {
      std::lock_guard g(mu_);
      senders = senders_;
    }
    for (auto& s : senders) {
      BindLocal(*s);
      auto track = s->Track();
      if (!track || track->IsBound() || !s->negotiated) continue;
      GstElement* src = s->appsrc;
      // Frames keep their own timing (the 90 kHz RTP clock follows it),
      // counted from the first frame this binding sends.
      auto first = std::make_shared<std::optional<int64_t>>();
      track->Bind([src, first](std::span<const uint8_t> frame, int64_t timestampNs, bool keyFrame) -> platform::Error {
        if (!*first) *first = timestampNs;
        GstBuffer* b = gst_buffer_new_memdup(frame.data(), frame.size());
        GST_BUFFER_PTS(b) = GstClockTime(std::max<int64_t>(0, timestampNs - **first));
        if (!keyFrame) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
        if (gst_app_src_push_buffer(GST_APP_SRC(src), b) != GST_FLOW_OK) {
          return platform::Error::New("could not write the frame");
        }
        return nullptr;
      });
    }
  }

  // A track that writes its own RTP gets what negotiation settled.
  void BindLocal(GstSender& s) {
    std::shared_ptr<TrackLocal> local;
    {
      std::lock_guard g(s.mu_);
      local = s.local;
    }
    if (!local || !s.negotiated || s.localBound.exchange(true)) return;
    guint mline = 0;
    g_object_get(s.transceiver, "mlineindex", &mline, nullptr);
    TrackLocalContext ctx;
    ctx.SSRC = s.ssrc;
    ctx.PayloadType = s.payloadType;
    ctx.Codec = local->Codec();
    {
      std::lock_guard g(mu_);
      ctx.HeaderExtensions = HeaderExtensionsOf(remoteSDP_, mline);
    }
    // A writer may still hold this after the connection is gone: it keeps
    // the appsrc alive, which then refuses the packet.
    std::shared_ptr<GstElement> src(GST_ELEMENT(gst_object_ref(s.appsrc)), [](GstElement* e) { gst_object_unref(e); });
    ctx.WriteRTP = [src](std::string_view packet) { return PushRtp(src.get(), packet); };
    ctx.RTCP = rtcp_->AddSender(s.ssrc, mline + 1);
    {
      std::lock_guard g(s.mu_);
      s.rtcpReader = ctx.RTCP;
    }
    local->Bind(ctx);  // a source that failed to start still gets its writer
  }

  void UnbindLocal(GstSender& s, bool forget = false) {
    std::shared_ptr<TrackLocal> local;
    std::shared_ptr<RTPReceiver> reader;
    {
      std::lock_guard g(s.mu_);
      local = forget ? std::move(s.local) : s.local;
      reader = std::move(s.rtcpReader);
    }
    if (reader) rtcp_->RemoveSender(reader);
    if (local && s.localBound.exchange(false)) local->Unbind();
  }

  void LocalCandidate(guint mline, const std::string& cand) {
    if (cand.empty()) return;  // end of gathering
    ICECandidateInit init;
    init.Candidate = cand;
    init.SDPMLineIndex = uint16_t(mline);
    std::function<void(const ICECandidateInit&)> h;
    {
      std::lock_guard g(mu_);
      if (mline < localMids_.size()) init.SDPMid = localMids_[mline];
      h = onCandidate_;
    }
    if (h) h(init);
  }

  void IceStateChanged() {
    GstWebRTCICEConnectionState s;
    g_object_get(webrtc_, "ice-connection-state", &s, nullptr);
    ICEConnectionState st = ICEConnectionState::kNew;
    switch (s) {
      case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: st = ICEConnectionState::kChecking; break;
      case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: st = ICEConnectionState::kConnected; break;
      case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: st = ICEConnectionState::kCompleted; break;
      case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: st = ICEConnectionState::kFailed; break;
      case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: st = ICEConnectionState::kDisconnected; break;
      case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: st = ICEConnectionState::kClosed; break;
      default: break;
    }
    GstWebRTCPeerConnectionState pcs;
    g_object_get(webrtc_, "connection-state", &pcs, nullptr);
    if (pcs == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED &&
        (st == ICEConnectionState::kNew || st == ICEConnectionState::kChecking)) {
      st = ICEConnectionState::kConnected;
    } else if (pcs == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED && st == ICEConnectionState::kNew) {
      st = ICEConnectionState::kFailed;
    }
    if (closed_) return;
    if (iceState_.exchange(st) == st) return;
    std::function<void(ICEConnectionState)> h;
    {
      std::lock_guard g(mu_);
      h = onIceState_;
    }
    BindWhenConnected();
    if (h) h(st);
  }

  void PadAdded(GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipe_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sp = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sp);
    gst_object_unref(sp);
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(pad, "transceiver", &trans, nullptr);
    guint mline = 0;
    if (trans) {
      g_object_get(trans, "mlineindex", &mline, nullptr);
      gst_object_unref(trans);
    }
    auto receiver = rtcp_->AddReceiver(pad);
    RemoteTrack t;
    std::function<void(const RemoteTrack&, std::shared_ptr<RTPReceiver>)> h;
    {
      std::lock_guard g(mu_);
      if (mline < remoteTracks_.size()) t = remoteTracks_[mline];
      h = onTrack_;
    }
    if (receiver) t.SSRC = receiver->SSRC();
    if (h) h(t, std::move(receiver));
  }

  void RemoteDataChannel(GstWebRTCDataChannel* ch) {
    auto dc = std::make_shared<GstDataChannel>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)));
    std::function<void(std::shared_ptr<DataChannel>)> h;
    {
      std::lock_guard g(mu_);
      channels_.push_back(dc);
      h = onDataChannel_;
    }
    if (h) h(dc);
  }

  GstElement* pipe_ = nullptr;
  GstElement* webrtc_ = nullptr;  // owned by pipe_
  std::atomic<ICEConnectionState> iceState_{ICEConnectionState::kNew};
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::vector<std::string> localMids_;
  std::vector<RemoteTrack> remoteTracks_;
  std::string remoteSDP_;
  std::vector<std::shared_ptr<GstSender>> senders_;
  std::vector<std::shared_ptr<GstDataChannel>> channels_;
  std::function<void(const ICECandidateInit&)> onCandidate_;
  std::function<void(ICEConnectionState)> onIceState_;
  std::function<void(const RemoteTrack&, std::shared_ptr<RTPReceiver>)> onTrack_;
  std::unique_ptr<RtcpHub> rtcp_;  // made by Init
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
};

}  // namespace

std::expected<std::unique_ptr<PeerConnection>, platform::Error> NewPeerConnection(const Configuration& config) {
  auto pc = std::make_unique<GstPeerConnection>();
  if (auto err = pc->Init(config)) return std::unexpected(err);
  return pc;
}

}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
