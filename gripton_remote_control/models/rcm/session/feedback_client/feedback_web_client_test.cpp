#include "gripton_remote_control/models/rcm/session/feedback_client/feedback_web_client.h"

#include <gtest/gtest.h>

#include "gripton_remote_control/models/rcm/session/testing/fake_ws_connection.h"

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
  EXPECT_EQ(rig.feedback.SendFor(S(), std::chrono::milliseconds(50)), ChanStatus::kTimedOut);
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
