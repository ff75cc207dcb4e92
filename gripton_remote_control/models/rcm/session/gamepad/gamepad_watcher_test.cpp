#include "gripton_remote_control/models/rcm/session/gamepad/gamepad_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "gripton_remote_control/app_context/test_support.h"

namespace gripton_remote_control::models::rcm::session::gamepad {

// Printed by the failure messages.
void PrintTo(const GamepadButtonChangeStateEvent& c, std::ostream* os) {
  *os << "{" << c.Button << " " << c.Type << " button " << c.ValueButton << " axis " << c.ValueAxis << "}";
}

namespace {

using namespace std::chrono_literals;
using drivers::joystick::Joystick;
using drivers::joystick::State;
namespace ct = app_context::context_types;

using Change = GamepadButtonChangeStateEvent;
Change Button(std::string alias, int64_t v) { return {std::move(alias), v, 0, std::string(ButtonType)}; }
Change Axis(std::string alias, double v) { return {std::move(alias), 0, v, std::string(AxisType)}; }

TEST(AxisZones, RawValuesRoundToThreeLevels) {
  const struct {
    int raw;
    float want;
  } cases[] = {{0, 0},      {6553, 0},   {6554, 1},      {-6553, 0}, {-6554, -1},
               {-256, 0},   {-255, 0},   {32767, 1},     {-32767, -1}, {-32768, -1}, {16000, 1}};
  for (const auto& c : cases) EXPECT_EQ(RoundAxis(AxisValue(c.raw)), c.want) << c.raw;
  // -256 is a stick at rest on some pads, 32767 full deflection either way.
  EXPECT_EQ(AxisValue(-256), 0.0f);
  EXPECT_EQ(AxisValue(32767), 1.0f);
  EXPECT_EQ(AxisValue(-32767), -1.0f);
}

TEST(GamepadNames, ComparedWithEverythingButLettersAndDigitsAsUnderscore) {
  EXPECT_EQ(ComparableGamepadName("Microsoft X-Box One S pad"), "Microsoft_X_Box_One_S_pad");
  EXPECT_EQ(ComparableGamepadName("Microsoft_X_Box_One_S_pad"), "Microsoft_X_Box_One_S_pad");
  EXPECT_EQ(ComparableGamepadName("Sony Interactive Entertainment Wireless Controller"),
            "Sony_Interactive_Entertainment_Wireless_Controller");
  EXPECT_EQ(ComparableGamepadName("Pad\xc3\xa9 2"), "Pad___2");  // every byte of a non-ASCII letter
}

// A gamepad in memory that the test plugs, unplugs and moves; the watcher
// reads it whenever its cycle comes.
class FakePad {
 public:
  FakePad(std::string name, int axes, int buttons) : name_(std::move(name)), axes_(axes), buttons_(buttons) {
    state_.AxisData.assign(static_cast<size_t>(axes), 0);
  }

  void Plug() {
    std::lock_guard lock(mu_);
    plugged_ = true;
    gone_ = false;
  }
  void Unplug() {
    std::lock_guard lock(mu_);
    plugged_ = false;
    gone_ = true;
  }
  void SetButtons(uint32_t bits) {
    std::lock_guard lock(mu_);
    state_.Buttons = bits;
  }
  void SetAxis(size_t n, int v) {
    std::lock_guard lock(mu_);
    state_.AxisData.at(n) = v;
  }
  int Opens() const { return opens_.load(); }
  // Waits until the open handle has been read: the watcher has recorded the
  // first state, so a change made now is a change.
  bool WaitFirstRead() {
    std::unique_lock lock(mu_);
    // The first read is the state at the open, taken before the connection
    // is reported; the second is the first cycle's, after the aliases.
    return read_.wait_for(lock, 10s, [&] { return readsSinceOpen_ > 1; });
  }
  int Closes() const { return closes_.load(); }

