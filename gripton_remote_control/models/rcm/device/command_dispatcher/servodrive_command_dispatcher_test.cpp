#include "gripton_remote_control/models/rcm/device/command_dispatcher/servodrive_command_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace gripton_remote_control::models::rcm::types {
void PrintTo(const ServodriveCommand& c, std::ostream* os) { *os << Json(c).dump(); }
void PrintTo(const Feedback& f, std::ostream* os) { *os << Json(f).dump(); }
}  // namespace gripton_remote_control::models::rcm::types

namespace gripton_remote_control::models::rcm::device::command_dispatcher {
namespace {

namespace cmd = types::servodrive_command;
using servodrive_dispatcher::ServodriveDispatcher;
using types::ServodriveCommand;
using namespace std::chrono_literals;

// Only bounds the failure of a test; a passing run never waits this long.
constexpr auto kFail = std::chrono::seconds(30);

ServodriveCommand C(std::string session, std::string_view type, uint8_t dir = 0, uint8_t speed = 50) {
  ServodriveCommand c;
  c.ServodriveToken = "from-control-event";
  c.SessionToken = std::move(session);
  c.CommandType = std::string(type);
  c.Direction = dir;
  c.SpeedPercent = speed;
  return c;
}

// One servo: its dispatcher with the three queues, the test reading the
// executor and feedback queues.
struct Servo {
  explicit Servo(ServodriveDispatcher& limiter, std::string token = "servo-1") : dispatcher(&limiter) {
    ControlCommandDispatcherConfig cfg;
    cfg.InCommands = in;
    cfg.OutCommands = out;
    cfg.Feedback = feedback;
    cfg.ServodriveToken = std::move(token);
    EXPECT_FALSE(dispatcher.DispatchCommand(cfg));
  }
  platform::Chan<ServodriveCommand> in;
  platform::Chan<ServodriveCommand> out;
  platform::Chan<types::Feedback> feedback;
  ServodriveCommandDispatcher dispatcher;
};

types::Feedback ErrorRecord(std::string text) {
  types::Feedback f;
  f.Error.TypeError = types::TypeError::ERROR_SERVODRIVE;
  f.Error.Text = std::move(text);
  f.TypeMessage = types::type_message::Device;
  return f;
}

enum class Outcome { Sent, Dropped, Error };

struct Step {
  ServodriveCommand in;
  Outcome outcome;
  // Sent: what the executor gets (session, word, direction, speed); Error: the text.
  std::string session = {};
  std::string word = {};
  uint8_t dir = 0;
  uint8_t speed = 0;
  std::string text = {};
};

Step Sent(ServodriveCommand in, std::string session, std::string_view word, uint8_t dir, uint8_t speed) {
  return Step{std::move(in), Outcome::Sent, std::move(session), std::string(word), dir, speed};
}
Step Same(ServodriveCommand in) {
  Step s{in, Outcome::Sent, in.SessionToken, in.CommandType, in.Direction.value, in.SpeedPercent.value};
  return s;
}
Step Dropped(ServodriveCommand in) { return Step{std::move(in), Outcome::Dropped}; }
Step Refused(ServodriveCommand in, std::string text) {
  Step s{std::move(in), Outcome::Error};
  s.text = std::move(text);
  return s;
}

// Sessions A..H on one servo; every row of the decision table, in one run
// because each decision depends on the ones before it.
TEST(ServodriveCommandDispatcher, DecisionTable) {
  ServodriveDispatcher limiter(0, kFail);
  Servo servo(limiter);
  const std::vector<Step> steps = {
      Same(C("A", cmd::ROTATE, 0, 50)),                       // nothing else held
      Dropped(C("A", cmd::ROTATE, 0, 50)),                    // repeat of the rotation under way
      Sent(C("B", cmd::ROTATE, 1, 30), "B", cmd::BLOCK, 1, 30),  // opposite rotation: block
      Sent(C("A", cmd::ROTATE, 0, 50), "A", cmd::BLOCK, 0, 50),  // B's opposite rotation met first
      Sent(C("B", cmd::STOP, 1, 30), "B", cmd::ROTATE, 0, 50),   // block over: A's rotation resumes
      Dropped(C("A", cmd::MIN_STEP)),                         // step while rotating
      Same(C("A", cmd::MIN_STEP)),                            // previous output was the empty command
      Same(C("A", cmd::STOP)),                                // not under a block
      Same(C("A", cmd::GET_START_POSITION)),
      Dropped(C("A", cmd::GET_START_POSITION)),
      Same(C("A", cmd::CALIBRATE)),
      Same(C("A", cmd::BLOCK)),
      Same(C("B", cmd::BLOCK)),
      Dropped(C("A", cmd::STOP)),                             // B still blocks
      Same(C("B", cmd::STOP)),                                // previous output is now "STOP"
      Same(C("C", cmd::ROTATE, 1, 20)),
      Same(C("D", cmd::BLOCK)),
      Dropped(C("C", cmd::ROTATE, 1, 20)),                    // D's block met first
      Dropped(C("C", cmd::CALIBRATE)),                        // previous output "ROTATE" (dropped one)
      Same(C("D", cmd::STOP)),                                // previous output was the empty command
      Same(C("C", cmd::ROTATE, 1, 20)),                       // the calibration ended C's hold
      Sent(C("E", cmd::ROTATE, 0, 40), "E", cmd::BLOCK, 0, 40),  // C rotates the other way
      Sent(C("F", cmd::ROTATE, 1, 60), "F", cmd::BLOCK, 1, 60),  // E met before F's own entry
      Sent(C("E", cmd::STOP), "E", cmd::ROTATE, 1, 20),       // C and F agree: the first met resumes
      Sent(C("G", cmd::ROTATE, 0, 40), "G", cmd::BLOCK, 0, 40),
      Dropped(C("H", cmd::STOP)),                             // the held rotations disagree
      Same(C("C", cmd::STOP)),                                // previous output is now "STOP"
      Same(C("F", cmd::STOP)),
      Same(C("G", cmd::STOP)),
      Same(C("H", cmd::BLOCK)),
      Same(C("H", cmd::STOP)),                                // block over, nothing held
      Refused(C("A", "DEVICE_CONNECTED"), "Получен неизвестный тип команды"),
      Refused(C("A", ""), "Получен неизвестный тип команды"),
      Same(C("", cmd::ENABLE)),
      Same(C("", cmd::DISABLE)),
      Same(C("", cmd::SWITCH_OFF)),
      Same(C("", cmd::DIVICE_CONNECTED)),
      Same(C("", cmd::DEVICE_DISCONNECTED)),
      Same(C("A", cmd::ROTATE, 1, 10)),
      Refused(C("A", "rotate"), "Получен неизвестный тип команды"),
      Same(C("A", cmd::MIN_STEP, 1, 10)),                     // the refusal emptied the previous output
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + s.in.SessionToken + " " + s.in.CommandType);
    // Were the step before forwarded or reported unexpectedly, the dispatcher
    // would still be waiting for its hand-off and not take this one.
    ASSERT_EQ(servo.in.SendFor(s.in, kFail), platform::ChanStatus::kOk);
    if (s.outcome == Outcome::Sent) {
      auto got = servo.out.RecvFor(kFail);
      ASSERT_TRUE(got.ok());
      ServodriveCommand want = s.in;
      want.ServodriveToken = "servo-1";
      want.SessionToken = s.session;
      want.CommandType = s.word;
      want.Direction = s.dir;
      want.SpeedPercent = s.speed;
      EXPECT_EQ(*got, want);
    } else if (s.outcome == Outcome::Error) {
      auto got = servo.feedback.RecvFor(kFail);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, ErrorRecord(s.text));
    }
  }
  ServodriveCommand marker = C("", cmd::ENABLE);
  ASSERT_EQ(servo.in.SendFor(marker, kFail), platform::ChanStatus::kOk);
  auto last = servo.out.RecvFor(kFail);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->CommandType, cmd::ENABLE);
  EXPECT_FALSE(servo.feedback.TryRecv().ok());
}

