// The API functions on simulated hardware: the whole life cycle of an arm's
// devices (start, build, link, operate, destroy, tear down) and the transfers
// of each device family as the chips see them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "qx_sdk/api/main_api/main_api.h"
#include "qx_sdk/components/pwm/pwm.h"
#include "tests/support/sim_i2c/sim_i2c.h"

namespace qx_sdk::api::main_api {
namespace {

namespace sim = tests::sim;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Outcome = std::pair<ErrorCode, std::string>;
// Reduces any result struct to its code and text, so that one comparison covers both and a
// mismatch prints both.
template <class R>
Outcome Of(const R& r) {
  return {r.errorCode, r.errorText};
}
const Outcome kOk{0, ""};

// Gives each test a started SDK, an empty working directory and a simulated bus 3 with a PCA9685
// at 0x40, an INA219 at 0x41 and a PCF8574 at 0x27. The SDK's registry is shared by the whole
// process, so it is emptied before and after each test.
class MainAPISimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Testbed::InProcessEmulation()) << "the test executable does not run under umockdev's preload";
    old_ = std::filesystem::current_path();
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qx_main_api_sim_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Files written under relative paths now land in the directory that TearDown removes.
    std::filesystem::current_path(dir_);

    auto tb = sim::Testbed::Create();
    ASSERT_TRUE(tb) << tb.error();
    tb_ = std::move(*tb);
    auto& bus = tb_->AddBus({.number = 3});
    pca_ = &bus.AddPca9685(0x40);
    ina_ = &bus.AddIna219(0x41);
    pcf_ = &bus.AddPcf8574(0x27);
    // Clears whatever an earlier test in this process left registered, so that descriptors start
    // from 0 again.
    ASSERT_EQ(Of(QX_SDK_DestroySDK(true)), kOk);
    // The next modulator link must count as the first one, since that is the link that programs
    // the chip.
    ASSERT_TRUE(components::pwm::IsFirstConn());
    ASSERT_EQ(Of(QX_SDK_InitSDK(1)), kOk);
  }
  void TearDown() override {
    // Components release their bus devices before the simulated bus goes.
    QX_SDK_DestroySDK(true);
    tb_.reset();
    // Leaves the temporary directory before deleting it; the next test would otherwise start in a
    // directory that no longer exists.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  // Builds a component up to its model in one call. It uses EXPECT because a fatal assertion
  // cannot be used in a function that returns a value.
  static Descriptor Model(const char* group, const char* device, const char* model) {
    auto r = QX_SDK_CreateModelComponent(group, device, model);
    EXPECT_EQ(Of(r), kOk);
    return r.descriptor;
  }
  // A CH341 adapter and a PCA9685 linked to it at 0x40.
  void Modulator() {
    adapter_ = Model("connector", "i2c_adapter", "ch341");
    pwm_ = Model("connector", "pwm", "pca9685");
    ASSERT_EQ(Of(QX_SDK_LinkPWMToController(pwm_, adapter_, 0x40)), kOk);
  }
  std::vector<std::string> Frames() { return sim::ToStrings(tb_->Frames()); }
  // Waits until a channel write to `reg` has reached the modulator.
  bool WaitForChannelWrite(uint8_t reg) {
    // A channel write is five bytes long: the start register, then two bytes each for the on and
    // off counts. The length test keeps shorter writes, such as a lone register address sent
    // before a read, from matching.
    return tb_->WaitForFrames(
        [reg](const std::vector<sim::Frame>& frames) {
          for (const auto& f : frames) {
            if (f.address == 0x40 && f.bytes.size() == 5 && f.bytes[0] == reg) return true;
          }
          return false;
        },
        std::chrono::seconds(20));
  }

  std::filesystem::path old_, dir_;
  std::unique_ptr<sim::Testbed> tb_;
  // The chip pointers are borrowed from the simulated bus and must not be used once `tb_` is
  // reset.
  sim::Pca9685* pca_ = nullptr;
  sim::Chip* ina_ = nullptr;
  sim::Pcf8574* pcf_ = nullptr;
  // 0 is a valid descriptor, so -1 marks a component that has not been created.
  Descriptor adapter_ = -1, pwm_ = -1;
};

