/*
 * Builds the surroundings a driver test runs in and takes them down again. SetUp moves the process
 * into a fresh temporary directory, LoadConfig writes a generated settings file there and loads
 * the process-wide configuration, and Testbed creates the simulated hardware on first use. The
 * simulation reaches the plugin through environment variables, so a bus must be added before the
 * first SDK call starts the plugin. PwmWrites and PluginChildren then let a test observe what was
 * sent and which processes run. TearDown undoes the process-wide changes, since later tests share
 * the same process.
 */
#include "gripton_remote_control/drivers/i2c/testing/driver_testing.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/app_context/test_support.h"
#include "gripton_remote_control/drivers/sdk/client.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::drivers::testing {

namespace fs = std::filesystem;
namespace ac = app_context::testing;

ServoDriveConfig UsualServo(int64_t pin, std::string name) {
  ServoDriveConfig c;
  c.Pin = pin;
  c.DriverName = std::move(name);
  c.AcRange = 180;
  c.MinAngle = 0;
  c.MaxAngle = 180;
  c.MinSpeed = 1;
  c.MaxSpeed = 60;
  c.MinStep = 1;
  c.StartPosition = 90;
  return c;
}

namespace {

// The arguments must stay in the order of the keys in the format: the section name first, then
// twelve values. The blank line at the end separates it from the next section.
std::string section(std::string_view name, const ServoDriveConfig& c) {
  return platform::GoSprintf(
      "[GTDeviceConfig.%s]\nPin = %d\nDriverName = %s\nAcRange = %d\nMinAngle = %d\nMaxAngle = %d\n"
      "MinSpeed = %d\nMaxSpeed = %d\nMinStep = %d\nStartPosition = %d\nReversed = %t\nCalibrateValue = %d\n"
      "IsCalibrate = %t\n\n",
      name, c.Pin, c.DriverName, c.AcRange.value, c.MinAngle.value, c.MaxAngle.value, c.MinSpeed.value,
      c.MaxSpeed.value, c.MinStep.value, c.StartPosition.value, c.Reversed, c.CalibrateValue.value, c.IsCalibrate);
}

}  // namespace

std::string ConfText(std::string_view deviceType, const ServoDriveConfig& arrowA, std::string_view model) {
  // The search text has to match kValidConf down to the padding spaces before the equals sign.
  std::string text = ac::Replace(ac::kValidConf, "DeviceType      = virtual", "DeviceType = " + std::string(deviceType));
  text = ac::Replace(text, "ServodriveModel = mg996", "ServodriveModel = " + std::string(model));
  // All six servo sections are dropped before new ones are appended, so none appears twice in the
  // text.
  for (auto name : {"ArrowA", "ArrowB", "BaseSD", "Claw", "ClawRotate", "ClawUpDown"}) {
    text = ac::DropSection(text, std::string("GTDeviceConfig.") + name);
  }
  text += section("ArrowA", arrowA);
  // Outputs 0, 2, 3, 4 and 5 are taken by these servos, which leaves 1 for ArrowA, the pin
  // LoadConfig uses by default.
  text += section("ArrowB", UsualServo(2, "handle"));
  text += section("BaseSD", UsualServo(0, "body"));
  text += section("Claw", UsualServo(3, "claw"));
  text += section("ClawRotate", UsualServo(4, "claw_rotate"));
  text += section("ClawUpDown", UsualServo(5, "claw_up_down"));
  return text;
}

void DriverTest::SetUp() {
  char tmpl[] = "/tmp/grc_drivers_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  // Saved before the directory change below, so that TearDown can go back.
  oldCwd_ = fs::current_path();
  // The configuration looks beside the executable first, then here.
  fs::current_path(dir_);
  SetPath(GRC_QXSDK_DIR);
}

