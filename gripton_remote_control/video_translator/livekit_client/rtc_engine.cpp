/*
 * Runs one media session over a signalling client and two peer transports, a publisher and a
 * subscriber, one of which is the primary whose connection decides whether the session is up. Join
 * opens signalling, builds the transports from the server's response, starts the client and waits
 * for the primary. A closed signalling link or failed ICE then leads through handleDisconnect to a
 * single reconnect thread, which tries to resume on the existing transports or restarts with new
 * ones. The mutex mu_ guards the transport, channel and credential members, while callbacks and
 * transport calls mostly run outside it. Closing is final and cuts short the engine's waits.
 */
#include "gripton_remote_control/video_translator/livekit_client/rtc_engine.h"

#include <google/protobuf/util/json_util.h>

#include "gripton_remote_control/video_translator/livekit_client/logger.h"
#include "platform/join_thread.h"

namespace gripton_remote_control::video_translator::livekit_client {

webrtc::Configuration FromProtoIceServers(const google::protobuf::RepeatedPtrField<livekit::ICEServer>& servers) {
  webrtc::Configuration cfg;
  for (const auto& s : servers) {
    cfg.ICEServers.push_back({{s.urls().begin(), s.urls().end()}, s.username(), s.credential()});
  }
  return cfg;
}

// The pause grows with the square of a zero-based attempt: 0 gives 0 ms, 1 gives 300 ms, 2 gives
// 1200 ms, 3 gives 2700 ms. The first retry therefore follows at once.
std::chrono::milliseconds ReconnectPause(int attempt) { return std::chrono::milliseconds(attempt * attempt * 300); }

RTCEngine::RTCEngine(std::shared_ptr<SignalClient> client, PublishQueue trackPublished)
    : client_(std::move(client)), trackPublishedChan_(std::move(trackPublished)) {
  // The default pause waits on the close channel instead of sleeping, so closing the engine also
  // ends a pause between reconnect attempts.
  Pause = [this](std::chrono::milliseconds d) { WaitTick(d); };
}

RTCEngine::~RTCEngine() {
  Close();
  // The thread is moved out under reconnectMu_ but joined after the lock is released, so a
  // handleDisconnect that needs the mutex is not blocked for the whole join. Close has run by now,
  // so the task's waits end early.
  std::thread t;
  {
    std::lock_guard g(reconnectMu_);
    t = std::move(reconnectThread_);
  }
  platform::JoinUnlessSelf(t);
  // The signal client's slots refer to this engine: its reader must be gone
  // before the engine is (the room and its participants share the client).
  client_->CloseAndWait();
  std::lock_guard g(mu_);
  publisher_.reset();
  subscriber_.reset();
}

// Waits `d` unless the engine is closed first; true when closed.
bool RTCEngine::WaitTick(std::chrono::milliseconds d) {
  return closedChan_.RecvFor(d).status == platform::ChanStatus::kClosed;
}

std::shared_ptr<PCTransport> RTCEngine::Publisher() const {
  std::lock_guard g(mu_);
  return publisher_;
}
std::shared_ptr<PCTransport> RTCEngine::Subscriber() const {
  std::lock_guard g(mu_);
  return subscriber_;
}
ConnectParams RTCEngine::connParams() const {
  std::lock_guard g(mu_);
  return connParams_;
}
std::shared_ptr<webrtc::DataChannel> RTCEngine::ReliableDC() const {
  std::lock_guard g(mu_);
  return reliableDC_;
}
std::shared_ptr<webrtc::DataChannel> RTCEngine::LossyDC() const {
  std::lock_guard g(mu_);
  return lossyDC_;
}
// Entries can be null: the publisher's pair is set by configure, the subscriber's pair only once
// the server has opened those channels. Callers must check each pointer.
std::vector<std::pair<std::shared_ptr<webrtc::DataChannel>, livekit::SignalTarget>> RTCEngine::DataChannels() const {
  std::lock_guard g(mu_);
  return {{reliableDC_, livekit::PUBLISHER},
          {lossyDC_, livekit::PUBLISHER},
          {reliableDCSub_, livekit::SUBSCRIBER},
          {lossyDCSub_, livekit::SUBSCRIBER}};
}

// Both transports must exist, but only the primary has to be connected. The other may still be
// idle, for example a publisher that has nothing to send yet.
bool RTCEngine::IsConnected() const {
  auto pub = Publisher();
  auto sub = Subscriber();
  if (!pub || !sub) return false;
  return subscriberPrimary_ ? sub->IsConnected() : pub->IsConnected();
}

std::expected<livekit::JoinResponse, platform::Error> RTCEngine::Join(const std::string& url, const std::string& token,
                                                                      const ConnectParams& params) {
  client_->JoinTimeout = JoinTimeout;
  auto join = client_->Join(url, token, params);
  if (!join) {
    CloseConnections();
    return std::unexpected(join.error());
  }
  // A drop noted before this point belongs to the previous signalling connection. Left set, it
  // would make ReconnectTask run another round after a successful restart.
  disconnectPending_ = false;
  {
    std::lock_guard g(mu_);
    url_ = url;
    token_ = token;
    connParams_ = params;
    participantSid_ = join->participant().sid();
  }
  // The response supplies the ICE servers and the choice of primary, so the transports can be
  // built only now. configure also fills the client's slots, which must happen before Start.
  if (auto err = configure(*join)) {
    CloseConnections();
    return std::unexpected(err);
  }
  client_->Start();
  // With the publisher as primary, this side has to make the first offer or the wait below would
  // time out. With the subscriber as primary, the server's offer arrives through OnOffer instead.
  if (!subscriberPrimary_) Publisher()->Negotiate();
  if (auto err = waitUntilConnected()) {
    // A failed join leaves nothing behind that could reconnect on its own.
    CloseConnections();
    return std::unexpected(err);
  }
  // Until this is set, handleDisconnect ignores drops, so a failing first join is reported by its
  // return value and starts no reconnect. It stays set through later restarts.
  joined_ = true;
  return *join;
}

// Unlike Close, this leaves closed_ unset, so restartConnection can join again afterwards.
void RTCEngine::CloseConnections() {
  client_->Close();
  closeTransports();
}

// The pointers are copied so that the transports are closed without holding mu_, which the data
// channel callback and the accessors also take.
void RTCEngine::closeTransports() {
  std::shared_ptr<PCTransport> pub, sub;
  {
    std::lock_guard g(mu_);
    pub = publisher_;
    sub = subscriber_;
  }
  if (pub) pub->Close();
  if (sub) sub->Close();
}

// Builds a new pair of transports and wires them to the client and the engine's callbacks; a null
// error means success. A failure part way can leave the new publisher already stored, so the
// caller has to call CloseConnections, as Join does.
platform::Error RTCEngine::configure(const livekit::JoinResponse& join) {
  const auto cfg = FromProtoIceServers(join.ice_servers());
  auto pub = PCTransport::New(cfg);
  if (!pub) return pub.error();
  std::shared_ptr<PCTransport> publisher(std::move(*pub));
  {
    std::lock_guard g(mu_);
    publisher_ = publisher;
    // These channels belonged to the previous subscriber. The new ones arrive through
    // OnDataChannel below.
    reliableDCSub_ = lossyDCSub_ = nullptr;
  }
  auto sub = PCTransport::New(cfg);
  if (!sub) return sub.error();
  std::shared_ptr<PCTransport> subscriber(std::move(*sub));
  {
    std::lock_guard g(mu_);
    subscriber_ = subscriber;
  }
  subscriberPrimary_ = join.subscriber_primary();

  auto client = client_;
  publisher->PeerConnection().OnICECandidate([client](const ICECandidateInit& c) {
    if (auto err = client->SendICECandidate(c, livekit::PUBLISHER)) {
      logger().Error(err, "could not send ICE candidates for publisher");
    }
  });
  subscriber->PeerConnection().OnICECandidate([client](const ICECandidateInit& c) {
    if (auto err = client->SendICECandidate(c, livekit::SUBSCRIBER)) {
      logger().Error(err, "could not send ICE candidates for subscriber");
    }
  });
  // Only the primary's ICE state can trigger a reconnect. A disconnected state is just logged,
  // because ICE can recover from it by itself; failed is the state that calls handleDisconnect.
  auto& primary = subscriberPrimary_ ? subscriber->PeerConnection() : publisher->PeerConnection();
  primary.OnICEConnectionStateChange([this](webrtc::ICEConnectionState s) {
    switch (s) {
      case webrtc::ICEConnectionState::kConnected: logger().Info("ICE connected"); break;
      case webrtc::ICEConnectionState::kDisconnected: logger().Info("ICE disconnected"); break;
      case webrtc::ICEConnectionState::kFailed:
        logger().Info("ICE failed");
        handleDisconnect();
        break;
      default: break;
    }
  });
  subscriber->PeerConnection().OnTrack([this](const webrtc::RemoteTrack& t, std::shared_ptr<webrtc::RTPReceiver> r) {
    if (OnMediaTrack) OnMediaTrack(t, std::move(r));
  });
  subscriber->PeerConnection().OnDataChannel([this](std::shared_ptr<webrtc::DataChannel> dc) {
    const std::string label = dc->Label();
    if (label != "_reliable" && label != "_lossy") return;
    dc->OnMessage([this](bool text, const std::string& data) { handleDataPacket(text, data); });
    std::lock_guard g(mu_);
    (label == "_reliable" ? reliableDCSub_ : lossyDCSub_) = std::move(dc);
  });
  publisher->OnOffer = [client](const SessionDescription& offer) {
    if (auto err = client->SendOffer(offer)) logger().Error(err, "could not send offer");
  };

  // Both channels are created before the first offer, so a publisher without tracks still has a
  // data section to negotiate and its transport can connect.
  auto lossy = publisher->PeerConnection().CreateDataChannel("_lossy", true, 1);
  if (!lossy) return lossy.error();
  auto reliable = publisher->PeerConnection().CreateDataChannel("_reliable", true, std::nullopt);
  if (!reliable) return reliable.error();
  for (auto* dc : {&*lossy, &*reliable}) {
    (*dc)->OnMessage([this](bool text, const std::string& data) { handleDataPacket(text, data); });
  }
  {
    std::lock_guard g(mu_);
    lossyDC_ = *lossy;
    reliableDC_ = *reliable;
  }

  // The signal slots reach the transports of this configuration; a restart
  // fills them again with the new ones.
  std::weak_ptr<PCTransport> wpub = publisher, wsub = subscriber;
  // The weak pointer lets an answer meant for a transport that has since been replaced and
  // released be dropped, without keeping that transport alive.
  client_->OnAnswer = [wpub](const SessionDescription& sd) {
    auto pub = wpub.lock();
    if (!pub) return;
    if (auto err = pub->SetRemoteDescription(sd)) {
      logger().Error(err, "could not set remote description");
    } else {
      logger().Info("successfully set publisher answer");
    }
  };
  client_->OnTrickle = [wpub, wsub](const ICECandidateInit& c, livekit::SignalTarget target) {
    std::shared_ptr<PCTransport> t = target == livekit::PUBLISHER    ? wpub.lock()
                                     : target == livekit::SUBSCRIBER ? wsub.lock()
                                                                     : nullptr;
    if (!t) return;
    if (auto err = t->AddICECandidate(c)) logger().Error(err, "could not add ICE candidate");
  };
  // The client keeps its own slots, so they must not keep the client.
  std::weak_ptr<SignalClient> wclient = client_;
  // The steps follow the WebRTC offer/answer order: the remote offer is applied before an answer
  // can be created, and the answer is set locally before it is sent. A failing step is logged and
  // no answer goes out.
  client_->OnOffer = [wsub, wclient](const SessionDescription& sd) {
    logger().Info("received offer for subscriber");
    auto sub = wsub.lock();
    if (!sub) return;
    if (auto err = sub->SetRemoteDescription(sd)) return logger().Error(err, "could not set remote description");
    auto answer = sub->PeerConnection().CreateAnswer();
    if (!answer) return logger().Error(answer.error(), "could not create answer");
    if (auto err = sub->PeerConnection().SetLocalDescription(*answer)) {
      return logger().Error(err, "could not set subscriber local description");
    }
    auto client = wclient.lock();
    if (!client) return;
    if (auto err = client->SendAnswer(*answer)) logger().Error(err, "could not send answer for subscriber");
  };
  // These four slots are copied here, so they must be set on the engine before Join; a later
  // change takes effect only at the next restart. OnMediaTrack, OnDisconnected and the data
  // callbacks are read when they fire.
  client_->OnParticipantUpdate = OnParticipantUpdate;
  client_->OnSpeakersChanged = OnSpeakersChanged;
  client_->OnConnectionQuality = OnConnectionQuality;
  client_->OnRoomUpdate = OnRoomUpdate;
  // With a queue of one holding TR_1, the answer for TR_2 fails to enter, TR_1 is taken out and
  // the retry stores TR_2. The check for a closed queue ends a loop that could otherwise never
  // succeed.
  client_->OnLocalTrackPublished = [q = trackPublishedChan_](const livekit::TrackPublishedResponse& r) {
    // The read task never waits here: a newer answer replaces one nobody took.
    while (q.TrySend(r) != platform::ChanStatus::kOk) {
      if (q.TryRecv().status == platform::ChanStatus::kClosed) return;
    }
  };
  // A leave from the server is reported directly and does not go through handleDisconnect, so this
  // slot starts no reconnect.
  client_->OnLeave = [this] {
    if (OnDisconnected) OnDisconnected();
  };
  // The refreshed token is the one the next resume or restart reads.
  client_->OnTokenRefresh = [this](const std::string& token) {
    std::lock_guard g(mu_);
    token_ = token;
  };
  client_->OnClose = [this] { handleDisconnect(); };
  return nullptr;
}

// Polls in steps of 10 ms up to JoinTimeout. Closing the engine ends the wait early with the same
// timeout error, so callers that must tell the two apart look at closed_.
platform::Error RTCEngine::waitUntilConnected() {
  const auto deadline = std::chrono::steady_clock::now() + JoinTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WaitTick(std::chrono::milliseconds(10))) break;
    if (IsConnected()) return nullptr;
  }
  return ErrConnectionTimeout();
}

