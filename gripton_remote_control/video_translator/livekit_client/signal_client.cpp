/*
 * Speaks the signalling protocol over one websocket: it dials, takes the first response as the
 * join answer, then reads further responses on a thread of its own and hands them to the
 * callbacks. Join must come before Start, because until Start runs the joining thread is the one
 * that reads. Requests take the other direction, packed as binary protobuf and written one at a
 * time. The connection, the reader thread and the handle that aborts a dial are shared under
 * connMu_, which is released before anything that blocks. Close may come from another thread at
 * any moment, so a count of closes backs up the closed flag.
 */
#include "gripton_remote_control/video_translator/livekit_client/signal_client.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <system_error>

#include "gripton_remote_control/video_translator/livekit_client/logger.h"
#include "platform/join_thread.h"

namespace gripton_remote_control::video_translator::livekit_client {

namespace transport = lmf_lib::channel_client::socketio::transport;

namespace {

// Built on first use, which the language makes thread-safe for a local static.
const platform::Error& ErrEOF() {
  static const platform::Error e = platform::Error::New("EOF");
  return e;
}

// The signalling protocol version this client speaks and its own version.
constexpr int kProtocolVersion = 8;
// Both values go into the query of each dial, and the engine test compares that query literally,
// so a change here needs one there.
constexpr const char* kSdk = "cpp";
constexpr const char* kVersion = "0.10.2";

}  // namespace

std::string ToWebsocketURL(std::string_view url) {
  std::string s(url);
  if (s.size() >= 4 && s.starts_with("http")) s.replace(0, 4, "ws");
  return s;
}

std::string JoinURL(std::string_view url, const ConnectParams& params) {
  std::string u = ToWebsocketURL(url) + "/rtc?protocol=" + std::to_string(kProtocolVersion) + "&sdk=" + kSdk +
                  "&version=" + kVersion;
  u += params.AutoSubscribe ? "&auto_subscribe=1" : "&auto_subscribe=0";
  if (params.Reconnect) u += "&reconnect=1";
  return u;
}

livekit::SessionDescription ToProtoSessionDescription(const SessionDescription& sd) {
  livekit::SessionDescription p;
  switch (sd.Type) {
    case SDPType::kOffer: p.set_type("offer"); break;
    case SDPType::kPranswer: p.set_type("pranswer"); break;
    case SDPType::kAnswer: p.set_type("answer"); break;
    case SDPType::kRollback: p.set_type("rollback"); break;
    default: p.set_type("unknown"); break;
  }
  p.set_sdp(sd.SDP);
  return p;
}

// The match is exact and case-sensitive; any other text becomes kUnknown instead of an error, so
// the receiver of the description has to deal with that type.
SessionDescription FromProtoSessionDescription(const livekit::SessionDescription& sd) {
  SessionDescription d;
  const std::string& t = sd.type();
  d.Type = t == "offer"      ? SDPType::kOffer
           : t == "pranswer" ? SDPType::kPranswer
           : t == "answer"   ? SDPType::kAnswer
           : t == "rollback" ? SDPType::kRollback
                             : SDPType::kUnknown;
  d.SDP = sd.sdp();
  return d;
}

// Absent optional fields are written as null rather than left out, and ordered_json keeps the keys
// in the order they are set here.
std::string CandidateInitJSON(const ICECandidateInit& c) {
  nlohmann::ordered_json j;
  j["candidate"] = c.Candidate;
  j["sdpMid"] = c.SDPMid ? nlohmann::ordered_json(*c.SDPMid) : nlohmann::ordered_json(nullptr);
  j["sdpMLineIndex"] = c.SDPMLineIndex ? nlohmann::ordered_json(*c.SDPMLineIndex) : nlohmann::ordered_json(nullptr);
  j["usernameFragment"] = c.UsernameFragment ? nlohmann::ordered_json(*c.UsernameFragment) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

// Never fails: text that is not a JSON object gives an empty candidate, and a field of the wrong
// type is left unset while the others are still read.
ICECandidateInit CandidateInitFromJSON(std::string_view text) {
  ICECandidateInit c;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return c;
  if (auto it = j.find("candidate"); it != j.end() && it->is_string()) c.Candidate = *it;
  if (auto it = j.find("sdpMid"); it != j.end() && it->is_string()) c.SDPMid = it->get<std::string>();
  // The bound keeps the conversion to 16 bits exact: an index of 70000 is left unset instead of
  // wrapping to 4464.
  if (auto it = j.find("sdpMLineIndex"); it != j.end() && it->is_number_unsigned() && *it <= 65535) {
    c.SDPMLineIndex = it->get<uint16_t>();
  }
  if (auto it = j.find("usernameFragment"); it != j.end() && it->is_string()) c.UsernameFragment = it->get<std::string>();
  return c;
}

// Uses reflection to name the oneof member that is set, such as "leave", so new message kinds need
// no change here. Join puts the name in its error text.
std::string ResponseKind(const livekit::SignalResponse& r) {
  const auto* oneof = r.GetDescriptor()->FindOneofByName("message");
  const auto* field = r.GetReflection()->GetOneofFieldDescriptor(r, oneof);
  return field ? field->name() : "none";
}

SignalClient::~SignalClient() {
  Close();
  std::thread t;
  {
    std::lock_guard g(connMu_);
    t = std::move(reader_);
  }
  platform::JoinUnlessSelf(t);
}

// Returns a shared copy, so a caller can block in a read or write without holding connMu_, and the
// connection stays alive even if a new join replaces it meanwhile.
std::shared_ptr<SignalClient::Conn> SignalClient::CurrentConn() const {
  std::lock_guard g(connMu_);
  return conn_;
}

// conn_ is emptied before the old connection is closed, so the reader that wakes up finds its
// connection is no longer current and ends without an error log or OnClose. The join happens
// outside connMu_ because the reader takes that mutex in CurrentConn; holding it here would
// deadlock.
void SignalClient::StopReader() {
  std::shared_ptr<Conn> old;
  std::thread t;
  {
    std::lock_guard g(connMu_);
    old = std::move(conn_);
    t = std::move(reader_);
  }
  if (old) old->Close();
  platform::JoinUnlessSelf(t);
}

// One deadline, set at the start, covers both the dial and the first response: with a limit of 15
// s, a dial of 4 s leaves 11 s for the answer. If the first response is not a join, the new
// connection stays stored until Close or another join ends it.
std::expected<livekit::JoinResponse, platform::Error> SignalClient::Join(const std::string& url,
                                                                          const std::string& token,
                                                                          const ConnectParams& params) {
  if (url.empty()) return std::unexpected(ErrURLNotProvided());
  const auto deadline = std::chrono::steady_clock::now() + JoinTimeout;
  // A Close from now on ends this join.
  const uint64_t closes = closes_.load();
  auto abort = std::make_shared<transport::DialAbort>();
  {
    std::lock_guard g(connMu_);
    dialAbort_ = abort;
  }
  // A Close that ran after the count was read but before the handle was stored found nothing to
  // abort; the changed count reveals it.
  if (closes_.load() != closes) abort->Abort();
  transport::WebsocketTransport t;
  t.HandshakeTimeout = JoinTimeout;
  t.ReceiveTimeout = transport::Duration::zero();
  t.SendTimeout = transport::Duration::zero();
  t.RequestHeader = newHeaderWithToken(token);
  t.Abort = abort;
  auto conn = t.Connect(JoinURL(url, params));
  {
    std::lock_guard g(connMu_);
    // A concurrent join may have stored its own handle by now, and that one must stay.
    if (dialAbort_ == abort) dialAbort_.reset();
  }
  // A failed dial returns before StopReader, so the previous connection and its reader are left
  // untouched. Wrapping ErrSignalError lets callers tell this failure from a bad first response.
  if (!conn) {
    return std::unexpected(platform::Error::Wrap(
        ErrSignalError().Message() + " dial error: " + conn.error().Message(), ErrSignalError()));
  }
  // The previous connection's reader ends before the new connection is
  // stored, so exactly one task reads the current connection.
  StopReader();
  {
    std::lock_guard g(connMu_);
    conn_ = std::shared_ptr<Conn>(std::move(*conn));
  }
  // Must be cleared before the first read, which otherwise returns EOF at once. Clearing it can
  // also wipe out the flag of a Close that has just run, which is why the count is compared next.
  isClosed_ = false;
  if (closes_.load() != closes) {
    // Closed while the dial ended: the new connection goes too.
    Close();
    return std::unexpected(platform::Error::New("signal client closed during the join"));
  }
  auto r = ReadResponseBefore(deadline);
  if (!r) return std::unexpected(r.error());
  if (!r->has_join()) return std::unexpected(platform::Error::New("unexpected response: " + ResponseKind(*r)));
  return r->join();
}

// Does nothing while a reader runs. A reader that has ended still leaves a joinable thread behind,
// and assigning over one would terminate the process, so it is joined first.
void SignalClient::Start() {
  if (isStarted_.exchange(true)) return;
  std::thread old;
  {
    std::lock_guard g(connMu_);
    old = std::move(reader_);
  }
  platform::JoinUnlessSelf(old);
  std::lock_guard g(connMu_);
  // The reader gets its own copy of the connection and so never moves on to a later one by itself.
  reader_ = std::thread([this, conn = conn_] { ReadWorker(conn); });
}

void SignalClient::CloseAndWait() {
  Close();
  std::thread t;
  {
    std::lock_guard g(connMu_);
    t = std::move(reader_);
  }
  platform::JoinUnlessSelf(t);
}

// Does not wait for the reader: closing the connection ends its blocked read, and it then calls
// OnClose on its own thread. The count and the abort come before the early return because during a
// new dial the flag may still be set from an earlier Close.
void SignalClient::Close() {
  ++closes_;
  {
    std::lock_guard g(connMu_);
    if (dialAbort_) dialAbort_->Abort();
  }
  if (isClosed_.exchange(true)) return;
  if (auto conn = CurrentConn()) conn->Close();
}

namespace {

// Text frames are taken as JSON and binary ones as protobuf. An unknown JSON field is an error,
// and in ReadWorker one frame that can't be decoded ends the reader.
std::expected<livekit::SignalResponse, platform::Error> Decode(const transport::Connection::Frame& f) {
  livekit::SignalResponse r;
  if (f.Binary) {
    if (!r.ParseFromString(f.Data)) return std::unexpected(platform::Error::New("proto: cannot parse invalid wire-format data"));
    return r;
  }
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  auto st = google::protobuf::util::JsonStringToMessage(f.Data, &r, opts);
  if (!st.ok()) return std::unexpected(platform::Error::New("proto: syntax error: " + std::string(st.message())));
  return r;
}

}  // namespace

std::expected<livekit::SignalResponse, platform::Error> SignalClient::ReadResponse() {
  auto conn = CurrentConn();
  if (!conn) return std::unexpected(platform::Error::New("cannot read response before join"));
  if (isClosed_) return std::unexpected(ErrEOF());
  auto f = conn->ReadFrame();
  if (!f) return std::unexpected(f.error());
  return Decode(*f);
}

// Puts a time limit on a blocking read: a second thread sleeps until the read is done or the
// deadline passes, and in the latter case closes the connection to free the reader.
std::expected<livekit::SignalResponse, platform::Error> SignalClient::ReadResponseBefore(
    std::chrono::steady_clock::time_point deadline) {
  auto conn = CurrentConn();
  std::mutex mu;
  std::condition_variable cv;
  bool read = false;
  bool expired = false;
  std::thread watchdog;
  try {
    watchdog = std::thread([&] {
      std::unique_lock l(mu);
      // The predicate guards against spurious wake-ups and lets a read that has finished by the
      // deadline count as in time.
      if (cv.wait_until(l, deadline, [&] { return read; })) return;
      expired = true;
      l.unlock();
      // Ends the blocked read below.
      if (conn) conn->Close();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(platform::Error::New(std::string("join: cannot start the time-out: ") + e.what()));
  }
  auto r = ReadResponse();
  {
    std::lock_guard l(mu);
    read = true;
  }
  cv.notify_all();
  watchdog.join();
  // Needs no lock, since the watchdog has been joined. The time-out wins even over a response that
  // arrived at the last moment, because the connection has been closed by then.
  if (expired) {
    return std::unexpected(platform::Error::Wrap(
        "no join response within " + std::to_string(JoinTimeout.count()) + " ms: " + ErrConnectionTimeout().Message(),
        ErrConnectionTimeout()));
  }
  return r;
}

// Runs until the client is closed or a read or decode fails; it does not retry. Started without a
// connection, it logs the error and still calls OnClose.
void SignalClient::ReadWorker(std::shared_ptr<Conn> conn) {
  while (!isClosed_) {
    std::expected<livekit::SignalResponse, platform::Error> r;
    if (!conn) {
      r = std::unexpected(platform::Error::New("cannot read response before join"));
    } else {
      auto f = conn->ReadFrame();
      r = f ? Decode(*f) : std::unexpected(f.error());
    }
    if (!r) {
      // A connection closed on purpose (Close, or replaced by a new join) ends quietly.
      const bool onPurpose = isClosed_ || (conn && conn != CurrentConn()) || r.error().Is(ErrEOF());
      if (!onPurpose) logger().Error(r.error(), "error with read worker");
      break;
    }
    // Callbacks run on this thread in order of arrival, so a slow one holds up the messages behind
    // it.
    HandleResponse(*r);
  }
  // A reader replaced by a newer join does not report the end of a
  // connection that is no longer the client's.
  const bool superseded = conn && conn != CurrentConn();
  // Cleared before OnClose so that the callback, or a join that replaced this reader, can lead to
  // a new Start.
  isStarted_ = false;
  if (OnClose && !superseded) OnClose();
}

// A message whose callback is not set is dropped, as are kinds without a case, including a second
// join. A leave is just reported; the socket stays open until someone closes it.
void SignalClient::HandleResponse(const livekit::SignalResponse& r) {
  using R = livekit::SignalResponse;
  switch (r.message_case()) {
    case R::kAnswer:
      if (OnAnswer) OnAnswer(FromProtoSessionDescription(r.answer()));
      break;
    case R::kOffer:
      if (OnOffer) OnOffer(FromProtoSessionDescription(r.offer()));
      break;
    case R::kTrickle:
      if (OnTrickle) OnTrickle(CandidateInitFromJSON(r.trickle().candidateinit()), r.trickle().target());
      break;
    case R::kUpdate:
      if (OnParticipantUpdate) {
        OnParticipantUpdate({r.update().participants().begin(), r.update().participants().end()});
      }
      break;
    case R::kTrackPublished:
      if (OnLocalTrackPublished) OnLocalTrackPublished(r.track_published());
      break;
    case R::kSpeakersChanged:
      if (OnSpeakersChanged) {
        OnSpeakersChanged({r.speakers_changed().speakers().begin(), r.speakers_changed().speakers().end()});
      }
      break;
    case R::kConnectionQuality:
      if (OnConnectionQuality) {
        OnConnectionQuality({r.connection_quality().updates().begin(), r.connection_quality().updates().end()});
      }
      break;
    case R::kRoomUpdate:
      if (OnRoomUpdate) OnRoomUpdate(r.room_update().room());
      break;
    case R::kMute:
      if (OnTrackMuted) OnTrackMuted(r.mute());
      break;
    case R::kTrackUnpublished:
      if (OnLocalTrackUnpublished) OnLocalTrackUnpublished(r.track_unpublished());
      break;
    case R::kRefreshToken:
      if (OnTokenRefresh) OnTokenRefresh(r.refresh_token());
      break;
    case R::kLeave:
      if (OnLeave) OnLeave();
      break;
    default:
      break;
  }
}

// Encoding happens before lock_ is taken, so the lock covers just the write and keeps frames from
// different threads apart. The reader does not use it.
platform::Error SignalClient::SendRequest(const livekit::SignalRequest& req) {
  auto conn = CurrentConn();
  if (!conn) return platform::Error::New("client is not connected");
  std::string bytes;
  if (!req.SerializeToString(&bytes)) return platform::Error::New("proto: cannot encode the request");
  std::lock_guard g(lock_);
  return conn->WriteBinary(bytes);
}

// The candidate travels as JSON text inside the protobuf message; target tells the server which of
// the two peer connections it belongs to.
platform::Error SignalClient::SendICECandidate(const ICECandidateInit& c, livekit::SignalTarget target) {
  livekit::SignalRequest req;
  req.mutable_trickle()->set_candidateinit(CandidateInitJSON(c));
  req.mutable_trickle()->set_target(target);
  return SendRequest(req);
}

platform::Error SignalClient::SendOffer(const SessionDescription& sd) {
  livekit::SignalRequest req;
  *req.mutable_offer() = ToProtoSessionDescription(sd);
  return SendRequest(req);
}

platform::Error SignalClient::SendAnswer(const SessionDescription& sd) {
  livekit::SignalRequest req;
  *req.mutable_answer() = ToProtoSessionDescription(sd);
  return SendRequest(req);
}

platform::Error SignalClient::SendMuteTrack(const std::string& sid, bool muted) {
  livekit::SignalRequest req;
  req.mutable_mute()->set_sid(sid);
  req.mutable_mute()->set_muted(muted);
  return SendRequest(req);
}

platform::Error SignalClient::SendSyncState(const livekit::SyncState& state) {
  livekit::SignalRequest req;
  *req.mutable_sync_state() = state;
  return SendRequest(req);
}

platform::Error SignalClient::SendLeave() {
  livekit::SignalRequest req;
  // Selects the empty leave member; without this call the request would carry no message at all.
  req.mutable_leave();
  return SendRequest(req);
}

platform::Error SignalClient::SendUpdateTrackSettings(const livekit::UpdateTrackSettings& settings) {
  livekit::SignalRequest req;
  *req.mutable_track_setting() = settings;
  return SendRequest(req);
}

}  // namespace gripton_remote_control::video_translator::livekit_client