TEST_F(MainAPISimTest, LifeCycle) {
  Modulator();
  // The first link with complete properties programs the chip.
  EXPECT_EQ(pca_->PreScale(), 95);
  EXPECT_EQ(pca_->Mode1(), 0x21);
  auto connected = QX_SDK_connector_i2c_Check_Connection(adapter_);
  EXPECT_EQ(Of(connected), kOk);
  EXPECT_TRUE(connected.isConnected);

  const Descriptor servo = Model("executor", "servodrive", "mg90s");
  ASSERT_EQ(Of(QX_SDK_LinkServodriveToController(servo, pwm_, 3)), kOk);
  // With false as the last argument the call returns after the motion, so the angle can be checked
  // at once without waiting.
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_Turn(servo, 90, 400, false)), kOk);
  EXPECT_EQ(QX_SDK_exec_ServoDrive_GetCurrentAngle(servo).angle, 90);
  auto duty = QX_SDK_sigmod_PWM_GetPortDutyCycle(pwm_, 3);
  EXPECT_GT(duty.off, 0);
  // The modulator's own view of the channel and the chip's registers have to agree; the pulse
  // starts at count 0.
  EXPECT_EQ(pca_->ChannelAt(3), (sim::Pca9685::Channel{0, static_cast<uint16_t>(duty.off)}));

  const Descriptor sensor = Model("sensor", "voltage_sensor", "ina219");
  ASSERT_EQ(Of(QX_SDK_LinkVoltageSensorToController(sensor, adapter_, 0x41)), kOk);
  ina_->SetRegister(sim::Ina219::kBusVoltage, 10000);  // 5 V
  auto volts = QX_SDK_sensor_VoltageSensor_Voltage(sensor);
  EXPECT_EQ(Of(volts), kOk);
  EXPECT_FLOAT_EQ(volts.result, 5.0f);

  // A destroyed component is gone for every operation; the others go on.
  EXPECT_EQ(Of(QX_SDK_DestroyComponent(servo)), kOk);
  // The descriptor was valid in this run, yet the operation answers with the type error and not
  // with a "not found" code.
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_Turn(servo, 10, 100, false)), Outcome(100002, "Invalid component type"));
  // The adapter, the modulator and the sensor are still registered, so an unforced teardown is
  // refused; the duty cycle set next shows that the refusal left them working.
  EXPECT_EQ(Of(QX_SDK_DestroySDK(false)), Outcome(110005, "ComponentRegistryIsNotEmpty"));
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_SetPortDutyCycle(pwm_, 5, 0, 1000)), kOk);
  EXPECT_EQ(pca_->ChannelAt(5).off, 1000);

  // The forced teardown runs the destructors: the modulator resets its outputs.
  EXPECT_EQ(Of(QX_SDK_DestroySDK(true)), kOk);
  // Channels 3 and 5 were in use until now, so this loop would catch a modulator that was dropped
  // without a reset.
  for (int ch = 0; ch < sim::Pca9685::kChannels; ++ch) EXPECT_EQ(pca_->ChannelAt(ch), (sim::Pca9685::Channel{})) << ch;
  // Numbering restarts at 0 after a teardown.
  EXPECT_EQ(QX_SDK_CreateBasic().descriptor, 0);
  // `pwm_` was the second component created, so the new one at 0 does not stand in for it and the
  // old descriptor is unknown.
  EXPECT_EQ(QX_SDK_sigmod_PWM_GetFreq(pwm_).errorCode, 110002);
}

TEST_F(MainAPISimTest, StepwiseServoAnswersWhenTheMotionEnds) {
  Modulator();
  // The same descriptor is used through all the steps: basic, executor, servo drive, model. The
  // order matters, as each step requires the kind made by the one before.
  const Descriptor servo = QX_SDK_CreateBasic().descriptor;
  ASSERT_EQ(Of(QX_SDK_executor_Extend(servo)), kOk);
  ASSERT_EQ(Of(QX_SDK_exec_ServoDrive_Extend(servo)), kOk);
  ASSERT_EQ(Of(QX_SDK_exec_ServoDrive_ExtendToModel(servo, "mg90s")), kOk);
  ASSERT_EQ(Of(QX_SDK_LinkServodriveToController(servo, pwm_, 0)), kOk);
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_Turn(servo, 20, 400, false)), kOk);
  EXPECT_EQ(QX_SDK_exec_ServoDrive_GetState(servo).state, 0);
  EXPECT_EQ(QX_SDK_exec_ServoDrive_GetCurrentAngle(servo).angle, 20);
  auto pulse = QX_SDK_exec_ServoDrive_ConvertAngleToPulse(servo, 20);
  EXPECT_EQ(Of(pulse), kOk);
  EXPECT_EQ(pca_->ChannelAt(0).off, QX_SDK_sigmod_PWM_GetPortDutyCycle(pwm_, 0).off);
  // Without this the comparison above would also pass if both sides were 0.
  EXPECT_NE(pca_->ChannelAt(0).off, 0);
  EXPECT_EQ(Of(QX_SDK_exec_ServoDrive_Stop(servo)), kOk);
  EXPECT_EQ(pca_->ChannelAt(0).off, 0);
}

