// Test support: a settings directory in a temporary place and a
// configuration object that looks there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/app_context/context_types/log_hook.h"
#include "gripton_remote_control/app_context/ini/atomic_file.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::app_context::testing {

namespace fs = std::filesystem;

// Gives each test its own temporary directory tree, ready-made settings and gamepad texts, and a
// capture of the log. A test usually takes kValidConf, alters it with Replace or DropSection,
// writes it through the fixture and hands Env() to the code under test, which then looks in the
// temporary directories. The captured lines are shared by the whole process and guarded by one
// mutex; SetUp empties them, so a test sees only what was logged since it began.
inline const char* kValidConf = R"(# test settings
[Settings]
Port            = 8080
Host            = localhost
LogDelay        = 3
WSDeadline      = 5000
DeviceType      = virtual
ServoDriveLimit = 2

[LogConfig]
IsDevelopment = true
BasicLevel    = -1
PathLog       = /log
PrefixLog     = grc

[SystemSettings]
ServoDriveSpeed    = 40
GamepadIsConnected = true

[ProgramExecuteSettings]
IsRunningPythonInContainer = yes
ExecuteTimeout             = 0.5
IsLoggingProgram           = none
LoggingProgramPath         =

[UserSettings]
GuiTheme              = a1B2c3
GuiType               = default
ServoDriveConstaint   = 3
SoundEffect           = true
ProgramExecuteTimeout = 60

[GTDeviceConfig]
Name            = arm
ServodriveCount = 5
ServodriveModel = mg996

[GTDeviceConfig.PWM]
Address = 0x40

[GTDeviceConfig.ArrowA]
Pin            = 1
DriverName     = arrow
AcRange        = 180
MinAngle       = 0
MaxAngle       = 180
MinSpeed       = 1
MaxSpeed       = 60
MinStep        = 1
StartPosition  = 90
Reversed       = false
CalibrateValue = -5
IsCalibrate    = true

[GTDeviceConfig.ArrowB]
Pin        = 2
DriverName = handle

[GTDeviceConfig.BaseSD]
Pin        = 0
DriverName = body

[GTDeviceConfig.Claw]
Pin        = 3
DriverName = claw

[GTDeviceConfig.ClawRotate]
Pin        = 4
DriverName = claw_rotate

[GTDeviceConfig.ClawUpDown]
Pin        = 5
DriverName = claw_up_down

[GTDeviceConfig.Led]
RedPin   = 13
GreenPin = 14
BluePin  = 15

[GTDeviceConfig.Sensor]
Address                          = 65
PossibleCurrent                  = 2.8
TimerServodriveEmergencyShutdown = 3
TimerNormalizeServodrive         = 5

[GamePadConfig]
Autodetect         = false
SelectedDeviceName = Sony_Interactive_Entertainment_Wireless_Controller
Default            = Usb_gamepad_default

[ServiceConnectorSettings]
Host                 = rc.example.org
Port                 = 443
DeviceType           = GRIPTON_DEVICE
NetworkProtocol      = SOCKET_IO
Secure               = true
ApplicationBaseLink  = https://rc.example.org/device
SoftwareVersion      = 2.1.0
ProtocolVersion      = 1.0.0
ProgrammingMode      = 1
VideoTranslationMode = 0
RemoteDesktopMode    = 0
RealtimeControlMode  = -1
DeviceModel          = gripton

[VideoConfig]
LivekitUrl       = wss://media.example.org
AuthUrl          = https://media.example.org/token
LivekitApiKey    = APIKEY123
LivekitApiSecret = topsecretvalue
)";

// The two top-level names are the SelectedDeviceName and Default of kValidConf, so a test that
// renames one side has to rename the other to keep them matched.
inline const char* kAliases = R"({
  "Usb_gamepad_default": {"Buttons": {"A": 2, "lb": 4}, "Axes": {"stick_1_horizontal": 0}},
  "Sony_Interactive_Entertainment_Wireless_Controller": {"Buttons": {"A": 0, "rb": 5}, "Axes": {"stick_1_vertical": 1}}
})";