TEST(ServodriveCommandDispatcher, ResumedRotationKeepsTheStopsFlagAndSession) {
  ServodriveDispatcher limiter(0, kFail);
  Servo servo(limiter);
  servo.in.Send(C("A", cmd::ROTATE, 0, 70));
  servo.out.Recv();
  servo.in.Send(C("B", cmd::ROTATE, 1, 30));
  servo.out.Recv();
  auto stop = C("B", cmd::STOP, 1, 30);
  stop.IsEmergencyShutdown = true;
  servo.in.Send(stop);
  auto got = servo.out.RecvFor(kFail);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->CommandType, cmd::ROTATE);
  EXPECT_EQ(got->SessionToken, "B");
  EXPECT_EQ(got->Direction.value, 0);
  EXPECT_EQ(got->SpeedPercent.value, 70);
  EXPECT_TRUE(got->IsEmergencyShutdown);
}

TEST(ServodriveCommandDispatcher, LimiterRefusalBecomesAnErrorRecordAndTheRotationStartsLater) {
  ServodriveDispatcher limiter(1, kFail);
  Servo x(limiter, "x");
  Servo y(limiter, "y");
  x.in.Send(C("A", cmd::ROTATE));
  ASSERT_TRUE(x.out.RecvFor(kFail).ok());
  y.in.Send(C("A", cmd::ROTATE, 1));
  auto refused = y.feedback.RecvFor(kFail);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused, ErrorRecord("Превышено ограничение одновременной работы сервоприводов"));
  // The refused rotation is the previous output: its repeat is dropped here.
  ASSERT_EQ(y.in.SendFor(C("A", cmd::ROTATE, 1), kFail), platform::ChanStatus::kOk);
  // X stops: Y's waiting rotation goes to Y's executor first.
  x.in.Send(C("A", cmd::STOP));
  auto promoted = y.out.RecvFor(kFail);
  ASSERT_TRUE(promoted.ok());
  EXPECT_EQ(promoted->CommandType, cmd::ROTATE);
  EXPECT_EQ(promoted->ServodriveToken, "y");
  auto stopped = x.out.RecvFor(kFail);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->CommandType, cmd::STOP);
  EXPECT_FALSE(y.feedback.TryRecv().ok());
}

