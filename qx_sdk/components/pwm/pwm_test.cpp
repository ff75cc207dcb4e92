/*
 * Checks the modulator and its PCA9685 model against an in-memory I2C connection that logs each
 * transfer as a line of text, so that expectations are exact byte sequences. A test links the fake
 * with SetController, drives the modulator, a port or the registers, then compares the log, the
 * error code and the stored state. Whether the chip gets programmed depends on a flag shared by
 * the whole process, so a test that expects the programming, or a log free of it, first calls
 * forgetProgramming. Tests that look at channel writes link first, which uses up the programming,
 * and then clear the log.
 */
#include "qx_sdk/components/pwm/pwm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qx_sdk/components/pwm/pca9685/pca9685.h"

namespace qx_sdk::components::pwm {
namespace {

namespace qe = qx_sdk::qxsdk_error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two upper-case digits per byte, separated by spaces: {0x00, 0xA1} gives "00 A1", and an empty
// span gives "". The log entries and the expected frames both go through here, so they compare as
// plain strings.
std::string hex(std::span<const uint8_t> bytes) {
  std::string s;
  for (uint8_t b : bytes) {
    if (!s.empty()) s += ' ';
    s += platform::GoSprintf("%02X", b);
  }
  return s;
}

// An I2C connection that records what the modulator sends.
class FakeI2C : public I2CController {
 public:
  // Closing is just logged. The fake still accepts transfers afterwards, which
  // ResetAllAndDestructor relies on.
  platform::Error Close() override {
    add("close");
    return {};
  }
  // Always the same byte, so a caller's result can be told from a zero default. The entry "R" has
  // no length, unlike the "R 4" of a buffer read.
  std::pair<uint8_t, platform::Error> ReadByte() override {
    add("R");
    return {0x11, {}};
  }
  std::pair<int64_t, platform::Error> ReadBytes(std::span<uint8_t> buffer) override {
    add(platform::GoSprintf("R %d", buffer.size()));
    for (auto& b : buffer) b = 0x22;
    return {int64_t(buffer.size()), {}};
  }
  // Logged as "W1" to keep it apart from WriteBytes. A register number sent alone appears as "W
  // 00" in the expectations, so it has to arrive through WriteBytes with a one-byte span.
  platform::Error WriteByte(uint8_t b) override {
    add(platform::GoSprintf("W1 %02X", b));
    return {};
  }
  std::pair<int64_t, platform::Error> WriteBytes(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mu);
    // A failed write returns before it is logged, so the log holds the transfers that succeeded.
    // The callback runs with `mu` held: it must not call Log or Clear, which would lock the same
    // mutex again.
    if (failWrite && failWrite(bytes)) return {0, platform::Error::New("write /dev/i2c-3: remote I/O error")};
    log.push_back("W " + hex(bytes));
    return {int64_t(bytes.size()), {}};
  }

  // Returns a copy made under the lock, so the caller can inspect it while other threads go on
  // writing.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
  void Clear() {
    std::lock_guard lock(mu);
    log.clear();
  }
  // Fails the writes it returns true for.
  std::function<bool(std::span<const uint8_t>)> failWrite;

