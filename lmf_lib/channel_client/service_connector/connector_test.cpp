#include "lmf_lib/channel_client/service_connector/connector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "platform/chan.h"
#include "tests/support/fake_cloud/fake_cloud.h"

namespace lmf_lib::channel_client::service_connector {
namespace {

using namespace std::chrono_literals;
using helpers::json::Json;
using message::Message;
using tests::fake_cloud::FakeCloud;

// Records what one subscription receives.
class Recorder : public IMessageReceiver {
 public:
  explicit Recorder(std::chrono::milliseconds delay = 0ms) : delay_(delay) {}
  void ReceiveMessage(const platform::Context&, const Message& m) override {
    if (delay_ > 0ms) std::this_thread::sleep_for(delay_);  // a slow subscriber, not a synchronisation
    std::lock_guard lock(mu_);
    got_.push_back(m);
    cv_.notify_all();
  }
  // Waits until `n` envelopes have arrived; gives them.
  std::vector<Message> Wait(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    return got_;
  }
  // Waits until the end of a link has arrived; gives everything so far.
  std::vector<Message> WaitEnd(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] {
      return !got_.empty() && got_.back().BusinessMessage && got_.back().BusinessMessage->DataType == "DISCONNECTION_DETAILS";
    });
    return got_;
  }
  std::vector<Message> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(got_, {});
  }

 private:
  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
};

Json Envelope(const std::string& group, const std::string& type, const std::string& data, const std::string& to) {
  Json j;
  to_json(j, message::Builder()->SetHeader("business", "svc", {to}).SetData(group, type, data).Message());
  return j;
}

Message Outgoing(const std::string& data) {
  return message::Builder()->SetHeader("business", "", {"svc"}).SetData("PROGRAMING_GROUP", "PROGRAM_RESULT", data).Message();
}

Config DeviceConfig(int port) {
  Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::to_string(port);
  cfg.DeviceType = "GRIPTON_DEVICE";
  cfg.NetworkProtocol = "SOCKET_IO";
  cfg.SoftwareVersion = "2.1";
  cfg.ProtocolVersion = "1.0.0";
  cfg.DeviceModel = "m 1&x";
  return cfg;
}

// One service and one connector per test process (the connector is
// process-wide, and ctest runs each test in a process of its own).
class Connector : public ::testing::Test {
 protected:
  void SetUp() override {
    fc_ = FakeCloud::Start(options_);
    ASSERT_TRUE(fc_);
    const Config cfg = DeviceConfig(fc_->port());
    if (Instance()) GTEST_SKIP() << "the connector is process-wide; run each test on its own (ctest does)";
    conn_ = InitConnector(platform::Context(), cfg);
    ASSERT_TRUE(conn_);
  }

  // No link task may outlive the test: close the link and reap ended ones.
  void TearDown() override {
    if (conn_) (void)conn_->Disconnect();
  }