TEST(ServodriveCommandDispatcher, MissingQueuesAreRefusedInOrder) {
  ServodriveDispatcher limiter(0, kFail);
  ServodriveCommandDispatcher d(&limiter);
  ControlCommandDispatcherConfig cfg;
  EXPECT_EQ(d.DispatchCommand(cfg).Message(),
            "входящий канал диспетчера не инициализирован, запуск диспетчера команд для сервопривода невозможен");
  cfg.InCommands = platform::Chan<ServodriveCommand>();
  EXPECT_EQ(d.DispatchCommand(cfg).Message(),
            "исходящий канал диспетчера не инициализирован, запуск диспетчера команд для сервопривода невозможен");
  cfg.OutCommands = platform::Chan<ServodriveCommand>();
  EXPECT_EQ(d.DispatchCommand(cfg).Message(),
            "канал обратной связи не инициализирован, запуск диспетчера команд для сервопривода невозможен");
  cfg.Feedback = platform::Chan<types::Feedback>();
  EXPECT_FALSE(d.DispatchCommand(cfg));
}

TEST(ServodriveCommandDispatcher, ClosedQueuesAreReported) {
  ServodriveDispatcher limiter(0, kFail);
  Servo servo(limiter);
  servo.out.Close();
  servo.in.Send(C("A", cmd::STOP));
  auto got = servo.feedback.RecvFor(kFail);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, ErrorRecord("Исходящий канал диспетчера закрыт"));
  servo.in.Close();
  got = servo.feedback.RecvFor(kFail);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, ErrorRecord("Входящий канал диспетчера закрыт"));
}

// ---- many sessions on an arm of 4 to 6 servos ----

// A fake executor: records every command; reports each "ENABLE" of the
// session "sync" so the test knows everything before it has arrived.
class Executor {
 public:
  explicit Executor(platform::Chan<int> synced, int index)
      : ctx_(platform::WithCancel(platform::Context::Background())) {
    thread_ = std::thread([this, synced, index] {
      for (;;) {
        auto r = queue.Recv(ctx_);
        if (!r) return;
        {
          std::lock_guard lk(mu_);
          got_.push_back(*r);
        }
        if (r->SessionToken == "sync") synced.Send(index, ctx_);
      }
    });
  }
  ~Executor() {
    ctx_.Cancel();
    thread_.join();
  }
  std::vector<ServodriveCommand> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  platform::Chan<ServodriveCommand> queue;

