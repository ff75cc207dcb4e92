// The servo executor with real queues and a scripted driver.
#include "gripton_remote_control/models/rcm/device/executor/servo/servo_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gripton_remote_control/models/rcm/device/feedback/default_feedback_dispatcher.h"

namespace gripton_remote_control::models::rcm::types {
void PrintTo(const Feedback& f, std::ostream* os) { *os << Json(f).dump(); }
}  // namespace gripton_remote_control::models::rcm::types

namespace gripton_remote_control::models::rcm::device::executor::servo {
namespace {

using namespace std::chrono_literals;
namespace cmd = types::servodrive_command;
namespace ev = types::event;
using app_context::context_types::BlockAction;
using app_context::context_types::BlockActionType;
using platform::Chan;
using platform::Error;
using types::Feedback;
using types::ServodriveCommand;
using types::TypeError;

// Only bounds the failure of a test; a passing run never waits this long.
constexpr auto kFail = 30s;

// The driver: counts calls, fails the operations it is told to, keeps an
// angle that a test may move behind the executor's back.
class FakePort final : public ServoPort {
 public:
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::string> failures;  // operation -> error text
    std::vector<std::string> calls;
    std::vector<int16_t> speeds;
    int16_t angle = 0;
  };
  explicit FakePort(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  Error RotateOnMinStep(AngleDirection d, AngularSpeed speed) override {
    std::lock_guard lk(s_->mu);
    s_->speeds.push_back(speed.value);
    if (auto e = call("RotateOnMinStep")) return e;
    s_->angle += d.value == 0 ? 1 : -1;
    return {};
  }
  Error CurrentPosition() override { return locked("CurrentPosition"); }
  Error Stop() override { return locked("Stop"); }
  Error StartPosition() override { return locked("StartPosition"); }
  Error Calibrate() override { return locked("Calibrate"); }
  Error Connect() override { return locked("Connect"); }
  Error ConnectSwitchedOff() override { return locked("ConnectSwitchedOff"); }
  Error Disconnect() override { return locked("Disconnect"); }
  Angle GetCurrentAngle() const override {
    std::lock_guard lk(s_->mu);
    return Angle(s_->angle);
  }

 private:
  Error locked(const std::string& op) {
    std::lock_guard lk(s_->mu);
    return call(op);
  }
  Error call(const std::string& op) {
    s_->calls.push_back(op);
    auto it = s_->failures.find(op);
    return it == s_->failures.end() ? Error{} : Error::New(it->second);
  }
  std::shared_ptr<Shared> s_;
};

ServodriveCommand C(std::string_view type, uint8_t dir = 0, uint8_t speed = 50, std::string session = "s-1") {
  ServodriveCommand c;
  c.ServodriveToken = "servo-1";
  c.SessionToken = std::move(session);
  c.CommandType = std::string(type);
  c.Direction = dir;
  c.SpeedPercent = speed;
  return c;
}

ServodriveCommand Emergency() {
  auto c = C(cmd::SWITCH_OFF, 0, 0, "");
  c.IsEmergencyShutdown = true;
  return c;
}

struct Limits {
  int16_t min = 0, max = 180, start = 90, maxSpeed = 400;
  bool reversed = false;
};

// One executor on its own queues; the test plays the limiter and the fan-out.
class Rig {
 public:
  // `inCap` 1: a command sent during a rotation waits in the queue, so the
  // rotation takes it at its next look rather than whenever a sender thread
  // gets to run.
  explicit Rig(Limits l = {}, Chan<Feedback> feedback = Chan<Feedback>(), size_t inCap = 0)
      : in(inCap), feedback(std::move(feedback)), port(std::make_shared<FakePort::Shared>()) {
    port->angle = l.start;
    exec = std::make_unique<ServodriveCommandExecutor>(std::make_unique<FakePort>(port), &blocks);
    ControlCommandExecutorConfig cfg;
    cfg.InCommands = in;
    cfg.Feedback = this->feedback;
    cfg.ContextCfg.Token = "servo-1";
    cfg.ContextCfg.Name = "arrow_a";
    cfg.ContextCfg.MinAngle = l.min;
    cfg.ContextCfg.MaxAngle = l.max;
    cfg.ContextCfg.StartPosition = l.start;
    cfg.ContextCfg.MaxSpeed = l.maxSpeed;
    cfg.ContextCfg.Reversed = l.reversed;
    EXPECT_FALSE(exec->ExecuteCommands(cfg));
  }