  // Connects and waits until the channel identifier is known.
  std::string Link() {
    EXPECT_TRUE(conn_->Connect().ok());
    auto ev = fc_->WaitEvent("connection");
    EXPECT_TRUE(ev);
    if (!ev) return "";
    for (int i = 0; i < 500 && conn_->GetChannelIdentifier().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(conn_->GetChannelIdentifier(), (*ev)["sid"].get<std::string>());
    return (*ev)["sid"];
  }

  tests::fake_cloud::Options options_;
  std::unique_ptr<FakeCloud> fc_;
  std::shared_ptr<IConnector> conn_;
};

// A slow service: it takes the connection and answers only later.
class SlowServiceConnector : public Connector {
 protected:
  void SetUp() override {
    options_.args = {"--held"};
    Connector::SetUp();
  }
};

TEST(ConnectorInit, OnlyForTheDevice) {
  if (Instance()) GTEST_SKIP() << "the connector is process-wide; run each test on its own (ctest does)";
  Config cfg;
  cfg.DeviceType = "OTHER";
  EXPECT_EQ(InitConnector(platform::Context(), cfg), nullptr);
  EXPECT_EQ(Instance(), nullptr);
  cfg.DeviceType = "GRIPTON_DEVICE";
  auto c = InitConnector(platform::Context(), cfg);
  ASSERT_NE(c, nullptr);
  cfg.DeviceType = "OTHER";
  EXPECT_EQ(InitConnector(platform::Context(), cfg), c);
  EXPECT_EQ(Instance(), c);
}

TEST_F(Connector, ExchangesAndDisconnects) {
  auto all = std::make_shared<Recorder>();
  auto routing = std::make_shared<Recorder>();
  auto details = std::make_shared<Recorder>();
  auto program = std::make_shared<Recorder>();
  conn_->Subscribe("*", all);
  conn_->Subscribe("ROUTING_GROUP.*", routing);
  conn_->Subscribe("ROUTING_GROUP.DISCONNECTION_DETAILS", details);
  conn_->Subscribe("PROGRAMING_GROUP.PROGRAM", program);

  Message m = Outgoing("x");
  EXPECT_EQ(conn_->SendOutputMessage(m).Message(), "подключение не существует");
  EXPECT_EQ(conn_->GetChannelIdentifier(), "");

  const std::string sid = Link();
  auto ev = fc_->Count("connection");
  EXPECT_EQ(ev, 0);
  EXPECT_TRUE(conn_->Connect().ok()) << "a second Connect keeps the link";

  // In: reaches "*" and the program topic, acknowledged.
  fc_->Command({{"cmd", "push"}, {"envelope", Envelope("PROGRAMING_GROUP", "PROGRAM", "{\"a\":1}", sid)}, {"ack", true}});
  auto ack = fc_->WaitEvent("ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["reply"]["acknowledgement_message"]["status"], 0);
  EXPECT_EQ(program->Wait(1).size(), 1u);
  EXPECT_EQ(all->Wait(1).size(), 1u);

  // Out: the sender is the device's identifier.
  m = Outgoing("y");
  EXPECT_TRUE(conn_->SendOutputMessage(m).ok());
  EXPECT_EQ(m.Header->Sender, sid);
  auto data = fc_->WaitEvent("data");
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["envelope"]["header"]["sender"], sid);
  EXPECT_EQ((*data)["envelope"]["business_message"]["data"], "y");

  // A refused delivery still counts as sent; a missing header is an error.
  Json refused = {{"header", {{"message_type", "acknowledgement"}, {"sender", "svc"}, {"destination", {sid}}, {"date_send", "x"}}},
                  {"business_message", nullptr},
                  {"acknowledgement_message", {{"status", 1}, {"text", "Message is not valid"}}}};
  fc_->Command({{"cmd", "acks"}, {"plan", Json::array({{{"reply", refused}}})}});
  ASSERT_TRUE(fc_->WaitEvent("acks"));
  m = Outgoing("z");
  EXPECT_TRUE(conn_->SendOutputMessage(m).ok());
  Message headless;
  headless.BusinessMessage = message::BusinessMessage{"G", "T", ""};
  EXPECT_FALSE(conn_->SendOutputMessage(headless).ok());

  all->Take();
  ASSERT_TRUE(conn_->Disconnect().ok());
  for (auto* r : {all.get(), routing.get(), details.get()}) {
    auto got = r->Wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].BusinessMessage->GroupMessage, "ROUTING_GROUP");
    EXPECT_EQ(got[0].BusinessMessage->DataType, "DISCONNECTION_DETAILS");
    EXPECT_EQ(got[0].BusinessMessage->Data, "");
  }
  EXPECT_EQ(conn_->Disconnect().Message(), "подключение не существует");
  EXPECT_EQ(conn_->GetChannelIdentifier(), "");
  EXPECT_TRUE(fc_->WaitEvent("disconnect"));
  EXPECT_EQ(all->Take().size(), 1u);
  EXPECT_EQ(routing->Take().size(), 1u);
}

TEST_F(Connector, SendsOneAtATime) {
  Link();
  fc_->Command({{"cmd", "acks"}, {"plan", Json::array({{{"delayMs", 800}}, Json::object()})}});
  ASSERT_TRUE(fc_->WaitEvent("acks"));
  std::vector<std::thread> senders;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&, i] {
      Message m = Outgoing(std::to_string(i));
      if (!conn_->SendOutputMessage(m).ok()) ++failures;
    });
  }
  auto isDataOrAcked = [](const Json& j) { return j["event"] == "data" || j["event"] == "acked"; };
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    auto e = fc_->WaitEvent(isDataOrAcked);
    ASSERT_TRUE(e);
    order.push_back((*e)["event"]);
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"data", "acked", "data", "acked"}));
}

TEST_F(Connector, NoAcknowledgementTimesOut) {
  Link();
  fc_->Command({{"cmd", "acks"}, {"plan", Json::array({{{"omit", true}}})}});
  ASSERT_TRUE(fc_->WaitEvent("acks"));
  Message m = Outgoing("x");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn_->SendOutputMessage(m).Message(), "ClientStrategy::send() err:Timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  m = Outgoing("y");
  EXPECT_TRUE(conn_->SendOutputMessage(m).ok()) << "the link works on";
}

