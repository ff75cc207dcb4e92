#include "gripton_remote_control/models/rcm/session/feedback_client/feedback_web_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "gripton_remote_control/models/rcm/device/feedback/default_feedback_dispatcher.h"
#include "gripton_remote_control/models/rcm/session/testing/fake_ws_connection.h"
#include "platform/work_pool.h"

namespace gripton_remote_control::models::rcm::session::feedback_client {
namespace {

using platform::Chan;
using platform::ChanStatus;
using testing::FakeWSConnection;

constexpr auto kWait = std::chrono::seconds(10);

types::SharedFeedback S(Feedback f = {}) { return types::SharedFeedback(std::move(f)); }

struct Rig {
  Chan<types::SharedFeedback> feedback;
  Chan<ServiceMessage> control;
  Chan<ServiceMessage> reaper;
  Chan<ServiceMessage> fanout;
  std::shared_ptr<FeedbackWebClient> writer = NewFeedbackWebClient(std::chrono::seconds(5), "session");

  Rig() { EXPECT_FALSE(writer->ListenFeedback({std::chrono::seconds(5), feedback, control, reaper, fanout, "session"})); }

  std::shared_ptr<FakeWSConnection> Hand() {
    auto ws = std::make_shared<FakeWSConnection>();
    ServiceMessage m;
    m.Body.WS = ws;
    m.Body.SessionToken = "session";
    EXPECT_EQ(control.SendFor(m, kWait), ChanStatus::kOk);
    auto reg = fanout.RecvFor(kWait);
    EXPECT_TRUE(reg);
    if (reg) {
      EXPECT_EQ(reg->Body.Client, feedback);
      EXPECT_EQ(reg->Body.SessionToken, "session");
      EXPECT_EQ(reg->Body.Signal, "");
    }
    return ws;
  }
  void Destroy() {
    ServiceMessage m;
    m.Body.Signal = "DESTROY";
    m.Body.SessionToken = "session";
    ASSERT_EQ(control.SendFor(m, kWait), ChanStatus::kOk);
  }
};

TEST(FeedbackWebClient, GoldenFrameWithAllKeys) {
  Rig rig;
  auto ws = rig.Hand();
  Feedback f;
  f.Event = "GAMEPAD_CONNECT";
  f.TypeMessage = "Device";
  ASSERT_EQ(rig.feedback.SendFor(S(f), kWait), ChanStatus::kOk);
  auto frame = ws->written.RecvFor(kWait);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame,
            R"({"servo_drive_token":"","angle":0,"speed_percent":0,"status":0,)"
            R"("error":{"type":0,"header":"","text":""},"event":"GAMEPAD_CONNECT","type_message":"Device",)"
            R"("user_settings":{"gui_theme":"","gui_type":"","servo_drive_constaint":0,"sound_effect":false,)"
            R"("servodrive_count":0,"servo_model":"","program_execute_timeout":0},)"
            R"("speed_options":{"Direction":0},"session_token":"",)"
            R"("gamepad_config":{"autodetect":false,"selected_device_name":"","device_names_list":null,)"
            R"("selected_alias":{"Buttons":null,"Axes":null},"default":"","aliases":null},)"
            R"("current_timer":0,"current_value":0,"led_command":{"command_type":"","color":{"R":0,"G":0,"B":0}},)"
            R"("service_connector_context":{"status":0,"token":"","link":"","qrcode":"",)"
            R"("is_available_new_version":false,"new_version_download_link":"","device_model":"",)"
            R"("disconnect_reason":""},"message":"",)"
            R"("video_stream_state":{"state":0,"sources":null,"main_source_id":0}})");
}

TEST(FeedbackWebClient, InvalidUtf8IsReplacedNotThrown) {
  Rig rig;
  auto ws = rig.Hand();
  Feedback f;
  f.Message = "bad \xc3\x28 text";
  f.ServiceConnectorContext.DisconnectReason = "\xff";
  ASSERT_EQ(rig.feedback.SendFor(S(f), kWait), ChanStatus::kOk);
  auto frame = ws->written.RecvFor(kWait);
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find(R"("message":"bad \ufffd( text")"), std::string::npos) << *frame;
  EXPECT_NE(frame->find(R"("disconnect_reason":"\ufffd")"), std::string::npos) << *frame;
}

// A dead socket is reported once, however many writes fail on it: one
// report per session is all the reaper needs.
TEST(FeedbackWebClient, FailedWritesReportTheSessionOnce) {
  Rig rig;
  auto ws = rig.Hand();
  ws->failWrites = true;
  ASSERT_EQ(rig.feedback.SendFor(S(), kWait), ChanStatus::kOk);
  auto m = rig.reaper.RecvFor(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body.Signal, "ERR_WS_UNAVAILABLE");
  EXPECT_EQ(m->Body.SessionToken, "session");
  // The writer leaves the fan-out.
  ASSERT_TRUE(rig.fanout.RecvFor(kWait));
  // Another failing socket of the same writer adds no report.
  auto second = rig.Hand();
  second->failWrites = true;
  ASSERT_EQ(rig.feedback.SendFor(S(), kWait), ChanStatus::kOk);
  ASSERT_TRUE(rig.fanout.RecvFor(kWait));
  EXPECT_EQ(rig.reaper.RecvFor(std::chrono::milliseconds(200)).status, ChanStatus::kTimedOut);
}

// A failed write leaves the socket dead: the writer leaves the fan-out at
// once, so the fan-out does not hand it the servo's records any more; a new
// socket registers it again.
TEST(FeedbackWebClient, AFailedWriteTakesTheWriterOffTheFanOut) {
  Rig rig;
  auto ws = rig.Hand();
  ws->failWrites = true;
  ASSERT_EQ(rig.feedback.SendFor(S(), kWait), ChanStatus::kOk);
  ASSERT_EQ(rig.reaper.RecvFor(kWait)->Body.Signal, "ERR_WS_UNAVAILABLE");
  auto unreg = rig.fanout.RecvFor(kWait);
  ASSERT_TRUE(unreg);
  EXPECT_EQ(unreg->Body.Signal, "DESTROY");
  EXPECT_EQ(unreg->Body.SessionToken, "session");
  // Whether the record is still taken (and dropped) or no longer taken,
  // nothing more goes to the dead socket.
  (void)rig.feedback.SendFor(S(), std::chrono::milliseconds(50));
  EXPECT_EQ(ws->written.TryRecv().status, ChanStatus::kWouldBlock);
  auto again = rig.Hand();
  Feedback f;
  f.Angle = 7;
  ASSERT_EQ(rig.feedback.SendFor(S(f), kWait), ChanStatus::kOk);
  auto frame = again->written.RecvFor(kWait);
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find(R"("angle":7)"), std::string::npos);
}