bool RTCEngine::dataPubChannelReady() const {
  auto r = ReliableDC();
  auto l = LossyDC();
  return r && l && r->IsOpen() && l->IsOpen();
}

platform::Error RTCEngine::ensurePublisherConnected(bool ensureDataReady) {
  if (!subscriberPrimary_) return waitUntilConnected();
  auto pub = Publisher();
  if (!pub) return ErrConnectionTimeout();
  auto ready = [&] { return pub->IsConnected() && (!ensureDataReady || dataPubChannelReady()); };
  if (ready()) return nullptr;
  // Remembers that the publisher is in use, so that resumeConnection makes a new offer for it even
  // though the subscriber is primary.
  hasPublish_ = true;
  pub->Negotiate();
  const auto deadline = std::chrono::steady_clock::now() + JoinTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WaitTick(std::chrono::milliseconds(10))) break;
    if (ready()) return nullptr;
  }
  return ErrConnectionTimeout();
}

void RTCEngine::handleDisconnect() {
  if (closed_ || !joined_) return;
  // The exchange lets one caller start the task. A drop during a running task is only noted, and
  // ReconnectTask checks the note after a successful round.
  if (reconnecting_.exchange(true)) {
    disconnectPending_ = true;
    return;
  }
  std::lock_guard g(reconnectMu_);
  if (reconnectThread_.joinable()) reconnectThread_.join();  // an earlier task that has ended
  reconnectThread_ = std::thread([this] { ReconnectTask(); });
}