TEST_F(Connector, ServiceEndsTheLink) {
  auto details = std::make_shared<Recorder>();
  conn_->Subscribe("ROUTING_GROUP.DISCONNECTION_DETAILS", details);
  struct Case {
    Json command;
    std::string reason;  // empty: any text starting with the prefix
  };
  const Case cases[] = {
      {{{"cmd", "disconnection"}, {"arg", "bye"}}, "разрыв соединения: bye\n"},
      {{{"cmd", "raw"}, {"data", "1"}}, "разрыв соединения: [Wrong packet]\n"},
      {{{"cmd", "drop"}}, ""},
  };
  for (const auto& c : cases) {
    Link();
    fc_->Command(c.command);
    auto got = details->Wait(1);
    ASSERT_EQ(got.size(), 1u);
    if (!c.reason.empty()) {
      EXPECT_EQ(got[0].BusinessMessage->Data, c.reason);
    } else {
      EXPECT_TRUE(got[0].BusinessMessage->Data.starts_with("разрыв соединения: [")) << got[0].BusinessMessage->Data;
    }
    for (int i = 0; i < 500 && !conn_->GetChannelIdentifier().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(conn_->GetChannelIdentifier(), "");
    Message m = Outgoing("x");
    EXPECT_EQ(conn_->SendOutputMessage(m).Message(), "подключение не существует");
    EXPECT_TRUE(fc_->WaitEvent("disconnect"));
    // The end was reported once; a new Connect opens exactly one link.
    EXPECT_EQ(details->Take().size(), 1u);
  }
  Link();
  EXPECT_TRUE(conn_->Connect().ok());
  EXPECT_TRUE(conn_->Disconnect().ok());
  EXPECT_EQ(details->Wait(1).size(), 1u);
  EXPECT_EQ(fc_->Count("connection"), 0);
}

TEST_F(Connector, DeliversInArrivalOrderPerSubscriber) {
  auto slow = std::make_shared<Recorder>(20ms);
  conn_->Subscribe("*", slow);
  const std::string sid = Link();
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    fc_->Command({{"cmd", "push"}, {"envelope", Envelope("ROUTING_GROUP", "CONNECTION_DETAILS", std::to_string(i), sid)}});
  }
  ASSERT_TRUE(conn_->Disconnect().ok());
  auto got = slow->WaitEnd();
  ASSERT_GE(got.size(), 1u);
  // Whatever arrived before the end, in order, and the end last.
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].BusinessMessage->Data, std::to_string(i));
  EXPECT_EQ(got.back().BusinessMessage->DataType, "DISCONNECTION_DETAILS");
}

// A receiver that holds its first envelope until released.
class Holding : public IMessageReceiver {
 public:
  void ReceiveMessage(const platform::Context&, const Message& m) override {
    {
      std::unique_lock lock(mu_);
      got_.push_back(m);
      cv_.notify_all();
      if (got_.size() == 1) cv_.wait_for(lock, 20s, [this] { return released_; });
    }
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Message> Wait(const std::function<bool(const std::vector<Message>&)>& done) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return done(got_); });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Message> got_;
};

bool Ended(const std::vector<Message>& got) {
  return !got.empty() && got.back().BusinessMessage && got.back().BusinessMessage->DataType == "DISCONNECTION_DETAILS";
}

// Pushes `n` envelopes, each answered by the device after its delivery has
// been queued.
void PushAcked(FakeCloud& fc, const std::string& sid, int n) {
  for (int i = 0; i < n; ++i) {
    fc.Command({{"cmd", "push"},
                {"envelope", Envelope("PROGRAMING_GROUP", "PROGRAM", std::to_string(i), sid)},
                {"ack", true},
                {"tag", i}});
  }
  for (int i = 0; i < n; ++i) ASSERT_TRUE(fc.WaitEvent("ack")) << i;
}

