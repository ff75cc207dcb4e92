// PWM operations on a modulator that is not linked to an adapter: the port
// rules and the operations that need no bus.
#include "qx_sdk/api/main_api/pwm.h"

#include <gtest/gtest.h>

#include <vector>

#include "qx_sdk/api/main_api/api_test_support.h"
#include "qx_sdk/components/pwm/pwm.h"

namespace qx_sdk::api::main_api {
namespace {

using namespace testing;  // NOLINT: the API test support

using PWMTest = APITest;

// Shows the state between the two Extend steps: a modulator exists, but with resolution 0 and no
// ports. Only the right model name brings the 4096 ticks and the frequency of 64.
TEST_F(PWMTest, StepwiseModulatorGetsItsSettingsWithTheModel) {
  const Descriptor pwm = QX_SDK_sigmod_PWM_Extend(Group("connector")).descriptor;
  auto res = QX_SDK_sigmod_PWM_GetResolution(pwm);
  EXPECT_EQ(Of(res), kOk);
  EXPECT_EQ(res.resolution, 0);
  // Without ports every port is refused, and nothing is touched.
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_ResetPort(pwm, 0)), Outcome(212006, "There is no port with the given index"));

  // Only the code is compared; what matters here is that the failed step leaves a plain PWM which
  // the correct name can still extend.
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_ExtendToModel(pwm, "PCA9685")).first, 212101);
  EXPECT_TRUE(IsExactlyAt<components::pwm::PWM>(pwm));
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_ExtendToModel(pwm, "pca9685")), kOk);
  EXPECT_EQ(QX_SDK_sigmod_PWM_GetResolution(pwm).resolution, 4096);
  EXPECT_EQ(QX_SDK_sigmod_PWM_GetFreq(pwm).freq, 64);
}

TEST_F(PWMTest, PortRules) {
  const Descriptor pwm = Model("connector", "pwm", "pca9685");
  const Outcome noPort{212006, "There is no port with the given index"};
  const Outcome noFreq{212015, "Frequency setting for a specific port is not supported on this device"};
  const Outcome noGetFreq{212016, "Frequency acquisition for a specific port is not supported on this device"};
  // Ports 3 and 15 exist on the chip, the other three do not, and the answer must be the same for
  // all of them.
  for (int64_t port : {3, 15, 16, -1, 1000}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(Of(QX_SDK_sigmod_PWM_SetPortFreq(pwm, 50, port)), noFreq);
    EXPECT_EQ(Of(QX_SDK_sigmod_PWM_GetPortFreq(pwm, port)), noGetFreq);
  }
  // The element type is spelled out because the list mixes int literals with the 64-bit INT64_MAX,
  // from which no common type can be deduced.
  for (int64_t port : std::initializer_list<int64_t>{16, -1, INT64_MAX}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(Of(QX_SDK_sigmod_PWM_ResetPort(pwm, port)), noPort);
    EXPECT_EQ(Of(QX_SDK_sigmod_PWM_GetPortDutyCycle(pwm, port)), noPort);
    // The modulator has no connection either, yet the answer is 212006 and not 212002: the port is
    // checked first.
    EXPECT_EQ(Of(QX_SDK_sigmod_PWM_SetPortDutyCycle(pwm, port, 0, 100)), noPort);
  }

  auto fresh = QX_SDK_sigmod_PWM_GetPortDutyCycle(pwm, 3);
  EXPECT_EQ(Of(fresh), kOk);
  EXPECT_EQ(std::make_pair(fresh.on, fresh.off), std::make_pair(int64_t{0}, int64_t{0}));
  // The request is recorded before the unlinked modulator refuses the write.
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_SetPortDutyCycle(pwm, 3, 0, 2048)),
            Outcome(212002, "no connection controller specified"));
  // The failed call above still shows here as 0 and 2048, in place of the 0 and 0 read before it.
  auto recorded = QX_SDK_sigmod_PWM_GetPortDutyCycle(pwm, 3);
  EXPECT_EQ(std::make_pair(recorded.on, recorded.off), std::make_pair(int64_t{0}, int64_t{2048}));

  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_Close(pwm)), Outcome(212012, "I2c connection does not exist"));
}

TEST_F(PWMTest, OperationsNeedAModulator) {
  const Descriptor adapter = Model("connector", "i2c_adapter", "ch341");
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_GetResolution(adapter)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_ResetAll(adapter)), kInvalidType);
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_Extend(adapter)), kInvalidType);
  // A PCA9685 built in one step is already a model, and the operation wants exactly a PWM, so even
  // the right name is refused.
  EXPECT_EQ(Of(QX_SDK_sigmod_PWM_ExtendToModel(Model("connector", "pwm", "pca9685"), "pca9685")), kInvalidType);
  // Two things are wrong at once, an oversized buffer and a component that is no modulator. Code 1
  // instead of kInvalidType proves that the length is checked first.
  std::vector<uint8_t> big(8193);
  EXPECT_EQ(QX_SDK_sigmod_PWM_ReadRegBytes(adapter, 0, big).errorCode, 1);
}

}  // namespace
}  // namespace qx_sdk::api::main_api