TEST_F(MainAPISimTest, Led) {
  Modulator();
  const Descriptor led = Model("executor", "led", "ky016");
  ASSERT_EQ(Of(QX_SDK_LinkLedToController(led, pwm_, 0, 1, 2)), kOk);
  EXPECT_EQ(Of(QX_SDK_exec_RGB_LED_SinglePulse(led, 255, 128, 0, 0, true)), kOk);
  // Registers start at 0x06 with four per channel, so channel 2 begins at 0x06 + 8 = 0x0E. The
  // pulse runs in the background here; once the last of the three channels is written, the colour
  // is complete.
  ASSERT_TRUE(WaitForChannelWrite(0x06 + 4 * 2));
  auto color = QX_SDK_exec_RGB_LED_GetColor(led);
  EXPECT_EQ(std::make_tuple(color.r, color.g, color.b), std::make_tuple(255, 128, 0));
  EXPECT_EQ(QX_SDK_exec_RGB_LED_GetState(led).state, 2);
  // One period at 64 Hz is 15625 µs, so 400 µs is 400 / 15625 * 4096 = 104.86 counts, cut to 104.
  EXPECT_EQ(pca_->ChannelAt(0).off, 104);  // 255 of 400 µs at 64 Hz
  EXPECT_GT(pca_->ChannelAt(1).off, 0);
  EXPECT_EQ(pca_->ChannelAt(2).off, 0);
  EXPECT_EQ(Of(QX_SDK_exec_RGB_LED_Stop(led)), kOk);
  // The state goes from 2 while the light is on to 0 once it is stopped.
  EXPECT_EQ(QX_SDK_exec_RGB_LED_GetState(led).state, 0);
  EXPECT_EQ(pca_->ChannelAt(0).off, 0);
}

TEST_F(MainAPISimTest, PWMRegistersAndPorts) {
  Modulator();
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_WriteByte(pwm_, 0x01, 0x04)), kOk);
  auto mode2 = QX_SDK_sigmod_PWM_ReadByte(pwm_, 0x01);
  EXPECT_EQ(Of(mode2), kOk);
  EXPECT_EQ(mode2.value, 0x04);

  // The chip takes the low byte first: 10 00 is an on count of 0x0010, and 20 01 an off count of
  // 0x0120.
  const uint8_t channel0[4] = {0x10, 0x00, 0x20, 0x01};
  auto wrote = QX_SDK_sigmod_PWM_WriteRegBytes(pwm_, 0x06, channel0);
  EXPECT_EQ(Of(wrote), kOk);
  EXPECT_EQ(wrote.count, 4);
  EXPECT_EQ(pca_->ChannelAt(0), (sim::Pca9685::Channel{0x0010, 0x0120}));
  uint8_t back[4] = {};
  auto read = QX_SDK_sigmod_PWM_ReadRegBytes(pwm_, 0x06, back);
  EXPECT_EQ(Of(read), kOk);
  EXPECT_EQ(read.count, 4);
  EXPECT_THAT(back, ElementsAre(0x10, 0x00, 0x20, 0x01));

  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_SetPortDutyCycle(pwm_, 3, 0, 2048)), kOk);
  auto duty = QX_SDK_sigmod_PWM_GetPortDutyCycle(pwm_, 3);
  EXPECT_EQ(std::make_pair(duty.on, duty.off), std::make_pair(int64_t{0}, int64_t{2048}));
  EXPECT_EQ(pca_->ChannelAt(3).off, 2048);
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_ResetPort(pwm_, 3)), kOk);
  EXPECT_EQ(pca_->ChannelAt(3).off, 0);

  // Refused ports never reach the chip.
  tb_->ClearFrames();
  // The chip has 16 channels, numbered 0 to 15, so 16 and -1 are the nearest values outside the
  // range.
  EXPECT_EQ(QX_SDK_sigmod_PWM_ResetPort(pwm_, 16).errorCode, 212006);
  EXPECT_EQ(QX_SDK_sigmod_PWM_GetPortDutyCycle(pwm_, -1).errorCode, 212006);
  EXPECT_EQ(QX_SDK_sigmod_PWM_SetPortDutyCycle(pwm_, 16, 0, 10).errorCode, 212006);
  // Port 3 is valid, so it is the operation that is refused: the PCA9685 has one frequency for all
  // its channels.
  EXPECT_EQ(QX_SDK_sigmod_PWM_SetPortFreq(pwm_, 50, 3).errorCode, 212015);
  EXPECT_EQ(QX_SDK_sigmod_PWM_GetPortFreq(pwm_, 3).errorCode, 212016);
  EXPECT_THAT(Frames(), IsEmpty());

  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_SetPortDutyCycle(pwm_, 7, 0, 500)), kOk);
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_ResetAll(pwm_)), kOk);
  EXPECT_EQ(pca_->ChannelAt(7).off, 0);
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_Close(pwm_)), kOk);
  // Closing drops the modulator's connection, so even a register read that worked before must
  // fail.
  EXPECT_NE(QX_SDK_sigmod_PWM_ReadByte(pwm_, 0x01).errorCode, 0);
}

