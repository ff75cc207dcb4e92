// The fan-out and the servo watcher with real queues.
#include "gripton_remote_control/models/rcm/device/feedback/default_feedback_dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "gripton_remote_control/drivers/led/light_measurement/light_measurement.h"
#include "gripton_remote_control/models/rcm/device/feedback/servo_watcher.h"

namespace gripton_remote_control::models::rcm::device::feedback {
namespace {

using namespace std::chrono_literals;
using platform::Chan;
using platform::ChanStatus;
using types::Feedback;
using Writer = Chan<types::SharedFeedback>;
namespace lm = drivers::led::light_measurement;

// The session token matters only for records addressed to one session, so device-wide cases leave
// it out.
Feedback Record(std::string typeMessage, std::string event, std::string session = "") {
  Feedback f;
  f.TypeMessage = std::move(typeMessage);
  f.Event = std::move(event);
  f.SessionToken = std::move(session);
  return f;
}

// Leaves Signal at its default, which is what sets a registration apart from Destroy below. The
// message carries a handle to the same queue, so a test reads from its own Writer what the
// dispatcher sends to the registered one.
types::ServiceMessage Register(std::string token, Writer client) {
  types::ServiceMessage m;
  m.Body.SessionToken = std::move(token);
  m.Body.Client = std::move(client);
  return m;
}

types::ServiceMessage Destroy(std::string token) {
  types::ServiceMessage m;
  m.Body.SessionToken = std::move(token);
  m.Body.Signal = types::signal::DESTROY;
  return m;
}

class FanOutTest : public ::testing::Test {
 protected:
  // A watcher whose flag is false keeps the config's default queue, so the dispatcher runs without
  // it. The ASSERT leaves only this helper when Run fails; the calling test goes on.
  void Start(bool servo, bool sensor, std::chrono::milliseconds bound = kWriterHandOffBound) {
    fanOut_ = std::make_unique<DefaultFeedbackDispatcher>(bound);
    FeedbackDispatcherConfig cfg{.Feedback = feedback_, .ServiceMessages = service_};
    if (servo) cfg.ServoWatcherChan = servoWatcher_;
    if (sensor) cfg.OutSensorEvents = sensorEvents_;
    ASSERT_FALSE(fanOut_->Run(cfg));
  }
  // Every value a queue holds within a short while, in order.
  static const Feedback& Of(const Feedback& f) { return f; }
  // Watcher queues carry plain records and writer queues carry shared ones; this overload lets
  // Events read both.
  static const Feedback& Of(const types::SharedFeedback& f) { return *f; }
  template <class T>
  static std::vector<std::string> Events(const Chan<T>& ch, size_t n) {
    std::vector<std::string> out;
    // Reads at most n values and leaves later ones queued. A value that does not come within 5 s
    // ends the loop, so a lost record shows up as a shorter result, not as a hang.
    for (size_t i = 0; i < n; ++i) {
      auto got = ch.RecvFor(5s);
      if (!got.ok()) break;
      out.push_back(Of(*got).Event);
    }
    return out;
  }
  // True only on a time-out: a closed queue counts as a failure. Each passing check costs the full
  // 50 ms.
  template <class T>
  static bool Nothing(const Chan<T>& ch) { return ch.RecvFor(50ms).status == ChanStatus::kTimedOut; }

