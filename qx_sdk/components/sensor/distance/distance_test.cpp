/*
 * Checks the ultrasonic measurement against simulated hardware, first on plain GPIO pins and then
 * through an I2C port expander. Sensor and simulated ranger normally share one fake clock, which
 * moves only when the sensor reads it, so pulse widths and timeouts come out the same on each run.
 * The ranger notes the trigger's falling edge and derives the echo level from the clock, while
 * recording pin set-up and writes for the tests to inspect. One test uses the real steady clock
 * instead.
 */
#include "qx_sdk/components/sensor/distance/distance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "qx_sdk/components/gpio_i2c/fake_i2c_controller.h"
#include "qx_sdk/components/gpio_i2c/gpio_i2c.h"
#include "qx_sdk/core/link/link.h"
#include "qx_sdk/core/registry/registry.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::sensor::distance {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using ::testing::ElementsAre;

std::string Text(const platform::Error& err) { return qe::MustParse(err).second; }
qe::ErrorCode Code(const platform::Error& err) { return qe::MustParse(err).first; }

// Moves on by a small step each time it is read, as a real clock does while
// the measurement spins.
class FakeClock : public Clock {
 public:
  // Returns the time after the step. Fakes look at `now` directly, which does not move it, so pin
  // operations take no time.
  int64_t NowNs() override { return now += 100; }
  int64_t now = 1'000'000;
};

constexpr int64_t kTrig = 23, kEcho = 24;

// The two pins of an HC-SR04 facing an object: the echo rises `delayNs` after
// the trigger's falling edge and stays high for `widthNs` (none: no echo).
class FakeRanger : public GPIOController {
 public:
  // Must be given the sensor's own clock if an echo is expected, since the echo window is placed
  // on that clock's time.
  explicit FakeRanger(std::shared_ptr<FakeClock> clock) : clock(std::move(clock)) {}

  platform::Error Init(int64_t pin, std::string_view direction) override {
    // Recorded even when the call then fails, so the counts in the tests include failed attempts.
    inits.emplace_back(pin, direction);
    return initError;
  }
  platform::Error WritePin(int64_t pin, int64_t value) override {
    // Counts from 1, so `failWrite` of 3 fails the third write and 0 fails none. A failed write is
    // neither recorded nor changes the trigger level.
    if (++writeCount == failWrite) return platform::Error::New("line gone");
    writes.push_back({pin, value, clock->now});
    // Only a change from 1 to 0 starts an echo; the write of 0 that opens a measurement finds the
    // level already low and does not count.
    if (pin == kTrig && trigLevel == 1 && value == 0) fallAt = clock->now;
    if (pin == kTrig) trigLevel = value;
    return {};
  }
  std::pair<int64_t, platform::Error> ReadPin(int64_t pin) override {
    EXPECT_EQ(pin, kEcho);
    if (readError) return {0, readError};
    // Without a falling edge or a width the line stays low, which the sensor sees as a missing
    // echo.
    if (!fallAt || !widthNs) return {0, {}};
    // The high period includes its first instant and excludes its last. With a falling edge at
    // 1,000,000 and the default delay, the echo rises at 1,400,000.
    const int64_t rise = *fallAt + delayNs;
    return {clock->now >= rise && clock->now < rise + *widthNs ? 1 : 0, {}};
  }

  struct Write {
    int64_t pin, value, at;
  };
  std::shared_ptr<FakeClock> clock;
  std::vector<std::pair<int64_t, std::string>> inits;
  std::vector<Write> writes;
  int64_t trigLevel = 0;
  std::optional<int64_t> fallAt;
  int64_t delayNs = 400'000;
  std::optional<int64_t> widthNs;
  platform::Error initError, readError;
  // Setting `writeCount` back to 0 makes `failWrite` count from the next write again.
  int writeCount = 0, failWrite = 0;
};

class HCSR04Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both calls only store the wiring; the ranger sees no traffic until a test measures.
    ASSERT_TRUE(sensor->SetController(ranger).ok());
    ASSERT_TRUE(sensor->SetPins(kTrig, kEcho).ok());
  }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeRanger> ranger = std::make_shared<FakeRanger>(clock);
  std::shared_ptr<HCSR04> sensor = std::make_shared<HCSR04>(
      std::make_shared<DistanceSensor>(std::make_shared<base::Sensor>(base::BasicComponent::New(0))), clock);
};

