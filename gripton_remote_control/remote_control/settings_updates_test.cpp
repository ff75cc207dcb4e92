/*
 * Runs the settings updates against a real configuration file and app context, with test-owned
 * queues in place of the manager's. Each test makes one or more updates, then calls Drain to turn
 * what was queued into short strings and compares them, together with the file, the context and
 * the event contents. The programming callback writes into the same list as Drain, so its place
 * relative to the events can be checked. The last test runs local Python programs and needs none
 * of this set-up.
 */
#include "gripton_remote_control/remote_control/settings_updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "gripton_remote_control/app_context/test_support.h"

namespace gripton_remote_control::remote_control {
namespace {

using app_context::testing::ReadFile;
using testing::HasSubstr;
namespace rcm_types = models::rcm::types;

// The manager's queues as seen from the updates: every hand-off in order.
class SettingsUpdatesTest : public app_context::testing::ConfDirs {
 protected:
  // The valid file has to be written before Init, which must succeed for the tests to have
  // settings to start from.
  void SetUp() override {
    ConfDirs::SetUp();
    WriteValid();
    config_ = std::make_unique<app_context::AppContext>(Env());
    ASSERT_FALSE(config_->Init());
    // Room for eight entries lets a send finish without a receiver, since a test sends and drains
    // on the same thread.
    links_.SystemEvents = platform::Chan<rcm_types::Feedback>(8);
    links_.GamepadServiceMessage = platform::Chan<rcm_types::ServiceMessage>(8);
    links_.UpdateProgrammingTimeout = [this](std::string t) {
      // The event must not have gone out yet.
      handoffs_.push_back("programming " + t + " after " + std::to_string(links_.SystemEvents.Len()) + " events");
      // Read at each call, so a test can choose a refusal after its SettingsUpdates has been
      // built.
      return modeErr_;
    };
  }

  // What reached the queues: the gamepad signals, then the events.
  std::vector<std::string> Drain() {
    for (auto m = links_.GamepadServiceMessage.TryRecv(); m.ok(); m = links_.GamepadServiceMessage.TryRecv()) {
      handoffs_.push_back("gamepad " + m->Body.Signal);
    }
    for (auto e = links_.SystemEvents.TryRecv(); e.ok(); e = links_.SystemEvents.TryRecv()) {
      handoffs_.push_back("event " + e->Event + " " + e->TypeMessage);
      // Drain does not clear events_, so events_[0] stays the first event of the test even after a
      // second Drain.
      events_.push_back(std::move(*e));
    }
    // Empties handoffs_ while returning it, so each Drain reports just what came since the one
    // before.
    return std::exchange(handoffs_, {});
  }

  std::unique_ptr<app_context::AppContext> config_;
  SettingsLinks links_;
  std::vector<std::string> handoffs_;
  std::vector<rcm_types::Feedback> events_;
  platform::Error modeErr_;
};

TEST_F(SettingsUpdatesTest, UserSettingsUpdate) {
  // The links are passed by value, but a copied channel refers to the same queue, so Drain sees
  // what this object sends.
  SettingsUpdates up(*config_, links_);
  ct::UserSettings s = config_->GetUserSettings();
  s.GuiType = "  GamePad ";
  s.ProgramExecuteTimeout = 90;
  ASSERT_FALSE(up.UpdateUserSettings(s));
  EXPECT_THAT(Drain(), testing::ElementsAre("programming 90 after 0 events", "event SETTING_UPDATE Device"));
  const ct::FullSettings& full = events_[0].UserSettings;
  EXPECT_EQ(full.GuiType, "gamepad") << "as the writer normalised it";
  EXPECT_EQ(full.ProgramExecuteTimeout, 90);
  // The servo count and model are not part of s; they come from the device configuration in the
  // context.
  EXPECT_EQ(full.ServodriveCount, 5);
  EXPECT_EQ(full.ServoModel, "mg996");
  EXPECT_THAT(ReadFile(ConfPath()), HasSubstr("90"));

  // A mode manager that refuses is logged; the event still goes out.
  modeErr_ = platform::Error::New("mode manager busy");
  ASSERT_FALSE(up.UpdateUserSettings(s));
  EXPECT_THAT(Drain(), testing::ElementsAre("programming 90 after 0 events", "event SETTING_UPDATE Device"));
}

TEST_F(SettingsUpdatesTest, FailedUpdatesAreReportedAndSendNothing) {
  SettingsUpdates up(*config_, links_);
  const std::string before = ReadFile(ConfPath());
  ct::UserSettings bad = config_->GetUserSettings();
  // The file is still there, so opening it works and the failure comes from the writer refusing
  // this theme.
  bad.GuiTheme = "zz";
  const auto err = up.UpdateUserSettings(bad);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::StartsWith("Не удалось обновить  UserSettings: "));
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(ReadFile(ConfPath()), before);
  EXPECT_EQ(config_->GetUserSettings().GuiTheme, "a1B2c3");

