/*
 * Pins the observable behaviour of the configuration records and of the block set, mostly by exact
 * comparison, so a changed JSON key, key order or error wording fails here. Records go out through
 * Json and Dump and come back through Unmarshal, each direction with its own test. The block set
 * is exercised on one thread and then by four racing ones. The connector tests chain token, link
 * and code in that order, since each step builds on the result of the one before. One test
 * replaces the process-wide log sink and has to put it back.
 */
#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/app_context/context_types/log_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace gripton_remote_control::app_context::context_types {
namespace {

using lmf_lib::helpers::json::Dump;
using B = BlockActionType;

// A failed dump is recorded as a non-fatal failure and the fallback is returned, so the caller's
// comparison still runs without reading a missing value.
std::string DumpOf(const Json& j) {
  auto s = Dump(j);
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

TEST(BlockActionSet, KeepsEachValueOnceInOrder) {
  BlockAction b;
  EXPECT_FALSE(b.IsBlocked());
  b.EnableBlockAction(B::DEMO_LAUNCHED);
  b.EnableBlockAction(B::DEMO_LAUNCHED);
  b.DisableBlockAction(B::DEMO_LAUNCHED);
  EXPECT_FALSE(b.IsBlocked()) << "one removal lifts a block set twice";

  // Set as demo, service, voltage but read back as service, voltage, demo: Active() lists blocks
  // in a fixed order, not in the order they were set.
  b.EnableBlockAction(B::DEMO_LAUNCHED);
  b.EnableBlockAction(B::SERVICE_CONNECT);
  b.EnableBlockAction(B::HIGH_VOLTAGE);
  EXPECT_EQ(b.Active(), (std::vector<B>{B::SERVICE_CONNECT, B::HIGH_VOLTAGE, B::DEMO_LAUNCHED}));
  b.DisableBlockAction(B::BLOCKLY_LAUNCHED);
  EXPECT_EQ(b.Active().size(), 3u) << "removing an absent value changes nothing";
  b.DisableBlockAction(B::HIGH_VOLTAGE);
  EXPECT_EQ(b.Active(), (std::vector<B>{B::SERVICE_CONNECT, B::DEMO_LAUNCHED}));
  EXPECT_TRUE(b.IsBlocked());
}

TEST(BlockActionSet, ConcurrentUse) {
  BlockAction b;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&b, t] {
      // Relies on 0 to 3 being the values of the four enumerators expected at the end; renumbering
      // the enum breaks this cast.
      auto mine = static_cast<B>(t);
      for (int i = 0; i < 500; ++i) {
        b.EnableBlockAction(mine);
        // Holds whatever the other threads do, because only this thread removes its own value and
        // it has not done so yet.
        EXPECT_TRUE(b.IsBlocked());
        b.DisableBlockAction(mine);
      }
      // Leaves each thread's value set, so the final list must hold all four; an update lost in
      // the race would show as a gap.
      b.EnableBlockAction(mine);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(b.Active(), (std::vector<B>{B::SERVICE_CONNECT, B::HIGH_VOLTAGE, B::DEMO_LAUNCHED, B::BLOCKLY_LAUNCHED}));
}

// Of several callers racing for an idle set, exactly one gets its block; any
// block already set refuses them all.
TEST(BlockActionSet, TryEnableWinsOnlyOnAnIdleSet) {
  BlockAction b;
  b.EnableBlockAction(B::SERVICE_CONNECT);
  EXPECT_FALSE(b.TryEnableBlockAction(B::DEMO_LAUNCHED));
  EXPECT_EQ(b.Active(), (std::vector<B>{B::SERVICE_CONNECT}));
  b.DisableBlockAction(B::SERVICE_CONNECT);
  // A single round could pass by luck of scheduling, so the race is repeated.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        if (b.TryEnableBlockAction(B::DEMO_LAUNCHED)) ++winners;
      });
    }
    for (auto& th : threads) th.join();
    // The threads are already joined here, so leaving the test early cannot destroy a running one.
    ASSERT_EQ(winners.load(), 1);
    // Lifts the winner's block; otherwise the next round would start on a busy set and have no
    // winner.
    b.DisableBlockAction(B::DEMO_LAUNCHED);
  }
}

