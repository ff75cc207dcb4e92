/*
 * Exercises the manager against in-memory queues in place of real device workers. A ConfDir puts a
 * configuration with a chosen servo count in the working directory, and the process-wide app
 * context is initialised after it. FakeFactory plugs its channels into the manager's wiring during
 * InitDevice, so whatever the clocks and EnableServos send lands in queues that the test reads.
 * The app context outlives each test, so a block set in one must be lifted before the next.
 */
#include "gripton_remote_control/models/rcm/manager/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "gripton_remote_control/app_context/app_context.h"

namespace gripton_remote_control::models::rcm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A working directory holding conf/conf.ini (the repository's, with the
// given servo count); the gamepad alias file lies beside the test binary.
class ConfDir {
 public:
  // The process id and the servo count make the directory name, so parallel test processes do not
  // collide; two live objects with the same count in one process would share a directory.
  explicit ConfDir(int servos) {
    dir_ = fs::temp_directory_path() / ("grc-rcm-" + std::to_string(::getpid()) + "-" + std::to_string(servos));
    fs::create_directories(dir_ / "conf");
    std::ifstream in(std::string(GRC_SOURCE_DIR) + "/conf/conf.ini");
    std::stringstream text;
    text << in.rdbuf();
    // The pattern matches a single digit, so a one-digit count is replaced whole. When the key is
    // missing, the text is copied unchanged.
    const std::string conf =
        std::regex_replace(text.str(), std::regex(R"(ServodriveCount\s*=\s*\d)"), "ServodriveCount = " + std::to_string(servos));
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before Init runs.
    std::ofstream(dir_ / "conf" / "conf.ini") << conf;
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~ConfDir() {
    // Step out first, so that the process does not stand in the directory being removed.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_, old_;
};

TEST(ParseConfigs, WiringOfFourFiveAndSixServos) {
  for (int servos : {4, 5, 6}) {
    SCOPED_TRACE(servos);
    ConfDir conf(servos);
    ASSERT_FALSE(app_context::GetContext().Init());
    auto [wiring, err] = parseConfigs();
    ASSERT_FALSE(err) << err.Message();
    const config::Json j = wiring;
    // A version 1 UUID in lower case: the third group starts with 1, the fourth with 8, 9, a or b.
    const std::regex v1("^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    // Every present servo: a token, min 0, max the range, and the file's
    // name, speed, start and direction; absent ones all empty.
    const std::pair<const char*, const char*> present[] = {{"arrow_a", "arrow"}, {"arrow_b", "handle"},
                                                           {"base_sd", "body"},  {"claw", "claw"},
                                                           {"claw_rotate", "claw_rotate"}, {"claw_up_down", "claw_up_down"}};
    // The table is in the order in which servos join the arm: with 4 servos, indexes 0 to 3 are
    // filled and claw_rotate and claw_up_down are empty; 5 adds claw_rotate.
    for (int i = 0; i < 6; ++i) {
      const auto& s = j.at(present[i].first);
      SCOPED_TRACE(present[i].first);
      if (i < servos) {
        EXPECT_TRUE(std::regex_match(s.at("token").get<std::string>(), v1));
        EXPECT_EQ(s.at("min_angle"), 0);
        EXPECT_EQ(s.at("max_angle"), 180);
        EXPECT_EQ(s.at("name"), present[i].second);
        EXPECT_EQ(s.at("max_speed"), 60);
      } else {
        // Comparing the dumped text also pins the order of the keys, not just their values.
        EXPECT_EQ(s.dump(), R"({"token":"","min_angle":0,"max_angle":0,"max_speed":0,"name":"","start_position":0,"position":0,"reversed":false})");
      }
    }
    EXPECT_EQ(j.at("claw").at("start_position"), 45);
    // This order is not alphabetical, so the check also needs a Json type that keeps insertion
    // order.
    EXPECT_EQ(std::vector<std::string>({"base_sd", "arrow_a", "arrow_b", "claw", "claw_rotate", "claw_up_down"}),
              [&] {
                std::vector<std::string> keys;
                for (auto& [k, _] : j.items()) keys.push_back(k);
                return keys;
              }());
    // The virtual drivers of the configured arm; none for absent servos.
    const config::ServoDriveConfig* servoWiring[] = {&wiring.ArrowA, &wiring.ArrowB, &wiring.BaseSD,
                                                     &wiring.Claw, &wiring.ClawRotate, &wiring.ClawUpDown};
    // The pointers follow the same order as the table above, so the index again tells whether a
    // servo is present.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(servoWiring[i]->ServoDriver != nullptr, i < servos) << i;
    EXPECT_NE(wiring.CurrentSensor.Driver, nullptr);
    EXPECT_NE(wiring.LED.Driver, nullptr);
    EXPECT_EQ(wiring.SystemComponent.Name, "system_component");
    EXPECT_EQ(wiring.CurrentSensor.Name, "Sensor");
    EXPECT_TRUE(std::regex_match(wiring.CurrentSensor.Token, v1));
    EXPECT_TRUE(std::regex_match(wiring.LED.Token, v1));
    EXPECT_EQ(wiring.LED.Name, "led");
    EXPECT_EQ(wiring.LED.RedPin, 13);
    EXPECT_EQ(wiring.CurrentSensor.TimerNormalizeServodrive, 5s);
    EXPECT_EQ(wiring.CurrentSensor.TimerServodriveEmergencyShutdown, 3s);
    EXPECT_EQ(wiring.ArrowA.WSDeadline, 5000ms);
  }
}

// The device workers as the clocks and EnableServos see them: queues the
// test reads, and an adapter model it chooses.
class FakeDevice final : public IGriptonDevice {
 public:
  // The lock lets the test switch the model while a clock is asking for it.
  std::string GetI2CModel() override {
    std::lock_guard lk(mu);
    return model;
  }
  void Set(std::string m) {
    std::lock_guard lk(mu);
    model = std::move(m);
  }
  std::mutex mu;
  std::string model = "ch341";
};

class FakeFactory final : public IDeviceWorkersFactory {
 public:
  // Fills the caller's wiring in place. All six servos get the same queue whatever the configured
  // count, so one reader sees every servo command; the empty error reports success.
  std::pair<std::shared_ptr<IGriptonDevice>, platform::Error> BuildDeviceWorkers(config::GriptonConfig& c) override {
    c.Checker.ConnectionCheckerDispatcher = checks;
    c.CurrentSensor.Dispatcher = reads;
    for (auto* s : {&c.ArrowA, &c.ArrowB, &c.BaseSD, &c.Claw, &c.ClawRotate, &c.ClawUpDown}) {
      s->DispatcherChan = servo;
      s->Feedback = feedback;
    }
    c.SystemFeedback.Feedback = events;
    return {device, {}};
  }
  // Buffered, so the clocks never wait on the test.
  platform::Chan<types::CheckerCommand> checks{1000};
  platform::Chan<types::SensorCommand> reads{1000};
  platform::Chan<types::ServodriveCommand> servo{100};
  // The gamepad session's listeners and watcher use these.
  platform::Chan<types::Feedback> feedback{100};
  platform::Chan<types::Feedback> events{100};
  // Kept here as well as handed to the manager, so a test can change the model while the clocks
  // run.
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
};

// Takes what is queued without waiting and returns how many there were; a sender still at work may
// add more afterwards.
template <class T>
size_t Drain(const platform::Chan<T>& q) {
  size_t n = 0;
  while (q.TryRecv()) ++n;
  return n;
}

// Builds the wiring by hand instead of through parseConfigs and sets nothing but names. The
// background context is never cancelled, so the manager's work ends with the manager, not with its
// context.
std::unique_ptr<remoteControlManager> NewManager(const std::shared_ptr<FakeFactory>& factory) {
  // The component names of the configuration, by which the gamepad session
  // chooses each servo's controls.
  config::GriptonConfig wiring;
  for (auto [s, name] : {std::pair{&wiring.BaseSD, "body"}, {&wiring.ArrowA, "arrow"}, {&wiring.ArrowB, "handle"},
                         {&wiring.Claw, "claw"}, {&wiring.ClawRotate, "claw_rotate"},
                         {&wiring.ClawUpDown, "claw_up_down"}, {&wiring.SystemComponent, "system_component"}}) {
    s->Name = name;
  }
  return std::make_unique<remoteControlManager>(platform::Context::Background(), std::move(wiring),
                                                session::manager::NewSessionManager(&GetFactory), factory);
}

TEST(Clocks, CP2112GetsOneReadingAndADemoPausesBoth) {
  ConfDir conf(4);
  ASSERT_FALSE(app_context::GetContext().Init());
  auto factory = std::make_shared<FakeFactory>();
  // Set before InitDevice starts the clocks; otherwise they could see the default ch341 and send
  // extra readings.
  factory->device->Set("cp2112");
  auto m = NewManager(factory);
  ASSERT_FALSE(m->InitDevice());
  ASSERT_NE(m->GetModelList(), nullptr);
  EXPECT_FALSE(m->GetModelList()->Models.empty());
  // The one reading at start, and none while the adapter is a CP2112.
  EXPECT_EQ(factory->reads.RecvFor(5s).status, platform::ChanStatus::kOk);
  EXPECT_EQ(factory->reads.RecvFor(2500ms).status, platform::ChanStatus::kTimedOut);
  // Readings resume when the adapter changes.
  factory->device->Set("ch341");
  EXPECT_EQ(factory->reads.RecvFor(5s).status, platform::ChanStatus::kOk);
  EXPECT_EQ(factory->checks.RecvFor(5s).status, platform::ChanStatus::kOk);

  // A playing demo stops both clocks and sets block 2; twice on, once off
  // leaves no block.
  m->SetPlayingDemoStatus(true);
  m->SetPlayingDemoStatus(true);
  EXPECT_TRUE(app_context::GetContext().GetBlockAction().IsBlocked());
  // A clock that had passed its check when the flag changed sends once more;
  // after that, nothing.
  Drain(factory->checks);
  Drain(factory->reads);
  // Each wait of 1500 ms spans about fifteen ticks of the 100 ms connection clock, so the loop
  // ends only once that clock has really paused.
  size_t late = 0;
  while (factory->checks.RecvFor(1500ms)) ++late;
  EXPECT_LE(late, 1u);
  EXPECT_LE(Drain(factory->reads), 1u);
  EXPECT_EQ(factory->checks.RecvFor(1500ms).status, platform::ChanStatus::kTimedOut);
  // A short wait is enough here: the readings were drained before the 1500 ms of silence just
  // checked.
  EXPECT_EQ(factory->reads.RecvFor(10ms).status, platform::ChanStatus::kTimedOut);
  m->SetPlayingDemoStatus(false);
  EXPECT_FALSE(app_context::GetContext().GetBlockAction().IsBlocked());
  EXPECT_EQ(factory->checks.RecvFor(5s).status, platform::ChanStatus::kOk);
  EXPECT_EQ(factory->reads.RecvFor(5s).status, platform::ChanStatus::kOk);
}

TEST(EnableServos, OneEnablePerServoOfTheArm) {
  for (int servos : {4, 5, 6}) {
    SCOPED_TRACE(servos);
    ConfDir conf(servos);
    ASSERT_FALSE(app_context::GetContext().Init());
    auto factory = std::make_shared<FakeFactory>();
    auto m = NewManager(factory);
    ASSERT_FALSE(m->InitDevice());
    m->EnableServos();
    size_t enables = 0;
    // Reading without waiting relies on the commands being queued by the time EnableServos
    // returns.
    while (auto cmd = factory->servo.TryRecv()) {
      EXPECT_EQ(cmd->CommandType, "ENABLE");
      EXPECT_EQ(cmd->ServodriveToken, "");
      EXPECT_EQ(cmd->SessionToken, "");
      ++enables;
    }
    // The factory wired six servos each time, so a result of 4 or 5 shows that the count comes
    // from the configuration.
    EXPECT_EQ(enables, static_cast<size_t>(servos));
  }
}

// Construction alone must leave the list null; no configuration directory is needed because
// InitDevice is not called.
TEST(ModelList, AbsentBeforeInitDevice) {
  auto m = NewManager(std::make_shared<FakeFactory>());
  EXPECT_EQ(m->GetModelList(), nullptr);
}

TEST(LocalPython, RunsWithTheManagersRunnerAndStopNeedsARun) {
  auto m = NewManager(std::make_shared<FakeFactory>());
  auto r = m->HandleProgramPython(R"js({"id":"web1","code":"print(6*7)"})js");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ProgramId, "web1");
  EXPECT_EQ(r->Language, "Python");
  // 6*7 prints 42, and the result carries a second, empty message after it.
  EXPECT_EQ(r->Messages, (std::vector<std::string>{"42", ""}));
  // The run above has already ended, so there is nothing to stop and an error comes back.
  EXPECT_EQ(m->StopPythonProgram().Message(),
            "при выполнении остановки Python-программы: канал переполнен или не создан");
  // Malformed JSON must come back as an error value.
  EXPECT_FALSE(m->HandleProgramPython("{").has_value());
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm
