#include "gripton_remote_control/models/rcm/device/executor/connection_checker/connection_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace gripton_remote_control::models::rcm::device::executor::connection_checker {
namespace {

constexpr auto kFail = std::chrono::seconds(30);

// An adapter that is plugged in or not, and may refuse the connection.
class FakeAdapter final : public AdapterPort {
 public:
  std::atomic<bool> present = false;
  std::atomic<bool> opens = true;
  std::atomic<int> reboots = 0, openAttempts = 0, closes = 0, checks = 0;
  std::pair<bool, int64_t> CheckConnection() override {
    ++checks;
    return {present.load(), present ? 0 : 211001};
  }
  platform::Error Open(uint8_t addr) override {
    EXPECT_EQ(addr, 0x41);
    ++openAttempts;
    return opens ? platform::Error{} : platform::Error::New("no answer");
  }
  platform::Error Close(uint8_t) override {
    ++closes;
    return {};
  }
  platform::Error Reboot() override {
    ++reboots;
    return {};
  }
};

// A watch that says "unchanged" when told to, and counts what the driver
// tells it.
class FakeWatch final : public ChangeWatch {
 public:
  std::atomic<bool> unchanged = false;
  std::atomic<int> checked = 0, forgotten = 0;
  bool Unchanged() override { return unchanged; }
  void Checked() override { ++checked; }
  void Forget() override { ++forgotten; }
};

struct Fixture {
  explicit Fixture(std::string deviceType = "hardware", std::unique_ptr<FakeWatch> w = nullptr) {
    auto a = std::make_unique<FakeAdapter>();
    auto b = std::make_unique<FakeAdapter>();
    ch341 = a.get();
    cp2112 = b.get();
    watch = w.get();
    executor = std::make_unique<ConnectionCheckerCommandExecutor>(
        std::make_unique<Driver>(std::move(a), std::move(b), std::move(w)), std::move(deviceType));
    ControlCommandExecutorConfig cfg;
    cfg.InCommandsPWM = in;
    cfg.Feedback = events;
    EXPECT_FALSE(executor->ExecuteCommands(cfg));
  }
  // One check; the event it reported, if any. The error record of a probe
  // word sent after it shows that the check is over.
  std::string Check() {
    EXPECT_EQ(in.SendFor(types::CheckerCommand{"CHECK_STATE"}, kFail), platform::ChanStatus::kOk);
    EXPECT_EQ(in.SendFor(types::CheckerCommand{"probe"}, kFail), platform::ChanStatus::kOk);
    std::string event;
    for (int i = 0; i < 3; ++i) {
      auto got = events.RecvFor(kFail);
      if (!got.ok()) return "none";
      EXPECT_EQ(got->TypeMessage, "Device");
      if (!got->Error.Text.empty()) {
        EXPECT_EQ(got->Error.Text, "коннектор pwm [probe]: Неизвестный тип команды при прослушивание входящих команд");
        return event;
      }
      event += got->Event;
    }
    return "too many";
  }
  platform::Chan<types::CheckerCommand> in;
  platform::Chan<types::Feedback> events{8};
  FakeAdapter* ch341;
  FakeAdapter* cp2112;
  FakeWatch* watch = nullptr;
  std::unique_ptr<ConnectionCheckerCommandExecutor> executor;
};

TEST(ConnectionChecker, AdapterPresentAtStartIsTakenWithoutAnEvent) {
  Fixture f;
  f.ch341->present = true;
  EXPECT_EQ(f.Check(), "");
  EXPECT_EQ(f.ch341->reboots.load(), 1);
  EXPECT_EQ(f.ch341->openAttempts.load(), 1);
  EXPECT_EQ(f.executor->GetI2CModel(), "ch341");
  EXPECT_EQ(f.executor->GetState(), "Connected");
  EXPECT_EQ(f.Check(), "");
  EXPECT_EQ(f.ch341->reboots.load(), 1);
}

TEST(ConnectionChecker, UnplugAndSwapAdapters) {
  Fixture f;
  EXPECT_EQ(f.Check(), "DEVICE_DISCONNECT");  // nothing plugged in at start
  EXPECT_EQ(f.Check(), "");
  f.ch341->present = true;
  EXPECT_EQ(f.Check(), "DEVICE_CONNECT");
  // The CH341 goes and a CP2112 comes before the next check.
  f.ch341->present = false;
  f.cp2112->present = true;
  EXPECT_EQ(f.Check(), "DEVICE_DISCONNECT");
  EXPECT_EQ(f.ch341->closes.load(), 1);
  EXPECT_EQ(f.Check(), "DEVICE_CONNECT");
  EXPECT_EQ(f.executor->GetI2CModel(), "cp2112");
}

TEST(ConnectionChecker, AdapterThatRefusesTheConnectionStaysDisconnected) {
  Fixture f;
  f.ch341->present = true;
  f.ch341->opens = false;
  EXPECT_EQ(f.Check(), "DEVICE_DISCONNECT");
  EXPECT_EQ(f.ch341->openAttempts.load(), 10);
  EXPECT_EQ(f.executor->GetI2CModel(), "");
  f.ch341->opens = true;
  EXPECT_EQ(f.Check(), "DEVICE_CONNECT");
}

TEST(ConnectionChecker, VirtualDeviceChecksNothing) {
  Fixture f("virtual");
  EXPECT_EQ(f.Check(), "");
  EXPECT_EQ(f.executor->GetState(), "Connected");
  EXPECT_EQ(f.ch341->reboots.load() + f.cp2112->reboots.load(), 0);
}

TEST(ConnectionChecker, UnchangedAdapterInUseIsNotAskedAgain) {
  Fixture f("hardware", std::make_unique<FakeWatch>());
  f.watch->unchanged = true;
  // No adapter in use yet: the watch is not consulted.
  f.ch341->present = true;
  EXPECT_EQ(f.Check(), "");
  EXPECT_EQ(f.ch341->checks.load(), 1);
  EXPECT_EQ(f.watch->checked.load(), 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.Check(), "");
  EXPECT_EQ(f.ch341->checks.load(), 1);
  // The watch saw a change: the next check asks, and finds the adapter gone.
  f.ch341->present = false;
  f.watch->unchanged = false;
  EXPECT_EQ(f.Check(), "DEVICE_DISCONNECT");
  EXPECT_EQ(f.ch341->checks.load(), 2);
  EXPECT_EQ(f.watch->forgotten.load(), 1);
  // With no adapter in use every check asks, whatever the watch says.
  f.watch->unchanged = true;
  EXPECT_EQ(f.Check(), "");
  EXPECT_EQ(f.ch341->checks.load(), 3);
  f.cp2112->present = true;
  EXPECT_EQ(f.Check(), "DEVICE_CONNECT");
  EXPECT_EQ(f.executor->GetI2CModel(), "cp2112");
  const int asked = f.ch341->checks.load() + f.cp2112->checks.load();
  EXPECT_EQ(f.Check(), "");
  EXPECT_EQ(f.ch341->checks.load() + f.cp2112->checks.load(), asked);
}

// The inotify watch on a directory of its own.
struct WatchDir {
  WatchDir() {
    char tmpl[] = "/tmp/checker_watch_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~WatchDir() { std::filesystem::remove_all(path); }
  void Touch(const std::string& name) const { std::ofstream(path + "/" + name) << "x"; }
  std::string path;
};

// Waits (bounded) until the watch has seen a change: while nothing can have
// changed the clock's wait lasts until one comes.
void AwaitChange(ChangeWatch& watch) {
  const auto bound = platform::WithDeadline(platform::Context::Background(), platform::Clock::now() + kFail);
  EXPECT_TRUE(watch.WaitForCheck(bound, std::chrono::milliseconds(1)));
  EXPECT_FALSE(bound.Err()) << "no change seen";
}

TEST(ChangeWatch, ChangesOfTheDirectoryOrThePluginEndTheUnchangedAnswer) {
  WatchDir dir;
  auto plugin = std::make_shared<int>(1);
  auto watch = NewChangeWatch({dir.path, dir.path + "/absent"}, std::chrono::hours(1), std::chrono::milliseconds(0),
                              [&plugin] { return std::shared_ptr<const void>(plugin); });
  ASSERT_NE(watch, nullptr);
  EXPECT_FALSE(watch->Unchanged());  // nothing checked yet
  watch->Checked();
  EXPECT_TRUE(watch->Unchanged());
  EXPECT_TRUE(watch->Unchanged());
  dir.Touch("i2c-3");  // a node comes: a check made at once sees it
  EXPECT_FALSE(watch->Unchanged());
  AwaitChange(*watch);
  EXPECT_FALSE(watch->Unchanged());
  watch->Checked();
  EXPECT_TRUE(watch->Unchanged());
  std::filesystem::remove(dir.path + "/i2c-3");  // and goes
  AwaitChange(*watch);
  EXPECT_FALSE(watch->Unchanged());
  watch->Checked();
  EXPECT_TRUE(watch->Unchanged());
  plugin = std::make_shared<int>(2);  // the plugin was started anew
  EXPECT_FALSE(watch->Unchanged());
  watch->Checked();
  EXPECT_TRUE(watch->Unchanged());
  watch->Forget();  // the adapter went
  EXPECT_FALSE(watch->Unchanged());
}

TEST(ChangeWatch, SettleRecheckAndStop) {
  WatchDir dir;
  auto plugin = std::make_shared<int>(1);
  auto of = [&plugin] { return std::shared_ptr<const void>(plugin); };
  // Rechecked at every check: never unchanged, and the clock keeps its period.
  auto always = NewChangeWatch({dir.path}, std::chrono::milliseconds(0), std::chrono::milliseconds(0), of);
  always->Checked();
  EXPECT_FALSE(always->Unchanged());
  EXPECT_TRUE(always->WaitForCheck(platform::Context::Background(), std::chrono::milliseconds(1)));
  // A change keeps the checks real for the settling time, even after a check.
  // The settling time is longer than any machine has been up: a watch that
  // has seen no change yet is settled all the same.
  constexpr auto kCentury = std::chrono::hours(24 * 365 * 100);
  auto settling = NewChangeWatch({dir.path}, std::chrono::hours(1), kCentury, of);
  settling->Checked();
  EXPECT_TRUE(settling->Unchanged());
  dir.Touch("i2c-4");
  AwaitChange(*settling);
  EXPECT_FALSE(settling->Unchanged());
  settling->Checked();
  EXPECT_FALSE(settling->Unchanged());
  // A stopped clock's wait ends at once, also while nothing changes.
  auto idle = NewChangeWatch({dir.path}, std::chrono::hours(1), std::chrono::milliseconds(0), of);
  idle->Checked();
  auto stop = platform::WithCancel(platform::Context::Background());
  stop.Cancel();
  EXPECT_FALSE(idle->WaitForCheck(stop, std::chrono::milliseconds(1)));
  // Without the device nodes there is no watch.
  EXPECT_EQ(NewChangeWatch({dir.path + "/absent"}, std::chrono::hours(1), std::chrono::hours(1), of), nullptr);
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::executor::connection_checker