void RTCEngine::ReconnectTask() {
  bool recovered = false;
  do {
    recovered = ReconnectOnce();
  } while (recovered && !closed_ && disconnectPending_.exchange(false));
  if (closed_) {
    // A success that came after Close leaves nothing running.
    CloseConnections();
  } else if (!recovered && OnDisconnected) {
    OnDisconnected();
  }
  // Cleared last, when the work and callbacks are done, so the join in handleDisconnect waits only
  // for a thread that is about to end.
  reconnecting_ = false;
}

// Starts with resuming and stays with it while the failure is ErrSignalError. Any other error
// switches the remaining attempts to a full restart. For example, a signalling error on attempt 0
// and a connection timeout on attempt 1 make attempt 2 a restart, after a 300 ms pause.
bool RTCEngine::ReconnectOnce() {
  bool resume = true;
  if (OnResuming) OnResuming();
  bool recovered = false;
  for (int attempt = 0; attempt < kMaxReconnectAttempts; ++attempt) {
    // A closed engine is not brought back.
    if (closed_) break;
    platform::Error err;
    if (resume) {
      err = resumeConnection();
      if (err) {
        logger().Error(err, "resume connection failed");
        if (!err.Is(ErrSignalError())) resume = false;
      }
    } else {
      err = restartConnection();
      if (err) logger().Error(err, "restart connection failed");
    }
    if (!err) {
      recovered = true;
      break;
    }
    if (attempt + 1 < kMaxReconnectAttempts) Pause(ReconnectPause(attempt));
  }
  return recovered;
}