// The writers of one session share its report: the second writer's failure
// adds nothing, and through the reaper's inbox nobody waits on the reaper.
TEST(FeedbackWebClient, WritersOfOneSessionShareOneReport) {
  auto inbox = std::make_shared<contract::DeadSocketInbox>();
  Chan<ServiceMessage> reaper;
  auto report = std::make_shared<contract::SessionReport>(inbox, reaper, "session");
  std::vector<std::shared_ptr<FakeWSConnection>> sockets;
  std::vector<Chan<types::SharedFeedback>> queues;
  std::vector<std::shared_ptr<FeedbackWebClient>> writers;
  for (int i = 0; i < 2; ++i) {
    Chan<types::SharedFeedback> feedback;
    Chan<ServiceMessage> control, fanout;
    auto writer = NewFeedbackWebClient(std::chrono::seconds(5), "session");
    ASSERT_FALSE(writer->ListenFeedback({std::chrono::seconds(5), feedback, control, reaper, fanout, "session", report}));
    auto ws = std::make_shared<FakeWSConnection>();
    ws->failWrites = true;
    ServiceMessage m;
    m.Body.WS = ws;
    m.Body.SessionToken = "session";
    ASSERT_EQ(control.SendFor(m, kWait), ChanStatus::kOk);
    ASSERT_TRUE(fanout.RecvFor(kWait));
    ASSERT_EQ(feedback.SendFor(S(), kWait), ChanStatus::kOk);
    // The failed write is done once the writer leaves its fan-out.
    ASSERT_TRUE(fanout.RecvFor(kWait));
    writers.push_back(writer);
    queues.push_back(feedback);
    sockets.push_back(ws);
  }
  EXPECT_EQ(inbox->Take(), std::vector<std::string>{"session"});
  EXPECT_EQ(inbox->Take(), std::vector<std::string>{});
  EXPECT_EQ(reaper.TryRecv().status, ChanStatus::kWouldBlock);
}

