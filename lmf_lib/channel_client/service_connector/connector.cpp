#include "lmf_lib/channel_client/service_connector/connector.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/channel_client/event/event.h"
#include "lmf_lib/channel_client/transport/transport.h"
#include "lmf_lib/log/errors.h"

namespace lmf_lib::channel_client::service_connector {

namespace logger = gripton_remote_control::logger;
using message::Message;

namespace {

const platform::Error& ErrNoConnection() {
  static const platform::Error e = platform::Error::New("подключение не существует");
  return e;
}

// Delivers envelopes to one receiver one after another, in the order they
// arrived, on a task owned by the connector. What waits is bounded and can be
// dropped when the link it came on ends.
class Strand {
 public:
  explicit Strand(std::shared_ptr<IMessageReceiver> receiver)
      : receiver_(std::move(receiver)), task_([this] { Run(); }) {}
  ~Strand() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    task_.join();
  }

  // False when the receiver already has kPendingPerReceiver waiting. `link`
  // is the context of the link `m` came on.
  bool Push(const Message& m, const platform::Context& link) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kPendingPerReceiver) return false;
      queue_.emplace_back(m, link);
    }
    cv_.notify_all();
    return true;
  }

  // Drops what has not reached the receiver yet; gives how many.
  std::size_t DropPending() {
    std::lock_guard lock(mu_);
    const std::size_t n = queue_.size();
    queue_.clear();
    return n;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto [m, link] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        receiver_->ReceiveMessage(link, m);
      } catch (const std::exception& e) {
        logger::Error().Str("error", e.what()).Msg("Ошибка обработки сообщения подписчиком");
      }
      lock.lock();
    }
  }

  const std::shared_ptr<IMessageReceiver> receiver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Message, platform::Context>> queue_;
  bool stop_ = false;
  std::thread task_;
};

class griptonConnector final : public IConnector, public std::enable_shared_from_this<griptonConnector> {
 public:
  griptonConnector(platform::Context ctx, Config config) : ctx_(std::move(ctx)), config_(std::move(config)) {
    link_.Cancel();
  }

  ~griptonConnector() override {
    std::shared_ptr<transport::IClient> client;
    {
      std::lock_guard lock(clientMu_);
      client = std::move(client_);
      retired_.clear();
    }
    client.reset();
    strands_.clear();
  }

  void RegisterCallbacks() {
    std::weak_ptr<griptonConnector> self = shared_from_this();
    auto& d = event::GetDispatcher();
    d.On(event::DATA, [self](const platform::Context&, const event::Event& e) {
      if (auto c = self.lock()) c->DeliverReceived(e.Message);
    });
    d.On(event::DISCONNECT, [self](const platform::Context&, const event::Event& e) {
      if (auto c = self.lock()) c->EndOfLink(e.Message);
    });
  }

  platform::Error Connect() override {
    ReapRetired();
    // A link whose dial a Disconnect called off; closed once mx is released
    // (its end is reported under mx).
    std::shared_ptr<transport::IClient> calledOff;
    std::unique_lock mx(mx_);
    {
      std::lock_guard lock(clientMu_);
      if (client_ && client_->Main().IsAlive()) return {};
      // A link that ended but whose end is still being reported counts as
      // absent; its own end-of-link handling lets go of it.
      if (client_) retired_.push_back(std::move(client_));
    }
    if (!config_.Secure) {
      logger::Warn().Str("host", config_.Host).Msg("Соединение с сервером устанавливается без шифрования (Secure=false)");
    }
    transport::ClientConfig cc;
    cc.Secure = config_.Secure;
    cc.Host = config_.Host;
    cc.Port = config_.Port;
    cc.SoftwareVersion = config_.SoftwareVersion;
    cc.ProtocolVersion = config_.ProtocolVersion;
    cc.ProgrammingMode = config_.ProgrammingMode;
    cc.VideoTranslationMode = config_.VideoTranslationMode;
    cc.RemoteDesktopMode = config_.RemoteDesktopMode;
    cc.RealtimeControlMode = config_.RealtimeControlMode;
    cc.DeviceModel = config_.DeviceModel;
    cc.DefaultNetworkProtocol = config_.NetworkProtocol;
    // Made before the dial: the link's first envelopes may arrive before
    // the dial returns.
    platform::Context link = platform::WithCancel(ctx_);
    {
      std::lock_guard lock(clientMu_);
      link_.Cancel();
      link_ = link;
      dialling_ = true;
      dialCalledOff_ = false;
    }
    auto client = transport::Init(cc, std::make_shared<message::DefaultValidator>());
    std::lock_guard lock(clientMu_);
    dialling_ = false;
    if (!client) {
      link.Cancel();
      return platform::Error::New("не удалось подключиться к серверу по полученным реквизитам");
    }
    if (dialCalledOff_) {
      // The user asked to disconnect while the service was slow to answer:
      // the link it opened does not stay.
      calledOff = std::shared_ptr<transport::IClient>(std::move(*client));
      mx.unlock();
      return platform::Error::New("подключение отменено запросом на отключение");
    }
    client_ = std::move(*client);
    // A link that ended while the dial returned has already been reported.
    if (!client_->Main().IsAlive()) link.Cancel();
    return {};
  }