// Reopens signalling only and keeps the transports, so the client's slots still fit and configure
// is not run. If the engine closes meanwhile, it returns success without OnResumed, and
// ReconnectTask does the closing.
platform::Error RTCEngine::resumeConnection() {
  std::string url, token;
  ConnectParams params;
  {
    std::lock_guard g(mu_);
    url = url_;
    token = token_;
    params = connParams_;
  }
  params.Reconnect = true;
  params.AutoSubscribe = false;
  client_->JoinTimeout = JoinTimeout;
  auto join = client_->Join(url, token, params);
  if (!join) return join.error();
  std::string sid;
  {
    std::lock_guard g(mu_);
    sid = participantSid_;
  }
  if (!sid.empty() && join->participant().sid() != sid) {
    // Not a resume: the server answered a fresh join (it lost the session),
    // so media sent on the old peer connections would go nowhere.
    return platform::Error::New("resume answered as a new session: the server no longer knows this participant");
  }
  disconnectPending_ = false;
  client_->Start();
  auto pub = Publisher();
  // A publisher that was never negotiated, with the subscriber as primary and nothing published,
  // gets no offer here.
  if (pub && (!subscriberPrimary_ || hasPublish_)) {
    // Errors show in the wait below.
    pub->createAndSendOffer(true);
  }
  if (auto err = waitUntilConnected()) return err;
  if (closed_) return nullptr;
  if (OnResumed) OnResumed();
  return nullptr;
}