TEST(FeedbackWebClient, DestroyDeregistersClosesAndAnswers) {
  Rig rig;
  auto ws = rig.Hand();
  rig.Destroy();
  auto unreg = rig.fanout.RecvFor(kWait);
  ASSERT_TRUE(unreg);
  EXPECT_EQ(unreg->Body.Signal, "DESTROY");
  EXPECT_EQ(unreg->Body.SessionToken, "session");
  auto done = rig.reaper.RecvFor(kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Body.Signal, "SUCCESS");
  EXPECT_TRUE(ws->IsClosed());
  EXPECT_EQ(rig.writer->Done().RecvFor(kWait).status, ChanStatus::kClosed);
  // Closed: nobody takes records any more.
  EXPECT_EQ(rig.feedback.SendFor(S(), std::chrono::milliseconds(50)), ChanStatus::kTimedOut);
}

TEST(FeedbackWebClient, DestroyBeforeAnySocket) {
  Rig rig;
  rig.Destroy();
  EXPECT_EQ(rig.fanout.RecvFor(kWait)->Body.Signal, "DESTROY");
  EXPECT_EQ(rig.reaper.RecvFor(kWait)->Body.Signal, "SUCCESS");
}

TEST(FeedbackWebClient, SecondSocketTakesOverFromTheFirst) {
  Rig rig;
  auto first = rig.Hand();
  auto second = rig.Hand();
  Feedback f;
  f.Angle = 42;
  ASSERT_EQ(rig.feedback.SendFor(S(f), kWait), ChanStatus::kOk);
  auto frame = second->written.RecvFor(kWait);
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find(R"("angle":42)"), std::string::npos);
  EXPECT_EQ(first->written.TryRecv().status, ChanStatus::kWouldBlock);
  EXPECT_TRUE(first->IsClosed());
  EXPECT_FALSE(second->IsClosed());
}

TEST(FeedbackWebClient, DestructionEndsAWriteInProgress) {
  Rig rig;
  auto ws = rig.Hand();
  // The frame is never taken: the write waits for its deadline.
  ASSERT_EQ(rig.feedback.SendFor(S(), kWait), ChanStatus::kOk);
  rig.writer.reset();
  EXPECT_TRUE(ws->IsClosed());
}

// A socket that writes as the HTTP layer's do: a write is started and
// returns at once, and its end is reported later from another thread (here
// `completer`). A stalled socket never ends a write until it is closed.
class AsyncWS final : public WSConnection {
 public:
  AsyncWS(platform::WorkPool& completer, bool stalled) : completer_(completer), stalled_(stalled) {}

  std::expected<std::string, platform::Error> ReadMessage() override {
    return std::unexpected(platform::Error::New("write only"));
  }
  platform::Error WriteText(std::string_view, std::chrono::steady_clock::time_point) override {
    return platform::Error::New("a writer must not wait on this socket");
  }
  bool AsyncWriteText(std::string_view text, std::chrono::steady_clock::time_point,
                      std::function<void(platform::Error)> done) override {
    {
      std::lock_guard lk(mu_);
      buffers_.push_back(text.data());
      frames_.emplace_back(text);
      if (stalled_ && !closed_) {
        held_ = std::move(done);
        return true;
      }
    }
    cv_.notify_all();
    (void)completer_.Post([done = std::move(done)] { done({}); });
    return true;
  }
  platform::Error Close() override {
    std::function<void(platform::Error)> held;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      held = std::move(held_);
    }
    if (held) (void)completer_.Post([held = std::move(held)] { held(platform::Error::New("closed")); });
    return {};
  }

  // Waits (bounded) for `n` frames; the buffers the frames were written from.
  std::vector<const char*> Buffers(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWait, [&] { return buffers_.size() >= n; });
    return buffers_;
  }
  std::vector<std::string> Frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }

 private:
  platform::WorkPool& completer_;
  const bool stalled_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<const char*> buffers_;
  std::vector<std::string> frames_;
  std::function<void(platform::Error)> held_;
  bool closed_ = false;
};