  std::expected<std::unique_ptr<Joystick>, platform::Error> Open(int id) {
    EXPECT_EQ(id, 0);
    std::lock_guard lock(mu_);
    if (!plugged_) return std::unexpected(platform::Error::New("open /dev/input/js0: no such file or directory"));
    gone_ = false;
    ++opens_;
    readsSinceOpen_ = 0;
    return std::make_unique<Handle>(this);
  }

 private:
  class Handle final : public Joystick {
   public:
    explicit Handle(FakePad* pad) : pad_(pad) {}
    int AxisCount() const override { return pad_->axes_; }
    int ButtonCount() const override { return pad_->buttons_; }
    void Close() override {
      if (!closed_.exchange(true)) ++pad_->closes_;
    }
    std::string Name() const override { return pad_->name_; }
    std::pair<State, platform::Error> Read() const override {
      std::lock_guard lock(pad_->mu_);
      ++pad_->readsSinceOpen_;
      pad_->read_.notify_all();
      if (pad_->gone_ || closed_) return {pad_->state_, platform::Error::New("read /dev/input/js0: EOF")};
      return {pad_->state_, {}};
    }

   private:
    FakePad* pad_;
    std::atomic<bool> closed_{false};
  };

  const std::string name_;
  const int axes_;
  const int buttons_;
  mutable std::mutex mu_;
  std::condition_variable read_;
  int readsSinceOpen_ = 0;
  bool plugged_ = false;
  bool gone_ = false;
  State state_;
  std::atomic<int> opens_{0};
  std::atomic<int> closes_{0};
};

constexpr char kAliases[] = R"({
  "Microsoft_X_Box_One_S_pad": {"Buttons": {"A": 0, "B": 1}, "Axes": {"stick_1_horizontal": 0, "lt": 2}},
  "Usb_gamepad_default": {"Buttons": {"A": 2, "B": 3, "b31": 31, "b35": 35}, "Axes": {"stick_1_horizontal": 1}},
  "Sony_Interactive_Entertainment_Wireless_Controller": {"Buttons": {"A": 5}, "Axes": {"stick_1_horizontal": 3}}
})";

class WatcherTest : public app_context::testing::ConfDirs {
 protected:
  void SetUp() override {
    ConfDirs::SetUp();
    WriteConf(app_context::testing::kValidConf);
    WriteAliases(kAliases);
    context_ = std::make_unique<app_context::AppContext>(Env());
    ASSERT_FALSE(context_->Init());
  }
  void TearDown() override {
    watcher_.reset();
    ConfDirs::TearDown();
  }

  // Autodetect off selects `device`'s aliases.
  void Select(std::string device, bool autodetect = false) {
    ct::GamePadConfig cfg;
    cfg.Autodetect = autodetect;
    cfg.SelectedDeviceName = device;
    cfg.Default = "Usb_gamepad_default";
    ASSERT_FALSE(context_->SetGamePadConfig(cfg));
  }

  // The fake pad makes no device node, so by default the watcher looks for
  // it every cycle; with `deviceDir` it waits for that directory to change
  // while the pad is absent, and looks again on its own only after an hour.
  void Start(FakePad& pad, std::vector<std::string> aliases = {"A", "B", "stick_1_horizontal", "lt", "b31", "b35"},
             std::string deviceDir = "") {
    for (auto& a : aliases) pool_[a] = platform::Chan<Change>();
    GamepadWatcherEnv env;
    env.Open = [&pad](int id) { return pad.Open(id); };
    env.DeviceDir = std::move(deviceDir);
    env.AbsentRecheck = 1h;
    env.Context = context_.get();
    watcher_ = std::make_unique<gamepadWatcher>(pool_, platform::Chan<types::Feedback>::Nil(), env);
    ASSERT_FALSE(watcher_->Pooling(control_, events_));
  }