TEST_F(MainAPISimTest, I2CTransfers) {
  adapter_ = Model("connector", "i2c_adapter", "ch341");
  ASSERT_EQ(Of(QX_SDK_connector_i2c_Open(adapter_, 0x27)), kOk);
  // Opening may already have caused traffic; the exact frame lists below need an empty record.
  tb_->ClearFrames();

  const uint8_t bytes[3] = {0xF0, 0x0F, 0xAA};
  // A length of 4 exceeds the three bytes given and a negative one is no length at all; each has
  // its own code, and neither sends anything.
  EXPECT_EQ(QX_SDK_connector_i2c_WriteBytes(adapter_, 0x27, bytes, 4).errorCode, 100003);
  EXPECT_EQ(QX_SDK_connector_i2c_WriteBytes(adapter_, 0x27, bytes, -1).errorCode, 1);
  EXPECT_THAT(Frames(), IsEmpty());
  auto wrote = QX_SDK_connector_i2c_WriteBytes(adapter_, 0x27, bytes, 2);
  EXPECT_EQ(Of(wrote), kOk);
  EXPECT_EQ(wrote.count, 2);
  // Only the first two of the three bytes go out, in a single transfer.
  EXPECT_THAT(Frames(), ElementsAre("W 0x27 [F0 0F]"));

  EXPECT_EQ(Of(QX_SDK_connector_i2c_WriteByte(adapter_, 0x27, 0x55)), kOk);
  // The PCF8574 has no registers: a written byte goes straight to its output latch, and each byte
  // read returns the state of the lines.
  EXPECT_EQ(pcf_->Latch(), 0x55);
  auto one = QX_SDK_connector_i2c_ReadByte(adapter_, 0x27);
  EXPECT_EQ(Of(one), kOk);
  EXPECT_EQ(one.value, 0x55);
  uint8_t two[2] = {};
  auto read = QX_SDK_connector_i2c_ReadBytes(adapter_, 0x27, two);
  EXPECT_EQ(Of(read), kOk);
  EXPECT_EQ(read.count, 2);
  EXPECT_THAT(two, ElementsAre(0x55, 0x55));
  // An empty buffer is passed to the connection, which refuses it.
  EXPECT_EQ(QX_SDK_connector_i2c_ReadBytes(adapter_, 0x27, std::span<uint8_t>()).errorCode, 211010);
  EXPECT_EQ(QX_SDK_connector_i2c_State(adapter_).state, 0);

  // The connection at 0x27 is still open, and the bus number cannot change under it.
  EXPECT_EQ(Of(QX_SDK_connector_i2c_SetBus(adapter_, 5)),
            Outcome(211012, "ошибка установки шины i2c 5: существуют открыте соединения."));
  EXPECT_EQ(Of(QX_SDK_connector_i2c_Close(adapter_, 0x27)), kOk);
  // The message gives the address in decimal: 0x27 is 39.
  const Outcome gone{211009, "Error connection address does not exist: 39"};
  EXPECT_EQ(Of(QX_SDK_connector_i2c_WriteByte(adapter_, 0x27, 1)), gone);
  EXPECT_EQ(Of(QX_SDK_connector_i2c_ReadByte(adapter_, 0x27)), gone);
  // Nothing is open any more, and closing everything still succeeds.
  EXPECT_EQ(Of(QX_SDK_connector_i2c_CloseAll(adapter_)), kOk);
}

