// The configuration object under many threads at once (run under
// ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/app_context/config_reader.h"
#include "gripton_remote_control/app_context/test_support.h"

namespace gripton_remote_control::app_context {
namespace {

namespace ct = context_types;
using Status = ct::ServiceConnectorStatus;

// Each test gets a new fixture. The base SetUp runs first, then a valid configuration is written,
// and only then is the context built and initialised from it. All threads of a test share this one
// context through the captured `this`, and ctx_ itself is not reassigned after SetUp, so only the
// context's own locking is under test.
class Shared : public testing::ConfDirs {
 protected:
  void SetUp() override {
    ConfDirs::SetUp();
    WriteValid();
    ctx_ = std::make_unique<AppContext>(Env());
    ASSERT_TRUE(ctx_->Init().ok());
  }
  std::unique_ptr<AppContext> ctx_;
};

TEST_F(Shared, ConnectorStateWriter) {
  ctx_->SetServiceConnectorState("1234", Status::CONNECTED, true, "https://dl", "");
  auto s = ctx_->GetServiceConnectorState();
  EXPECT_EQ(s.Status, Status::CONNECTED);
  EXPECT_EQ(s.Token, "1234");
  EXPECT_EQ(s.Link, "https://rc.example.org/device?pin=1234");
  EXPECT_EQ(s.QrCode, "QR(https://rc.example.org/device?pin=1234)");
  EXPECT_TRUE(s.IsAvailableNewVersion);
  EXPECT_EQ(s.NewVersionDowloadLink, "https://dl");
  EXPECT_EQ(s.DeviceModel, "") << "never set";

  // From here QR creation fails. The link must still follow the new token, so for one state the
  // link names 5678 while the code still shows 1234.
  failQr_ = true;
  ctx_->SetServiceConnectorState("5678", Status::CONNECTED, false, "", "");
  s = ctx_->GetServiceConnectorState();
  EXPECT_EQ(s.Link, "https://rc.example.org/device?pin=5678");
  EXPECT_EQ(s.QrCode, "QR(https://rc.example.org/device?pin=1234)") << "a failed code keeps the previous one";
  EXPECT_TRUE(testing::LogCapture::Has("Ошибка создания qr-code для удаленного доступа"));

  // An empty token clears link and code together, even though the previous call had kept an old
  // code. An empty link next to a leftover code would be the mismatch that the readers in the next
  // test look for.
  ctx_->SetServiceConnectorState("", Status::DISCONNECTED, false, "", "сервис закрыл соединение");
  s = ctx_->GetServiceConnectorState();
  EXPECT_EQ(s.Link, "");
  EXPECT_EQ(s.QrCode, "");
  EXPECT_EQ(s.DisconnectReason, "сервис закрыл соединение");
}

TEST_F(Shared, ReadersAndWritersAtOnce) {
  constexpr int kRounds = 200;
  std::atomic<bool> inconsistent{false};
  std::vector<std::thread> threads;

  // Readers: every copy is one consistent state.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto st = ctx_->GetServiceConnectorState();
        // The expected link and code are derived from the token in the same copy, so the check
        // needs no knowledge of which round the writer has reached. Token "7" must come with the
        // link ending in pin=7 and the QR text around that link; an empty token must come with
        // both empty.
        const std::string link = st.Token.empty() ? "" : "https://rc.example.org/device?pin=" + st.Token;
        if (st.Link != link || st.QrCode != (link.empty() ? "" : "QR(" + link + ")")) inconsistent = true;
        (void)ctx_->GetDeviceConfig();
        (void)ctx_->GetSettings();
        (void)ctx_->GetSystemSettings().ServoDriveSpeed;
        (void)ctx_->GetGamePadConfig().SelectedAlias;
        (void)ctx_->GetUserSettings();
        (void)ctx_->GetProgramExecuteSettings();
        (void)ctx_->GetBlockAction().IsBlocked();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Every third round sends an empty token, so readers meet the switch between empty and
      // filled states in both directions, not just one token replacing another.
      ctx_->SetServiceConnectorState(i % 3 == 0 ? "" : std::to_string(i), Status::CONNECTED, false, "", "");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ctx_->SetServoDriveSpeed(i);
      ctx_->SetGamepadIsConnected(i % 2 == 0);
      ctx_->GetBlockAction().EnableBlockAction(ct::BlockActionType::DEMO_LAUNCHED);
      ctx_->GetBlockAction().DisableBlockAction(ct::BlockActionType::DEMO_LAUNCHED);
    }
  });
  threads.emplace_back([&] {
    for (int i = 1; i <= 10; ++i) {
      // Both claw values are set in memory first, and UpdateDeviceConfig then has to carry them to
      // the file while the next thread rewrites the same file.
      ctx_->SetServoCalibrateValue(ct::GTServo::Claw, static_cast<ct::Angle>(i));
      ctx_->SetServoIsCalibrate(ct::GTServo::Claw, true);
      EXPECT_TRUE(ctx_->UpdateDeviceConfig().ok());
    }
  });
  threads.emplace_back([&] {
    for (int i = 1; i <= 10; ++i) {
      // A new reader each round gives this thread its own loaded document, so the only things
      // shared with the other writers are the file and the context.
      auto r = ConfigReader::NewReader((exeDir_ / "conf").string(), "conf.ini", *ctx_);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->UpdateUserSettings({"a1b2c3", "default", i, true, 10 + i}).second.ok());
      ct::GamePadConfig g;
      g.SelectedDeviceName = std::string(ct::KnownGamepadDeviceNames[i % 3]);
      g.Default = "Usb_gamepad_default";
      EXPECT_TRUE(ctx_->SetGamePadConfig(g).ok());
      // The servo records of `count` are left at their defaults. The claw calibration written by
      // the other thread must survive this update, which the final checks on both values confirm.
      ct::GTDeviceConfig count;
      count.ServodriveCount = 4 + i % 3;
      count.ServodriveModel = "mg996";
      EXPECT_TRUE(r->UpdateGTDeviceConfig(count).ok());
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_FALSE(inconsistent) << "a reader saw a half-written cloud-link state";
  // One thread sets each of these values in increasing rounds, so after the joins the last round
  // decides: speed 199, calibration 10, timeout 10 + 10 = 20 and count 4 + 1 = 5.
  EXPECT_EQ(ctx_->GetSystemSettings().ServoDriveSpeed, kRounds - 1);
  EXPECT_EQ(ctx_->GetDeviceConfig().Claw.CalibrateValue, 10);
  EXPECT_EQ(ctx_->GetUserSettings().ProgramExecuteTimeout, 20);
  EXPECT_EQ(ctx_->GetDeviceConfig().ServodriveCount, 4 + 10 % 3);
  EXPECT_FALSE(ctx_->GetBlockAction().IsBlocked());

  // The file holds every writer's last word.
  AppContext reread(Env());
  // A second context built from the same directory sees only what was saved, so a value that
  // reached memory but was overwritten in the file by another writer fails here.
  ASSERT_TRUE(reread.Init().ok());
  EXPECT_EQ(reread.GetUserSettings().ProgramExecuteTimeout, 20);
  EXPECT_EQ(reread.GetDeviceConfig().Claw.CalibrateValue, 10);
  EXPECT_EQ(reread.GetDeviceConfig().ServodriveCount, 4 + 10 % 3);
  EXPECT_EQ(reread.GetGamePadConfig().SelectedDeviceName, std::string(ct::KnownGamepadDeviceNames[10 % 3]));
}

}  // namespace
}  // namespace gripton_remote_control::app_context