  types::Feedback NextEvent() {
    auto r = events_.RecvFor(10s);
    EXPECT_TRUE(r.ok()) << "no system event";
    return r.ok() ? *r : types::Feedback{};
  }
  std::optional<Change> NextChange(const std::string& alias) {
    auto r = pool_.at(alias).RecvFor(10s);
    if (!r.ok()) return std::nullopt;
    return *r;
  }
  // Waits until the watcher has opened the pad and recorded its first state:
  // the connection event comes first, and a change made afterwards is seen.
  void Connected(FakePad& pad) {
    EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_CONNECT);
    EXPECT_TRUE(pad.WaitFirstRead());
  }

  // The pads outlive the watcher, which reads them from its own thread.
  FakePad& NewPad(std::string name, int axes, int buttons) {
    pads_.push_back(std::make_unique<FakePad>(std::move(name), axes, buttons));
    return *pads_.back();
  }

  std::vector<std::unique_ptr<FakePad>> pads_;
  std::unique_ptr<app_context::AppContext> context_;
  ListenerPool pool_;
  platform::Chan<types::ServiceMessage> control_;
  platform::Chan<types::Feedback> events_;
  std::unique_ptr<gamepadWatcher> watcher_;
};

TEST_F(WatcherTest, AbsentGamepadIsReportedOnceThenItsConnection) {
  FakePad& pad = NewPad("Generic pad", 4, 8);
  Select("Usb_gamepad_default");
  Start(pad);
  const auto gone = NextEvent();
  EXPECT_EQ(gone.Event, types::event::GAMEPAD_DISCONNECT);
  EXPECT_EQ(gone.TypeMessage, types::type_message::Device);
  EXPECT_FALSE(context_->GetSystemSettings().GamepadIsConnected);
  // Whatever many cycles pass without a pad, the next event is the connection.
  pad.Plug();
  const auto connected = NextEvent();
  EXPECT_EQ(connected.Event, types::event::GAMEPAD_CONNECT);
  EXPECT_EQ(connected.TypeMessage, types::type_message::Device);
  EXPECT_TRUE(pad.WaitFirstRead());  // the flag is set after the report
  EXPECT_TRUE(context_->GetSystemSettings().GamepadIsConnected);
}

TEST_F(WatcherTest, ChangesGoToTheListenerOfTheirAliasOncePerChange) {
  FakePad& pad = NewPad("Generic pad", 4, 8);
  pad.Plug();
  Select("Usb_gamepad_default");  // A = button 2, B = button 3, stick_1_horizontal = axis 1
  pad.SetButtons(1u << 2);        // held while plugging in: the first cycle only records it
  Start(pad);
  Connected(pad);

  pad.SetAxis(1, 32767);
  EXPECT_EQ(NextChange("stick_1_horizontal"), Axis("stick_1_horizontal", 1));
  // Held: nothing more for A or the stick while B changes.
  pad.SetButtons(1u << 2 | 1u << 3);
  EXPECT_EQ(NextChange("B"), Button("B", 1));
  pad.SetAxis(1, 20000);  // within the same zone
  pad.SetButtons(1u << 3);
  EXPECT_EQ(NextChange("A"), Button("A", 0));
  pad.SetAxis(1, -32767);
  EXPECT_EQ(NextChange("stick_1_horizontal"), Axis("stick_1_horizontal", -1));
  pad.SetAxis(1, -100);
  EXPECT_EQ(NextChange("stick_1_horizontal"), Axis("stick_1_horizontal", 0));
  for (const auto& [alias, queue] : pool_) EXPECT_FALSE(queue.TryRecv().ok()) << alias;
}

TEST_F(WatcherTest, ButtonsFromThirtyTwoOnAreAlwaysReleased) {
  FakePad& pad = NewPad("Generic pad", 4, 40);
  pad.Plug();
  Select("Usb_gamepad_default");  // b31 = button 31, b35 = button 35
  Start(pad, {"b31", "b35", "stick_1_horizontal"});
  Connected(pad);
  pad.SetButtons(0xFFFFFFFFu);
  EXPECT_EQ(NextChange("b31"), Button("b31", 1));
  // The cycle waits for every hand-off: had button 35 changed, the next
  // change would never come.
  pad.SetAxis(1, 32767);
  EXPECT_EQ(NextChange("stick_1_horizontal"), Axis("stick_1_horizontal", 1));
  EXPECT_FALSE(pool_.at("b35").TryRecv().ok());
}