  void Send(ServodriveCommand c) { ASSERT_EQ(in.SendFor(std::move(c), kFail), platform::ChanStatus::kOk); }
  Feedback Next() {
    auto got = feedback.RecvFor(kFail);
    EXPECT_TRUE(got.ok()) << "no record";
    return got.ok() ? *got : Feedback{};
  }
  // Every record up to and including the start-position marker's; the marker
  // is sent with no block set. Proves that nothing else is on its way.
  std::vector<Feedback> UntilMarker() {
    blocks.DisableBlockAction(BlockActionType::SERVICE_CONNECT);
    blocks.DisableBlockAction(BlockActionType::HIGH_VOLTAGE);
    std::vector<Feedback> out;
    std::thread marker([&] { Send(C(cmd::GET_START_POSITION, 0, 77)); });
    for (;;) {
      out.push_back(Next());
      if (out.back().SpeedPercent == 77 || out.size() > 1000) break;
    }
    marker.join();
    out.pop_back();
    return out;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(port->mu);
    return port->calls;
  }
  void Fail(std::string op, std::string text) {
    std::lock_guard lk(port->mu);
    port->failures[std::move(op)] = std::move(text);
  }

  Chan<ServodriveCommand> in;
  Chan<Feedback> feedback;
  BlockAction blocks;
  std::shared_ptr<FakePort::Shared> port;
  std::unique_ptr<ServodriveCommandExecutor> exec;
};

Feedback Record(int64_t angle, int64_t speed, types::Status status, std::string_view event) {
  Feedback f;
  f.TypeMessage = types::type_message::Device;
  f.ServoDriveToken = "servo-1";
  f.Angle = angle;
  f.SpeedPercent = speed;
  f.Status = status;
  f.Event = std::string(event);
  return f;
}

Feedback ErrorRec(int64_t angle, int64_t speed, TypeError type, std::string text, std::string_view event = "") {
  auto f = Record(angle, speed, types::Status::ERROR, event);
  f.Error.TypeError = type;
  f.Error.Text = std::move(text);
  return f;
}

constexpr auto OK = types::Status::SUCCESS;

// Sent after a command under a block: its hand-off completes only once the
// executor has decided on that command, and it is acted on whatever the blocks.
void Fence(Rig& rig) { rig.Send(C(cmd::DEVICE_DISCONNECTED)); }

// While an action block is set, an idle executor drops everything but the
// connection words and the over-current watcher's emergency switch-off.
TEST(ServoExecutorTest, BlockRule) {
  struct Case {
    const char* name;
    ServodriveCommand command;
    std::vector<Feedback> records;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"stop", C(cmd::STOP), {}, {}},
      {"block", C(cmd::BLOCK), {}, {}},
      {"enable", C(cmd::ENABLE), {}, {}},
      {"rotate", C(cmd::ROTATE), {}, {}},
      {"min step", C(cmd::MIN_STEP), {}, {}},
      {"calibrate", C(cmd::CALIBRATE), {}, {}},
      {"disable", C(cmd::DISABLE), {}, {}},
      {"plain switch-off", C(cmd::SWITCH_OFF), {}, {}},
      {"unknown word", C("JUMP"), {}, {}},
      // Switched off: the output is not driven again to hold the position.
      {"emergency switch-off", Emergency(), {Record(90, 0, OK, ev::STOP)}, {"Stop"}},
      // Reconnecting resumes the executable command, the "STOP" of the start.
      {"connected", C(cmd::DIVICE_CONNECTED), {Record(90, 0, OK, ev::STOP)}, {"Connect", "CurrentPosition"}},
      {"disconnected", C(cmd::DEVICE_DISCONNECTED), {}, {"Disconnect"}},
  };
  for (auto block : {BlockActionType::SERVICE_CONNECT, BlockActionType::HIGH_VOLTAGE}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Rig rig;
      rig.blocks.EnableBlockAction(block);
      rig.Send(c.command);
      std::vector<Feedback> records;
      // The records come while the fence waits for its hand-off.
      std::thread fence([&] { Fence(rig); });
      for (size_t i = 0; i < c.records.size(); ++i) records.push_back(rig.Next());
      fence.join();
      EXPECT_EQ(records, c.records);
      EXPECT_EQ(rig.UntilMarker(), std::vector<Feedback>{});
      auto calls = rig.Calls();
      auto expected = c.calls;
      expected.push_back("Disconnect");     // the fence's
      expected.push_back("StartPosition");  // the marker's
      EXPECT_EQ(calls, expected);
    }
  }
}

