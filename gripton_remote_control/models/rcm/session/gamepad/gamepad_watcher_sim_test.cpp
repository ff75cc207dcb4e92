// The watcher on the simulated gamepad (tests/support/sim_joystick): the real
// joystick reader, plugged in and out while the watcher runs, with the
// shipped alias file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gripton_remote_control/app_context/test_support.h"
#include "gripton_remote_control/models/rcm/session/gamepad/gamepad_watcher.h"
#include "tests/support/sim_joystick/sim_joystick.h"

namespace gripton_remote_control::models::rcm::session::gamepad {
namespace {

using namespace std::chrono_literals;
namespace ct = app_context::context_types;
using Change = GamepadButtonChangeStateEvent;

std::string ShippedAliases() {
  return app_context::testing::ReadFile(std::filesystem::path(GR_REPO_DIR) / "conf" / "gamepad_aliases.json");
}

TEST(ShippedAliases, EveryKnownPadHasEveryRoutedControl) {
  const auto aliases = nlohmann::json::parse(ShippedAliases());
  const std::vector<std::string> routed = {
      "analog_arrow_horizontal", "stick_1_horizontal", "analog_arrow_vertical", "stick_1_vertical",
      "stick_2_vertical",        "Y",                  "A",                     "stick_2_horizontal",
      "X",                       "B",                  "lb",                    "rb",
      "lt",                      "rt",                 "start",                 "setting"};
  for (std::string_view pad : ct::KnownGamepadDeviceNames) {
    ASSERT_TRUE(aliases.contains(pad)) << pad;
    for (const auto& alias : routed) {
      const auto& entry = aliases[std::string(pad)];
      EXPECT_TRUE(entry["Buttons"].contains(alias) || entry["Axes"].contains(alias)) << pad << " has no " << alias;
    }
  }
}

class SimulatedPadTest : public app_context::testing::ConfDirs {
 protected:
  void SetUp() override {
    ConfDirs::SetUp();
    ASSERT_TRUE(tests::sim::Testbed::InProcessEmulation());
    auto tb = tests::sim::Testbed::Create();
    ASSERT_TRUE(tb) << tb.error();
    testbed_ = std::move(*tb);
    WriteConf(app_context::testing::Replace(app_context::testing::kValidConf, "Autodetect         = false",
                                            "Autodetect         = true"));
    WriteAliases(ShippedAliases());
    context_ = std::make_unique<app_context::AppContext>(Env());
    ASSERT_FALSE(context_->Init());
  }
  void TearDown() override {
    watcher_.reset();
    pad_.reset();
    testbed_.reset();
    ConfDirs::TearDown();
  }

  types::Feedback NextEvent() {
    auto r = events_.RecvFor(10s);
    EXPECT_TRUE(r.ok()) << "no system event";
    return r.ok() ? *r : types::Feedback{};
  }
  // Returns once the watcher has finished the cycle it is in: it takes a
  // control message (which it ignores) only between cycles.
  void Settled() { ASSERT_EQ(control_.SendFor(types::ServiceMessage{}, 10s), platform::ChanStatus::kOk); }
  std::optional<Change> NextChange(const std::string& alias) {
    auto r = pool_.at(alias).RecvFor(10s);
    if (!r.ok()) return std::nullopt;
    return *r;
  }

  std::unique_ptr<tests::sim::Testbed> testbed_;
  std::unique_ptr<tests::sim::SimJoystick> pad_;
  std::unique_ptr<app_context::AppContext> context_;
  ListenerPool pool_{{"rt", {}}, {"A", {}}, {"stick_1_vertical", {}}};
  platform::Chan<types::ServiceMessage> control_;
  platform::Chan<types::Feedback> events_;
  std::unique_ptr<gamepadWatcher> watcher_;
};

TEST_F(SimulatedPadTest, PlugAndUnplugWhileTheWatcherRuns) {
  // The kernel's name of the pad; the triggers rest at full negative travel.
  auto pad = tests::sim::SimJoystick::Create(*testbed_, {.name = "Microsoft X-Box One S pad", .axes = 8,
                                                          .buttons = 11, .plugged = false});
  ASSERT_TRUE(pad) << pad.error();
  pad_ = std::move(*pad);
  // Unplugged: only the state is kept, for the next open to report.
  pad_->Play(std::vector<js_event>{{0, -32767, JS_EVENT_AXIS, 2}, {0, -32767, JS_EVENT_AXIS, 5}});
  GamepadWatcherEnv env;
  env.Context = context_.get();
  watcher_ = std::make_unique<gamepadWatcher>(pool_, platform::Chan<types::Feedback>::Nil(), env);
  ASSERT_FALSE(watcher_->Pooling(control_, events_));
  EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_DISCONNECT);