  // These queues have no buffer, so a Send returns once the dispatcher has taken the value. That
  // puts a registration ahead of any record sent after it.
  Chan<Feedback> feedback_;
  Chan<types::ServiceMessage> service_;
  Chan<Feedback> servoWatcher_;
  Chan<Feedback> sensorEvents_;
  // Declared last and so destroyed first: the dispatcher's task is joined while the queues above
  // still exist.
  std::unique_ptr<DefaultFeedbackDispatcher> fanOut_;
};

// Each call leaves out one queue and supplies the other, so the message can only be about the
// missing one. The texts are compared in full, so rewording them in the dispatcher breaks this
// test.
TEST_F(FanOutTest, MissingQueues) {
  DefaultFeedbackDispatcher d;
  EXPECT_EQ(d.Run({.Feedback = platform::RecvChan<Feedback>(), .ServiceMessages = service_}).Message(),
            "входящий канал для получения сообщения обратной связи не инициализирован");
  EXPECT_EQ(d.Run({.Feedback = feedback_, .ServiceMessages = platform::RecvChan<types::ServiceMessage>()}).Message(),
            "входящий канал для получения канала клиента обраной связи не инициализирован");
}

// Where each kind of record goes.
TEST_F(FanOutTest, Routing) {
  Start(/*servo=*/true, /*sensor=*/true);
  // One free slot lets the dispatcher deliver without waiting for the test to read. Without it, a
  // hand-off could outlast the writer bound while the test is still reading another queue, and the
  // record would be lost.
  Writer a(1), b(1);
  ASSERT_EQ(service_.Send(Register("a", a)), ChanStatus::kOk);
  ASSERT_EQ(service_.Send(Register("b", b)), ChanStatus::kOk);

  struct Case {
    Feedback record;
    bool toA, toB, toServo, toSensor;
  };
  // A "Device" record reaches both writers, and its event picks the watcher: STOP goes to the
  // servo one, CURRENT_EXCESS to the sensor one. A "User" record for session "a" reaches writer a
  // alone, and one for "nobody" reaches no queue.
  const Case cases[] = {
      {Record("Device", "STOP"), true, true, true, false},
      {Record("Device", "ROTATE"), true, true, true, false},
      {Record("Device", "CURRENT_EXCESS"), true, true, false, true},
      {Record("Device", ""), true, true, false, false},
      {Record("", "STOP"), true, true, false, false},
      {Record("User", "STOP", "a"), true, false, false, false},
      {Record("User", "STOP", "nobody"), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.TypeMessage + "/" + c.record.Event + "/" + c.record.SessionToken);
    ASSERT_EQ(feedback_.Send(c.record), ChanStatus::kOk);
    if (c.toServo) EXPECT_EQ(Events(servoWatcher_, 1), std::vector<std::string>{c.record.Event});
    if (c.toSensor) EXPECT_EQ(Events(sensorEvents_, 1), std::vector<std::string>{c.record.Event});
    if (c.toA) EXPECT_EQ(Events(a, 1), std::vector<std::string>{c.record.Event});
    if (c.toB) EXPECT_EQ(Events(b, 1), std::vector<std::string>{c.record.Event});
    // Absence is checked after the expected arrivals have been read, so the dispatcher has already
    // been at work on this record when the 50 ms waits begin.
    if (!c.toA) EXPECT_TRUE(Nothing(a));
    if (!c.toB) EXPECT_TRUE(Nothing(b));
    if (!c.toServo) EXPECT_TRUE(Nothing(servoWatcher_));
    if (!c.toSensor) EXPECT_TRUE(Nothing(sensorEvents_));
  }
}

TEST_F(FanOutTest, RegistrationReplacesAndDestroyRemoves) {
  Start(false, false);
  Writer first(1), second(1);
  ASSERT_EQ(service_.Send(Register("s", first)), ChanStatus::kOk);
  ASSERT_EQ(service_.Send(Register("s", second)), ChanStatus::kOk);
  // Removing an unknown token must leave "s" registered, which the arrival of "x" at the second
  // writer then proves.
  ASSERT_EQ(service_.Send(Destroy("never-registered")), ChanStatus::kOk);
  ASSERT_EQ(feedback_.Send(Record("Device", "x")), ChanStatus::kOk);
  EXPECT_EQ(Events(second, 1), std::vector<std::string>{"x"});
  EXPECT_TRUE(Nothing(first));
  ASSERT_EQ(service_.Send(Destroy("s")), ChanStatus::kOk);
  ASSERT_EQ(feedback_.Send(Record("Device", "y")), ChanStatus::kOk);
  EXPECT_TRUE(Nothing(second));
}

// A writer that never reads, or has gone, does not hold up the component: the
// records keep flowing to the others.
TEST_F(FanOutTest, StuckAndDepartedWritersDoNotBlock) {
  // With a 20 ms bound the stuck writer costs about 20 x 20 ms = 400 ms over the whole run.
  Start(false, false, 20ms);
  Writer stuck;  // nobody reads it
  Writer gone;
  gone.Close();
  // Holds all 20 records, since the test reads them only after the last send; a full buffer would
  // make this writer lose records too.
  Writer live(100);
  ASSERT_EQ(service_.Send(Register("stuck", stuck)), ChanStatus::kOk);
  ASSERT_EQ(service_.Send(Register("gone", gone)), ChanStatus::kOk);
  ASSERT_EQ(service_.Send(Register("live", live)), ChanStatus::kOk);
  constexpr int kRecords = 20;
  for (int i = 0; i < kRecords; ++i) {
    // Each hand-off to the fan-out completes within the bound per record.
    ASSERT_EQ(feedback_.SendFor(Record("Device", std::to_string(i)), 2s), ChanStatus::kOk) << i;
  }
  EXPECT_EQ(Events(live, kRecords).size(), size_t{kRecords});
}

TEST(ServoWatcherTest, EventsBecomeLedCommands) {
  Chan<Feedback> a, b;
  Chan<types::LEDCommand> led;
  // The watcher is declared after the queues it uses, so it is destroyed before them.
  ServoWatcher w(led, {{"a", a}, {"b", b}});
  w.ListenFeedback();
  struct Case {
    Chan<Feedback>* servo;
    const char* token;
    const char* event;
    std::optional<types::LEDCommand> command;
    bool overRange;
  };
  // The cases share one watcher and depend on their order: ANGLE_OUT_OF_RANGE sets the flag of
  // "a", SOMETHING leaves it set and sends no command, and ROTATE clears it.
  const Case cases[] = {
      {&a, "a", "STOP", types::LEDCommand{"SET_COLOR", lm::Green, "a"}, false},
      {&b, "b", "BLOCK", types::LEDCommand{"SET_COLOR", lm::Blue, "b"}, false},
      {&a, "a", "ANGLE_OUT_OF_RANGE", types::LEDCommand{"FLASHING", lm::Red, "a"}, true},
      {&a, "a", "SOMETHING", std::nullopt, true},
      {&a, "a", "ROTATE", types::LEDCommand{"FLASHING", lm::Blue, "a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    ASSERT_EQ(c.servo->Send(Record("Device", c.event)), ChanStatus::kOk);
    if (c.command) {
      // The command must be received before the next record is sent: the LED queue has no buffer,
      // so the listener is held in its send until then.
      auto got = led.RecvFor(5s);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.command);
    } else {
      EXPECT_EQ(led.RecvFor(50ms).status, ChanStatus::kTimedOut);
    }
    // The listener has taken the next record only after acting on this one.
    ASSERT_EQ(c.servo->Send(Record("Device", "")), ChanStatus::kOk);
    EXPECT_EQ(w.IsSDOverRange(c.token), c.overRange);
  }
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::feedback
