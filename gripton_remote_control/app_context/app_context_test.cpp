/*
 * Tests the configuration object against real files in the fixture's directories, one standing for
 * the executable's place and one for the working directory. The tests write a sample settings
 * file, often with one line changed, run Init and compare the records or the full error text.
 * Between them they cover a complete load, the defaults from the repository, the failing steps,
 * the choice of directory, the scaling of the deadline and repeated loads on one object. Error
 * texts are compared letter by letter, so a change of wording in the loader must be made here too.
 */
#include "gripton_remote_control/app_context/app_context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gripton_remote_control/app_context/config_reader.h"
#include "gripton_remote_control/app_context/test_support.h"

namespace gripton_remote_control::app_context {
namespace {

namespace ct = context_types;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConfDirs;
using testing::DropSection;
using testing::kAliases;
using testing::kValidConf;
using testing::ReadFile;
using testing::Replace;

using AppContextInit = ConfDirs;

// Gives the sample file values that mostly differ from empty ones, so that a section which was
// skipped shows up as a wrong value.
TEST_F(AppContextInit, LoadsEverySection) {
  WriteValid();
  AppContext ctx(Env());
  ASSERT_TRUE(ctx.Init().ok());

  auto s = ctx.GetSettings();
  EXPECT_EQ(s.Port, "8080");
  EXPECT_EQ(s.LogDelay, 3);
  // The sample holds 5000, which the load reads as milliseconds and stores as nanoseconds.
  EXPECT_EQ(s.WSDeadline, 5s);
  EXPECT_EQ(s.DeviceType, "virtual");
  EXPECT_EQ(s.ServoDriveLimit, 2);

  auto log = ctx.GetLogConfig();
  ASSERT_TRUE(log.has_value());
  // The braces follow the order in which the record declares its fields, as in the other
  // whole-record comparisons below; reordering the fields changes what is checked.
  EXPECT_EQ(*log, (ct::LoggerConfig{true, -1, "/log", "grc"}));

  auto sys = ctx.GetSystemSettings();
  EXPECT_EQ(sys.ServoDriveSpeed, 40);
  EXPECT_FALSE(sys.GamepadIsConnected) << "every load sets it to false";
  ASSERT_NE(sys.BlockAction, nullptr);
  // Compares addresses, not contents: the copy of the system settings must point to the very set
  // that GetBlockAction returns.
  EXPECT_EQ(sys.BlockAction.get(), &ctx.GetBlockAction());

  auto pes = ctx.GetProgramExecuteSettings();
  ASSERT_TRUE(pes.has_value());
  EXPECT_TRUE(pes->IsRunningPythonInContainer);
  // The file holds 0.5 without a unit. The reader adds an s, as the error cases further down show,
  // and 0.5s is 500 ms.
  EXPECT_EQ(pes->ExecuteTimeout, 500ms) << "seconds with a fraction";
  EXPECT_EQ(pes->IsLoggingProgram.String(), "none");
  EXPECT_EQ(pes->LoggingProgramPath, "log") << "the default for an empty path";

  EXPECT_EQ(ctx.GetUserSettings(), (ct::UserSettings{"a1B2c3", "default", 3, true, 60}));

  auto dev = ctx.GetDeviceConfig();
  EXPECT_EQ(dev.Name, "arm");
  EXPECT_EQ(dev.ServodriveCount, 5);
  // Equals ServodriveCount right after a load because it is copied from there.
  EXPECT_EQ(ctx.GetConstModel(), 5);
  EXPECT_EQ(dev.ServodriveModel, "mg996");
  EXPECT_EQ(dev.PWM.Address, 64);
  EXPECT_EQ(dev.ArrowA, (ct::ServoDriveConfig{1, "arrow", 180, 0, 180, 1, 60, 1, 90, false, -5, true}));
  EXPECT_EQ(dev.ClawUpDown.DriverName, "claw_up_down");
  EXPECT_EQ(dev.Led.Name, "arm") << "a Led section without Name sees its parent's";
  EXPECT_EQ(dev.Led.BluePin, 15);
  // Compared with a float literal because the double 2.8 is a slightly different number and would
  // not be equal.
  EXPECT_EQ(dev.Sensor.PossibleCurrent, 2.8f);
  EXPECT_EQ(dev.Sensor.TimerNormalizeServodrive, 5);

  auto gp = ctx.GetGamePadConfig();
  EXPECT_FALSE(gp.Autodetect);
  EXPECT_EQ(gp.SelectedDeviceName, "Sony_Interactive_Entertainment_Wireless_Controller");
  EXPECT_EQ(gp.Default, "Usb_gamepad_default");
  // The list of names is the one known to the code and does not depend on which gamepads the alias
  // file describes.
  EXPECT_EQ(gp.DeviceNamesList, ct::KnownGamepadDeviceNameList());
  EXPECT_EQ(gp.Aliases.size(), 2u);
  // The selected alias must be the entry of the selected device, already looked up by the load.
  EXPECT_EQ(gp.SelectedAlias.Buttons, (std::map<std::string, int64_t>{{"A", 0}, {"rb", 5}}));
  EXPECT_EQ(gp.SelectedAlias.Axes, (std::map<std::string, int64_t>{{"stick_1_vertical", 1}}));

  auto sc = ctx.GetServiceConnectorSettings();
  EXPECT_EQ(sc.Host, "rc.example.org");
  EXPECT_EQ(sc.Port, "443");
  EXPECT_TRUE(sc.Secure);
  EXPECT_EQ(sc.ProgrammingMode, 1);
  EXPECT_EQ(sc.RealtimeControlMode, -1);
  EXPECT_EQ(sc.DeviceModel, "gripton");

  auto video = ctx.GetVideoConfig();
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->LivekitApiSecret, "topsecretvalue");
  // A load ends by putting an empty cloud state in place.
  EXPECT_EQ(ctx.GetServiceConnectorState(), ct::ServiceConnectorState{});
}

// Loads copies of the repository's own configuration, so an edit there that breaks a start-up
// check fails here. Copying into the fixture's directories leaves the originals untouched.
TEST_F(AppContextInit, TheShippedDefaultsLoad) {
  const fs::path repoConf = fs::path(GR_REPO_DIR) / "conf";
  testing::WriteFile(ConfPath(), ReadFile(repoConf / "conf.ini"));
  testing::WriteFile(AliasPath(), ReadFile(repoConf / "gamepad_aliases.json"));
  AppContext ctx(Env());
  auto err = ctx.Init();
  // Prints the error text on failure, since that names the section at fault.
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(ctx.GetSettings().DeviceType, "virtual");
  // Tied to the repository's file: changing the servo count there means changing this number, and
  // likewise the number of aliases below.
  EXPECT_EQ(ctx.GetConstModel(), 4);
  EXPECT_EQ(ctx.GetGamePadConfig().Aliases.size(), 3u);
  // Non-empty only if the device chosen in the settings file also has an entry in the alias file.
  EXPECT_FALSE(ctx.GetGamePadConfig().SelectedAlias.Buttons.empty());
  EXPECT_TRUE(ctx.GetVideoConfig()->LivekitApiSecret.empty()) << "no built-in secret";
}

// Table of broken settings files and the exact error each must give. Most cases change or drop one
// thing in the sample, so the message can be traced to it; the cases with several faults show
// which one is reported first or how faults are listed together.
TEST_F(AppContextInit, FailuresNameTheirCause) {
  // Prefix of the failures found by the final check, after all sections have been read.
  const std::string validCause = "ошибка валидации конфига при инициализации контекста приложения: ";
  const std::string pesCause =
      "ошибка получения пользовательских настроек интерпретатора при инициализации контекста приложения: ошибка "
      "конвертации данных секции в структуру ProgramExecuteSettings при парсинге секции: ";
  // Builds the reader's text for an absent section, where the name appears twice: once plain and
  // once in quotes. Each case puts its own step's prefix in front.
  auto missing = [](std::string_view section) {
    return platform::GoSprintf(
        "ошибка чтения настроек из файла конфигурации по наименованию секции %s при парсинге секции: section \"%s\" "
        "does not exist",
        section, section);
  };
  // Only named and not created, so that the log directory check fails on it.
  const fs::path noDir = root_ / "no-such-dir";
  struct Case {
    std::string name;
    std::string conf;
    std::string want;
  };
  // A std::string, because the malformed-file case needs find and iterators to work out its line
  // number.
  const std::string c = kValidConf;
  // The text to replace includes the sample's padding before the equals sign. This tells the
  // connector's Port and DeviceType lines from those of [Settings], which are padded differently.
  // An absent ExecuteTimeout leaves only the added unit, hence the invalid duration s, while 5s
  // turns into 5ss. In the malformed case the expected line is the number of newlines before
  // [VideoConfig] plus one, and the text ends with the newline that load adds.
  const Case cases[] = {
      {"device type is exact", Replace(c, "DeviceType      = virtual", "DeviceType = Hardware"),
       validCause + "ошибка валидации секции [Settings]: ошибка валидации параметра DeviceType: 'Hardware'. "
                    "Допустимые значения: virtual, hardware"},
      {"program time-out of the user settings", Replace(c, "ProgramExecuteTimeout = 60", "ProgramExecuteTimeout = 0"),
       validCause + "ошибка валидации секции [UserSettings]: поле ProgramExecuteTimeout невалидно"},
      {"connector port", Replace(c, "Port                 = 443", "Port = 080"),
       validCause + "ошибка валидации секции [ServiceConnectorSettings]: AppContext::validate()  - Поле Port не "
                    "прошло валидацию. Текущее значение: 080"},
      {"connector host", Replace(c, "Host                 = rc.example.org", "Host ="),
       validCause + "ошибка валидации секции [ServiceConnectorSettings]: AppContext::validate()  - Поле Host - не "
                    "заполнено"},
      {"connector protocol", Replace(c, "NetworkProtocol      = SOCKET_IO", "NetworkProtocol = WS"),
       validCause + "ошибка валидации секции [ServiceConnectorSettings]: ошибка валидации допустимых значений "
                    "NetworkProtocol. Текущее значение: WS"},
      {"connector device type", Replace(c, "DeviceType           = GRIPTON_DEVICE", "DeviceType = ARM"),
       validCause + "ошибка валидации секции [ServiceConnectorSettings]: ошибка валидации допустимых значений "
                    "DeviceType. Текущее значение: ARM"},
      {"connector version", Replace(c, "SoftwareVersion      = 2.1.0", "SoftwareVersion ="),
       validCause + "ошибка валидации секции [ServiceConnectorSettings]: ошибка валидации SoftwareVersion не лолжно "
                    "быть путстым"},
      {"settings are checked first",
       Replace(Replace(c, "DeviceType      = virtual", "DeviceType = x"), "ProgramExecuteTimeout = 60",
               "ProgramExecuteTimeout = 0"),
       validCause + "ошибка валидации секции [Settings]: ошибка валидации параметра DeviceType: 'x'. Допустимые "
                    "значения: virtual, hardware"},
      {"no [Settings]", DropSection(c, "Settings"),
       "ошибка получения сетевых настроек приложения из файла конфигурации при инициализации контекста приложения: " +
           missing("Settings")},
      {"no [LogConfig]", DropSection(c, "LogConfig"),
       "ошибка получения настройки логирования при инициализации контекста приложения: " + missing("LogConfig")},
      {"no [SystemSettings]", DropSection(c, "SystemSettings"),
       "ошибка получения системных настроек приложения из файла конфигурации при инициализации контекста "
       "приложения: " + missing("SystemSettings")},
      {"no [ProgramExecuteSettings]", DropSection(c, "ProgramExecuteSettings"),
       "ошибка получения пользовательских настроек интерпретатора при инициализации контекста приложения: " +
           missing("ProgramExecuteSettings")},
      {"no ExecuteTimeout", Replace(c, "ExecuteTimeout             = 0.5\n", ""),
       pesCause + "не удалось конвертировать ExecuteTimeout при парсинге настроект интепретатора программ: time: "
                  "invalid duration \"s\""},
      {"ExecuteTimeout with a unit", Replace(c, "ExecuteTimeout             = 0.5", "ExecuteTimeout = 5s"),
       pesCause + "не удалось конвертировать ExecuteTimeout при парсинге настроект интепретатора программ: time: "
                  "unknown unit \"ss\" in duration \"5ss\""},
      {"logging word is exact", Replace(c, "IsLoggingProgram           = none", "IsLoggingProgram = Python"),
       pesCause + "не найдено значение IsLoggingProgram при парсинге настроект интепретатора программ: Python"},
      {"negative time-out", Replace(c, "ExecuteTimeout             = 0.5", "ExecuteTimeout = -5"),
       "ошибка валидации настроек интерпретатора программ, неверно заполненные поля при инициализации контекста "
       "приложения: [ExecuteTimeout]"},
      {"missing log directory",
       Replace(Replace(Replace(c, "ExecuteTimeout             = 0.5", "ExecuteTimeout = -5"),
                       "IsLoggingProgram           = none", "IsLoggingProgram = python"),
               "LoggingProgramPath         =", "LoggingProgramPath = " + noDir.string()),
       "ошибка валидации настроек интерпретатора программ, неверно заполненные поля при инициализации контекста "
       "приложения: [ExecuteTimeout LoggingProgramPath]"},
      {"no [UserSettings]", DropSection(c, "UserSettings"),
       "ошибка получения пользовательских настроек приложения из файла конфигурации при инициализации контекста "
       "приложения: " + missing("UserSettings")},
      {"no [GTDeviceConfig]", DropSection(c, "GTDeviceConfig"),
       "ошибка получения конфигурации гриптона при инициализации контекста приложения: ошибка получения конфигурации "
       "[GTDeviceConfig]: " + missing("GTDeviceConfig")},
      {"no [GTDeviceConfig.PWM]", DropSection(c, "GTDeviceConfig.PWM"),
       "ошибка получения конфигурации гриптона при инициализации контекста приложения: ошибка получения конфигурации "
       "[GTDeviceConfig.PWM]: " + missing("GTDeviceConfig.PWM")},
      {"no [GTDeviceConfig.Claw]", DropSection(c, "GTDeviceConfig.Claw"),
       "ошибка получения конфигурации гриптона при инициализации контекста приложения: ошибка получения конфигурации "
       "[GTDeviceConfig.Claw]: " + missing("GTDeviceConfig.Claw")},
      {"no [GTDeviceConfig.ClawUpDown]", DropSection(c, "GTDeviceConfig.ClawUpDown"),
       "ошибка получения конфигурации гриптона при инициализации контекста приложения: ошибка получения конфигурации "
       "[GTDeviceConfig.ClawUpDown]]: " + missing("GTDeviceConfig.ClawUpDown")},
      {"no [GTDeviceConfig.Led]", DropSection(c, "GTDeviceConfig.Led"),
       "ошибка получения конфигурации гриптона при инициализации контекста приложения: ошибка получения конфигурации "
       "[GTDeviceConfig.Led]]: " + missing("GTDeviceConfig.Led")},
      {"no [GTDeviceConfig.Sensor]", DropSection(c, "GTDeviceConfig.Sensor"),
       "ошибка получения конфигурации гриптона при инициализации контекста приложения: ошибка получения конфигурации "
       "[GTDeviceConfig.Sensor]]: " + missing("GTDeviceConfig.Sensor")},
      {"no [GamePadConfig]", DropSection(c, "GamePadConfig"),
       "ошибка получения настроек геймпада из файла конфигурации при инициализации контекста приложения: ошибка "
       "получения конфигурации геймпада: " + missing("GamePadConfig")},
      {"no [ServiceConnectorSettings]", DropSection(c, "ServiceConnectorSettings"),
       "ошибка получения настроек для сервиса удаленного доступа из файла конфигурации при инициализации контекста "
       "приложения: " + missing("ServiceConnectorSettings")},
      {"no [VideoConfig]", DropSection(c, "VideoConfig"),
       "ошибка получаения настроек для видеотрансляции из файла конфигурации при инициализации контекста приложения: " +
           missing("VideoConfig")},
      {"WSDeadline beyond 64 bits of nanoseconds", Replace(c, "WSDeadline      = 5000", "WSDeadline = 3h"),
       "ошибка получения сетевых настроек приложения из файла конфигурации при инициализации контекста приложения: "
       "значение WSDeadline вне допустимого диапазона: 10800000000000"},
      {"malformed file", Replace(c, "[VideoConfig]", "[VideoConfig"),
       "ошибка формирования ConfigReader при инициализации контекста приложения: ошибка получения конфигурационного "
       "файла по пути " + (exeDir_ / "conf").string() + ": unclosed section at line " +
           std::to_string(std::count(c.begin(), c.begin() + c.find("[VideoConfig]"), '\n') + 1) +
           "\n"},
  };
  for (const auto& tc : cases) {
    // Both files are written anew for each case, so one case's change does not reach the next.
    WriteConf(tc.conf);
    WriteAliases(kAliases);
    // A new object per case: a reused one would carry over records of earlier loads and could hide
    // an absent key.
    AppContext ctx(Env());
    // The whole message is compared, which checks the nesting of the prefixes as well as the
    // cause.
    EXPECT_EQ(ctx.Init().Message(), tc.want) << tc.name;
  }
}

// The order of the two blocks matters: the first needs a directory without a settings file, and
// the second then writes one.
TEST_F(AppContextInit, MissingFiles) {
  {
    AppContext ctx(Env());
    // With no file in either place the error names the path in the working directory, the last one
    // tried.
    EXPECT_EQ(ctx.Init().Message(),
              "ошибка получения директории с конфигурационным файлом при инициализации контекста приложения: Ошибка "
              "получения пути к conf/conf.ini 3: open " +
                  (cwdDir_ / "conf/conf.ini").string() + ": no such file or directory");
    // The failure is logged as well as returned; the log text begins with a capital letter and has
    // no cause in it.
    EXPECT_TRUE(testing::LogCapture::Has(
        "Ошибка получения директории с конфигурационным файлом при инициализации контекста приложения"));
  }
  {
    WriteConf(kValidConf);
    AppContext ctx(Env());
    // The alias file is read in step 12, so all steps up to the arm's configuration have passed
    // when this error appears.
    EXPECT_EQ(ctx.Init().Message(),
              "ошибка получения настроек геймпада из файла конфигурации при инициализации контекста приложения: "
              "ошибка открытия JSON файла при получении конфигурации геймпада: open " +
                  AliasPath().string() + ": No such file or directory");
    // The gamepad record is taken even so.
    EXPECT_EQ(ctx.GetGamePadConfig().SelectedDeviceName, "Sony_Interactive_Entertainment_Wireless_Controller");
    // The chosen name comes from the settings file and the aliases from the absent one, so the
    // first is set while the map stays empty.
    EXPECT_TRUE(ctx.GetGamePadConfig().Aliases.empty());
  }
}

// The settings file is looked for beside the executable and then in the working directory, but the
// alias file only beside the executable. A later save must go to the file that was loaded.
TEST_F(AppContextInit, SettingsOnlyInTheWorkingDirectory) {
  testing::WriteFile(cwdDir_ / "conf" / "conf.ini", kValidConf);
  WriteAliases(kAliases);  // always beside the executable
  AppContext ctx(Env());
  ASSERT_TRUE(ctx.Init().ok());
  EXPECT_EQ(ctx.GetGamePadConfig().Aliases.size(), 2u);

  // Swaps the default and the selected device to names other than the sample's, so an unchanged
  // file cannot pass.
  ct::GamePadConfig choice;
  choice.Default = "Microsoft_X_Box_One_S_pad";
  choice.SelectedDeviceName = "Usb_gamepad_default";
  ASSERT_TRUE(ctx.SetGamePadConfig(choice).ok());
  // The searched text includes the padding before the equals sign, so the layout of the saved line
  // is checked too.
  EXPECT_NE(ReadFile(cwdDir_ / "conf" / "conf.ini").find("Default            = Microsoft_X_Box_One_S_pad"),
            std::string::npos);
  // Saving must not create a second settings file beside the executable, which the next start
  // would find first.
  EXPECT_FALSE(fs::exists(ConfPath()));

  // An alias file only in the working directory is not looked for there.
  fs::rename(AliasPath(), cwdDir_ / "conf" / "gamepad_aliases.json");
  // A new object, so the aliases already held by the first one cannot stand in for the file.
  AppContext again(Env());
  EXPECT_NE(again.Init().Message().find("ошибка открытия JSON файла"), std::string::npos);
}

// A value with a unit is parsed to nanoseconds first and scaled like a plain number afterwards: 5s
// is 5000000000, times 1000000 gives 5000000000000000 ns, which is 5000000 s.
TEST_F(AppContextInit, WSDeadlineIsMilliseconds) {
  WriteConf(Replace(kValidConf, "WSDeadline      = 5000", "WSDeadline = 5s"));
  WriteAliases(kAliases);
  AppContext ctx(Env());
  ASSERT_TRUE(ctx.Init().ok());
  EXPECT_EQ(ctx.GetSettings().WSDeadline, std::chrono::seconds(5000000)) << "a unit is multiplied too";
}

// Runs Init three times on one object: a full load, a load with two keys removed and one changed,
// and a load that fails at the program settings.
TEST_F(AppContextInit, SecondInit) {
  WriteValid();
  AppContext ctx(Env());
  ASSERT_TRUE(ctx.Init().ok());
  // Gives the cloud state some content, so that the reset by the second load can be seen.
  ctx.SetServiceConnectorState("pin", ct::ServiceConnectorStatus::CONNECTED, false, "", "");

  // Keys the file now lacks keep their values; the deadline is not scaled twice.
  std::string next = Replace(kValidConf, "WSDeadline      = 5000\n", "");
  next = Replace(next, "Port            = 8080\n", "");
  next = Replace(next, "ServoDriveSpeed    = 40", "ServoDriveSpeed = 70");
  // Only the settings file is rewritten; the alias file from WriteValid is still in place.
  WriteConf(next);
  ASSERT_TRUE(ctx.Init().ok());
  // The kept 5 s is divided to 5000 before parsing and multiplied back afterwards; scaled twice it
  // would not be 5 s.
  EXPECT_EQ(ctx.GetSettings().WSDeadline, 5s);
  EXPECT_EQ(ctx.GetSettings().Port, "8080");
  // The changed key shows that the file was really read again, so the kept values above are not
  // simply a load that did nothing.
  EXPECT_EQ(ctx.GetSystemSettings().ServoDriveSpeed, 70);
  EXPECT_EQ(ctx.GetServiceConnectorState(), ct::ServiceConnectorState{}) << "replaced by an empty state";

  // A failed program check drops the program settings; earlier sections hold the new content.
  WriteConf(Replace(Replace(next, "ExecuteTimeout             = 0.5", "ExecuteTimeout = -1"), "LogDelay        = 3",
                    "LogDelay = 9"));
  EXPECT_FALSE(ctx.Init().ok());
  // [Settings] is read before the program settings, so its new value is stored although the load
  // failed.
  EXPECT_EQ(ctx.GetSettings().LogDelay, 9);
  auto pes = ctx.GetProgramExecuteSettings();
  // The second load had accepted program settings; the refused -1 must remove them, not leave them
  // in use.
  ASSERT_FALSE(pes.has_value());
  EXPECT_EQ(pes.error().Message(), "ошибка получения настроек интепретатора программ");
  // [UserSettings] comes after the failing step, so this is the value from the earlier load.
  EXPECT_EQ(ctx.GetUserSettings().ProgramExecuteTimeout, 60);
}

// Checks the state between construction and the first load. The environment holds empty functions,
// which works only because the constructor does not call them; an Init on this object would.
TEST(AppContextFresh, EmptyUntilLoaded) {
  AppContext ctx(Environment{});
  EXPECT_FALSE(ctx.GetProgramExecuteSettings().has_value());
  EXPECT_TRUE(ctx.GetVideoConfig().has_value()) << "created with the object";
  EXPECT_TRUE(ctx.GetLogConfig().has_value());
  EXPECT_EQ(ctx.GetConstModel(), 0);
  // Dereferences the block set before any load, so it fails if the constructor stops creating it.
  EXPECT_FALSE(ctx.GetBlockAction().IsBlocked());
  // Compares addresses from two calls: both must refer to the one process-wide object, which this
  // test does not load.
  EXPECT_EQ(&GetContext(), &GetContext());
}

}  // namespace
}  // namespace gripton_remote_control::app_context
