#include "gripton_remote_control/remote_control/settings_updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gripton_remote_control/app_context/test_support.h"

namespace gripton_remote_control::remote_control {
namespace {

using app_context::testing::ReadFile;
using testing::HasSubstr;

// The manager's queues as seen from the updates: every hand-off in order.
class SettingsUpdatesTest : public app_context::testing::ConfDirs {
 protected:
  void SetUp() override {
    ConfDirs::SetUp();
    WriteValid();
    config_ = std::make_unique<app_context::AppContext>(Env());
    ASSERT_FALSE(config_->Init());
    links_.SendSystemEvent = [this](SettingsEvent e) {
      handoffs_.push_back("event " + e.Event);
      events_.push_back(std::move(e));
    };
    links_.UpdateProgrammingTimeout = [this](std::string t) {
      handoffs_.push_back("programming " + t);
      return modeErr_;
    };
    links_.SendGamepadSignal = [this](std::string s) { handoffs_.push_back("gamepad " + s); };
  }

  std::unique_ptr<app_context::AppContext> config_;
  SettingsLinks links_;
  std::vector<std::string> handoffs_;
  std::vector<SettingsEvent> events_;
  platform::Error modeErr_;
};

TEST_F(SettingsUpdatesTest, UserSettingsUpdate) {
  SettingsUpdates up(*config_, links_);
  ct::UserSettings s = config_->GetUserSettings();
  s.GuiType = "  GamePad ";
  s.ProgramExecuteTimeout = 90;
  ASSERT_FALSE(up.UpdateUserSettings(s));
  EXPECT_THAT(handoffs_, testing::ElementsAre("programming 90", "event SETTING_UPDATE"));
  ASSERT_TRUE(events_[0].UserSettings);
  const ct::FullSettings& full = *events_[0].UserSettings;
  EXPECT_EQ(full.GuiType, "gamepad") << "as the writer normalised it";
  EXPECT_EQ(full.ProgramExecuteTimeout, 90);
  EXPECT_EQ(full.ServodriveCount, 5);
  EXPECT_EQ(full.ServoModel, "mg996");
  EXPECT_THAT(ReadFile(ConfPath()), HasSubstr("90"));

  // A mode manager that refuses is logged; the event still goes out.
  handoffs_.clear();
  modeErr_ = platform::Error::New("mode manager busy");
  ASSERT_FALSE(up.UpdateUserSettings(s));
  EXPECT_THAT(handoffs_, testing::ElementsAre("programming 90", "event SETTING_UPDATE"));
}

TEST_F(SettingsUpdatesTest, FailedUpdatesAreReportedAndSendNothing) {
  SettingsUpdates up(*config_, links_);
  const std::string before = ReadFile(ConfPath());
  ct::UserSettings bad = config_->GetUserSettings();
  bad.GuiTheme = "zz";
  const auto err = up.UpdateUserSettings(bad);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::StartsWith("Не удалось обновить  UserSettings: "));
  EXPECT_TRUE(handoffs_.empty());
  EXPECT_EQ(ReadFile(ConfPath()), before);
  EXPECT_EQ(config_->GetUserSettings().GuiTheme, "a1B2c3");

  std::filesystem::remove(ConfPath());
  const auto gerr = up.UpdateGTDeviceConfig(config_->GetDeviceConfig());
  ASSERT_TRUE(gerr);
  EXPECT_THAT(gerr.Message(),
              testing::StartsWith("Не удалось сформировать ConfigReader при обновлении настроек гриптона: "));
  const auto uerr = up.UpdateUserSettings(config_->GetUserSettings());
  ASSERT_TRUE(uerr);
  EXPECT_THAT(uerr.Message(),
              testing::StartsWith("Не удалось сформировать ConfigReader при обновлении пользовательских настроек: "));
  EXPECT_TRUE(handoffs_.empty());
}

TEST_F(SettingsUpdatesTest, DeviceConfigUpdate) {
  SettingsUpdates up(*config_, links_);
  ct::GTDeviceConfig d;
  d.ServodriveCount = 6;
  d.ServodriveModel = "mg90s";
  ASSERT_FALSE(up.UpdateGTDeviceConfig(d));
  EXPECT_THAT(handoffs_, testing::ElementsAre("event GT_DEVICE_CONFIG_UPDATE"));
  ASSERT_TRUE(events_[0].UserSettings);
  const ct::FullSettings& full = *events_[0].UserSettings;
  EXPECT_EQ(full.ServodriveCount, 6);
  EXPECT_EQ(full.ServoModel, "mg90s");
  EXPECT_EQ(full.ProgramExecuteTimeout, 0) << "not filled";
  EXPECT_EQ(full.GuiTheme, "a1B2c3");
  EXPECT_EQ(full.ServoDriveConstaint, 3);
  EXPECT_EQ(config_->GetDeviceConfig().ServodriveModel, "mg90s");
  EXPECT_EQ(config_->GetConstModel(), 5) << "the running count stays until the next start";
}

TEST_F(SettingsUpdatesTest, GamepadUpdateRebootsTheGamepadThenTellsTheClients) {
  SettingsUpdates up(*config_, links_);
  ct::GamePadConfig g = config_->GetGamePadConfig();
  g.Autodetect = !g.Autodetect;
  g.SelectedDeviceName = "Sony_Interactive_Entertainment_Wireless_Controller";
  ASSERT_FALSE(up.UpdateGamepadSettings(g));
  EXPECT_THAT(handoffs_, testing::ElementsAre("gamepad REBOOT_GAMEPAD", "event GAMEPAD_CHANGE_ALIAS"));
  ASSERT_TRUE(events_[0].GamepadConfig);
  EXPECT_EQ(*events_[0].GamepadConfig, config_->GetGamePadConfig());
  EXPECT_EQ(events_[0].GamepadConfig->SelectedDeviceName, "Sony_Interactive_Entertainment_Wireless_Controller");
  EXPECT_EQ(events_[0].GamepadConfig->Autodetect, g.Autodetect);

  handoffs_.clear();
  std::filesystem::remove(ConfPath());
  const auto err = up.UpdateGamepadSettings(g);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::StartsWith("Не удалось обновить контекст и конфигурацию GamePadConfig: "));
  EXPECT_TRUE(handoffs_.empty());
}

TEST(LocalPythonRuns, HandleAndStop) {
  program_handler::python::NativePython py(std::vector<std::string>{"/usr/bin/python3"});
  auto bad = HandleProgramPython(platform::Context(), py, "print('not json')");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(),
              testing::StartsWith("ошибка парсинга программы на python, полученной от удаленного сервиса: "));

  auto ok = HandleProgramPython(platform::Context(), py, R"js({"id":"local1","code":"print('hi')"})js");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->ProgramId, "local1");
  EXPECT_EQ(ok->Language, "Python");
  EXPECT_EQ(ok->Messages, (std::vector<std::string>{"hi", ""}));

  const auto err = StopPythonProgram(py);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "при выполнении остановки Python-программы: канал переполнен или не создан");
  EXPECT_TRUE(err.Unwrap()) << "the runner's failure stays attached";
}

}  // namespace
}  // namespace gripton_remote_control::remote_control
