// Test support of the drivers: each test gets a settings directory of its own
// (read by the process-wide configuration), the real qxsdk.bin, and on request
// a simulated I2C bus that the plugin started afterwards sees.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "tests/support/sim_i2c/sim_i2c.h"

namespace gripton_remote_control::drivers::testing {

using app_context::context_types::ServoDriveConfig;

// A servo section of the usual kind: range 0..180, speeds 1..60, step 1,
// start 90, on output `pin`.
ServoDriveConfig UsualServo(int64_t pin, std::string name);

// The settings file's text with the device type, the servo model and the
// ArrowA section given (the other servos are usual ones on outputs 0..5).
std::string ConfText(std::string_view deviceType, const ServoDriveConfig& arrowA,
                     std::string_view model = "mg996");

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Resets the SDK client (the plugin goes), removes the directory, restores
  // the environment and the working directory.
  void TearDown() override;

  // Writes conf/conf.ini (and the alias file) and loads the process-wide
  // configuration from it.
  void LoadConfig(std::string_view deviceType, const ServoDriveConfig& arrowA = UsualServo(1, "arrow"),
                  std::string_view model = "mg996");
  std::string ReadConf() const;

  // The simulated hardware; the plugin (started on the first SDK call) sees
  // it. Made once per test.
  tests::sim::Testbed& Testbed();
  // A bus with a PCA9685 at 0x40 and an INA219 at 0x41.
  tests::sim::Bus& AddArmBus(tests::sim::AdapterKind adapter = tests::sim::AdapterKind::kCh341, int number = 1);
  // Writes to the PCA9685 at 0x40 since the last ClearFrames, "[reg data...]".
  std::vector<std::string> PwmWrites() const;

  // Children of this process running qxsdk.bin.
  static int PluginChildren();

  std::filesystem::path dir_;
  std::filesystem::path oldCwd_;

 private:
  std::unique_ptr<tests::sim::Testbed> testbed_;
  std::vector<std::string> restoreEnv_;
};

}  // namespace gripton_remote_control::drivers::testing