  platform::Error Disconnect() override {
    ReapRetired();
    std::shared_ptr<transport::IClient> client;
    {
      std::lock_guard lock(clientMu_);
      client = std::move(client_);
      // A Connect still dialling (a slow service) closes its link when the
      // dial returns; nothing here waits for it.
      if (!client && dialling_) {
        dialCalledOff_ = true;
        return {};
      }
    }
    if (!client) {
      logger::Error().Err(ErrNoConnection()).Send();
      return ErrNoConnection();
    }
    platform::Context link;
    {
      std::lock_guard lock(clientMu_);
      endWorkErr_ = {};
      endReportedBy_ = {};
      link = link_;
    }
    // Not under mx: the end of the link is delivered on this thread and
    // takes mx for reading.
    if (auto err = client->Destroy()) {
      auto e = platform::Error::New("неизвестная ошибка");
      logger::Error().Err(e).Send();
      return e;
    }
    bool reportedHere;
    {
      std::lock_guard lock(clientMu_);
      reportedHere = endReportedBy_ == std::this_thread::get_id();
      if (reportedHere) return std::exchange(endWorkErr_, {});
    }
    // A link that had already ended by itself has its end reported on
    // another thread, which may still be waiting for the link's work: the
    // answer waits for that work too.
    return EndLinkWork(link);
  }

  platform::Error DisconnectLink(const platform::Context& link) override {
    {
      std::lock_guard lock(clientMu_);
      // Only the link that context belongs to; a newer one stays.
      if (!client_ || link.Done() != link_.Done()) return {};
    }
    return Disconnect();
  }

  platform::Context LinkContext() override {
    std::lock_guard lock(clientMu_);
    return link_;
  }

  std::string GetChannelIdentifier() override {
    std::lock_guard lock(clientMu_);
    return client_ ? client_->Main().GetChannelIdentifier() : std::string();
  }

  platform::Error SendOutputMessage(Message& msg) override {
    // Declared before the lock so that, should this be the last holder of
    // an ended client, the client's tasks are joined after the lock is
    // released.
    std::shared_ptr<transport::IClient> client;
    // Sends go out one after another, each with its acknowledgement; not
    // under mx, so that neither what arrives meanwhile nor the end of the
    // link waits for an acknowledgement (the end releases it at once).
    std::unique_lock send(sendMu_);
    {
      std::lock_guard lock(clientMu_);
      client = client_;
    }
    if (!client) {
      logger::Error().Err(ErrNoConnection()).Send();
      return ErrNoConnection();
    }
    if (!msg.Header) {
      auto e = platform::Error::New("сообщение без заголовка не может быть отправлено");
      logger::Error().Err(e).Send();
      return e;
    }
    msg.Header->Sender = client->Main().GetChannelIdentifier();
    auto r = client->Main().Send(platform::Context(), msg);
    if (r.Err) {
      logger::Error().Err(r.Err).Msg("");
      return r.Err;
    }
    return {};
  }

  platform::Error Subscribe(const std::string& topic, std::shared_ptr<IMessageReceiver> receiver) override {
    std::unique_lock mx(mx_);
    auto& s = strands_[receiver.get()];
    if (!s) s = std::make_unique<Strand>(receiver);
    subs_[topic].push_back(std::move(receiver));
    return {};
  }

 private:
  // An envelope from the service. Its "DISCONNECTION_DETAILS" ends the link
  // here, on the task that hands the link's packets over one by one, so that
  // nothing received behind it starts; the receivers close the link.
  void DeliverReceived(Message msg) {
    msg.Local = false;
    std::shared_lock mx(mx_);
    platform::Context link;
    {
      std::lock_guard lock(clientMu_);
      link = link_;
    }
    if (msg.BusinessMessage && msg.BusinessMessage->GroupMessage == message::ROUTING_GROUP &&
        msg.BusinessMessage->DataType == message::DISCONNECTION_DETAILS) {
      link.Cancel();
    }
    Deliver(msg, link);
  }

  // Under mx (for reading).
  void Deliver(const Message& msg, const platform::Context& link) {
    std::string group, type;
    if (msg.BusinessMessage) {
      group = msg.BusinessMessage->GroupMessage;
      type = msg.BusinessMessage->DataType;
    }
    const std::string topics[] = {"*", msg.BusinessMessage ? group + ".*" : "",
                                  msg.BusinessMessage ? group + "." + type : ""};
    for (const auto& topic : topics) {
      if (topic.empty()) continue;
      auto it = subs_.find(topic);
      if (it == subs_.end()) continue;
      for (const auto& r : it->second) {
        if (!strands_.at(r.get())->Push(msg, link)) {
          logger::Error()
              .Str("group_message", group)
              .Str("data_type", type)
              .Msg("Очередь сообщений подписчика переполнена: сообщение отброшено");
        }
      }
    }
  }