  // Without the file the reader cannot be made, so both updates below fail at their first step,
  // each with its own text.
  std::filesystem::remove(ConfPath());
  const auto gerr = up.UpdateGTDeviceConfig(config_->GetDeviceConfig());
  ASSERT_TRUE(gerr);
  EXPECT_THAT(gerr.Message(),
              testing::StartsWith("Не удалось сформировать ConfigReader при обновлении настроек гриптона: "));
  const auto uerr = up.UpdateUserSettings(config_->GetUserSettings());
  ASSERT_TRUE(uerr);
  EXPECT_THAT(uerr.Message(),
              testing::StartsWith("Не удалось сформировать ConfigReader при обновлении пользовательских настроек: "));
  EXPECT_TRUE(Drain().empty());
}

TEST_F(SettingsUpdatesTest, DeviceConfigUpdate) {
  SettingsUpdates up(*config_, links_);
  ct::GTDeviceConfig d;
  d.ServodriveCount = 6;
  d.ServodriveModel = "mg90s";
  ASSERT_FALSE(up.UpdateGTDeviceConfig(d));
  EXPECT_THAT(Drain(), testing::ElementsAre("event GT_DEVICE_CONFIG_UPDATE Device"));
  const ct::FullSettings& full = events_[0].UserSettings;
  EXPECT_EQ(full.ServodriveCount, 6);
  EXPECT_EQ(full.ServoModel, "mg90s");
  EXPECT_EQ(full.ProgramExecuteTimeout, 0) << "not filled";
  EXPECT_EQ(full.GuiTheme, "a1B2c3");
  EXPECT_EQ(full.ServoDriveConstaint, 3);
  EXPECT_EQ(config_->GetDeviceConfig().ServodriveModel, "mg90s");
  EXPECT_EQ(config_->GetConstModel(), 5) << "the running count stays until the next start";

  // Nobody takes the event: the manager's shutdown ends the wait.
  links_.SystemEvents = platform::Chan<rcm_types::Feedback>();
  links_.Ctx = platform::WithCancel(platform::Context());
  links_.Ctx.Cancel();
  // A new object is needed because the first one keeps its own copy of the earlier links. The
  // context is already cancelled, so the send returns, and the update still counts as a success
  // because the settings were stored.
  EXPECT_FALSE(SettingsUpdates(*config_, links_).UpdateGTDeviceConfig(d));
}

TEST_F(SettingsUpdatesTest, GamepadUpdateRebootsTheGamepadThenTellsTheClients) {
  SettingsUpdates up(*config_, links_);
  ct::GamePadConfig g = config_->GetGamePadConfig();
  // Flipped so that the check below cannot pass on the old value.
  g.Autodetect = !g.Autodetect;
  g.SelectedDeviceName = "Sony_Interactive_Entertainment_Wireless_Controller";
  ASSERT_FALSE(up.UpdateGamepadSettings(g));
  EXPECT_THAT(Drain(), testing::ElementsAre("gamepad REBOOT_GAMEPAD", "event GAMEPAD_CHANGE_ALIAS Device"));
  EXPECT_EQ(events_[0].GamepadConfig, config_->GetGamePadConfig());
  EXPECT_EQ(events_[0].GamepadConfig.SelectedDeviceName, "Sony_Interactive_Entertainment_Wireless_Controller");
  EXPECT_EQ(events_[0].GamepadConfig.Autodetect, g.Autodetect);

  // Storing fails now, and the empty Drain shows that the reboot signal is held back along with
  // the event.
  std::filesystem::remove(ConfPath());
  const auto err = up.UpdateGamepadSettings(g);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::StartsWith("Не удалось обновить контекст и конфигурацию GamePadConfig: "));
  EXPECT_TRUE(Drain().empty());
}

TEST(LocalPythonRuns, HandleAndStop) {
  program_handler::python::NativePython py(std::vector<std::string>{"/usr/bin/python3"});
  auto bad = HandleProgramPython(platform::Context(), py, "print('not json')");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(),
              testing::StartsWith("ошибка парсинга программы на python, полученной от удаленного сервиса: "));

  // The js delimiter is needed because the )" after 'hi' would end a plain raw string.
  auto ok = HandleProgramPython(platform::Context(), py, R"js({"id":"local1","code":"print('hi')"})js");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->ProgramId, "local1");
  EXPECT_EQ(ok->Language, "Python");
  // The newline that print adds leaves an empty last entry after "hi".
  EXPECT_EQ(ok->Messages, (std::vector<std::string>{"hi", ""}));

  // The run above has finished, so there is nothing to stop and the runner's failure is returned
  // behind the prefix.
  const auto err = StopPythonProgram(py);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "при выполнении остановки Python-программы: канал переполнен или не создан");
  EXPECT_TRUE(err.Unwrap()) << "the runner's failure stays attached";
}

}  // namespace
}  // namespace gripton_remote_control::remote_control