// Tells the server it is leaving if signalling is still started, then drops both transports and
// joins from scratch with the stored, possibly refreshed, token. Tracks and channels of the old
// transports do not carry over; OnRestarted receives the new join response.
platform::Error RTCEngine::restartConnection() {
  if (client_->IsStarted()) client_->SendLeave();
  CloseConnections();
  std::string url, token;
  ConnectParams params;
  {
    std::lock_guard g(mu_);
    url = url_;
    token = token_;
    params = connParams_;
  }
  auto join = Join(url, token, params);
  if (!join) return join.error();
  if (closed_) return nullptr;
  if (OnRestarted) OnRestarted(*join);
  return nullptr;
}

void RTCEngine::Close() {
  // closed_ is set before anything is shut down, so the client's OnClose cannot start a reconnect,
  // and further calls return at once. The reconnect thread is not joined here; the destructor does
  // that.
  if (closed_.exchange(true)) return;
  closedChan_.Close();
  closeTransports();
  client_->Close();
}

// Text messages are parsed as JSON and binary ones as serialized protobuf. Data that does not
// parse, and packets that are neither user nor speaker, are dropped silently.
void RTCEngine::handleDataPacket(bool text, const std::string& data) {
  livekit::DataPacket p;
  if (text) {
    if (!google::protobuf::util::JsonStringToMessage(data, &p).ok()) return;
  } else if (!p.ParseFromString(data)) {
    return;
  }
  if (p.has_user()) {
    if (OnDataReceived) OnDataReceived(p.user());
  } else if (p.has_speaker()) {
    if (OnActiveSpeakersChanged) {
      OnActiveSpeakersChanged({p.speaker().speakers().begin(), p.speaker().speakers().end()});
    }
  }
}

}  // namespace gripton_remote_control::video_translator::livekit_client