 private:
  void add(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> log;
};

qe::ErrorCode code(const platform::Error& e) { return qe::MustParse(e).first; }

// Makes the process program the chip again at the next link, as a destroyed
// modulator does.
void forgetProgramming() {
  (void)NewPWM(1000)->Destructor();
  // A failed ASSERT leaves this helper but not the test that called it. The Destructor's own error
  // is dropped above because an unlinked modulator has no connection to close; the flag is set
  // regardless.
  ASSERT_TRUE(IsFirstConn());
}

// "W 00" followed by "R" is one register read: select register 0, then fetch a byte. The prescaler
// goes to register FE between the sleep and awake values because the chip accepts it only while
// its oscillator is stopped. Its value is 25000000 / (4096 * 64) + 0.5 = 95.87, cut to 95 = 0x5F.
const std::vector<std::string> kProgramming = {"W 00 A1", "W 00", "R", "W 00 31", "W FE 5F", "W 00 21"};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value.
std::shared_ptr<pca9685::PCA9685> newPCA9685() {
  auto [p, err] = pca9685::NewPCA9685(0);
  EXPECT_FALSE(err);
  return p;
}

TEST(PCA9685Test, ModelConstantsAndNothingWrittenWithoutALink) {
  auto p = newPCA9685();
  EXPECT_EQ(p->Freq(), 64);
  EXPECT_EQ(p->Resolution(), 4096);
  EXPECT_EQ(p->Above()->PortsCount(), 16);
  // The float comparison is exact: 25000000 lies above 2^24, where floats are 2 apart, but it is
  // even and so representable.
  EXPECT_EQ(p->Above()->ReferenceClockSpeed(), 25000000.0f);
  EXPECT_FALSE(p->IsExtended());
}

TEST(PCA9685Test, FirstLinkProgramsTheChipOnce) {
  forgetProgramming();
  auto i2c = std::make_shared<FakeI2C>();
  auto p = newPCA9685();
  EXPECT_FALSE(p->SetController(i2c));
  // MODE1 restart, read back, sleep, prescaler 95 (not 94), awake.
  EXPECT_EQ(i2c->Log(), kProgramming);
  EXPECT_FALSE(IsFirstConn());

  // A second modulator in the same process is not programmed ...
  auto i2c2 = std::make_shared<FakeI2C>();
  // The first modulator stays alive and linked here, so what suppresses the sequence is the
  // process-wide flag and not anything stored in the new object.
  auto q = newPCA9685();
  EXPECT_FALSE(q->SetController(i2c2));
  EXPECT_THAT(i2c2->Log(), IsEmpty());
  // ... until a modulator has been destroyed in between.
  EXPECT_FALSE(p->Destructor());
  EXPECT_TRUE(IsFirstConn());
  auto i2c3 = std::make_shared<FakeI2C>();
  auto r = newPCA9685();
  EXPECT_FALSE(r->SetController(i2c3));
  EXPECT_EQ(i2c3->Log(), kProgramming);
}

TEST(PCA9685Test, AFailedProgrammingIsTriedAgainByTheNextLink) {
  forgetProgramming();
  auto i2c = std::make_shared<FakeI2C>();
  // The prescaler write fails.
  i2c->failWrite = [](std::span<const uint8_t> b) { return b[0] == 0xFE; };
  auto p = newPCA9685();
  auto err = p->SetController(i2c);
  EXPECT_EQ(err.Message(), "write /dev/i2c-3: remote I/O error");
  // The log ends with the sleep value: the refused prescaler write is not recorded and the awake
  // value is never sent. The next link must therefore repeat the sequence from the restart and not
  // resume it.
  EXPECT_THAT(i2c->Log(), ElementsAre("W 00 A1", "W 00", "R", "W 00 31"));
  EXPECT_TRUE(IsFirstConn());

  i2c->failWrite = nullptr;
  i2c->Clear();
  auto q = newPCA9685();
  EXPECT_FALSE(q->SetController(i2c));
  EXPECT_EQ(i2c->Log(), kProgramming);
  EXPECT_FALSE(IsFirstConn());
}

TEST(PWMTest, PrescalerFromFrequencyAndResolution) {
  struct Case {
    int64_t freq, resolution;
    std::optional<uint8_t> written;  // nullopt: refused with 212001
  };
  // The register value is clock / (resolution * freq) + 0.5, cut to an integer. For 2000 Hz that
  // is 25000000 / 8192000 + 0.5 = 3.55, so 3 is accepted, while the 2 from 2500 Hz is refused. In
  // the last row 2^62 * 4 = 2^64, which would wrap to 0 if multiplied in 64 bits.
  const Case cases[] = {
      {64, 4096, 95},
      {2000, 4096, 3},         // 3.55
      {2500, 4096, {}},        // 2.94
      {24, 4096, 254},         // 254.8
      {20, 4096, {}},          // 305.68 does not fit the register
      {-64, 4096, {}},         // product below 1
      {int64_t(1) << 62, 4, {}},  // product beyond 64 bits
  };
  for (const auto& c : cases) {
    // Needed in each round, since an accepted case clears the flag and the following one would
    // then write nothing.
    forgetProgramming();
    auto i2c = std::make_shared<FakeI2C>();
    auto p = NewPWM(0);
    // Links while frequency and resolution are still 0, so nothing is sent and the flag stays set
    // for SetProperties.
    ASSERT_FALSE(p->SetController(i2c));
    // Linked: setting the properties programs the chip.
    auto err = p->SetProperties(c.freq, c.resolution, 16, 6, 0, 254, 25000000.0f);
    if (c.written) {
      EXPECT_FALSE(err) << c.freq;
      EXPECT_THAT(i2c->Log(), ::testing::Contains("W FE " + platform::GoSprintf("%02X", *c.written))) << c.freq;
    } else {
      EXPECT_EQ(code(err), 212001) << c.freq;
      EXPECT_EQ(err.Message(), "This ratio of resolution and frequency is not supported");
      // The ratio is checked before the first transfer, so a refused setting leaves the chip
      // untouched and the programming still due.
      EXPECT_THAT(i2c->Log(), IsEmpty()) << c.freq;
      EXPECT_TRUE(IsFirstConn());
    }
  }
}

TEST(PWMTest, FrequencyChangesReachTheChipOnlyAfterADestroy) {
  forgetProgramming();
  auto i2c = std::make_shared<FakeI2C>();
  auto p = newPCA9685();
  ASSERT_FALSE(p->SetController(i2c));
  i2c->Clear();
  // Stored and validated, not written.
  EXPECT_FALSE(p->SetFreq(50));
  EXPECT_EQ(p->Freq(), 50);
  EXPECT_EQ(code(p->SetFreq(2500)), 212001);
  EXPECT_THAT(i2c->Log(), IsEmpty());
  // This destroys an unrelated modulator, yet it makes `p` program its chip again, because the
  // flag belongs to the process. Setting the same 50 Hz once more is then enough to send the
  // sequence.
  forgetProgramming();
  EXPECT_FALSE(p->SetFreq(50));
  // 25 MHz / (4096 * 50) + 0.5 = 122.57
  EXPECT_THAT(i2c->Log(), ElementsAre("W 00 A1", "W 00", "R", "W 00 31", "W FE 7A", "W 00 21"));
}

TEST(PWMTest, DeviceLevelProgrammingWaitsForCompleteProperties) {
  forgetProgramming();
  auto i2c = std::make_shared<FakeI2C>();
  auto p = NewPWM(0);
  // No frequency and resolution: linking programs nothing.
  EXPECT_FALSE(p->SetController(i2c));
  // The resolution is still 0 here, so there is no prescaler to compute and the call stores the
  // frequency without an error.
  EXPECT_FALSE(p->SetFreq(64));
  EXPECT_THAT(i2c->Log(), IsEmpty());
  p->SetReferenceClockSpeed(25000000.0f);
  p->SetPrescale(254);
  // Resolution completes the product, but the register check still lacks the
  // channels: the programming fails and stays due.
  EXPECT_EQ(code(p->SetResolution(4096)), 212009);
  EXPECT_TRUE(IsFirstConn());
  EXPECT_THAT(i2c->Log(), IsEmpty());
  // Together these two calls send the sequence exactly once; the earlier failed attempt left
  // nothing half written.
  p->SetPortCount(16);
  EXPECT_FALSE(p->SetResolution(4096));
  EXPECT_EQ(i2c->Log(), kProgramming);
}

TEST(PWMTest, ChannelWrite) {
  forgetProgramming();
  auto i2c = std::make_shared<FakeI2C>();
  auto p = newPCA9685();
  ASSERT_FALSE(p->SetController(i2c));
  i2c->Clear();

  // Channel 3 starts at register 6 + 4 * 3 = 18 = 0x12, and 4096 = 0x1000 goes out low byte first
  // as 00 10. A count equal to the resolution is valid; 4097 below is the first one refused.
  EXPECT_FALSE(p->SetDutyCycle(3, 0, 4096));
  EXPECT_FALSE(p->SetDutyCycle(15, 4095, 1));
  EXPECT_FALSE(p->SetDutyCycle(0, 0, 0));
  // Register 6 + 4n, on and off little-endian; 4096 sets the full bit.
  EXPECT_THAT(i2c->Log(), ElementsAre("W 12 00 00 00 10", "W 42 FF 0F 01 00", "W 06 00 00 00 00"));
  i2c->Clear();

  auto e1 = p->SetDutyCycle(3, 0, 4097);
  EXPECT_EQ(code(e1), 212004);
  EXPECT_EQ(e1.Message(), "invalid [off] value");
  auto e2 = p->SetDutyCycle(3, -1, 100);
  EXPECT_EQ(code(e2), 212003);
  EXPECT_EQ(e2.Message(), "invalid [on] value");
  // The counts are stored before they are checked.
  EXPECT_EQ(p->Port(3)->GetPortDutyCycle(), std::make_pair(int64_t(-1), int64_t(100)));
  EXPECT_THAT(i2c->Log(), IsEmpty());
}

TEST(PWMTest, ChannelsOutsideTheChipAreRefusedBeforeAnythingHappens) {
  forgetProgramming();
  auto i2c = std::make_shared<FakeI2C>();
  auto p = newPCA9685();
  ASSERT_FALSE(p->SetController(i2c));
  i2c->Clear();
  // Channel 16 would map to register 6 + 4 * 16 = 70, just past the four registers of channel 15,
  // and INT64_MIN would overflow in that product. The index must be checked before a register is
  // derived from it or a port is created.
  for (int64_t chn : {int64_t(16), int64_t(-1), int64_t(1000), INT64_MIN}) {
    auto err = p->SetDutyCycle(chn, 0, 100);
    EXPECT_EQ(code(err), 212006) << chn;
    EXPECT_EQ(err.Message(), "There is no port with the given index");
    EXPECT_EQ(p->Port(chn), nullptr) << chn;
  }
  EXPECT_THAT(i2c->Log(), IsEmpty());
}

TEST(PWMTest, ChannelWriteWithoutALink) {
  auto p = newPCA9685();
  auto err = p->SetDutyCycle(2, 0, 100);
  EXPECT_EQ(code(err), 212002);
  EXPECT_EQ(err.Message(), "no connection controller specified");
  EXPECT_EQ(p->Port(2)->GetPortDutyCycle(), std::make_pair(int64_t(0), int64_t(100)));
}

TEST(PWMTest, LinkingExecutorsToPorts) {
  auto p = newPCA9685();
  // Taking a port needs neither an I2C connection nor a device: none is linked here and the device
  // pointer is null.
  auto [port, err] = p->LinkToController(nullptr, 5);
  ASSERT_FALSE(err);
  EXPECT_EQ(port->Port(), 5);
  EXPECT_TRUE(p->Port(5)->IsTaken());
  EXPECT_FALSE(p->Port(6)->IsTaken());

  auto [again, err2] = p->LinkToController(nullptr, 5);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(code(err2), 212005);
  EXPECT_EQ(err2.Message(), "Port is already occupied");
  for (int64_t bad : {int64_t(16), int64_t(-1)}) {
    auto [none, err3] = p->LinkToController(nullptr, bad);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(code(err3), 212006) << bad;
  }
  // A plain modulator has no channels at all.
  EXPECT_EQ(code(NewPWM(1)->LinkToController(nullptr, 0).second), 212006);
}

TEST(PWMTest, ConcurrentLinksToOneChannelTakeItOnce) {
  for (int round = 0; round < 20; ++round) {
    // A fresh modulator per round, because a taken port stays taken. Checking and taking must
    // happen under one lock; otherwise two threads could both find channel 7 free and both
    // succeed.
    auto p = newPCA9685();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (!p->LinkToController(nullptr, 7).second) ok++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
  }
}

TEST(PWMTest, FractionOfThePulseRange) {
  forgetProgramming();
  auto i2c = std::make_shared<FakeI2C>();
  auto p = newPCA9685();
  ASSERT_FALSE(p->SetController(i2c));
  auto [ctrl, err] = p->LinkToController(nullptr, 0);
  ASSERT_FALSE(err);
  auto port = p->Port(0);

  struct Case {
    float min, max, f;
    int64_t duty;
  };
  // With pulses in microseconds, the duty is pulse * 64 * 4096 / 1000000, cut to an integer: 415
  // gives 108.79, so 108, and 2530 gives 663.22, so 663. The third row asks for the fraction that
  // lands on 1500, which gives 393.2.
  const Case cases[] = {
      {415, 2530, 0, 108},
      {415, 2530, 1, 663},
      {415, 2530, (1500.0f - 415.0f) / (2530.0f - 415.0f), 393},
      {0, 400, 1, 104},
      {0, 400, 128.0f / 255.0f, 52},
  };
  for (const auto& c : cases) {
    i2c->Clear();
    ctrl->SetMinPulse(c.min);
    ctrl->SetMaxPulse(c.max);
    ASSERT_FALSE(ctrl->SetFraction(c.f));
    EXPECT_EQ(port->GetDutyCycle(), c.duty) << c.min << ".." << c.max << " at " << c.f;
    // Channel 0 starts at register 6 and switches on at count 0; the duty is the off count, low
    // byte first. For 663 = 0x0297 the last two bytes are 97 02.
    const uint8_t frame[] = {6, 0, 0, uint8_t(c.duty & 0xFF), uint8_t(c.duty >> 8)};
    EXPECT_THAT(i2c->Log(), ElementsAre("W " + hex(frame)));
  }

  i2c->Clear();
  // NaN compares false with both bounds, so a range check that only looks for values below 0 or
  // above 1 would let it through.
  for (float bad : {1.5f, -0.1f, std::nanf("")}) {
    auto e = ctrl->SetFraction(bad);
    EXPECT_EQ(code(e), 212013) << bad;
    EXPECT_EQ(e.Message(), "Incorrect value of the pulse in a fraction of the working range");
  }
  // Pulses without an integer duty are refused by the channel write.
  ctrl->SetMaxPulse(INFINITY);
  EXPECT_EQ(code(ctrl->SetFraction(1)), 212004);
  EXPECT_THAT(i2c->Log(), IsEmpty());
  // Still the duty of the last table row: refused fractions and refused channel writes leave the
  // stored value alone.
  EXPECT_EQ(port->GetDutyCycle(), 52);
}

TEST(PWMTest, PortsWithoutAMaximumPulseOrOwnFrequency) {
  auto p = newPCA9685();
  auto [ctrl, err] = p->LinkToController(nullptr, 1);
  ASSERT_FALSE(err);
  // No I2C connection is linked, so getting 212014 and not 212002 shows that the maximum pulse, 0
  // until set, is checked before the channel write is tried.
  auto e = ctrl->SetFraction(0.5f);
  EXPECT_EQ(code(e), 212014);
  EXPECT_EQ(e.Message(), "the maximum pulse of the device is not set");
  auto port = p->Port(1);
  EXPECT_EQ(code(port->SetFreq(64)), 212015);
  EXPECT_EQ(port->SetFreq(64).Message(), "Frequency setting for a specific port is not supported on this device");
  auto [f, ferr] = port->GetFreq();
  EXPECT_EQ(f, 0);
  EXPECT_EQ(code(ferr), 212016);
  EXPECT_EQ(ferr.Message(), "Frequency acquisition for a specific port is not supported on this device");
  EXPECT_EQ(ctrl->Freq(), 64);
  EXPECT_EQ(ctrl->Resolution(), 4096);
}

TEST(PWMTest, PortSetDutyCycleAndReset) {
  forgetProgramming();
  auto i2c = std::make_shared<FakeI2C>();
  auto p = newPCA9685();
  ASSERT_FALSE(p->SetController(i2c));
  auto [ctrl, err] = p->LinkToController(nullptr, 2);
  ASSERT_FALSE(err);
  i2c->Clear();
  EXPECT_FALSE(ctrl->SetDutyCycle(300));
  EXPECT_EQ(p->Port(2)->GetDutyCycle(), 300);
  EXPECT_EQ(code(ctrl->SetDutyCycle(5000)), 212004);
  EXPECT_EQ(p->Port(2)->GetDutyCycle(), 300);  // kept: the write failed
  EXPECT_FALSE(ctrl->Reset());
  EXPECT_EQ(p->Port(2)->GetDutyCycle(), 0);
  // Channel 2 starts at register 6 + 4 * 2 = 14 = 0x0E, and 300 = 0x012C is sent as 2C 01. The
  // refused 5000 leaves no entry between the two writes.
  EXPECT_THAT(i2c->Log(), ElementsAre("W 0E 00 00 2C 01", "W 0E 00 00 00 00"));
}

TEST(PWMTest, RegisterAccessCheck) {
  auto p = NewPWM(0);
  struct Step {
    std::function<void()> set;
    qe::ErrorCode code;
  };
  auto i2c = std::make_shared<FakeI2C>();
  // The steps build on one another: each supplies the property whose absence the previous step
  // reported, so the codes also pin the order of the checks. Reordering the rows would change the
  // expected codes.
  const Step steps[] = {
      {[] {}, 212007},
      {[&] { p->SetFreq(64); }, 212008},
      {[&] { p->SetResolution(4096); }, 212009},
      {[&] { p->SetPortCount(16); }, 212010},
      {[&] { p->SetReferenceClockSpeed(25e6f); }, 212011},
  };
  for (const auto& s : steps) {
    s.set();
    EXPECT_EQ(code(p->WriteRegByte(1, 2)), s.code);
    EXPECT_EQ(code(p->ReadRegByte(1).second), s.code);
    uint8_t buf[2];
    EXPECT_EQ(code(p->ReadRegBytes(1, buf).second), s.code);
    EXPECT_EQ(code(p->WriteRegBytes(1, buf).second), s.code);
  }
  EXPECT_EQ(p->WriteRegByte(1, 2).Message(), "The connection to the controller has not been established");
}

TEST(PWMTest, RegisterAccess) {
  forgetProgramming();
  auto i2c = std::make_shared<FakeI2C>();
  auto p = newPCA9685();
  ASSERT_FALSE(p->SetController(i2c));
  i2c->Clear();
  EXPECT_FALSE(p->WriteRegByte(0x01, 0x04));
  auto [b, berr] = p->ReadRegByte(0xFE);
  EXPECT_EQ(b, 0x11);
  uint8_t buf[4];
  auto [n, rerr] = p->ReadRegBytes(0x06, buf);
  EXPECT_EQ(n, 4);
  const uint8_t data[] = {1, 2, 3};
  auto [w, werr] = p->WriteRegBytes(0x06, data);
  EXPECT_FALSE(werr);
  EXPECT_EQ(w, 3);  // the register byte is not counted
  // A register write is one transfer holding the register and its data, while a register read is
  // two: the register number alone, then the read.
  EXPECT_THAT(i2c->Log(), ElementsAre("W 01 04", "W FE", "R", "W 06", "R 4", "W 06 01 02 03"));
}

TEST(PWMTest, ResetAllAndDestructor) {
  forgetProgramming();
  auto i2c = std::make_shared<FakeI2C>();
  auto p = newPCA9685();
  ASSERT_FALSE(p->SetController(i2c));
  i2c->Clear();
  EXPECT_FALSE(p->Destructor());
  EXPECT_TRUE(IsFirstConn());
  auto log = i2c->Log();
  // Sixteen channel resets in ascending order, then the close. The chip has to be silenced while
  // the connection is still open.
  ASSERT_EQ(log.size(), 17u);
  for (int i = 0; i < 16; ++i) {
    const uint8_t frame[] = {uint8_t(6 + 4 * i), 0, 0, 0, 0};
    EXPECT_EQ(log[i], "W " + hex(frame));
  }
  EXPECT_EQ(log[16], "close");

  // A reset that fails stops at that channel and does not close.
  i2c->Clear();
  // Matches the first register of channel 2, so channels 0 and 1 are the two entries logged. The
  // destroyed modulator still holds its controller, so ResetAll gets as far as the writes.
  i2c->failWrite = [](std::span<const uint8_t> b) { return b[0] == 6 + 4 * 2; };
  EXPECT_TRUE(p->ResetAll());
  EXPECT_EQ(i2c->Log().size(), 2u);
}

TEST(PWMTest, DestroyingUnlinkedModulators) {
  auto p = newPCA9685();
  // Fails at channel 0, never reaching Close; the flag is set all the same.
  EXPECT_EQ(code(p->Destructor()), 212002);
  EXPECT_TRUE(IsFirstConn());
  // A plain modulator has no channels, so its reset has nothing to do and succeeds; the error
  // comes from Close instead.
  auto plain = NewPWM(0);
  EXPECT_EQ(code(plain->Destructor()), 212012);
  EXPECT_EQ(plain->Close().Message(), "I2c connection does not exist");
}

TEST(PWMTest, LinkedDeviceRoleAndExtension) {
  forgetProgramming();
  auto plain = NewPWM(4);
  plain->SetAddr(0x40);
  EXPECT_EQ(plain->Addr(), 0x40);
  auto i2c = std::make_shared<FakeI2C>();
  ASSERT_FALSE(plain->SetController(i2c));
  EXPECT_THAT(i2c->Log(), IsEmpty());
  EXPECT_EQ(code(plain->LinkToController(nullptr, 0).second), 212006);  // no channels yet

  // Extending a linked modulator applies the properties and programs the chip.
  auto [model, err] = pca9685::Extend(plain);
  ASSERT_FALSE(err);
  EXPECT_TRUE(model->IsExtended());
  EXPECT_EQ(model->Descriptor(), 4);
  EXPECT_EQ(i2c->Log(), kProgramming);
  EXPECT_EQ(model->Addr(), 0x40);
  // The model and the plain modulator share one port table, so a channel taken through the first
  // shows as taken in the second.
  EXPECT_FALSE(model->LinkToController(nullptr, 15).second);
  EXPECT_TRUE(plain->Port(15)->IsTaken());
}

TEST(PWMTest, APortOutlivingItsModulatorRefusesToWrite) {
  std::shared_ptr<core::link::controller::PWModController> ctrl;
  {
    auto p = newPCA9685();
    // The controller keeps the port alive but not the modulator, which the port knows through a
    // weak pointer. Once the scope ends the port's raw pointer dangles, so each use has to lock
    // the owner first.
    ctrl = p->LinkToController(nullptr, 0).first;
    ASSERT_NE(ctrl, nullptr);
  }
  EXPECT_EQ(code(ctrl->SetDutyCycle(10)), 212002);
  EXPECT_EQ(ctrl->Freq(), 0);
}

// Executors drive their channels from their own threads while the API reads
// and reprograms the modulator.
TEST(PWMTest, ChannelsAreDrivenConcurrently) {
  forgetProgramming();
  auto i2c = std::make_shared<FakeI2C>();
  auto p = newPCA9685();
  ASSERT_FALSE(p->SetController(i2c));
  i2c->Clear();
  constexpr int kWrites = 200;
  std::vector<std::thread> threads;
  for (int chn = 0; chn < 4; ++chn) {
    // `chn` is copied because the loop variable changes while the thread runs; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, chn] {
      auto [ctrl, err] = p->LinkToController(nullptr, chn);
      ASSERT_FALSE(err);
      ctrl->SetMinPulse(415);
      ctrl->SetMaxPulse(2530);
      for (int i = 0; i < kWrites; ++i) EXPECT_FALSE(ctrl->SetFraction(float(i % 11) / 10));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kWrites; ++i) {
      // Each programming request pauses; a few are enough.
      if (i % 20 == 0) p->SetFreq(64);
      (void)p->ReadRegByte(0);
    }
  });
  for (auto& t : threads) t.join();
  // One transfer per fraction and two per register read: 800 + 400 = 1200. The SetFreq calls add
  // none, since the chip is already programmed, so a higher count would mean that the sequence was
  // sent again.
  EXPECT_EQ(i2c->Log().size(), size_t(4 * kWrites + 2 * kWrites));
}

}  // namespace
}  // namespace qx_sdk::components::pwm