  void EndOfLink(Message msg) {
    // Made by the device's own adapter: no envelope of the service takes
    // this path.
    msg.Local = true;
    platform::Context ended;
    bool newer;
    {
      // Under mx: a Connect that is dialling a newer link holds it, so the
      // check below sees that link.
      std::shared_lock mx(mx_);
      {
        std::lock_guard lock(clientMu_);
        newer = client_ && client_->Main().IsAlive();
        // A newer link's work must go on; the old link's context ended when
        // that link was made.
        if (!newer) link_.Cancel();
        ended = newer ? Ended() : link_;
      }
      // What arrived on the ended link and has not reached its receiver
      // never starts: its sender is gone, and the arm is given back to local
      // control.
      std::size_t dropped = 0;
      if (!newer) {
        for (auto& [r, s] : strands_) dropped += s->DropPending();
      }
      if (dropped) {
        logger::Warn()
            .Int("count", static_cast<int64_t>(dropped))
            .Msg("Соединение завершено: необработанные сообщения отброшены");
      }
    }
    // What the link started ends before its end is reported (and before the
    // device's own Disconnect answers).
    platform::Error workErr = newer ? platform::Error() : EndLinkWork(ended);
    {
      std::shared_lock mx(mx_);
      Deliver(msg, ended);
    }
    std::lock_guard lock(clientMu_);
    endWorkErr_ = workErr;
    endReportedBy_ = std::this_thread::get_id();
    // Only a client whose channel has ended is let go, never a newer link.
    if (client_ && !client_->Main().IsAlive()) retired_.push_back(std::move(client_));
  }

  // Waits for every receiver's work of the ended `link`; not under mx, since
  // that work may still send or be delivered to.
  platform::Error EndLinkWork(const platform::Context& link) {
    std::vector<std::shared_ptr<IMessageReceiver>> receivers;
    {
      std::shared_lock mx(mx_);
      for (const auto& [topic, list] : subs_) {
        for (const auto& r : list) {
          if (std::find(receivers.begin(), receivers.end(), r) == receivers.end()) receivers.push_back(r);
        }
      }
    }
    platform::Error first;
    for (const auto& r : receivers) {
      platform::Error err;
      try {
        err = r->EndLinkWork(link);
      } catch (const std::exception& e) {
        err = platform::Error::New(e.what());
      }
      if (err && !first) first = err;
    }
    if (first) logger::Error().Err(first).Msg("Соединение завершено: начатая им работа не завершена");
    return first;
  }

  // Ended clients are destroyed here, outside their own tasks and locks.
  void ReapRetired() {
    std::vector<std::shared_ptr<transport::IClient>> old;
    {
      std::lock_guard lock(clientMu_);
      old.swap(retired_);
    }
  }

  // A context that is already done.
  static platform::Context Ended() {
    platform::Context c = platform::WithCancel(platform::Context());
    c.Cancel();
    return c;
  }

  const platform::Context ctx_;
  const Config config_;
  std::shared_mutex mx_;
  std::mutex sendMu_;  // one send and its acknowledgement at a time
  std::map<std::string, std::vector<std::shared_ptr<IMessageReceiver>>> subs_;  // guarded by mx_
  std::map<IMessageReceiver*, std::unique_ptr<Strand>> strands_;               // guarded by mx_
  std::mutex clientMu_;
  std::shared_ptr<transport::IClient> client_;                 // guarded by clientMu_
  platform::Context link_ = platform::WithCancel(ctx_);         // guarded by clientMu_
  std::vector<std::shared_ptr<transport::IClient>> retired_;  // guarded by clientMu_
  bool dialling_ = false;                                     // guarded by clientMu_: a Connect is dialling
  bool dialCalledOff_ = false;                                // guarded by clientMu_: a Disconnect came meanwhile
  platform::Error endWorkErr_;  // guarded by clientMu_: why a link's work did not end
  std::thread::id endReportedBy_;  // guarded by clientMu_: the thread that reported the last end
};

std::mutex instanceMu;
// Never destroyed: link tasks may still report at exit.
std::shared_ptr<IConnector>& instance = *new std::shared_ptr<IConnector>();

}  // namespace

std::shared_ptr<IConnector> InitConnector(const platform::Context& ctx, const Config& config) {
  std::lock_guard lock(instanceMu);
  if (instance) return instance;
  if (config.DeviceType != GRIPTON_DEVICE) return nullptr;
  auto c = std::make_shared<griptonConnector>(ctx, config);
  c->RegisterCallbacks();
  instance = c;
  return instance;
}

std::shared_ptr<IConnector> Instance() {
  std::lock_guard lock(instanceMu);
  return instance;
}

platform::Error SendErrorMessage(const message::GroupMessage& group, const message::DataType& dataType,
                                 const message::ChannelIdentifier& destination, const platform::Error& err) {
  Message m = message::Builder()
                  ->SetHeader(message::MessageTypeBusiness, "", {destination})
                  .SetData(group, dataType, err ? err.Message() : std::string())
                  .Message();
  auto c = Instance();
  platform::Error sendErr = c ? c->SendOutputMessage(m) : ErrNoConnection();
  if (sendErr) return log::Errorf("ошибка отправки сообщения с ошибкой: %s", sendErr);
  return {};
}

}  // namespace lmf_lib::channel_client::service_connector