TEST_F(HCSR04Test, EchoWidthBecomesCentimetres) {
  struct Case {
    std::optional<int64_t> widthNs;
    std::optional<double> cm;  // none: the error below
    qe::ErrorCode code;
    std::string text;
  };
  // The last three rows cover the three ways to fail: 23.4 ms fits the echo timeout but exceeds
  // 400 cm, no width means the echo never rises, and 30 ms outlasts the 24 ms allowed for the
  // pulse.
  const std::vector<Case> cases = {
      {5'831'000, 100.0, 0, ""},
      {58'309, 1.0, 0, ""},
      {23'320'000, 399.938, 0, ""},
      {23'400'000, std::nullopt, ErrCodeOutOfRange, "object is out of HC-SR04 range: 401.3 cm > 400 cm"},
      {std::nullopt, std::nullopt, ErrCodeEchoTimeout, "timeout waiting for ECHO signal start"},
      {30'000'000, std::nullopt, ErrCodeEchoTimeout, "timeout waiting for ECHO signal end (object is out of range)"},
  };
  for (const auto& c : cases) {
    // Rows with an empty text have a distance, so reading `cm` here is valid.
    SCOPED_TRACE(c.text.empty() ? std::to_string(*c.cm) : c.text);
    ranger->widthNs = c.widthNs;
    // Drops the edge left by the previous row, so that each row starts without an echo in
    // progress.
    ranger->fallAt.reset();
    auto [cm, err] = sensor->Distance();
    // Measured widths round up to the clock's step: 58,309 ns is seen as 58,400 ns, which gives
    // 1.0016 cm instead of 1.0000.
    if (c.cm) {
      ASSERT_TRUE(err.ok()) << err.Message();
      // The clock moves 100 ns a reading: well under 0.01 cm.
      EXPECT_NEAR(cm, *c.cm, 0.01);
    } else {
      EXPECT_EQ(Code(err), c.code);
      EXPECT_EQ(Text(err), c.text);
    }
  }
}

// The fake clock makes the gaps exact: a spin of 5000 ns takes one reading for its start and 50
// more, so the writes lie 5100 ns apart. The bounds are therefore lower limits, not equalities.
TEST_F(HCSR04Test, TriggerIsTenMicrosecondsHighAfterFiveLow) {
  ranger->widthNs = 1'000'000;
  ASSERT_TRUE(sensor->Distance().second.ok());
  const auto& w = ranger->writes;
  // Three writes in all: the settling low, the rise and the fall.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].value, 0);
  EXPECT_EQ(w[1].value, 1);
  EXPECT_EQ(w[2].value, 0);
  for (const auto& x : w) EXPECT_EQ(x.pin, kTrig);
  EXPECT_GE(w[1].at - w[0].at, waitTrigLowBeforeMeasurementNs);
  EXPECT_GE(w[2].at - w[1].at, trigPulseNs);
}

TEST_F(HCSR04Test, PinsGetTheirDirectionsOncePerWiring) {
  ranger->widthNs = 1'000'000;
  ASSERT_TRUE(sensor->Distance().second.ok());
  ASSERT_TRUE(sensor->Distance().second.ok());
  using Init = std::pair<int64_t, std::string>;
  // Two measurements but one pair of set-ups, trigger first, because the second finds the pins
  // already initialised.
  EXPECT_THAT(ranger->inits, ElementsAre(Init{kTrig, "out"}, Init{kEcho, "in"}));

  // A new controller, or new pins, take the directions again.
  auto other = std::make_shared<FakeRanger>(clock);
  // The new ranger shares the fixture's clock, so its echo lines up with the sensor's readings.
  other->widthNs = 1'000'000;
  ASSERT_TRUE(sensor->SetController(other).ok());
  ASSERT_TRUE(sensor->Distance().second.ok());
  EXPECT_EQ(other->inits.size(), 2u);
  // The same numbers again still count as new wiring, which takes the second pair of set-ups.
  ASSERT_TRUE(sensor->SetPins(kTrig, kEcho).ok());
  ASSERT_TRUE(sensor->Distance().second.ok());
  EXPECT_EQ(other->inits.size(), 4u);
  // The replaced controller gets no further calls.
  EXPECT_EQ(ranger->inits.size(), 2u);
}

TEST_F(HCSR04Test, FailedInitIsReturnedAndTriedAgain) {
  ranger->initError = qe::New(232004, "chardev: ioctl GPIO_GET_LINEHANDLE_IOCTL failed for pin 23: device or resource busy");
  auto err = sensor->Distance().second;
  EXPECT_EQ(err, ranger->initError);
  // A failed set-up ends the measurement before any trigger pulse is sent.
  EXPECT_TRUE(ranger->writes.empty());
  ranger->initError = {};
  ranger->widthNs = 1'000'000;
  ASSERT_TRUE(sensor->Distance().second.ok());
  // One failed attempt on the trigger pin, then trigger and echo on the retry: 1 + 2 = 3.
  EXPECT_EQ(ranger->inits.size(), 3u);
}

TEST_F(HCSR04Test, TriggerWriteFailuresNameTheStep) {
  const char* texts[] = {"WritePin TRIG=0 failed: line gone", "WritePin TRIG=1 failed: line gone",
                         "WritePin TRIG=0 (end) failed: line gone"};
  // The three writes of a measurement fail in turn, and each must stop it with its own text. The
  // pin directions are set in the first round and kept for the others.
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ranger->writeCount = 0;
    ranger->failWrite = n;
    auto err = sensor->Distance().second;
    EXPECT_EQ(Code(err), ErrCodeGPIOReadFailed);
    EXPECT_EQ(Text(err), texts[n - 1]);
  }
}