// A command taken during a rotation is acted on whatever the blocks; the
// emergency switch-off ends the rotation with a "STOP".
TEST(ServoExecutorTest, CommandsDuringRotationIgnoreBlocks) {
  for (auto command : {C(cmd::STOP, 0, 50), C(cmd::SWITCH_OFF, 0, 50), Emergency()}) {
    SCOPED_TRACE(command.CommandType);
    Rig rig({}, Chan<Feedback>(), 1);
    rig.Send(C(cmd::ROTATE, 0, 50));
    EXPECT_EQ(rig.Next().Event, ev::ROTATE);
    rig.blocks.EnableBlockAction(BlockActionType::HIGH_VOLTAGE);
    rig.Send(command);
    Feedback f = rig.Next();
    if (f.Event == ev::ROTATE) f = rig.Next();  // at most the step under way
    EXPECT_EQ(f.Event, ev::STOP);
    EXPECT_EQ(f.Status, OK);
  }
}

// Each failing driver call or check gives its record; texts keep the part
// after the last " | " of the wrapped error.
TEST(ServoExecutorTest, ErrorRecords) {
  struct Case {
    const char* name;
    Limits limits;
    std::string failOp, failText;
    ServodriveCommand command;
    std::vector<Feedback> records;
  };
  const auto E3 = TypeError::ERROR_SERVODRIVE;
  const Limits at0{0, 180, 0, 400, false};
  const Limits at0rev{0, 180, 0, 400, true};
  const Limits at180{0, 180, 180, 400, false};
  const std::vector<Case> cases = {
      {"step fails, inner text without bar", {}, "RotateOnMinStep", "шина занята", C(cmd::MIN_STEP),
       {ErrorRec(90, 50, E3, "не удалось осуществить поворот на минимальный шаг: шина занята")}},
      {"step fails, wrapped text", {}, "RotateOnMinStep", "внешний | внутренний", C(cmd::MIN_STEP),
       {ErrorRec(90, 50, E3, "внутренний")}},
      {"step below the range", at0, "", "", C(cmd::MIN_STEP, 1),
       {ErrorRec(0, 50, TypeError::MAX_LEFT_ANGLE,
                 "выход за рамки диапазона возможного значения положения угла сервопривода при движении на "
                 "минимальный шаг",
                 ev::ANGLE_OUT_OF_RANGE),
        ErrorRec(0, 50, TypeError::MAX_LEFT_ANGLE,
                 "выход за рамки диапазона возможного значения положения угла сервопривода при движении на "
                 "минимальный шаг")}},
      {"step below the range, reversed", at0rev, "", "", C(cmd::MIN_STEP, 1),
       {ErrorRec(0, 50, TypeError::MAX_RIGHT_ANGLE,
                 "выход за рамки диапазона возможного значения положения угла сервопривода при движении на "
                 "минимальный шаг",
                 ev::ANGLE_OUT_OF_RANGE),
        ErrorRec(0, 50, TypeError::MAX_RIGHT_ANGLE,
                 "выход за рамки диапазона возможного значения положения угла сервопривода при движении на "
                 "минимальный шаг")}},
      {"step above the range", at180, "", "", C(cmd::MIN_STEP, 0),
       {ErrorRec(180, 50, TypeError::MAX_RIGHT_ANGLE,
                 "выход за рамки диапазона возможного значения положения угла сервопривода при движение на "
                 "минимальный шаг",
                 ev::ANGLE_OUT_OF_RANGE),
        ErrorRec(180, 50, TypeError::MAX_RIGHT_ANGLE,
                 "выход за рамки диапазона возможного значения положения угла сервопривода при движение на "
                 "минимальный шаг")}},
      {"speed above 100 percent", {}, "", "", C(cmd::MIN_STEP, 0, 101),
       {ErrorRec(90, 101, E3, "скорость не может быть выше 100% от максимальной скорости и меньше 0")}},
      {"stop cannot hold the position", {}, "CurrentPosition", "нет ответа", C(cmd::STOP, 0, 10),
       {[] {
         auto f = Record(90, 10, OK, ev::STOP);
         f.Error = {TypeError::ERROR_SERVODRIVE, "",
                    "не удалось установить текущую позицию при остановке сервопривода в цикле поворота: нет ответа"};
         return f;
       }()}},
      {"switch-off: a failed stop is only logged", {}, "Stop", "нет ответа", C(cmd::SWITCH_OFF, 0, 5),
       {Record(90, 5, OK, ev::STOP)}},
      {"start position fails", {}, "StartPosition", "a | b", C(cmd::GET_START_POSITION, 0, 5),
       {ErrorRec(90, 5, E3, "b")}},
      {"calibration fails: only the calibrating session hears", {}, "Calibrate", "нельзя", C(cmd::CALIBRATE, 0, 5),
       {[] {
         auto f = ErrorRec(90, 5, TypeError::ERROR_SERVODRIVE, "не удалось откалибровать сервопривод: нельзя");
         f.TypeMessage = types::type_message::User;
         f.SessionToken = "s-1";
         return f;
       }()}},
      {"connect fails, then the start's stop resumes", {}, "Connect", "компонент | не создан",
       C(cmd::DIVICE_CONNECTED, 0, 5), {ErrorRec(90, 5, E3, "не создан"), Record(90, 0, OK, ev::STOP)}},
      {"disconnect fails", {}, "Disconnect", "x", C(cmd::DEVICE_DISCONNECTED, 0, 5),
       {ErrorRec(90, 5, E3, "не удалось удалить компоненты сервопривода: x")}},
      {"unknown word", {}, "", "", C("JUMP", 0, 5),
       {ErrorRec(90, 5, E3, "исполнителю команд сервопривода поступил неизвестный тип команды")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.limits);
    if (!c.failOp.empty()) rig.Fail(c.failOp, c.failText);
    rig.Send(c.command);
    std::vector<Feedback> got;
    for (size_t i = 0; i < c.records.size(); ++i) got.push_back(rig.Next());
    EXPECT_EQ(got, c.records);
    if (c.failOp != "StartPosition") {
      EXPECT_EQ(rig.UntilMarker(), std::vector<Feedback>{});
    }
  }
}

// A rotation of N degrees is N steps, one "ROTATE" record per degree, and
// ends at the range with one more attempt and its "ANGLE_OUT_OF_RANGE".
TEST(ServoExecutorTest, RotationToTheEndOfTheRange) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    const int n = 12;
    Rig rig(Limits{0, 180, static_cast<int16_t>(180 - n), 400, reversed});
    rig.Send(C(cmd::ROTATE, 0, 50));
    for (int i = 1; i <= n; ++i) EXPECT_EQ(rig.Next(), Record(180 - n + i, 50, OK, ev::ROTATE));
    EXPECT_EQ(rig.Next(),
              ErrorRec(180, 50, reversed ? TypeError::MAX_LEFT_ANGLE : TypeError::MAX_RIGHT_ANGLE,
                       "выход за рамки диапазона возможного значения положения угла сервопривода при движение на "
                       "минимальный шаг",
                       ev::ANGLE_OUT_OF_RANGE));
    EXPECT_EQ(rig.UntilMarker(), std::vector<Feedback>{});
    std::lock_guard lk(rig.port->mu);
    EXPECT_EQ(rig.port->speeds, std::vector<int16_t>(n, 200));  // 50 % of 400°/s
  }
}