TEST_F(WatcherTest, UnplugReleasesEveryActiveControlThenReportsTheLossAndAPlugInStartsFromThePadsState) {
  FakePad& pad = NewPad("Generic pad", 4, 8);
  pad.Plug();
  Select("Usb_gamepad_default");
  Start(pad);
  Connected(pad);
  pad.SetAxis(1, 32767);
  pad.SetButtons(1u << 2);
  EXPECT_EQ(NextChange("A"), Button("A", 1));
  EXPECT_EQ(NextChange("stick_1_horizontal"), Axis("stick_1_horizontal", 1));

  pad.Unplug();
  EXPECT_EQ(NextChange("A"), Button("A", 0));
  EXPECT_EQ(NextChange("stick_1_horizontal"), Axis("stick_1_horizontal", 0));
  EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_DISCONNECT);
  EXPECT_FALSE(context_->GetSystemSettings().GamepadIsConnected);
  EXPECT_EQ(pad.Closes(), 1);

  // Plugged in again with the button still down: what the pad reports at the
  // open is its starting state, so nothing moves until something changes
  // (an unbuffered hand-off nobody took would hold every later change).
  pad.Plug();
  Connected(pad);
  pad.SetButtons(0);
  EXPECT_EQ(NextChange("A"), Button("A", 0));
  pad.SetAxis(1, 0);
  EXPECT_EQ(NextChange("stick_1_horizontal"), Axis("stick_1_horizontal", 0));
}

// Triggers rest fully out (-32767) on xpad pads and the DualSense; under a
// layout that routes those axes, a pad at rest moves nothing, at the first
// open, after a re-plug and after a re-open by the settings.
TEST_F(WatcherTest, PadAtRestWithTriggersOutMovesNothing) {
  FakePad& pad = NewPad("Microsoft X-Box 360 pad", 8, 11);
  pad.SetAxis(2, -32767);
  pad.SetAxis(5, -32767);
  pad.Plug();
  Select("Microsoft_X_Box_One_S_pad");  // axis 2 is "lt"
  Start(pad);
  for (int round = 0; round < 3; ++round) {
    Connected(pad);
    pad.SetButtons(1u << 0);
    EXPECT_EQ(NextChange("A"), Button("A", 1)) << round;
    pad.SetButtons(0);
    EXPECT_EQ(NextChange("A"), Button("A", 0)) << round;
    if (round == 0) {
      pad.Unplug();
      EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_DISCONNECT);
      pad.Plug();
    } else if (round == 1) {
      types::ServiceMessage reboot;
      reboot.Body.Signal = types::signal::REBOOT_GAMEPAD;
      ASSERT_EQ(control_.SendFor(reboot, 10s), platform::ChanStatus::kOk);
    }
    // A trigger at rest is released: neither the loss nor the re-open has
    // anything of it to release.
    EXPECT_FALSE(pool_.at("lt").TryRecv().ok()) << round;
  }
  // Pressed in: a change from the rest.
  pad.SetAxis(2, 32767);
  EXPECT_EQ(NextChange("lt"), Axis("lt", 1));
}