 private:
  platform::Context ctx_;
  std::mutex mu_;
  std::vector<ServodriveCommand> got_;
  std::thread thread_;
};

struct Arm {
  int servos;
  int64_t limit;
};

class ManySessions : public testing::TestWithParam<Arm> {};

TEST_P(ManySessions, EveryServoEndsStoppedAndTheListEmpty) {
  const auto [n, limit] = GetParam();
  // A short bound sends many hand-offs through the couriers as well.
  ServodriveDispatcher limiter(limit, 1ms);
  platform::Chan<int> synced(static_cast<std::size_t>(n));
  std::vector<std::unique_ptr<Executor>> ex;
  std::vector<std::unique_ptr<ServodriveCommandDispatcher>> dispatchers;
  std::vector<platform::Chan<ServodriveCommand>> in(static_cast<std::size_t>(n));
  platform::Chan<types::Feedback> feedback;  // shared by the servos, drained below
  auto stopDrain = platform::WithCancel(platform::Context::Background());
  std::atomic<int> refusals = 0;
  std::thread drain([&] {
    while (feedback.Recv(stopDrain)) ++refusals;
  });
  for (int i = 0; i < n; ++i) {
    ex.push_back(std::make_unique<Executor>(synced, i));
    dispatchers.push_back(std::make_unique<ServodriveCommandDispatcher>(&limiter));
    ControlCommandDispatcherConfig cfg;
    cfg.InCommands = in[i];
    cfg.OutCommands = ex[i]->queue;
    cfg.Feedback = feedback;
    cfg.ServodriveToken = "sd" + std::to_string(i);
    ASSERT_FALSE(dispatchers[i]->DispatchCommand(cfg));
  }

  constexpr int kSessions = 8;
  constexpr int kCommands = 60;
  std::vector<std::thread> sessions;
  for (int s = 0; s < kSessions; ++s) {
    sessions.emplace_back([&, s] {
      std::mt19937 rng(static_cast<unsigned>(s * 7919 + n * 31 + limit));
      const std::string token = "session" + std::to_string(s);
      for (int k = 0; k < kCommands; ++k) {
        const int servo = static_cast<int>(rng() % static_cast<unsigned>(n));
        const unsigned pick = rng() % 10;
        std::string_view word = pick < 5 ? cmd::ROTATE : pick < 8 ? cmd::STOP : pick < 9 ? cmd::BLOCK : cmd::MIN_STEP;
        in[servo].Send(C(token, word, static_cast<uint8_t>(rng() % 2), static_cast<uint8_t>(rng() % 101)));
      }
      // A session that ends stops every servo it drove.
      for (int servo = 0; servo < n; ++servo) in[servo].Send(C(token, cmd::STOP));
    });
  }
  for (auto& t : sessions) t.join();
  for (int i = 0; i < n; ++i) in[i].Send(C("sync", cmd::ENABLE));
  for (int i = 0; i < n; ++i) ASSERT_TRUE(synced.RecvFor(kFail).ok());

  EXPECT_TRUE(limiter.Queue().empty());
  for (int i = 0; i < n; ++i) {
    auto got = ex[i]->Got();
    ASSERT_GE(got.size(), 2u);
    const auto& lastMove = got[got.size() - 2];
    EXPECT_TRUE(lastMove.CommandType == cmd::STOP) << "servo " << i << " ends with " << lastMove.CommandType;
    for (const auto& c : got) EXPECT_EQ(c.ServodriveToken, "sd" + std::to_string(i));
  }
  if (limit == 0 || limit >= n) {
    EXPECT_EQ(refusals.load(), 0);
  }
  stopDrain.Cancel();
  drain.join();
  dispatchers.clear();
}

std::vector<Arm> Arms() {
  std::vector<Arm> out;
  for (int n : {4, 5, 6}) {
    for (int64_t l = 0; l <= 6; ++l) out.push_back({n, l});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(ServosAndLimits, ManySessions, testing::ValuesIn(Arms()),
                         [](const testing::TestParamInfo<Arm>& p) {
                           return std::to_string(p.param.servos) + "servos_limit" + std::to_string(p.param.limit);
                         });

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::command_dispatcher