TEST(ServoExecutorTest, SpeedPercentZeroStepsAtOnePercent) {
  Rig rig(Limits{0, 180, 90, 400});
  rig.Send(C(cmd::MIN_STEP, 1, 0));
  EXPECT_EQ(rig.Next(), Record(89, 0, OK, ev::ROTATE));
  rig.Send(C(cmd::MIN_STEP, 0, 100));
  EXPECT_EQ(rig.Next(), Record(90, 100, OK, ev::ROTATE));
  std::lock_guard lk(rig.port->mu);
  EXPECT_EQ(rig.port->speeds, (std::vector<int16_t>{4, 400}));
}

// "STOP" taken between two steps ends the rotation where it is.
TEST(ServoExecutorTest, StopDuringRotation) {
  Rig rig({}, Chan<Feedback>(), 1);
  rig.Send(C(cmd::ROTATE, 1, 30));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(rig.Next(), Record(90 - i, 30, OK, ev::ROTATE));
  rig.Send(C(cmd::STOP, 1, 30));
  int64_t angle = 85;
  Feedback f = rig.Next();
  if (f.Event == ev::ROTATE) {  // the step under way
    EXPECT_EQ(f.Angle, --angle);
    f = rig.Next();
  }
  EXPECT_EQ(f, Record(angle, 30, OK, ev::STOP));
  EXPECT_EQ(rig.exec->GetCurrentAngle(), Angle(static_cast<int16_t>(angle)));
  // "ENABLE" resumes the stop, not the rotation.
  rig.Send(C(cmd::ENABLE));
  EXPECT_EQ(rig.Next(), Record(angle, 30, OK, ev::STOP));
  EXPECT_EQ(rig.UntilMarker(), std::vector<Feedback>{});
}