TEST(ServiceConnectorStateChain, LinkAndCode) {
  int calls = 0;
  QrCodeGenerator gen = [&](const std::string& t,
                            const std::source_location&) -> std::expected<std::string, platform::Error> {
    ++calls;
    if (t.find("bad") != std::string::npos) return std::unexpected(platform::Error::New("too long"));
    return "png:" + t;
  };
  ServiceConnectorState s;
  s.SetToken("1234").BuildLink("https://rc/d").BuildQrCode(gen);
  EXPECT_EQ(s.Link, "https://rc/d?pin=1234");
  EXPECT_EQ(s.QrCode, "png:https://rc/d?pin=1234");

  s.SetToken("bad").BuildLink("https://rc/d").BuildQrCode(gen);
  EXPECT_EQ(s.Link, "https://rc/d?pin=bad");
  EXPECT_EQ(s.QrCode, "png:https://rc/d?pin=1234") << "a failed code keeps the previous image";

  s.SetToken("").BuildLink("https://rc/d").BuildQrCode(gen);
  EXPECT_EQ(s.Link, "");
  EXPECT_EQ(s.QrCode, "");
  s.SetToken("9").BuildLink("").BuildQrCode(gen);
  EXPECT_EQ(s.Link, "") << "no base link, no link";
  // One call for "1234" and one for "bad"; the last two chains must finish without reaching the
  // generator.
  EXPECT_EQ(calls, 2);
}

TEST(ServiceConnectorStateChain, QrCodeFailureNamesTheAskingOperation) {
  // Static because the sink is a plain function pointer: the lambda cannot capture, and so can
  // reach only static storage. Being static, it also outlives a run, hence the clear before use.
  static std::vector<std::string> lines;
  lines.clear();
  SetLogSink([](LogLevel, std::string_view message, const platform::Error& err, std::span<const LogField>,
                const std::source_location&) { lines.push_back(std::string(message) + " | " + err.Message()); });
  ServiceConnectorState s;
  // Too long for any QR code: the program's own encoder fails.
  s.SetToken(std::string(8000, 'a')).BuildLink("https://rc/d").BuildQrCode();
  // Restored before the assertions, as a failing ASSERT returns at once and would leave this sink
  // installed for later tests.
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Ошибка создания qr-code для удаленного доступа | "
            "\nServiceConnectorState::BuildQrCode()  : content too long to encode");
}

TEST(Json, RecordsInTheirKeyOrder) {
  SystemSettings sys{80, true, std::make_shared<BlockAction>()};
  sys.BlockAction->EnableBlockAction(B::HIGH_VOLTAGE);
  // The active block does not show in the output: block_action is written as an empty object
  // whatever the set holds here.
  EXPECT_EQ(DumpOf(Json(sys)), R"({"servo_drive_speed":80,"gamepad_is_connected":true,"block_action":{}})");

  FullSettings full{"a1b2c3", "gamepad", 2, true, 5, "q7350", 60};
  EXPECT_EQ(DumpOf(Json(full)),
            R"({"gui_theme":"a1b2c3","gui_type":"gamepad","servo_drive_constaint":2,"sound_effect":true,)"
            R"("servodrive_count":5,"servo_model":"q7350","program_execute_timeout":60})");

  GamePadConfig g;
  g.DeviceNamesList = KnownGamepadDeviceNameList();
  // Given as lb, A but written as A, lb: button names come out sorted, while the record's own keys
  // keep their fixed order.
  g.SelectedAlias.Buttons = {{"lb", 4}, {"A", 0}};
  g.Aliases["pad"] = g.SelectedAlias;
  EXPECT_EQ(DumpOf(Json(g)),
            R"({"autodetect":false,"selected_device_name":"","device_names_list":["Microsoft_X_Box_One_S_pad",)"
            R"("Usb_gamepad_default","Sony_Interactive_Entertainment_Wireless_Controller"],)"
            R"("selected_alias":{"Buttons":{"A":0,"lb":4},"Axes":{}},"default":"",)"
            R"("aliases":{"pad":{"Buttons":{"A":0,"lb":4},"Axes":{}}}})");

  ServiceConnectorState st;
  st.Status = ServiceConnectorStatus::Error;
  st.Link = "https://x/?a=1&b=<2>";
  EXPECT_EQ(DumpOf(Json(st)),
            R"({"status":-1,"token":"","link":"https://x/?a=1\u0026b=\u003c2\u003e","qrcode":"",)"
            R"("is_available_new_version":false,"new_version_download_link":"","device_model":"",)"
            R"("disconnect_reason":""})");

  // Twelve values go in but eleven keys come out: the last flag has no place in the JSON.
  ServoDriveConfig servo{3, "claw", 180, 0, 90, 1, 60, 1, 45, true, -2, true};
  EXPECT_EQ(DumpOf(Json(servo)),
            R"({"pin":3,"name":"claw","range":180,"min_angle":0,"max_angle":90,"min_speed":1,"max_speed":60,)"
            R"("min_step":1,"start_position":45,"reversed":true,"calibrate_value":-2})");
}