// Trigger failures are wrapped in this sensor's own code, but an echo read error keeps the
// controller's code and text.
TEST_F(HCSR04Test, EchoReadErrorIsReturnedUnchanged) {
  ranger->readError = qe::New(214106, "pcf8574t: failed to read port byte: bus gone");
  EXPECT_EQ(sensor->Distance().second, ranger->readError);
}

TEST(HCSR04, NeedsAControllerAndPins) {
  auto sensor = NewHCSR04(4);
  // With both missing, the controller is reported first; the pins are reported once it is there.
  auto err = sensor->Distance().second;
  EXPECT_EQ(Code(err), ErrCodeGPIOPinsNotSet);
  EXPECT_EQ(Text(err), "GPIO controller is not set: call QX_SDK_LinkGPIODeviceToController");
  ASSERT_TRUE(sensor->SetController(std::make_shared<FakeRanger>(std::make_shared<FakeClock>())).ok());
  err = sensor->Distance().second;
  EXPECT_EQ(Code(err), ErrCodeGPIOPinsNotSet);
  EXPECT_EQ(Text(err), "GPIO pins are not set: call SetPins(trig, echo)");

  // One negative number on either side is enough for a refusal, and the text names both.
  for (auto [trig, echo] : {std::pair<int64_t, int64_t>{-1, 5}, {5, -2}}) {
    err = sensor->SetPins(trig, echo);
    EXPECT_EQ(Code(err), ErrCodeInvalidGPIOPin);
    EXPECT_EQ(Text(err), "invalid GPIO pin numbers: trig=" + std::to_string(trig) + ", echo=" + std::to_string(echo));
  }
  EXPECT_FALSE(sensor->PinsSet());
  // Zero is also the default value of the pin fields, so the flag alone tells pins that were set
  // from pins that were not.
  ASSERT_TRUE(sensor->SetPins(0, 0).ok());
  EXPECT_TRUE(sensor->PinsSet());
}

TEST(HCSR04, NoEchoTimesOutOnTheSteadyClock) {
  auto sensor = NewHCSR04(0);
  // This ranger's clock is separate and stands still, which does not matter because it has no
  // width and reads low. The test really waits out the 24 ms.
  auto ranger = std::make_shared<FakeRanger>(std::make_shared<FakeClock>());
  ASSERT_TRUE(sensor->SetController(ranger).ok());
  ASSERT_TRUE(sensor->SetPins(kTrig, kEcho).ok());
  auto err = sensor->Distance().second;
  EXPECT_EQ(Text(err), "timeout waiting for ECHO signal start");
}

TEST(HCSR04, ExtendToModel) {
  auto device = std::make_shared<DistanceSensor>(std::make_shared<base::Sensor>(base::BasicComponent::New(3)));
  // The wrong letter case is enough for a refusal.
  auto [none, err] = ExtendToModel(device, "HC_SR04");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(Code(err), ErrCodeModelDoesNotExist);
  EXPECT_EQ(Text(err), "distance sensor model HC_SR04 does not exist");
  // The refusal must come before the device is marked, so that a correct name can still be
  // applied, as happens next.
  EXPECT_FALSE(device->IsExtended());

  auto [model, merr] = ExtendToModel(device, "hc_sr04");
  ASSERT_TRUE(merr.ok());
  EXPECT_TRUE(base::IsExactly<HCSR04>(model.get()));
  EXPECT_TRUE(model->IsExtended());
  // The model wraps the device and keeps its descriptor.
  EXPECT_EQ(model->Descriptor(), 3);
  std::shared_ptr<base::IComponent> stored = model;
  // Pin set-up and GPIO linking are found by casting the stored component, so they must be
  // reachable from the base interface. The bare device does not offer measuring.
  EXPECT_NE(std::dynamic_pointer_cast<IGPIOPinConfigurableDistanceSensor>(stored), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<core::link::linkable::GPIOLinkableDevice>(stored), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<IDistanceSensor>(std::shared_ptr<base::IComponent>(device)), nullptr);
}