// A rotation that reaches a busy servo together with the "STOP" that ends it
// (both queued while the servo was still reporting its last step) moves once
// before the stop: the "ROTATE" is answered whatever the timing.
TEST(ServoExecutorTest, RotationQueuedWithItsStopStillSteps) {
  for (auto stop : {C(cmd::STOP, 0, 40), C(cmd::BLOCK, 0, 40)}) {
    SCOPED_TRACE(stop.CommandType);
    Rig rig({}, Chan<Feedback>(), 2);
    rig.Send(C(cmd::MIN_STEP, 1, 40));
    // The step's record is not taken yet: the executor waits on it while the
    // rotation and its stop queue up behind.
    rig.Send(C(cmd::ROTATE, 0, 40));
    rig.Send(stop);
    EXPECT_EQ(rig.Next(), Record(89, 40, OK, ev::ROTATE));
    EXPECT_EQ(rig.Next(), Record(90, 40, OK, ev::ROTATE));
    EXPECT_EQ(rig.Next(), Record(90, 40, OK, stop.CommandType == cmd::BLOCK ? ev::BLOCK : ev::STOP));
    EXPECT_EQ(rig.UntilMarker(), std::vector<Feedback>{});
  }
}

// With the servo off, a rotation neither moves nor reports; it waits for the
// command that turns the servo on and then goes on from where it was.
TEST(ServoExecutorTest, RotationWhileOffWaitsForEnable) {
  Rig rig({}, Chan<Feedback>(), 1);
  rig.Send(C(cmd::DISABLE));
  rig.Send(C(cmd::MIN_STEP));  // off: no record
  rig.Send(C(cmd::ROTATE, 0, 20));
  EXPECT_TRUE(rig.Calls().empty());
  rig.Send(C(cmd::ENABLE));
  EXPECT_EQ(rig.Next(), Record(91, 20, OK, ev::ROTATE));
  EXPECT_EQ(rig.Next(), Record(92, 20, OK, ev::ROTATE));
  rig.Send(C(cmd::SWITCH_OFF, 0, 20));
  Feedback f = rig.Next();
  if (f.Event == ev::ROTATE) f = rig.Next();
  EXPECT_EQ(f.Event, ev::STOP);
  // "ENABLE" after "SWITCH_OFF" resumes nothing.
  rig.Send(C(cmd::ENABLE));
  EXPECT_EQ(rig.UntilMarker(), std::vector<Feedback>{});
}

TEST(ServoExecutorTest, UnknownWordDuringRotationEndsIt) {
  for (auto word : {cmd::CALIBRATE, cmd::GET_START_POSITION}) {
    Rig rig({}, Chan<Feedback>(), 1);
    rig.Send(C(cmd::ROTATE, 0, 20));
    EXPECT_EQ(rig.Next().Event, ev::ROTATE);
    rig.Send(C(word, 0, 20));
    Feedback f = rig.Next();
    if (f.Event == ev::ROTATE) f = rig.Next();
    EXPECT_EQ(f.Error.Text, "получен неизвестный тип предыдущей команды при повороте на угол");
    EXPECT_EQ(f.Error.TypeError, TypeError::ERROR_SERVODRIVE);
    EXPECT_EQ(rig.UntilMarker(), std::vector<Feedback>{});
  }
}