// A trigger let go returns to its rest at -32767: that is a release, and the
// next pull is a pull again, not the opposite direction. A half pull is no
// pull; a stick resting at the middle keeps its three zones.
TEST_F(WatcherTest, TriggerBackAtItsRestIsARelease) {
  FakePad& pad = NewPad("Microsoft X-Box 360 pad", 8, 11);
  pad.SetAxis(2, -32767);
  pad.Plug();
  Select("Microsoft_X_Box_One_S_pad");  // axis 2 is "lt", axis 0 "stick_1_horizontal"
  Start(pad, {"lt", "stick_1_horizontal"});
  Connected(pad);
  const struct {
    int axis;
    int raw;
    Change want;
  } steps[] = {
      {2, 32767, Axis("lt", 1)},   {2, -32767, Axis("lt", 0)}, {2, 32767, Axis("lt", 1)},
      {2, 0, Axis("lt", 0)},       {2, 32767, Axis("lt", 1)},  {2, -32767, Axis("lt", 0)},
      {0, -32767, Axis("stick_1_horizontal", -1)},            {0, 0, Axis("stick_1_horizontal", 0)},
  };
  for (const auto& step : steps) {
    pad.SetAxis(static_cast<size_t>(step.axis), step.raw);
    EXPECT_EQ(NextChange(step.want.Button), step.want) << step.axis << " " << step.raw;
  }
  for (const auto& [alias, queue] : pool_) EXPECT_FALSE(queue.TryRecv().ok()) << alias;
}

TEST_F(WatcherTest, ChangesWithoutAListenerAreDropped) {
  FakePad& pad = NewPad("Generic pad", 4, 8);
  pad.Plug();
  Select("Usb_gamepad_default");
  Start(pad, {"stick_1_horizontal"});
  Connected(pad);
  pad.SetButtons(0xFF);  // A and B have no listener, buttons 0, 1 and 4-7 no alias
  pad.SetAxis(0, 32767);  // no alias
  pad.SetAxis(1, 32767);
  EXPECT_EQ(NextChange("stick_1_horizontal"), Axis("stick_1_horizontal", 1));
}

TEST_F(WatcherTest, AutodetectFindsTheKernelsNameOfAKnownPad) {
  FakePad& pad = NewPad(" Microsoft X-Box One S pad\n", 8, 11);
  pad.Plug();
  Select("Usb_gamepad_default", /*autodetect=*/true);
  Start(pad);
  Connected(pad);
  const ct::GamePadConfig cfg = context_->GetGamePadConfig();
  EXPECT_TRUE(cfg.Autodetect);
  EXPECT_EQ(cfg.SelectedDeviceName, "Microsoft_X_Box_One_S_pad");  // the alias file's name is stored
  EXPECT_EQ(cfg.Default, "Usb_gamepad_default");
  EXPECT_THAT(app_context::testing::ReadFile(ConfPath()), ::testing::HasSubstr("Microsoft_X_Box_One_S_pad"));
  pad.SetButtons(1u << 1);  // B on this pad
  EXPECT_EQ(NextChange("B"), Button("B", 1));
  pad.SetAxis(2, 32767);
  EXPECT_EQ(NextChange("lt"), Axis("lt", 1));
  // A known pad changes no alias: the next event is the loss.
  pad.Unplug();
  EXPECT_EQ(NextChange("B"), Button("B", 0));
  EXPECT_EQ(NextChange("lt"), Axis("lt", 0));
  EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_DISCONNECT);
}

TEST_F(WatcherTest, AutodetectFallsBackToTheDefaultForAnUnknownPad) {
  FakePad& pad = NewPad("Generic   USB  Joystick", 4, 8);
  pad.Plug();
  Select("Sony_Interactive_Entertainment_Wireless_Controller", /*autodetect=*/true);
  Start(pad);
  EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_CONNECT);
  const auto changed = NextEvent();
  EXPECT_TRUE(pad.WaitFirstRead());
  EXPECT_EQ(changed.Event, types::event::GAMEPAD_CHANGE_ALIAS);
  EXPECT_EQ(changed.TypeMessage, types::type_message::Device);
  EXPECT_EQ(changed.GamepadConfig, context_->GetGamePadConfig());
  EXPECT_EQ(changed.GamepadConfig.SelectedDeviceName, "Usb_gamepad_default");
  pad.SetButtons(1u << 2);
  EXPECT_EQ(NextChange("A"), Button("A", 1));
}