  // First plug-in: only recorded, the triggers at rest included.
  pad_->Plug();
  EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_CONNECT);
  Settled();
  EXPECT_EQ(context_->GetGamePadConfig().SelectedDeviceName, "Microsoft_X_Box_One_S_pad");
  EXPECT_TRUE(context_->GetSystemSettings().GamepadIsConnected);
  pad_->Unplug();
  // A trigger at rest is released already: the loss has nothing to release
  // (a hand-off nobody took would hold the report back).
  EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_DISCONNECT);

  // Plugged in again with the stick pushed and A held: the state the pad
  // reports at the open is where it starts, the triggers at rest included, so
  // nothing is handed on (a hand-off nobody took would hold every later one).
  pad_->Play(std::vector<js_event>{{0, 1, JS_EVENT_BUTTON, 0}, {0, 32767, JS_EVENT_AXIS, 1}});
  pad_->Plug();
  EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_CONNECT);
  Settled();

  // Moved while plugged in: changes from that state.
  ASSERT_TRUE(pad_->SetAxis(5, 32767));
  EXPECT_EQ(NextChange("rt"), (Change{"rt", 0, 1, "axis"}));
  ASSERT_TRUE(pad_->SetButton(0, false));
  EXPECT_EQ(NextChange("A"), (Change{"A", 0, 0, "button"}));

  // Unplugged with the stick and the trigger held: both return to rest, then
  // the loss is reported.
  pad_->Unplug();
  EXPECT_EQ(NextChange("stick_1_vertical"), (Change{"stick_1_vertical", 0, 0, "axis"}));
  EXPECT_EQ(NextChange("rt"), (Change{"rt", 0, 0, "axis"}));
  EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_DISCONNECT);
  EXPECT_FALSE(context_->GetSystemSettings().GamepadIsConnected);
}

// With the pad absent the watcher waits for the device directory: a pad
// plugged in then is found through that (it would look again on its own only
// after an hour), and "REBOOT_GAMEPAD" is still taken.
TEST_F(SimulatedPadTest, PadPluggedInWhileTheWatcherWaitsIsFound) {
  auto pad = tests::sim::SimJoystick::Create(*testbed_, {.name = "Microsoft X-Box One S pad", .plugged = false});
  ASSERT_TRUE(pad) << pad.error();
  pad_ = std::move(*pad);
  GamepadWatcherEnv env;
  env.Context = context_.get();
  env.AbsentRecheck = 1h;
  watcher_ = std::make_unique<gamepadWatcher>(pool_, platform::Chan<types::Feedback>::Nil(), env);
  ASSERT_FALSE(watcher_->Pooling(control_, events_));
  EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_DISCONNECT);
  Settled();
  types::ServiceMessage reboot;
  reboot.Body.Signal = types::signal::REBOOT_GAMEPAD;
  ASSERT_EQ(control_.SendFor(reboot, 10s), platform::ChanStatus::kOk);
  Settled();
  EXPECT_EQ(pad_->Opens(), 0);

  pad_->Plug();
  EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_CONNECT);
  Settled();
  ASSERT_TRUE(pad_->SetAxis(5, 32767));
  EXPECT_EQ(NextChange("rt"), (Change{"rt", 0, 1, "axis"}));

  // Unplugged and plugged in again: lost, then found again the same way.
  pad_->Unplug();
  EXPECT_EQ(NextChange("rt"), (Change{"rt", 0, 0, "axis"}));
  EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_DISCONNECT);
  Settled();
  pad_->Plug();
  EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_CONNECT);
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::session::gamepad
