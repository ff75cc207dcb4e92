#include "gripton_remote_control/models/rcm/device/executor/connection_checker/connection_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace gripton_remote_control::models::rcm::device::executor::connection_checker {
namespace {

constexpr auto kFail = std::chrono::seconds(30);

// An adapter that is plugged in or not, and may refuse the connection.
class FakeAdapter final : public AdapterPort {
 public:
  std::atomic<bool> present = false;
  std::atomic<bool> opens = true;
  std::atomic<int> reboots = 0, openAttempts = 0, closes = 0;
  std::pair<bool, int64_t> CheckConnection() override { return {present.load(), present ? 0 : 211001}; }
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

struct Fixture {
  explicit Fixture(std::string deviceType = "hardware") {
    auto a = std::make_unique<FakeAdapter>();
    auto b = std::make_unique<FakeAdapter>();
    ch341 = a.get();
    cp2112 = b.get();
    executor = std::make_unique<ConnectionCheckerCommandExecutor>(
        std::make_unique<Driver>(std::move(a), std::move(b)), std::move(deviceType));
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

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::executor::connection_checker
