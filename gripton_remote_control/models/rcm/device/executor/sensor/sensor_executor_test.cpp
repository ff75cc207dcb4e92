/*
 * Runs the sensor executor through its queues against a fake sensor with scripted readings.
 * Fixture starts the executor, and its Read pushes one reading, sends one command and collects the
 * events of the expected number of records. The tests walk through the connection, excess and
 * power unit transitions, a device type that reads nothing, and a start without queues.
 */
#include "gripton_remote_control/models/rcm/device/executor/sensor/sensor_executor.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace gripton_remote_control::models::rcm::device::executor::sensor {
namespace {

namespace ev = types::event;
// Limits each wait on a queue, so a missing record fails the test instead of hanging it.
constexpr auto kFail = std::chrono::seconds(30);

// Readings handed out in order; the last one repeats.
class FakeSensor final : public SensorPort {
 public:
  struct Reading {
    float volt;
    float amp;
  };
  void Push(Reading r) {
    std::lock_guard lk(mu_);
    readings_.push_back(r);
  }
  std::pair<Ampere, platform::Error> Current() override {
    std::lock_guard lk(mu_);
    return {Ampere(readings_.front().amp), {}};
  }
  // The executor asks for the voltage before the current, so both values of one read come from the
  // same entry. started_ keeps the first entry from being dropped, even if a second was pushed
  // before the first call. At least one reading must have been pushed, since front() needs an
  // entry.
  std::pair<Volt, platform::Error> Voltage() override {
    std::lock_guard lk(mu_);
    // Each reading starts with the voltage: move on to the next one.
    if (readings_.size() > 1 && started_) readings_.pop_front();
    started_ = true;
    return {Volt(readings_.front().volt), {}};
  }
  platform::Error Connect() override { return {}; }
  platform::Error Disconnect() override { return {}; }
  // Any value but -1 lets ReadCurrent go on to the readings.
  int64_t GetDescriptor() const override { return 7; }

 private:
  std::mutex mu_;
  std::deque<Reading> readings_;
  bool started_ = false;
};

struct Fixture {
  explicit Fixture(std::string deviceType = "hardware") {
    auto port = std::make_unique<FakeSensor>();
    sensor = port.get();
    executor = std::make_unique<SensorCommandExecutor>(std::move(port), std::move(deviceType));
    ControlCommandExecutorConfig cfg;
    cfg.InCommandsSensor = in;
    cfg.Feedback = feedback;
    cfg.SensorContext.PossibleCurrent = 1.5f;
    EXPECT_FALSE(executor->ExecuteCommands(cfg));
  }
  // One "READ_CURRENT"; the events of the records it produced.
  std::vector<std::string> Read(FakeSensor::Reading r, std::size_t records) {
    // The reading is pushed before the command, so the worker finds it when it asks for the
    // voltage.
    sensor->Push(r);
    EXPECT_EQ(in.SendFor(types::SensorCommand{"READ_CURRENT"}, kFail), platform::ChanStatus::kOk);
    std::vector<std::string> events;
    // Takes no more than the expected records; a surplus one stays queued and shows up in the next
    // Read.
    for (std::size_t i = 0; i < records; ++i) {
      auto got = feedback.RecvFor(kFail);
      if (!got.ok()) break;
      EXPECT_EQ(got->TypeMessage, "Device");
      events.push_back(got->Event);
    }
    return events;
  }
  platform::Chan<types::SensorCommand> in;
  platform::Chan<types::Feedback> feedback;
  // Points into the port that the executor owns, so it is valid only while the executor lives.
  FakeSensor* sensor;
  // Declared last so that it is destroyed first: its worker is joined while the queues still
  // exist.
  std::unique_ptr<SensorCommandExecutor> executor;
};

using V = std::vector<std::string>;
V Words(std::initializer_list<std::string_view> l) { return V(l.begin(), l.end()); }

TEST(SensorCommandExecutor, ReadingsGiveTheirEvents) {
  Fixture f;
  // Back after a start without voltage: connected, and the power unit counted
  // as on while the sensor was missing, so 0 A reports it off.
  EXPECT_EQ(f.Read({0, 0}, 0), V{});
  EXPECT_EQ(f.Read({5, 0}, 2), Words({ev::SENSOR_CONNECTED, ev::POWER_UNIT_DISABLED}));
  // The state is changed before its record is sent, so it can be checked as soon as the record has
  // arrived.
  EXPECT_EQ(f.executor->GetState(), SensorState::NORMAL);
  EXPECT_FALSE(f.executor->GetPowerUnitState().value);
  // The first reading above 0.001 A reports the power unit, even when critical.
  EXPECT_EQ(f.Read({5, 1.6f}, 1), Words({ev::POWER_UNIT_ENABLED}));
  EXPECT_EQ(f.Read({5, 1.7f}, 1), Words({ev::CRITICAL_CURRENT_EXCESS}));
  EXPECT_EQ(f.Read({5, 1.5f}, 1), (V{""}));  // equal to the limit changes nothing
  EXPECT_EQ(f.Read({5, 1.4f}, 1), Words({ev::NO_EXCESS}));
  EXPECT_EQ(f.Read({5, 1.0f}, 1), (V{""}));
  EXPECT_TRUE(f.executor->GetPowerUnitState().value);
  EXPECT_EQ(f.Read({5, 1.8f}, 1), Words({ev::CRITICAL_CURRENT_EXCESS}));
  // Falling from 1.8 to 0 also ends the excess, but POWER_UNIT_DISABLED overwrites NO_EXCESS in
  // the single record.
  EXPECT_EQ(f.Read({5, 0}, 1), Words({ev::POWER_UNIT_DISABLED}));
  EXPECT_EQ(f.Read({0, 0}, 1), Words({ev::SENSOR_DISCONNECTED}));
  EXPECT_EQ(f.executor->GetState(), SensorState::DISCONNECTED);
  EXPECT_TRUE(f.executor->GetPowerUnitState().value);
}

TEST(SensorCommandExecutor, VirtualDeviceReadsNothingAndUnknownWordsAreReported) {
  Fixture f("virtual");
  f.sensor->Push({5, 2});
  ASSERT_EQ(f.in.SendFor(types::SensorCommand{"READ_CURRENT"}, kFail), platform::ChanStatus::kOk);
  // Commands are handled in order, so the answer to this one arriving first shows that the read
  // before it sent nothing.
  ASSERT_EQ(f.in.SendFor(types::SensorCommand{"CHECK"}, kFail), platform::ChanStatus::kOk);
  auto got = f.feedback.RecvFor(kFail);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Error.Text, "неизвестный тип команды: CHECK");
}

TEST(SensorCommandExecutor, MissingQueuesAreRefused) {
  SensorCommandExecutor e(std::make_unique<FakeSensor>(), "hardware");
  ControlCommandExecutorConfig cfg;
  EXPECT_EQ(e.ExecuteCommands(cfg).Message(),
            "входящий канал исполнителя не инициализирован, невозможно запустить работу исполнителя команд для Sensor");
  // With the input queue present the check moves on to the feedback queue.
  cfg.InCommandsSensor = platform::Chan<types::SensorCommand>();
  EXPECT_EQ(e.ExecuteCommands(cfg).Message(),
            "канал обратной связи Датчика тока не инициализирован, невозможно запустить работу исполнителя команд "
            "для Sensor");
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::device::executor::sensor
