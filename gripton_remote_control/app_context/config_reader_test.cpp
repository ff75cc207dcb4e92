/*
 * Runs the settings rewrites against real files on disk and compares up to three views afterwards:
 * the returned record or error, the key as a freshly loaded document sees it, and the
 * configuration object in memory. The main fixture writes a valid configuration and initialises an
 * AppContext from it before each test; its readers are bound to that same object, so a rewrite has
 * to show in both places. Failure tests take a snapshot of the file and the object first and
 * expect them to be unchanged. The last tests cover decoding of the alias file, the
 * program-settings check and the warnings about unreadable numbers.
 */
#include "gripton_remote_control/app_context/config_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/app_context/test_support.h"

namespace gripton_remote_control::app_context {
namespace {

namespace ct = context_types;
namespace fs = std::filesystem;
using testing::kAliases;
using testing::kValidConf;
using testing::ReadFile;
using testing::Replace;

// Tests that call WriteConf after SetUp leave ctx_ holding the values of the earlier, complete
// file. That is how a rewrite can meet a missing section although start-up succeeded.
class Rewrites : public testing::ConfDirs {
 protected:
  // The valid configuration has to be on disk before Init, which reads it. A failed ASSERT here
  // makes the framework skip the test body, so no test runs on a half-made context.
  void SetUp() override {
    ConfDirs::SetUp();
    WriteValid();
    ctx_ = std::make_unique<AppContext>(Env());
    ASSERT_TRUE(ctx_->Init().ok());
  }
  // The reader loads the file as it is at the moment of this call and keeps a pointer to *ctx_, so
  // it must not outlive the fixture's context.
  ConfigReader Reader() {
    auto r = ConfigReader::NewReader((exeDir_ / "conf").string(), "conf.ini", *ctx_);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // The key's value as the file now says.
  std::optional<std::string> FileValue(std::string_view section, std::string_view key) {
    // Loads the file anew instead of asking ctx_ or a reader, so the result shows what was really
    // saved. A key that is not found gives nullopt.
    auto doc = ini::Document::Load(ConfPath());
    EXPECT_TRUE(doc.has_value());
    return doc->Get(section, key);
  }

  std::unique_ptr<AppContext> ctx_;
};

TEST_F(Rewrites, NewReaderNamesTheDirectory) {
  // The directory does not exist, so opening fails with the system's own text. The message names
  // the directory first and then the full path that was tried; the log must hold both the opening
  // message and the failure.
  auto r = ConfigReader::NewReader((root_ / "none").string(), "conf.ini", *ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "ошибка получения конфигурационного файла по пути " + (root_ / "none").string() +
                                     ": open " + (root_ / "none" / "conf.ini").string() +
                                     ": No such file or directory");
  EXPECT_TRUE(testing::LogCapture::Has("Ошибка получения конфигурационного файла conf.ini"));
  EXPECT_TRUE(testing::LogCapture::Has("Формируем новый ConfigReader"));
}

TEST_F(Rewrites, UserSettingsAreCheckedNormalisedAndWritten) {
  auto reader = Reader();
  // The type is trimmed and lower-cased, so "  Gamepad \t" becomes "gamepad". The theme keeps its
  // mixed case: "0a0B0c" comes back as given.
  auto [s, err] = reader.UpdateUserSettings({"0a0B0c", "  Gamepad \t", 4, false, 30});
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(s, (ct::UserSettings{"0a0B0c", "gamepad", 4, false, 30}));
  EXPECT_EQ(ctx_->GetUserSettings(), s);
  EXPECT_EQ(FileValue("UserSettings", "GuiType"), "gamepad");
  EXPECT_EQ(FileValue("UserSettings", "SoundEffect"), "false");
  EXPECT_EQ(FileValue("UserSettings", "ProgramExecuteTimeout"), "30");
  // Everything else of the file is as it was, comments included.
  std::string text = ReadFile(ConfPath());
  EXPECT_TRUE(text.starts_with("# test settings\n[Settings]\n")) << text;
  EXPECT_EQ(FileValue("ServiceConnectorSettings", "ApplicationBaseLink"), "https://rc.example.org/device");
}

TEST_F(Rewrites, UserSettingsFailures) {
  const std::string before = ReadFile(ConfPath());
  const ct::UserSettings current = ctx_->GetUserSettings();
  struct Case {
    ct::UserSettings in;
    std::string want;
  };
  // Each row breaks one rule and meets the others: "#a1b2c" has six characters but "#" is no
  // hexadecimal digit, "a1b2c3d" has seven digits, "a1b2cg" ends in a letter beyond f, " Joystick
  // " is reported already trimmed and lower-cased, and a timeout of 0 is refused. Messages are
  // compared whole, so a change of wording in the reader has to be repeated here.
  const Case cases[] = {
      {{"#a1b2c", "default", 1, true, 5},
       "ошибка валидации значения 'GuiTheme' при обновлении секции настроек пользователя: <nil>"},
      {{"a1b2c3d", "default", 1, true, 5},
       "ошибка валидации значения 'GuiTheme' при обновлении секции настроек пользователя: <nil>"},
      {{"a1b2cg", "default", 1, true, 5},
       "ошибка валидации значения 'GuiTheme' при обновлении секции настроек пользователя: <nil>"},
      {{"a1b2c3", " Joystick ", 1, true, 5},
       "ошибка валидации значения 'GuiType' при обновлении секции настроек пользователя: joystick"},
      {{"a1b2c3", "default", 1, true, 0},
       "оштбка валидации значения programExecuteTimeout при обновлении секции настроек пользователя: 0"},
  };
  for (const auto& c : cases) {
    // A new reader for each row, so nothing a refused row did to its reader can affect the next
    // one.
    auto reader = Reader();
    EXPECT_EQ(reader.UpdateUserSettings(c.in).second.Message(), c.want);
  }
  EXPECT_EQ(ReadFile(ConfPath()), before);
  EXPECT_EQ(ctx_->GetUserSettings(), current);

  // These settings are valid, so the only thing left to refuse is the section that has gone from
  // the file since ctx_ was initialised.
  WriteConf(testing::DropSection(kValidConf, "UserSettings"));
  auto reader = Reader();
  EXPECT_EQ(reader.UpdateUserSettings({"a1b2c3", "default", 1, true, 5}).second.Message(),
            "ошибка обращения к секции [UserSettings] при обновлении секции настроек пользователя: section "
            "\"UserSettings\" does not exist");
}

TEST_F(Rewrites, AnInterruptedRewriteLeavesTheOldFile) {
  const std::string before = ReadFile(ConfPath());
  const ct::UserSettings current = ctx_->GetUserSettings();
  const auto currentGamepad = ctx_->GetGamePadConfig();
  const auto currentDevice = ctx_->GetDeviceConfig();
  int calls = 0;
  // An error returned by the hook stops the save just before the old file is replaced. The
  // temporary file must share its directory, because a rename is atomic only within one file
  // system.
  ini::SetBeforeReplaceHookForTesting([&](const fs::path& tmp) {
    ++calls;
    EXPECT_EQ(tmp.parent_path(), ConfPath().parent_path()) << "written beside the file it replaces";
    return platform::Error::New("interrupted");
  });

  auto reader = Reader();
  auto [s, err] = reader.UpdateUserSettings({"ffffff", "gamepad", 1, true, 9});
  EXPECT_EQ(err.Message(),
            "ошибка сохранения файла конфигурации при обновлении секции настроек пользователя: interrupted");

  ct::GamePadConfig choice;
  choice.SelectedDeviceName = "Microsoft_X_Box_One_S_pad";
  choice.Default = "Microsoft_X_Box_One_S_pad";
  // Rewrites started through the object put its own text in front of the reader's, while direct
  // calls on a reader, as above, give the reader's text alone.
  EXPECT_EQ(ctx_->SetGamePadConfig(choice).Message(),
            "ошибка изменения конфигурационнного файла или контекста приложения: ошибка сохранения файла конфигурации "
            "при обновлении конфигурации геймпада: interrupted");

  // The setter changes the object at once, before any save. That is why the device check at the
  // end compares the servo count and not the whole record.
  ctx_->SetServoCalibrateValue(ct::GTServo::Claw, 7);
  EXPECT_EQ(ctx_->UpdateDeviceConfig().Message(),
            "ошибка обновления секции [GTDeviceConfig]: ошибка сохранения файла конфигурации при обновлении "
            "конфигурации гриптона: interrupted");

  ct::GTDeviceConfig count;
  count.ServodriveCount = 6;
  count.ServodriveModel = "q7350";
  EXPECT_EQ(Reader().UpdateGTDeviceConfig(count).Message(),
            "ошибка сохранения файла конфигурации при обновлении количества степеней свободы: interrupted");

  // Four rewrites and four hook calls: each one got as far as the replacement, so none of the
  // errors above came from an earlier step.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(ReadFile(ConfPath()), before);
  // A temporary file left behind by a failed save would raise this count to three or more.
  EXPECT_EQ(std::distance(fs::directory_iterator(ConfPath().parent_path()), {}), 2) << "no temporary file is left";
  EXPECT_EQ(ctx_->GetUserSettings(), current);
  EXPECT_EQ(ctx_->GetGamePadConfig(), currentGamepad);
  EXPECT_EQ(ctx_->GetDeviceConfig().ServodriveCount, currentDevice.ServodriveCount);
  EXPECT_TRUE(testing::LogCapture::Has("Ошибка сохранения файла конфигурации при обновлении количества степеней свободы"));
}

TEST_F(Rewrites, ModeOfTheFileIsKept) {
  // A file replaced by a new one would take the new file's permissions unless the save carries the
  // old ones over. 0640 differs from the usual 0644 and 0600, so a match is not an accident of
  // defaults.
  ASSERT_EQ(::chmod(ConfPath().c_str(), 0640), 0);
  ASSERT_TRUE(Reader().UpdateUserSettings({"a1b2c3", "default", 1, true, 5}).second.ok());
  struct stat st {};
  ASSERT_EQ(::stat(ConfPath().c_str(), &st), 0);
  // st_mode also holds the file type; the mask 07777 leaves just the permission bits and the
  // set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Rewrites, GamepadChoice) {
  ct::GamePadConfig choice;
  choice.Autodetect = true;
  choice.SelectedDeviceName = "Unknown pad";
  choice.Default = "Sony_Interactive_Entertainment_Wireless_Controller";
  choice.Aliases["Unknown pad"] = {};  // the body's tables are ignored
  ASSERT_TRUE(ctx_->SetGamePadConfig(choice).ok());
  auto g = ctx_->GetGamePadConfig();
  EXPECT_TRUE(g.Autodetect);
  // "Unknown pad" is not accepted as a selection, so the given default takes its place, and its
  // button table becomes SelectedAlias ("rb" is 5).
  EXPECT_EQ(g.SelectedDeviceName, "Sony_Interactive_Entertainment_Wireless_Controller");
  EXPECT_EQ(g.Default, "Sony_Interactive_Entertainment_Wireless_Controller");
  EXPECT_EQ(g.SelectedAlias.Buttons.at("rb"), 5);
  // Still two tables: the entry for "Unknown pad" in the passed record was not added.
  EXPECT_EQ(g.Aliases.size(), 2u);
  EXPECT_EQ(FileValue("GamePadConfig", "Autodetect"), "true");

  // Both names unknown: the selection takes the given default, the default falls back.
  choice.SelectedDeviceName = "pad one";
  choice.Default = "pad two";
  ASSERT_TRUE(ctx_->SetGamePadConfig(choice).ok());
  g = ctx_->GetGamePadConfig();
  // The selection takes the given default as it stands, before that default is itself replaced. So
  // "pad two" ends up selected although it is unknown, and its alias tables are empty.
  EXPECT_EQ(g.SelectedDeviceName, "pad two");
  EXPECT_EQ(g.Default, "Usb_gamepad_default");
  EXPECT_TRUE(g.SelectedAlias.Buttons.empty() && g.SelectedAlias.Axes.empty());
  EXPECT_EQ(FileValue("GamePadConfig", "SelectedDeviceName"), "pad two");
  EXPECT_EQ(FileValue("GamePadConfig", "Default"), "Usb_gamepad_default");

  WriteConf(testing::DropSection(kValidConf, "GamePadConfig"));
  // The section is missing only from the file; the object still holds the last choice. The rewrite
  // rereads the file, so it notices.
  EXPECT_EQ(ctx_->SetGamePadConfig(choice).Message(),
            "ошибка изменения конфигурационнного файла или контекста приложения: ошибка парсинга секции GamePadConfig "
            "при обновлении конфигурации геймпада: section \"GamePadConfig\" does not exist");
}

TEST_F(Rewrites, CalibrationIsWrittenAndReadBack) {
  ctx_->SetServoCalibrateValue(ct::GTServo::BaseSD, -12);
  ctx_->SetServoIsCalibrate(ct::GTServo::BaseSD, true);
  ASSERT_TRUE(ctx_->UpdateDeviceConfig().ok());
  // All six servo sections are checked, not just those in use, because every servo record exists
  // whatever the servo count.
  for (auto part : {"ArrowA", "ArrowB", "BaseSD", "Claw", "ClawRotate", "ClawUpDown"}) {
    auto doc = ini::Document::Load(ConfPath());
    const ini::Section* sec = doc->FindSection("GTDeviceConfig." + std::string(part));
    ASSERT_NE(sec, nullptr) << part;
    EXPECT_NE(sec->Find("IsCalibrate"), nullptr) << part;
  }
  EXPECT_EQ(FileValue("GTDeviceConfig.BaseSD", "CalibrateValue"), "-12");
  // The field is a float, and 2.8 has no exact float form. Widened to double, the nearest float
  // prints as 2.799999952316284; reading that text back gives the same float, which the comparison
  // with 2.8f below confirms.
  EXPECT_EQ(FileValue("GTDeviceConfig.Sensor", "PossibleCurrent"), "2.799999952316284");
  EXPECT_EQ(FileValue("GTDeviceConfig.PWM", "Address"), "64");
  // The Led section lacks Name and sees its parent's, so that key is the one written.
  EXPECT_EQ(FileValue("GTDeviceConfig", "Name"), "arm");
  EXPECT_EQ(FileValue("GTDeviceConfig", "ServodriveModel"), "mg996");

  // A second context started from the rewritten file must equal the first in its whole device
  // record, so a field lost or altered on the way through the file would show here.
  AppContext next(Env());
  ASSERT_TRUE(next.Init().ok());
  EXPECT_EQ(next.GetDeviceConfig(), ctx_->GetDeviceConfig());
  EXPECT_EQ(next.GetDeviceConfig().BaseSD.CalibrateValue, -12);
  EXPECT_TRUE(next.GetDeviceConfig().BaseSD.IsCalibrate);
  EXPECT_EQ(next.GetDeviceConfig().Sensor.PossibleCurrent, 2.8f);
}

TEST_F(Rewrites, MissingPartSectionsAreCreated) {
  ini::Document doc;
  doc.GetOrAddSection("GTDeviceConfig");
  // This replaces the complete file with one that has a single empty section. ctx_ still holds the
  // arm read in SetUp, and that record is what gets written out.
  ASSERT_TRUE(doc.Save(ConfPath()).ok());
  ct::VexoConfig v;
  v.Griptons.push_back(ctx_->GetDeviceConfig());
  ASSERT_TRUE(Reader().UpdateVexoConfig(v).ok());
  auto back = ini::Document::Load(ConfPath());
  std::vector<std::string> names;
  for (const auto& s : back->sections()) names.push_back(s.name);
  // The leading empty name is the section for keys that stand before any header. The rest pins the
  // order in which missing sections are added: PWM, the six servos, Led, Sensor.
  EXPECT_EQ(names, (std::vector<std::string>{"", "GTDeviceConfig", "GTDeviceConfig.PWM", "GTDeviceConfig.ArrowA",
                                             "GTDeviceConfig.ArrowB", "GTDeviceConfig.BaseSD", "GTDeviceConfig.Claw",
                                             "GTDeviceConfig.ClawRotate", "GTDeviceConfig.ClawUpDown",
                                             "GTDeviceConfig.Led", "GTDeviceConfig.Sensor"}));
}

TEST_F(Rewrites, ServoCountAndModelOnly) {
  // The unsaved value makes the object differ from the file. A rewrite that refreshed the whole
  // object from the file would lose it and fail the comparison below; one that wrote the whole arm
  // would put it in the file and fail the last check.
  ctx_->SetServoCalibrateValue(ct::GTServo::ArrowB, 3);  // in memory only
  const auto before = ctx_->GetDeviceConfig();
  ct::GTDeviceConfig update;  // every other field empty, as the settings route sends it
  update.ServodriveCount = 6;
  update.ServodriveModel = "q7350";
  ASSERT_TRUE(Reader().UpdateGTDeviceConfig(update).ok());
  auto after = ctx_->GetDeviceConfig();
  EXPECT_EQ(after.ServodriveCount, 6);
  EXPECT_EQ(after.ServodriveModel, "q7350");
  // Putting the two expected changes back lets one comparison cover all the other fields.
  after.ServodriveCount = before.ServodriveCount;
  after.ServodriveModel = before.ServodriveModel;
  EXPECT_EQ(after, before) << "name, servo, LED and sensor records stay";
  EXPECT_EQ(ctx_->GetConstModel(), 5) << "the count fixed at start does not change";
  // In the file the name becomes the fixed "lmf_gripton", although the update left Name empty and
  // the object kept its own name.
  EXPECT_EQ(FileValue("GTDeviceConfig", "Name"), "lmf_gripton");
  EXPECT_EQ(FileValue("GTDeviceConfig", "ServodriveCount"), "6");
  EXPECT_EQ(FileValue("GTDeviceConfig", "ServodriveModel"), "q7350");
  EXPECT_EQ(FileValue("GTDeviceConfig.ArrowB", "CalibrateValue"), std::nullopt);
}

TEST_F(Rewrites, AReaderMadeEarlierDoesNotUndoALaterRewrite) {
  // This reader's document still holds the old gamepad choice. If the rewrite below saved it
  // without first rereading the file, the choice made in between would be undone.
  auto early = Reader();
  ct::GamePadConfig choice;
  choice.SelectedDeviceName = "Microsoft_X_Box_One_S_pad";
  choice.Default = "Microsoft_X_Box_One_S_pad";
  ASSERT_TRUE(ctx_->SetGamePadConfig(choice).ok());
  ASSERT_TRUE(early.UpdateUserSettings({"a1b2c3", "default", 1, true, 5}).second.ok());
  EXPECT_EQ(FileValue("GamePadConfig", "Default"), "Microsoft_X_Box_One_S_pad");
  EXPECT_EQ(FileValue("UserSettings", "ProgramExecuteTimeout"), "5");
}

TEST_F(Rewrites, ConcurrentRewritesKeepEachOthersKeys) {
  constexpr int kRounds = 20;
  // The three threads change different sections by different routes, and one lock has to put them
  // in sequence. An ASSERT inside a thread leaves only that lambda, so the joins below are still
  // reached.
  std::thread users([&] {
    for (int i = 1; i <= kRounds; ++i) {
      auto r = ConfigReader::NewReader((exeDir_ / "conf").string(), "conf.ini", *ctx_);
      ASSERT_TRUE(r.has_value());
      // Rounds start at 1 because i is also the timeout, and a timeout of 0 is refused.
      ASSERT_TRUE(r->UpdateUserSettings({"a1b2c3", "default", i, true, i}).second.ok());
    }
  });
  std::thread gamepad([&] {
    for (int i = 1; i <= kRounds; ++i) {
      ct::GamePadConfig c;
      c.Autodetect = i % 2 == 0;
      // i % 3 walks through the three known names, so no fallback takes part. The last round, 20 %
      // 3 = 2, leaves the third name, which is checked after the joins.
      c.SelectedDeviceName = std::string(ct::KnownGamepadDeviceNames[i % 3]);
      c.Default = "Usb_gamepad_default";
      ASSERT_TRUE(ctx_->SetGamePadConfig(c).ok());
    }
  });
  std::thread calibration([&] {
    for (int i = 1; i <= kRounds; ++i) {
      ctx_->SetServoCalibrateValue(ct::GTServo::Claw, static_cast<ct::Angle>(i));
      ASSERT_TRUE(ctx_->UpdateDeviceConfig().ok());
    }
  });
  users.join();
  gamepad.join();
  calibration.join();
  // Each thread's last round must have survived. Saving from a stale copy of the file could put an
  // older value back into a section that another thread had just written.
  EXPECT_EQ(FileValue("UserSettings", "ServoDriveConstaint"), std::to_string(kRounds));
  EXPECT_EQ(FileValue("GamePadConfig", "SelectedDeviceName"), std::string(ct::KnownGamepadDeviceNames[kRounds % 3]));
  EXPECT_EQ(FileValue("GTDeviceConfig.Claw", "CalibrateValue"), std::to_string(kRounds));
  EXPECT_EQ(ctx_->GetDeviceConfig().Claw.CalibrateValue, kRounds);
}

using GamepadAliasFile = testing::ConfDirs;

TEST_F(GamepadAliasFile, DecodesWhatItCan) {
  struct Case {
    std::string name;
    std::string text;
    std::map<std::string, ct::GamepadButtonAliases> want;
  };
  // In the mixed case "buttons" matches despite its case and only "A": 1 is kept: a string, a
  // fraction and 18446744073709551615, which exceeds a signed 64-bit integer, are dropped. An
  // array for the axes gives an empty table. A device given as a string is left out, whereas null
  // yields a device with empty tables.
  const Case cases[] = {
      {"not JSON", "{ nope", {}},
      {"not an object", "[1, 2]", {}},
      {"empty", "", {}},
      {"wrong member types",
       R"({"Usb_gamepad_default": {"buttons": {"A": 1, "B": "two", "C": 2.5, "D": 18446744073709551615}, "Axes": [1]},
           "Sony_Interactive_Entertainment_Wireless_Controller": "none",
           "Microsoft_X_Box_One_S_pad": null})",
       {{"Usb_gamepad_default", {{{"A", 1}}, {}}}, {"Microsoft_X_Box_One_S_pad", {}}}},
      {"other devices too", R"({"My pad": {"Buttons": {"A": 3}, "Axes": {"x": 0}}})",
       {{"My pad", {{{"A", 3}}, {{"x", 0}}}}}},
  };
  for (const auto& c : cases) {
    // The selection is moved to the pad that the mixed case describes, so that SelectedAlias can
    // be compared with a table that has content.
    WriteConf(Replace(kValidConf, "SelectedDeviceName = Sony_Interactive_Entertainment_Wireless_Controller",
                      "SelectedDeviceName = Usb_gamepad_default"));
    WriteAliases(c.text);
    AppContext ctx(Env());
    // Even an alias file that is not JSON must not stop start-up; it only leaves the tables empty.
    ASSERT_TRUE(ctx.Init().ok()) << c.name;
    auto g = ctx.GetGamePadConfig();
    EXPECT_EQ(g.Aliases, c.want) << c.name;
    auto it = c.want.find("Usb_gamepad_default");
    EXPECT_EQ(g.SelectedAlias, it == c.want.end() ? ct::GamepadButtonAliases{} : it->second) << c.name;
  }
}

TEST(ProgramSettingsCheck, ListsWrongFields) {
  ct::ProgramExecuteSettings s{false, std::chrono::seconds(1), {"none"}, "/definitely/not/here"};
  EXPECT_TRUE(CheckProgramExecuteSettings(s).empty()) << "the path is not looked at when nothing is logged";
  s.IsLoggingProgram.value = "blockly";
  // As soon as some kind of program is logged, the path has to exist, so the same path that passed
  // with "none" is now listed.
  EXPECT_EQ(CheckProgramExecuteSettings(s), std::vector<std::string>{"LoggingProgramPath"});
  s.LoggingProgramPath = "/tmp";
  s.IsLoggingProgram.value = "ALL";
  EXPECT_TRUE(CheckProgramExecuteSettings(s).empty()) << "the word is compared lower-cased";
  s.IsLoggingProgram.value = "some";
  s.ExecuteTimeout = std::chrono::nanoseconds(0);
  s.LoggingProgramPath = "/definitely/not/here";
  // "some" is not an accepted word, but it is not "none" either, so the path is still examined and
  // all three fields are listed.
  EXPECT_EQ(CheckProgramExecuteSettings(s),
            (std::vector<std::string>{"IsLoggingProgram", "ExecuteTimeout", "LoggingProgramPath"}));
}

}  // namespace
}  // namespace gripton_remote_control::app_context