// Replaces the first occurrence of `from` (which must be there).
inline std::string Replace(std::string text, std::string_view from, std::string_view to) {
  // Only the first match changes: "Address" alters the PWM section and leaves the Sensor section,
  // which comes later. EXPECT_NE records a failure but does not stop, so the check below is still
  // needed, as replace() at npos would throw.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no '" << from << "' in the text";
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Removes the section `name` with all its lines.
inline std::string DropSection(std::string text, std::string_view name) {
  // The closing bracket and newline make the match exact: "GTDeviceConfig.Claw" does not hit
  // [GTDeviceConfig.ClawRotate], and dropping "GTDeviceConfig" leaves its dotted sections in
  // place.
  std::string header = "[" + std::string(name) + "]\n";
  size_t at = text.find(header);
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return text;
  size_t end = text.find("\n[", at + header.size());
  // `end` is the newline before the next header, and the +1 removes it too. In "[A]\nx=1\n\n[B]\n"
  // `at` is 0 and `end` is 8, so nine characters go and "[B]\n" is left. The last section is cut
  // to the end of the text.
  text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  return text;
}

// A file that can't be opened gives an empty string, the same as an empty file, so a test of
// existence needs its own check.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // Replaces earlier content. The temporary stream is closed at the end of this statement, so a
  // read that follows sees the whole text.
  std::ofstream(p, std::ios::binary) << text;
}

// Log lines are kept for the tests that look at them.
struct LogCapture {
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  // Hands out the vector without locking; the caller must hold Mu() for as long as it uses the
  // reference.
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Sink(LogLevel level, std::string_view message, const platform::Error& err,
                   std::span<const LogField> fields, const std::source_location&) {
    // Built before the lock is taken, so other threads wait only for the push. Level 2, message
    // "started" and field port=8080 give "2 started port=8080"; an error adds " | " and its text.
    std::string line = std::to_string(static_cast<int>(level)) + " " + std::string(message);
    for (const auto& f : fields) line += " " + std::string(f.key) + "=" + f.value;
    if (err) line += " | " + err.Message();
    std::lock_guard lock(Mu());
    Lines().push_back(std::move(line));
  }
  static void Clear() {
    std::lock_guard lock(Mu());
    Lines().clear();
  }
  static bool Has(std::string_view text) {
    std::lock_guard lock(Mu());
    for (const auto& l : Lines()) {
      // Matches any part of a line, so "port=80" is also found in "port=8080".
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// An executable directory and a working directory in a temporary place.
class ConfDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/grc_app_context_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    exeDir_ = root_ / "bin";
    cwdDir_ = root_ / "work";
    fs::create_directories(exeDir_);
    fs::create_directories(cwdDir_);
    SetLogSink(&LogCapture::Sink);
    LogCapture::Clear();
  }
  void TearDown() override {
    // The hook and the sink are set outside the fixture object and would otherwise carry over into
    // the next test.
    ini::SetBeforeReplaceHookForTesting(nullptr);
    SetLogSink(nullptr);
    fs::remove_all(root_);
  }

  fs::path ConfPath() const { return exeDir_ / "conf" / "conf.ini"; }
  fs::path AliasPath() const { return exeDir_ / "conf" / "gamepad_aliases.json"; }

  void WriteConf(std::string_view text) { WriteFile(ConfPath(), text); }
  void WriteAliases(std::string_view text) { WriteFile(AliasPath(), text); }
  void WriteValid() {
    WriteConf(kValidConf);
    WriteAliases(kAliases);
  }

  // Looks for a name beside the "executable", then in the "working directory".
  Environment Env() {
    Environment env;
    fs::path exe = exeDir_, cwd = cwdDir_;
    // Returns the directory, not the file, and "bin" wins when both hold the name. The paths are
    // captured by value, so this function does not depend on the fixture's lifetime.
    env.ExecutablePath = [exe, cwd](std::string_view name) -> std::pair<std::string, platform::Error> {
      auto readable = [](const fs::path& p) { return ::access(p.c_str(), R_OK) == 0; };
      if (readable(exe / name)) return {exe.string(), {}};
      if (readable(cwd / name)) return {cwd.string(), {}};
      // The working directory is returned along with the error, so a caller has to test the error
      // and not the path.
      return {cwd.string(), platform::Error::New(platform::GoSprintf(
                                "Ошибка получения пути к %s 3: open %s: no such file or directory", name,
                                (cwd / name).string()))};
    };
    // Captures the fixture itself, so failQr_ is read at each call and may be set after Env(); the
    // function must not outlive the test.
    env.QrCode = [this](const std::string& text,
                        const std::source_location&) -> std::expected<std::string, platform::Error> {
      if (failQr_) return std::unexpected(platform::Error::New("qr failed"));
      return "QR(" + text + ")";
    };
    return env;
  }

  fs::path root_, exeDir_, cwdDir_;
  bool failQr_ = false;
};

}  // namespace gripton_remote_control::app_context::testing