// After something moved the servo around the executor, the next command
// starts from the driver's angle.
TEST(ServoExecutorTest, ResyncTakesTheDriversAngle) {
  Rig rig;
  rig.Send(C(cmd::MIN_STEP));
  EXPECT_EQ(rig.Next(), Record(91, 50, OK, ev::ROTATE));
  {
    std::lock_guard lk(rig.port->mu);
    rig.port->angle = 30;  // a demo moved it
  }
  rig.Send(C(cmd::MIN_STEP));
  EXPECT_EQ(rig.Next().Angle, 92) << "without a resync the count goes on";
  ResyncCurrentAngle();
  rig.Send(C(cmd::MIN_STEP));
  // The driver went on from 30 with the step before.
  EXPECT_EQ(rig.Next(), Record(32, 50, OK, ev::ROTATE));
  {
    std::lock_guard lk(rig.port->mu);
    rig.port->angle = 10;
  }
  rig.exec->ResyncCurrentAngle();
  rig.Send(C(cmd::STOP));
  EXPECT_EQ(rig.Next(), Record(10, 50, OK, ev::STOP));
  EXPECT_EQ(rig.exec->GetCurrentAngle(), Angle(10));
}

// A writer that never reads costs the servo at most the fan-out's bound per
// record: the rotation runs to its end and a live writer sees every record.
TEST(ServoExecutorTest, StuckWriterDoesNotHoldTheServo) {
  Chan<Feedback> toFanOut;
  Chan<types::ServiceMessage> service;
  feedback::DefaultFeedbackDispatcher fanOut;  // the program's bound
  feedback::FeedbackDispatcherConfig fcfg;
  fcfg.Feedback = toFanOut;
  fcfg.ServiceMessages = service;
  ASSERT_FALSE(fanOut.Run(fcfg));
  // The live writer has room for the whole rotation, so it never misses a
  // record however late the test reads it.
  Chan<types::SharedFeedback> stuck, live(64);
  for (auto [token, q] : {std::pair{"stuck", stuck}, std::pair{"live", live}}) {
    types::ServiceMessage m;
    m.Body.SessionToken = token;
    m.Body.Client = q;
    ASSERT_EQ(service.SendFor(std::move(m), kFail), platform::ChanStatus::kOk);
  }
  const int n = 10;
  Rig rig(Limits{0, 180, 180 - n, 400}, toFanOut);
  rig.Send(C(cmd::ROTATE, 0, 100));
  for (int i = 1; i <= n; ++i) {
    auto got = live.RecvFor(kFail);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)->Angle, 180 - n + i);
    EXPECT_EQ((*got)->Event, ev::ROTATE);
  }
  auto last = live.RecvFor(kFail);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)->Event, ev::ANGLE_OUT_OF_RANGE);
  EXPECT_EQ(rig.exec->GetCurrentAngle(), Angle(180));
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::executor::servo

namespace gripton_remote_control::models::rcm::device::executor::servo {
namespace {

// A switched-off servo's output stays at 0: the switch-off does not hold the
// position, and neither "ENABLE" nor a reconnection drives it again; the next
// command that moves it does.
TEST(ServoExecutorTest, SwitchOffLeavesTheOutputOff) {
  for (auto off : {C(cmd::SWITCH_OFF, 0, 20), Emergency()}) {
    SCOPED_TRACE(off.IsEmergencyShutdown ? "emergency" : "plain");
    Rig rig({}, Chan<Feedback>(), 1);
    rig.Send(off);
    EXPECT_EQ(rig.Next(), Record(90, off.SpeedPercent.value, OK, ev::STOP));
    rig.Send(C(cmd::ENABLE));
    rig.Send(C(cmd::DIVICE_CONNECTED));
    EXPECT_EQ(rig.UntilMarker(), std::vector<Feedback>{});
    // Connected again: the re-made components are switched off, never
    // driven to the position first.
    EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"Stop", "ConnectSwitchedOff", "StartPosition"}));
    rig.Send(C(cmd::STOP, 0, 20));
    EXPECT_EQ(rig.Next(), Record(90, 20, OK, ev::STOP));
    EXPECT_EQ(rig.Calls().back(), "CurrentPosition");
  }
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::executor::servo
