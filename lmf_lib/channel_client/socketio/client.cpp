#include "lmf_lib/channel_client/socketio/client.h"

#include "platform/join_thread.h"
#include "platform/std_log.h"

namespace lmf_lib::channel_client::socketio {

namespace {
platform::Error Make(const char* text) { return platform::Error::New(text); }
}  // namespace

const platform::Error& ErrorWrongHeader() {
  static const platform::Error e = Make("Wrong header");
  return e;
}
const platform::Error& ErrorSendTimeout() {
  static const platform::Error e = Make("Timeout");
  return e;
}
const platform::Error& ErrorSocketOverflood() {
  static const platform::Error e = Make("Socket overflood");
  return e;
}
const platform::Error& ErrorWaiterNotFound() {
  static const platform::Error e = Make("Waiter not found");
  return e;
}
const platform::Error& ErrorCallerNotFunc() {
  static const platform::Error e = Make("f is not function");
  return e;
}
const platform::Error& ErrorCallerNot2Args() {
  static const platform::Error e = Make("f should have 1 or 2 args");
  return e;
}
const platform::Error& ErrorCallerMaxOneValue() {
  static const platform::Error e = Make("f should return not more than one value");
  return e;
}

const platform::Error& ErrorConnectionClosed() {
  static const platform::Error e = Make("Connection closed");
  return e;
}

namespace {

// How long the device's own close waits for the packet being handled (whose
// handler may wait for an acknowledgement of up to 3 s) and for what waits to
// be written.
constexpr auto kFlushPacketBound = std::chrono::milliseconds(3500);
constexpr auto kFlushWriteBound = std::chrono::seconds(1);

constexpr std::size_t kWriterLimit = queueBufferSize - 2;  // more waiting than this ends the link
// Received packets waiting for their handling: more than this, in number or
// in bytes, ends the link.
constexpr std::size_t kPacketLimit = queueBufferSize;
constexpr std::size_t kPacketBytesLimit = std::size_t{64} << 20;

std::size_t PacketBytes(const protocol::Message& m) { return m.Source.size() + m.Args.size() + m.Method.size(); }

platform::Error ReadHeader(std::string_view text, Header& h) {
  auto j = helpers::json::Parse(text);
  if (!j || !j->is_object()) return ErrorWrongHeader();
  try {
    helpers::json::Get(*j, "sid", h.Sid);
    helpers::json::Get(*j, "upgrades", h.Upgrades);
    helpers::json::Get(*j, "pingInterval", h.PingInterval);
    helpers::json::Get(*j, "pingTimeout", h.PingTimeout);
  } catch (const std::exception&) {
    return ErrorWrongHeader();
  }
  return {};
}

}  // namespace

Channel::Channel(std::unique_ptr<transport::Connection> conn) : conn_(std::move(conn)) {}

Channel::~Channel() = default;

std::string Channel::Id() const {
  std::lock_guard lock(headerMu_);
  return header_.Sid;
}

bool Channel::IsAlive() const {
  std::lock_guard lock(aliveMu_);
  return alive_;
}

void Channel::SetCaller(const std::string& name, Caller c) {
  std::unique_lock lock(handlersMu_);
  handlers_[name] = std::move(c);
}

std::optional<Caller> Channel::Find(const std::string& name) const {
  std::shared_lock lock(handlersMu_);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

std::size_t Channel::WaitersForTest() const {
  std::lock_guard lock(waitersMu_);
  return waiters_.size();
}

platform::Error Channel::SendPacket(protocol::Message msg, std::optional<std::string> argJson) {
  if (argJson) msg.Args = std::move(*argJson);
  auto text = protocol::Encode(msg);
  if (!text) return text.error();
  if (out_.Len() >= queueBufferSize) return ErrorSocketOverflood();
  if (out_.TrySend(std::move(*text)) != platform::ChanStatus::kOk) return ErrorSocketOverflood();
  return {};
}

platform::Error Channel::EmitText(const std::string& method, std::optional<std::string> argJson) {
  return SendPacket(protocol::Message{protocol::MessageTypeEmit, 0, method, "", ""}, std::move(argJson));
}

std::expected<std::string, platform::Error> Channel::AckText(const std::string& method,
                                                             std::optional<std::string> argJson,
                                                             platform::Clock::duration timeout) {
  int64_t id;
  {
    std::lock_guard lock(ackMu_);
    id = ++ackCounter_;
  }
  // One slot, so the reader hands the reply over without waiting.
  platform::Chan<std::string> waiter(1);
  {
    std::lock_guard lock(waitersMu_);
    // After the close nothing would ever answer.
    if (waitersClosed_) return std::unexpected(ErrorConnectionClosed());
    waiters_[id] = waiter;
  }
  auto forget = [&] {
    std::lock_guard lock(waitersMu_);
    waiters_.erase(id);
  };
  if (auto err = SendPacket(protocol::Message{protocol::MessageTypeAckRequest, id, method, "", ""}, std::move(argJson))) {
    forget();
    return std::unexpected(err);
  }
  auto r = waiter.RecvFor(timeout);
  forget();
  if (r.ok()) return std::move(*r);
  if (r.status == platform::ChanStatus::kClosed) return std::unexpected(ErrorConnectionClosed());
  return std::unexpected(ErrorSendTimeout());
}

void Channel::CloseWith(const platform::Error& reason) { Close(Json::array({reason.Message()})); }

void Channel::Close(Json reasons) { CloseImpl(std::move(reasons), false); }

void Channel::CloseFlushing(Json reasons) { CloseImpl(std::move(reasons), true); }

void Channel::Flush() {
  {
    // The waiting packets went with the close; the one being handled may
    // still have an answer to write.
    std::unique_lock lock(packetsMu_);
    if (std::this_thread::get_id() != packetThread_) {
      packetsCv_.wait_for(lock, kFlushPacketBound, [this] { return !packetBusy_; });
    }
  }
  // The marker goes behind what waits, so the writer writes that and ends.
  if (out_.TrySend(std::nullopt) != platform::ChanStatus::kOk) return;
  (void)writerDone_.RecvFor(kFlushWriteBound);
}

void Channel::CloseImpl(Json reasons, bool flush) {
  {
    std::lock_guard lock(aliveMu_);
    if (!alive_) return;
    alive_ = false;
    // A link seen as ended starts none of the packets still waiting, even
    // while the close below takes its time.
    std::lock_guard packetsLock(packetsMu_);
    packetsClosed_ = true;
    packets_.clear();
    packetBytes_ = 0;
    packetsCv_.notify_all();
  }
  if (flush) Flush();
  conn_->Close();
  // What still waits is never written; the marker ends the writer.
  while (out_.TryRecv().ok()) {
  }
  out_.TrySend(std::nullopt);
  stop_.Cancel();
  {
    // Nothing answers on a closed link: every sender waiting for an
    // acknowledgement learns it now, not at its time-out.
    std::lock_guard lock(waitersMu_);
    waitersClosed_ = true;
    for (auto& [id, w] : waiters_) w.Close();
  }
  {
    // The packet being handled finishes first, so the end of the link is
    // reported after it; those not yet started were dropped above.
    std::unique_lock lock(packetsMu_);
    if (std::this_thread::get_id() != packetThread_) {
      packetsCv_.wait(lock, [this] { return !packetBusy_; });
    }
  }
  if (auto c = Find(OnDisconnection); c && c->Call) {
    std::string text;
    if (c->Args) text = helpers::json::Dump(reasons).value_or("null");
    c->Call(*this, text);
  }
}

void Channel::Reader() {
  for (;;) {
    if (!IsAlive()) return;
    auto text = conn_->GetMessage();
    if (!text) return CloseWith(text.error());
    auto msg = protocol::Decode(*text);
    if (!msg) return CloseWith(protocol::ErrorWrongPacket());
    switch (msg->Type) {
      case protocol::MessageTypeOpen: {
        Header h;
        if (ReadHeader(msg->Args, h)) return CloseWith(ErrorWrongHeader());
        {
          std::lock_guard lock(headerMu_);
          header_ = std::move(h);
        }
        if (auto c = Find(OnConnection); c && c->Call && !c->Args) c->Call(*this, "");
        break;
      }
      case protocol::MessageTypePing:
        out_.Send(std::string("3"), stop_);
        break;
      case protocol::MessageTypePong:
        break;
      case protocol::MessageTypeAckResponse: {
        platform::Chan<std::string> waiter = platform::Chan<std::string>::Nil();
        {
          std::lock_guard lock(waitersMu_);
          auto it = waiters_.find(msg->AckId);
          if (it != waiters_.end()) waiter = it->second;
        }
        // A late or unknown reply is dropped; the hand-off never blocks.
        if (!waiter.IsNil()) waiter.TrySend(std::move(msg->Args));
        break;
      }
      default: {
        const std::size_t bytes = PacketBytes(*msg);
        {
          std::lock_guard lock(packetsMu_);
          if (packetsClosed_) return;
          // A service that sends faster than its packets are handled has its
          // link ended rather than filling the device's memory.
          if (packets_.size() < kPacketLimit && packetBytes_ + bytes <= kPacketBytesLimit) {
            packets_.push_back(std::move(*msg));
            packetBytes_ += bytes;
            packetsCv_.notify_all();
            break;
          }
        }
        return CloseWith(ErrorSocketOverflood());
      }
    }
  }
}

void Channel::PacketWorker() {
  std::unique_lock lock(packetsMu_);
  packetThread_ = std::this_thread::get_id();
  for (;;) {
    packetsCv_.wait(lock, [this] { return packetsClosed_ || !packets_.empty(); });
    if (packetsClosed_) return;
    protocol::Message msg = std::move(packets_.front());
    packets_.pop_front();
    packetBytes_ -= PacketBytes(msg);
    packetBusy_ = true;
    lock.unlock();
    Process(msg);
    lock.lock();
    packetBusy_ = false;
    packetsCv_.notify_all();
  }
}

void Channel::Process(const protocol::Message& msg) {
  if (msg.Type != protocol::MessageTypeEmit && msg.Type != protocol::MessageTypeAckRequest) return;
  if (msg.Type == protocol::MessageTypeEmit && msg.Method == OnDisconnection) {
    // The service ending the link: close it here, so the end is reported once.
    auto arg = helpers::json::Parse(msg.Args);
    Json reasons = Json::array();
    if (!arg) {
      reasons.push_back(msg.Args);
    } else if (!arg->is_null()) {
      reasons = std::move(*arg);
    }
    Close(std::move(reasons));
    return;
  }
  auto c = Find(msg.Method);
  if (!c || !c->Call) return;
  if (msg.Type == protocol::MessageTypeAckRequest && !c->Out) return;
  auto result = c->Call(*this, msg.Args);
  if (!result) return;  // the argument did not decode
  if (msg.Type != protocol::MessageTypeAckRequest || !*result) return;
  if (auto err = SendPacket(protocol::Message{protocol::MessageTypeAckResponse, msg.AckId, "", "", ""}, std::move(**result))) {
    platform::StdLogPrintf("socket.io: acknowledgement %d not sent: %v", msg.AckId, err);
  }
}

void Channel::Writer() {
  struct Done {
    platform::Chan<std::monostate>& ch;
    ~Done() { ch.Close(); }
  } done{writerDone_};
  for (;;) {
    if (out_.Len() > kWriterLimit) return CloseWith(ErrorSocketOverflood());
    auto next = out_.Recv(stop_);
    if (!next.ok() || !*next) return;
    if (auto err = conn_->WriteMessage(**next)) return CloseWith(err);
  }
}

void Channel::Pinger() {
  const auto interval = conn_->PingParams().first;
  for (;;) {
    if (stop_.Done().RecvFor(interval).status != platform::ChanStatus::kTimedOut) return;
    if (!IsAlive()) return;
    out_.Send(std::string("2"), stop_);
  }
}

std::expected<std::unique_ptr<Client>, platform::Error> Client::Dial(const std::string& url,
                                                                     const transport::WebsocketTransport& transport,
                                                                     const std::function<void(Client&)>& setup) {
  auto conn = transport.Connect(url);
  if (!conn) return std::unexpected(conn.error());
  std::unique_ptr<Client> client(new Client(std::make_shared<Channel>(std::move(*conn))));
  if (setup) setup(*client);
  // Each task holds the channel, so it stays valid even for a task the client
  // could not join.
  auto ch = client->ch_;
  client->tasks_.emplace_back([ch] { ch->PacketWorker(); });
  client->tasks_.emplace_back([ch] { ch->Writer(); });
  client->tasks_.emplace_back([ch] { ch->Pinger(); });
  client->tasks_.emplace_back([ch] { ch->Reader(); });
  return client;
}

void Client::Close() { ch_->CloseFlushing(Json::array()); }

Client::~Client() {
  Close();
  // Destroyed from one of its own tasks, that task ends by itself and keeps
  // nothing of the client but the channel it already holds.
  for (auto& t : tasks_) platform::JoinUnlessSelf(t);
}

}  // namespace lmf_lib::channel_client::socketio