TEST_F(MainAPISimTest, VoltageSensorReadings) {
  adapter_ = Model("connector", "i2c_adapter", "ch341");
  const Descriptor sensor = Model("sensor", "voltage_sensor", "ina219");
  ASSERT_EQ(Of(QX_SDK_LinkVoltageSensorToController(sensor, adapter_, 0x41)), kOk);
  ina_->SetRegister(sim::Ina219::kShuntVoltage, 1000);  // 10 mV
  ina_->SetRegister(sim::Ina219::kBusVoltage, 10000);   // 5 V
  auto sense = QX_SDK_sensor_VoltageSensor_Sense(sensor);
  ASSERT_EQ(Of(sense), kOk);
  // The shunt voltage of 0.01 V gives 0.1 A through 0.1 ohm, and 0.1 A times 5 V is 0.5 W.
  EXPECT_FLOAT_EQ(sense.sense.Current, 0.1f);
  EXPECT_FLOAT_EQ(sense.sense.Power, 0.5f);
  EXPECT_FLOAT_EQ(sense.sense.Shunt, 0.01f);
  EXPECT_FLOAT_EQ(sense.sense.Voltage, 5.0f);
  EXPECT_FLOAT_EQ(QX_SDK_sensor_VoltageSensor_Current(sensor).result, 0.1f);
  EXPECT_FLOAT_EQ(QX_SDK_sensor_VoltageSensor_Power(sensor).result, 0.5f);
  EXPECT_FLOAT_EQ(QX_SDK_sensor_VoltageSensor_VoltageShunt(sensor).result, 0.01f);

  // Custom scaling applies to the next readings.
  EXPECT_EQ(Of(QX_SDK_sensor_VoltageSensor_CustomDeviceInit(sensor, 0.002, 0.00001, 0.05, 1, 2)), kOk);
  // The bus voltage sits above the register's three low bits: 10000 / 8 = 1250 counts, and 1250 *
  // 0.002 V = 2.5 V.
  EXPECT_FLOAT_EQ(QX_SDK_sensor_VoltageSensor_Voltage(sensor).result, 2.5f);
  // 1000 counts * 0.00001 V = 0.01 V, and across 0.05 ohm that is 0.2 A.
  EXPECT_FLOAT_EQ(QX_SDK_sensor_VoltageSensor_Current(sensor).result, 0.2f);

  const uint8_t config[2] = {0x39, 0x9F};
  auto wrote = QX_SDK_sensor_VoltageSensor_WriteRegBytes(sensor, 0x00, config);
  EXPECT_EQ(Of(wrote), kOk);
  uint8_t back[2] = {};
  ::testing::internal::CaptureStdout();  // the sensor prints what it reads
  auto read = QX_SDK_sensor_VoltageSensor_ReadRegBytes(sensor, 0x02, back);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Of(read), kOk);
  // This chip sends the high byte first, unlike the PCA9685: 0x2710 is 10000.
  EXPECT_THAT(back, ElementsAre(0x27, 0x10));  // 10000

  // A failed chip read fails the operation.
  ina_->SetFailure(ENXIO);
  EXPECT_NE(QX_SDK_sensor_VoltageSensor_Sense(sensor).errorCode, 0);
}

TEST_F(MainAPISimTest, DistanceWithoutEchoIsQuiet) {
  adapter_ = Model("connector", "i2c_adapter", "ch341");
  const Descriptor expander = Model("connector", "gpio_i2c_adapter", "pcf8574t");
  // Builds the chain from the bus outwards: adapter, expander at 0x27, then the sensor on the
  // expander's lines.
  ASSERT_EQ(Of(QX_SDK_LinkGPIOI2CAdapterToController(expander, adapter_, 0x27)), kOk);
  const Descriptor sensor = Model("sensor", "distance_sensor", "hc_sr04");
  ASSERT_EQ(Of(QX_SDK_LinkGPIODeviceToController(sensor, expander)), kOk);
  ASSERT_EQ(Of(QX_SDK_Sensor_DistanceSensor_SetPins(sensor, 0, 1)), kOk);
  // Nothing drives the echo line: the measurement times out.
  ::testing::internal::CaptureStderr();
  auto r = QX_SDK_Sensor_DistanceSensor_Distance(sensor);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.errorCode, 232006) << r.errorText;
  // The time-out is one of the quiet codes, so the error comes back but stderr stays empty.
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace qx_sdk::api::main_api