TEST_F(Connector, WhatWaitsForAReceiverIsBoundedAndEndsWithTheLink) {
  // A receiver that is busy: at most kPendingPerReceiver wait behind it.
  auto busy = std::make_shared<Holding>();
  conn_->Subscribe("*", busy);
  std::string sid = Link();
  platform::Context link = conn_->LinkContext();
  EXPECT_FALSE(link.Err());
  constexpr int kCount = 100;
  ASSERT_NO_FATAL_FAILURE(PushAcked(*fc_, sid, kCount));
  busy->Release();
  auto got = busy->Wait([](const auto& g) { return g.size() >= 1 + kPendingPerReceiver; });
  ASSERT_EQ(got.size(), 1 + kPendingPerReceiver);
  ASSERT_TRUE(conn_->Disconnect().ok());
  EXPECT_TRUE(link.Err()) << "the link's work learns of its end";
  EXPECT_TRUE(conn_->LinkContext().Err());
  got = busy->Wait(Ended);
  EXPECT_EQ(got.size(), 2 + kPendingPerReceiver) << "the envelopes beyond the bound were dropped";
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].BusinessMessage->Data, std::to_string(i));

  // What still waits when the link ends never reaches the receiver.
  auto held = std::make_shared<Holding>();
  conn_->Subscribe("PROGRAMING_GROUP.*", held);
  conn_->Subscribe("ROUTING_GROUP.*", held);
  sid = Link();
  EXPECT_FALSE(conn_->LinkContext().Err()) << "a new link, a new context";
  ASSERT_NO_FATAL_FAILURE(PushAcked(*fc_, sid, 10));
  ASSERT_EQ(held->Wait([](const auto& g) { return !g.empty(); }).size(), 1u);
  ASSERT_TRUE(conn_->Disconnect().ok());
  held->Release();
  got = held->Wait(Ended);
  ASSERT_EQ(got.size(), 2u) << "the envelope it was handling, then the end";
  EXPECT_EQ(got[0].BusinessMessage->Data, "0");
}

TEST_F(Connector, SendErrorMessage) {
  const std::string sid = Link();
  EXPECT_TRUE(service_connector::SendErrorMessage("SERVICE_ERROR_GROUP", "PROGRAM_ERROR", "svc-7",
                                                  platform::Error::New("сбой"))
                  .ok());
  auto data = fc_->WaitEvent("data");
  ASSERT_TRUE(data);
  const Json& e = (*data)["envelope"];
  EXPECT_EQ(e["header"]["destination"], Json::array({"svc-7"}));
  EXPECT_EQ(e["header"]["sender"], sid);
  EXPECT_EQ(e["business_message"]["data_type"], "PROGRAM_ERROR");
  EXPECT_EQ(e["business_message"]["data"], "сбой");
  ASSERT_TRUE(conn_->Disconnect().ok());
  EXPECT_EQ(service_connector::SendErrorMessage("SERVICE_ERROR_GROUP", "PROGRAM_ERROR", "svc", platform::Error::New("x"))
                .Message(),
            "ошибка отправки сообщения с ошибкой: подключение не существует");
}

// The user disconnects while the dial still waits for the service. The stop
// is taken at once, and the link the dial opens once the service answers is
// closed and reported ended instead of staying open.
TEST_F(SlowServiceConnector, DisconnectDuringTheDialEndsTheLinkItOpens) {
  auto details = std::make_shared<Recorder>();
  conn_->Subscribe("ROUTING_GROUP.DISCONNECTION_DETAILS", details);
  platform::Chan<platform::Error> connected(1);
  std::thread dialler([&] { connected.TrySend(conn_->Connect()); });
  ASSERT_TRUE(fc_->WaitEvent("held"));
  EXPECT_TRUE(conn_->Disconnect().ok());
  fc_->Command({{"cmd", "release"}});
  auto err = connected.RecvFor(20s);
  dialler.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "подключение отменено запросом на отключение");
  EXPECT_EQ(details->Wait(1).size(), 1u);
  auto open = fc_->WaitEvent("connection");
  ASSERT_TRUE(open);
  auto closed = fc_->WaitEvent("disconnect");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["sid"], (*open)["sid"]);
  EXPECT_EQ(conn_->GetChannelIdentifier(), "");
  Message m = Outgoing("x");
  EXPECT_EQ(conn_->SendOutputMessage(m).Message(), "подключение не существует");
  // The next Connect keeps its link.
  Link();
  EXPECT_TRUE(conn_->Disconnect().ok());
  EXPECT_EQ(details->Wait(2).size(), 2u);
}