// The PCF8574T's port as a chip with an HC-SR04 on pins 0 (trigger) and 1 (echo).
class RangerOnExpander : public gpio_i2c::FakeI2CController {
 public:
  explicit RangerOnExpander(std::shared_ptr<FakeClock> clock) : clock(std::move(clock)) {
    // Bit 0 is the trigger and bit 1 the echo; bit 1 is cleared except during the echo, which
    // starts 100,000 ns after the falling edge. The explicit `this->` is needed because the
    // constructor's parameter hides the member. The callback holds `this`, so the object must stay
    // where it is.
    port = [this](uint8_t latch) {
      const bool high = fallAt && this->clock->now >= *fallAt + 100'000 && this->clock->now < *fallAt + 100'000 + widthNs;
      return static_cast<uint8_t>(high ? latch : latch & ~0x02);
    };
  }
  platform::Error WriteByte(uint8_t b) override {
    // Compared before the byte is passed on, against the latch as it stood before this write.
    if ((latch & 0x01) && !(b & 0x01)) fallAt = clock->now;
    return FakeI2CController::WriteByte(b);
  }
  std::shared_ptr<FakeClock> clock;
  std::optional<int64_t> fallAt;
  // 2915.452 µs times 0.0343, halved, is 50.0.
  int64_t widthNs = 2'915'452;  // 50 cm
};

class FakeI2CAdapter : public base::Level<base::Connector>, public core::link::protocol::I2C {
 public:
  FakeI2CAdapter(base::Descriptor d, std::shared_ptr<core::link::controller::I2CController> chip)
      : Level(std::make_shared<base::Connector>(base::BasicComponent::New(d))), chip(std::move(chip)) {}
  std::pair<std::shared_ptr<core::link::controller::I2CController>, platform::Error> LinkToController(
      const std::shared_ptr<core::link::linkable::I2CLinkableDevice>&, uint8_t) override {
    // Hands out the same chip for any device and address, so the address given when linking is not
    // checked here.
    return {chip, {}};
  }
  std::shared_ptr<core::link::controller::I2CController> chip;
};

TEST(HCSR04, MeasuresThroughThePCF8574T) {
  // The registry is shared by the whole process, so it is emptied here and again at the end.
  ASSERT_TRUE(core::registry::DestroyRegistry(true).ok());
  auto reg = core::registry::Registry();
  // Takes three descriptors for the adapter (0), the expander (1) and the sensor (2) set below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reg->GetFreeDescriptor().second.ok());
  auto clock = std::make_shared<FakeClock>();
  auto chip = std::make_shared<RangerOnExpander>(clock);
  auto sensor = std::make_shared<HCSR04>(
      std::make_shared<DistanceSensor>(std::make_shared<base::Sensor>(base::BasicComponent::New(2))), clock);
  ASSERT_TRUE(reg->Set(0, std::make_shared<FakeI2CAdapter>(0, chip)).ok());
  ASSERT_TRUE(reg->Set(1, gpio_i2c::NewPCF8574T(1)).ok());
  ASSERT_TRUE(reg->Set(2, sensor).ok());
  auto& linker = core::link::Linker();
  // The expander is joined to its bus first and then serves as the sensor's GPIO controller.
  ASSERT_TRUE(linker.LinkGPIOI2CAdapterToController(1, 0, 0x27).ok());
  ASSERT_TRUE(linker.LinkGPIODeviceToController(2, 1).ok());
  ASSERT_TRUE(sensor->SetPins(0, 1).ok());

  auto [cm, err] = sensor->Distance();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_NEAR(cm, 50.0, 0.01);
  // Directions (trigger low, echo released), then the trigger pulse.
  EXPECT_THAT(chip->Written(), ElementsAre(0xFE, 0xFE, 0xFE, 0xFF, 0xFE));
  (void)core::registry::DestroyRegistry(true);
}

}  // namespace
}  // namespace qx_sdk::components::sensor::distance