// One record reaches every viewer of a fan-out as one shared text, made once;
// a viewer whose socket never finishes a write holds up neither the fan-out
// nor the other viewers, and its own records wait without waking anything.
TEST(FeedbackWebClient, OneSharedTextForAllViewersAndAStalledViewerDelaysNobody) {
  platform::WorkPool completer(2);  // outlives the sockets' writes
  Chan<Feedback> input;
  Chan<ServiceMessage> fanoutCtl, relay, reaper(64);
  device::feedback::DefaultFeedbackDispatcher fanout;
  ASSERT_FALSE(fanout.Run({input, fanoutCtl}));
  constexpr int kViewers = 12;
  std::vector<std::shared_ptr<AsyncWS>> sockets;
  std::vector<std::shared_ptr<FeedbackWebClient>> writers;
  for (int v = 0; v < kViewers; ++v) {
    const std::string token = "session-" + std::to_string(v);
    auto w = NewFeedbackWebClient(std::chrono::seconds(30), token);
    Chan<ServiceMessage> ctl;
    ASSERT_FALSE(
        w->ListenFeedback({std::chrono::seconds(30), Chan<types::SharedFeedback>(), ctl, reaper, relay, token}));
    auto ws = std::make_shared<AsyncWS>(completer, /*stalled=*/v == 0);
    ServiceMessage hand;
    hand.Body.WS = ws;
    hand.Body.SessionToken = token;
    ASSERT_EQ(ctl.SendFor(hand, kWait), ChanStatus::kOk);
    // The registration passes through the test on its way to the fan-out,
    // so every writer is known to the fan-out before the first record.
    auto reg = relay.RecvFor(kWait);
    ASSERT_TRUE(reg);
    ASSERT_EQ(fanoutCtl.SendFor(std::move(*reg), kWait), ChanStatus::kOk);
    sockets.push_back(ws);
    writers.push_back(w);
  }
  const std::vector<size_t> before(kViewers, 0);

  constexpr int kRecords = 5;
  for (int i = 0; i < kRecords; ++i) {
    Feedback f;
    f.Event = "ROTATE";
    f.TypeMessage = "Device";
    f.Angle = i;
    ASSERT_EQ(input.SendFor(f, kWait), ChanStatus::kOk);
  }
  // Every live viewer got every record, each frame written from the same
  // buffer as every other viewer's frame of that record.
  std::vector<std::vector<const char*>> buffers;
  for (int v = 1; v < kViewers; ++v) {
    auto b = sockets[v]->Buffers(before[v] + kRecords);
    ASSERT_EQ(b.size(), before[v] + kRecords) << "viewer " << v;
    buffers.emplace_back(b.end() - kRecords, b.end());
    const auto frames = sockets[v]->Frames();
    for (int i = 0; i < kRecords; ++i) {
      EXPECT_NE(frames[before[v] + i].find(R"("angle":)" + std::to_string(i) + ","), std::string::npos);
    }
  }
  for (size_t v = 1; v < buffers.size(); ++v) EXPECT_EQ(buffers[v], buffers[0]) << "viewer " << v + 1;
  // The stalled viewer is still in its first write; the others' records
  // wait behind it.
  EXPECT_EQ(sockets[0]->Frames().size(), 1u);
  // Its writer ends the write at teardown, as every writer does.
  writers.clear();
  completer.Stop();
}

TEST(FeedbackWebClient, MissingQueuesInOrder) {
  using Cfg = FeedbackClientConfig;
  struct Case {
    void (*clear)(Cfg&);
    const char* text;
  };
  const Case cases[] = {
      {[](Cfg& c) { c.Feedback = Chan<types::SharedFeedback>::Nil(); }, "канал передачи обратной связи по вебсокету не инициализирован"},
      {[](Cfg& c) { c.ServiceMessage = {}; }, "канал для получения ws-соединения не инициализирован"},
      {[](Cfg& c) { c.ChanDispatcher = Chan<ServiceMessage>::Nil(); }, "канал диспетчера не инициализирован"},
  };
  for (const auto& c : cases) {
    Cfg cfg{std::chrono::seconds(1), Chan<types::SharedFeedback>(), Chan<ServiceMessage>(), Chan<ServiceMessage>::Nil(),
            Chan<ServiceMessage>(), "s"};
    c.clear(cfg);
    FeedbackWebClient w(std::chrono::seconds(1), "s");
    EXPECT_EQ(w.ListenFeedback(cfg).Message(), c.text);
  }
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::session::feedback_client