// Records, for each envelope, whether its link had ended when it arrived.
class LinkObserver : public IMessageReceiver {
 public:
  struct Got {
    Message m;
    bool linkEnded;
  };
  void ReceiveMessage(const platform::Context& link, const Message& m) override {
    std::lock_guard lock(mu_);
    got_.push_back({m, link.Err() != nullptr});
    cv_.notify_all();
  }
  std::vector<Got> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

// The service's "DISCONNECTION_DETAILS" is the service's even when it names
// the device as its sender and destination (only the device's own report of
// the end is local), and it ends the link for whatever was received behind
// it, before any receiver has handled it.
TEST_F(Connector, TheServicesEndOfLinkIsTheServicesAndEndsWhatFollows) {
  auto routing = std::make_shared<Holding>();  // busy with the end while the program arrives
  auto programs = std::make_shared<LinkObserver>();
  conn_->Subscribe("ROUTING_GROUP.*", routing);
  conn_->Subscribe("PROGRAMING_GROUP.*", programs);
  const std::string sid = Link();
  Json end;
  to_json(end, message::Builder()
                   ->SetHeader("business", sid, {sid})
                   .SetData("ROUTING_GROUP", "DISCONNECTION_DETAILS", "устройство отключено сервисом")
                   .Message());
  fc_->Command({{"cmd", "push"}, {"envelope", Envelope("PROGRAMING_GROUP", "PROGRAM", "before", sid)}});
  fc_->Command({{"cmd", "push"}, {"envelope", end}});
  fc_->Command({{"cmd", "push"}, {"envelope", Envelope("PROGRAMING_GROUP", "PROGRAM", "behind", sid)}});
  auto got = programs->Wait(2);
  ASSERT_EQ(got.size(), 2u);
  // What came before the end ends with the link too, so only what is
  // behind it shows the order.
  EXPECT_EQ(got[0].m.BusinessMessage->Data, "before");
  EXPECT_EQ(got[1].m.BusinessMessage->Data, "behind");
  EXPECT_TRUE(got[1].linkEnded) << "nothing received after the service's end of the link may start";
  auto seen = routing->Wait([](const auto& g) { return !g.empty(); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].Local) << "the service cannot make its envelope pass for the device's own";
  EXPECT_TRUE(conn_->LinkContext().Err());
  routing->Release();
  ASSERT_TRUE(conn_->Disconnect().ok());
  seen = routing->Wait(Ended);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].Local) << "the device's own report of the end";
}

// While the device waits for the acknowledgement of what it sent, what the
// service sends is still delivered and acknowledged, and the end of the link
// ends the wait at once with "Connection closed".
TEST_F(Connector, ASendWaitingForItsAcknowledgementHoldsNothingUp) {
  auto all = std::make_shared<Recorder>();
  conn_->Subscribe("*", all);
  const std::string sid = Link();
  fc_->Command({{"cmd", "acks"}, {"plan", Json::array({{{"omit", true}}})}});
  ASSERT_TRUE(fc_->WaitEvent("acks"));
  platform::Chan<platform::Error> sent(1);
  std::thread sender([&] {
    Message m = Outgoing("x");
    sent.TrySend(conn_->SendOutputMessage(m));
  });
  ASSERT_TRUE(fc_->WaitEvent("data"));
  fc_->Command({{"cmd", "push"},
                {"envelope", Envelope("PROGRAMING_GROUP", "PROGRAM", "in", sid)},
                {"ack", true},
                {"timeoutMs", 20000},
                {"tag", "in"}});
  auto ack = fc_->WaitEvent("ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["err"], nullptr);
  EXPECT_FALSE(sent.TryRecv().ok()) << "acknowledged while the send still waits";
  EXPECT_EQ(all->Wait(1).size(), 1u);
  ASSERT_TRUE(conn_->Disconnect().ok());
  auto err = sent.RecvFor(20s);
  sender.join();
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err->Message(), "ClientStrategy::send() err:Connection closed");
}

// A receiver whose work of the link ends only when released.
class Working : public IMessageReceiver {
 public:
  void ReceiveMessage(const platform::Context&, const Message&) override {}
  platform::Error EndLinkWork(const platform::Context& link) override {
    linkDone.TrySend(link.Err() != nullptr);
    (void)release.RecvFor(20s);
    return platform::Error::New("работа не завершена");
  }
  platform::Chan<bool> linkDone{1};
  platform::Chan<std::monostate> release{1};
};

// The device's own Disconnect answers once the link's work has ended, and
// says so when it could not.
TEST_F(Connector, DisconnectWaitsForTheLinksWork) {
  auto work = std::make_shared<Working>();
  auto details = std::make_shared<Recorder>();
  conn_->Subscribe("PROGRAMING_GROUP.*", work);
  conn_->Subscribe("ROUTING_GROUP.*", details);
  Link();
  platform::Chan<platform::Error> disconnected(1);
  std::thread closer([&] { disconnected.TrySend(conn_->Disconnect()); });
  auto linkDone = work->linkDone.RecvFor(20s);
  ASSERT_TRUE(linkDone.ok());
  EXPECT_TRUE(*linkDone) << "the work learns that its link has ended";
  EXPECT_FALSE(disconnected.TryRecv().ok()) << "Disconnect answered while the link's work went on";
  work->release.TrySend(std::monostate{});
  auto err = disconnected.RecvFor(20s);
  closer.join();
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err->Message(), "работа не завершена");
  EXPECT_EQ(details->WaitEnd().size(), 1u);
}

}  // namespace
}  // namespace lmf_lib::channel_client::service_connector