void DriverTest::TearDown() {
  // The client goes first, so the plugin ends while its simulated hardware still exists.
  ResetClient();
  testbed_.reset();
  for (const auto& kv : restoreEnv_) {
    const auto eq = kv.find('=');
    // An entry without an equals sign names a variable that was not set before, so it is removed.
    // Otherwise the split is at the first equals sign: "A=b=c" restores A to "b=c".
    if (eq == std::string::npos) ::unsetenv(kv.c_str());
    else ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
  restoreEnv_.clear();
  // Leaves the temporary directory before it is deleted; the error code overload keeps a failed
  // removal from throwing.
  fs::current_path(oldCwd_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void DriverTest::LoadConfig(std::string_view deviceType, const ServoDriveConfig& arrowA, std::string_view model) {
  ac::WriteFile(dir_ / "conf" / "conf.ini", ConfText(deviceType, arrowA, model));
  // The alias file is read beside the executable only. Tests of this
  // executable may run at once: each puts the same text in place atomically.
  const fs::path exeConf = fs::read_symlink("/proc/self/exe").parent_path() / "conf";
  if (!fs::exists(exeConf / "gamepad_aliases.json")) {
    // The process id gives each parallel test process a temporary file of its own, in the same
    // directory as the target so that the rename stays within one file system.
    const fs::path tmp = exeConf / ("gamepad_aliases.json." + std::to_string(::getpid()));
    ac::WriteFile(tmp, ac::kAliases);
    fs::rename(tmp, exeConf / "gamepad_aliases.json");
  }
  auto err = app_context::GetContext().Init();
  ASSERT_FALSE(err) << err.Message();
}

std::string DriverTest::ReadConf() const { return ac::ReadFile(dir_ / "conf" / "conf.ini"); }

tests::sim::Testbed& DriverTest::Testbed() {
  if (!testbed_) {
    auto made = tests::sim::Testbed::Create();
    EXPECT_TRUE(made) << made.error();
    if (!made) std::abort();
    testbed_ = std::move(*made);
    // Exports the testbed's variables into this process, from which a plugin started later
    // inherits them, and notes the earlier state of each for TearDown.
    for (const auto& kv : testbed_->ChildEnvironment()) {
      const auto eq = kv.find('=');
      const std::string key = kv.substr(0, eq);
      if (const char* prev = ::getenv(key.c_str())) restoreEnv_.push_back(key + "=" + prev);
      else restoreEnv_.push_back(key);
      ::setenv(key.c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }
  return *testbed_;
}

tests::sim::Bus& DriverTest::AddArmBus(tests::sim::AdapterKind adapter, int number) {
  auto& bus = Testbed().AddBus({.number = number, .adapter = adapter});
  bus.AddPca9685(0x40);
  bus.AddIna219(0x41);
  return bus;
}

std::vector<std::string> DriverTest::PwmWrites() const {
  std::vector<std::string> out;
  // Without a testbed there are no frames, and a const method cannot create one.
  if (!testbed_) return out;
  for (const auto& f : testbed_->Frames()) {
    // Keeps successful writes to 0x40 only; reads, failed transfers and traffic of the INA219 at
    // 0x41 are left out.
    if (f.address != 0x40 || f.direction != tests::sim::Direction::kWrite || f.error != 0) continue;
    std::string s = tests::sim::ToString(f);
    // Cuts off everything before the bracket. Each frame's text must contain one, because substr
    // throws when find gives npos.
    out.push_back(s.substr(s.find('[')));
  }
  return out;
}

int DriverTest::PluginChildren() {
  int n = 0;
  DIR* proc = opendir("/proc");
  // -1 means that the processes could not be listed, which a test expecting 0 will notice.
  if (proc == nullptr) return -1;
  while (dirent* e = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state;
    long ppid = 0;
    // Field 2 of a stat line is the command name in parentheses and field 4 the parent's id.
    // Entries that are not processes fail to open or do not match. The state is read just to reach
    // the parent id, so a child that has exited but was not reaped still counts.
    if (stat >> pid >> comm >> state >> ppid && ppid == ::getpid() && comm == "(qxsdk.bin)") ++n;
  }
  closedir(proc);
  return n;
}

}  // namespace gripton_remote_control::drivers::testing