TEST(Json, BodiesMatchKeysCaseInsensitivelyAndIgnoreOthers) {
  auto full = lmf_lib::helpers::json::Unmarshal<FullSettings>(
      R"({"GUI_THEME":"ffffff","gui_type":"default","servodrive_count":6,"unknown":1,"sound_effect":true})");
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  // GUI_THEME fills the theme despite its case, "unknown" is dropped, and numbers missing from the
  // body stay 0.
  EXPECT_EQ(*full, (FullSettings{"ffffff", "default", 0, true, 6, "", 0}));

  // Content inside block_action must not make the whole body fail to parse.
  auto sys = lmf_lib::helpers::json::Unmarshal<SystemSettings>(R"({"servo_drive_speed":80,"block_action":{"x":1}})");
  ASSERT_TRUE(sys.has_value());
  EXPECT_EQ(sys->ServoDriveSpeed, 80);

  auto g = lmf_lib::helpers::json::Unmarshal<GamePadConfig>(
      R"({"autodetect":true,"selected_device_name":"Usb_gamepad_default","default":"x",)"
      R"("selected_alias":{"Buttons":{"A":1},"Axes":{"y":2}}})");
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->Autodetect);
  EXPECT_EQ(g->SelectedAlias.Axes.at("y"), 2);

  // A value of the wrong type, here a string for a boolean, fails the whole parse instead of being
  // skipped.
  EXPECT_FALSE(lmf_lib::helpers::json::Unmarshal<FullSettings>(R"({"sound_effect":"yes"})").has_value());
}

TEST(VideoConfigText, NeverShowsTheKeyOrSecret) {
  VideoConfig v{"wss://media", "https://auth", "APIKEY123", "topsecretvalue"};
  const std::string s = v.String();
  // Both masks are three stars although the values differ in length, so the text does not give the
  // length away.
  EXPECT_EQ(s, "{LivekitUrl:wss://media AuthUrl:https://auth LivekitApiKey:*** LivekitApiSecret:***}");
  EXPECT_EQ(VideoConfig{}.String(), "{LivekitUrl: AuthUrl: LivekitApiKey: LivekitApiSecret:}");
}

TEST(ProgramLogging, TextForm) {
  EXPECT_EQ(SettingsProgramLogging{"python"}.String(), "python");
  EXPECT_EQ(SettingsProgramLogging{"none"}.String(), "none");
  // The match is case-sensitive: "python" passes through, "Python" does not.
  EXPECT_EQ(SettingsProgramLogging{"Python"}.String(), "");
  EXPECT_EQ(SettingsProgramLogging{""}.String(), "");
}

TEST(Records, Validation) {
  Settings s;
  s.DeviceType = "hardware";
  EXPECT_TRUE(s.Validate().ok());
  // Differs from an allowed value only in case and is still refused; the message quotes the value
  // as given.
  s.DeviceType = "Virtual";
  EXPECT_EQ(s.Validate().Message(),
            "ошибка валидации параметра DeviceType: 'Virtual'. Допустимые значения: virtual, hardware");
  UserSettings u;
  u.ProgramExecuteTimeout = -1;
  EXPECT_EQ(u.Validate().Message(), "поле ProgramExecuteTimeout невалидно");
  u.ProgramExecuteTimeout = 1;
  EXPECT_TRUE(u.Validate().ok());
}

}  // namespace
}  // namespace gripton_remote_control::app_context::context_types