namespace gripton_remote_control::app_context {
namespace {

// A setting that is not a number keeps the rule (the field keeps its value),
// and a warning names the section, key and value; readable keys warn nothing.
TEST_F(Rewrites, UnreadableNumbersAreNamedInAWarning) {
  WriteConf(Replace(Replace(kValidConf, "StartPosition  = 90", "StartPosition  = ninety"), "MaxSpeed       = 60",
                    "MaxSpeed       = sixty"));
  // Emptied after SetUp has initialised its own context, so the checks below see only what this
  // second context logs.
  testing::LogCapture::Clear();
  AppContext ctx(Env());
  ASSERT_TRUE(ctx.Init().ok());
  // The value kept is the record's initial 0, not the 90 of the valid file: the fallback is what
  // the field held before reading.
  EXPECT_EQ(ctx.GetDeviceConfig().ArrowA.StartPosition, ct::Angle(0));
  EXPECT_EQ(ctx.GetDeviceConfig().ArrowA.MaxSpeed, ct::AngularSpeed(0));
  const std::string warn = "2 Значение настройки не прочитано, оставлено прежнее значение section=GTDeviceConfig.ArrowA";
  EXPECT_TRUE(testing::LogCapture::Has(warn + " key=StartPosition value=ninety"));
  EXPECT_TRUE(testing::LogCapture::Has(warn + " key=MaxSpeed value=sixty"));
  EXPECT_FALSE(testing::LogCapture::Has("key=MinSpeed"));
}

}  // namespace
}  // namespace gripton_remote_control::app_context