TEST_F(WatcherTest, RebootReopensTheGamepadWithTheNewSelection) {
  FakePad& pad = NewPad("Generic pad", 8, 8);
  pad.Plug();
  Select("Usb_gamepad_default");
  Start(pad);
  Connected(pad);
  pad.SetButtons(1u << 2);
  EXPECT_EQ(NextChange("A"), Button("A", 1));

  Select("Sony_Interactive_Entertainment_Wireless_Controller");  // A = button 5
  types::ServiceMessage reboot;
  reboot.Body.Signal = types::signal::REBOOT_GAMEPAD;
  ASSERT_EQ(control_.SendFor(reboot, 10s), platform::ChanStatus::kOk);
  // Held under the old layout: released under it, before the switch.
  EXPECT_EQ(NextChange("A"), Button("A", 0));
  Connected(pad);
  EXPECT_EQ(pad.Opens(), 2);
  EXPECT_EQ(pad.Closes(), 1);
  pad.SetButtons(1u << 5);
  // Button 2 has no alias now; button 5 is A.
  EXPECT_EQ(NextChange("A"), Button("A", 1));
}

// While the absence is reported the watcher waits: what wakes it is a change
// in the device directory (made later too, if its parent is there) or a
// control message. Where not even the parent can be watched, it keeps looking
// every cycle.
TEST_F(WatcherTest, AbsentPadIsFoundWhenItsDirectoryChanges) {
  struct Case {
    std::string name;
    std::string dir;     // below the test's directory
    bool makeDir;        // the directory appears with the pad
  };
  const std::vector<Case> cases = {
      {"directory there", "input", false},
      {"directory made later", "input", true},
      {"nothing to watch", "no/such/input", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path root = root_ / "dev";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const std::filesystem::path dir = root / c.dir;
    if (!c.makeDir && c.dir == "input") std::filesystem::create_directories(dir);
    FakePad& pad = NewPad("Generic pad", 4, 8);
    Select("Usb_gamepad_default");
    Start(pad, {"A"}, dir.string());
    ASSERT_EQ(NextEvent().Event, types::event::GAMEPAD_DISCONNECT);
    // Between cycles: the absence is reported, the watcher is waiting.
    ASSERT_EQ(control_.SendFor(types::ServiceMessage{}, 10s), platform::ChanStatus::kOk);
    pad.Plug();
    if (c.makeDir) std::filesystem::create_directories(dir);
    if (c.dir == "input") app_context::testing::WriteFile(dir / "js0", "");
    EXPECT_EQ(NextEvent().Event, types::event::GAMEPAD_CONNECT);
    EXPECT_TRUE(pad.WaitFirstRead());
    watcher_.reset();
  }
}

TEST_F(WatcherTest, RebootIsServedWhileThePadIsAbsent) {
  const std::filesystem::path dir = root_ / "input";
  std::filesystem::create_directories(dir);
  FakePad& pad = NewPad("Generic pad", 4, 8);
  Select("Usb_gamepad_default");
  Start(pad, {"A"}, dir.string());
  ASSERT_EQ(NextEvent().Event, types::event::GAMEPAD_DISCONNECT);
  ASSERT_EQ(control_.SendFor(types::ServiceMessage{}, 10s), platform::ChanStatus::kOk);
  // Nothing in the directory changes: only the message makes it look.
  pad.Plug();
  types::ServiceMessage reboot;
  reboot.Body.Signal = types::signal::REBOOT_GAMEPAD;
  ASSERT_EQ(control_.SendFor(reboot, 10s), platform::ChanStatus::kOk);
  Connected(pad);
  EXPECT_EQ(pad.Opens(), 1);
}

TEST_F(WatcherTest, EndsWhileAHandOffWaits) {
  FakePad& pad = NewPad("Generic pad", 4, 8);
  pad.Plug();
  Select("Usb_gamepad_default");
  Start(pad);
  Connected(pad);
  pad.SetButtons(1u << 2);  // nobody takes A's change
  // Observable only through the pad: the watcher reads it while it waits.
  watcher_.reset();
  EXPECT_EQ(pad.Closes(), 1);
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::session::gamepad
