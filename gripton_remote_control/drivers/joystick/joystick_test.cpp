/*
 * Checks the joystick driver against simulated pads inside the test process. A test creates a pad,
 * opens it by number and compares snapshots from Read with what the pad was told to send. Events
 * arrive on the driver's reader thread, so changes made after Open are awaited with Eventually,
 * while the initial state can be compared at once. The cases cover the first snapshot, ignored
 * events, closing, unplugging and failing opens.
 */
#include "gripton_remote_control/drivers/joystick/joystick.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/sim_joystick/sim_joystick.h"

namespace gripton_remote_control::drivers::joystick {
namespace {

using namespace std::chrono_literals;

// Bounded wait for the reader thread to catch up with what the device sent.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    // The condition is tested before the deadline, so one that already holds returns at once; a
    // condition that never holds costs about ten seconds.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class JoystickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Open uses plain /dev/input paths, so the system calls of this very process must be
    // redirected to the simulation.
    ASSERT_TRUE(tests::sim::Testbed::InProcessEmulation());
    auto tb = tests::sim::Testbed::Create();
    ASSERT_TRUE(tb) << tb.error();
    testbed_ = std::move(*tb);
  }

  tests::sim::SimJoystick& AddPad(tests::sim::JoystickOptions options = {}) {
    auto pad = tests::sim::SimJoystick::Create(*testbed_, std::move(options));
    EXPECT_TRUE(pad) << pad.error();
    pads_.push_back(std::move(*pad));
    // The reference stays valid when more pads are added, because the vector holds pointers and
    // the pads themselves do not move.
    return *pads_.back();
  }

  State StateOf(const Joystick& js) { return js.Read().first; }

  // Declared before pads_ so that it is destroyed after them: members go in reverse order, and
  // each pad was created on this testbed.
  std::unique_ptr<tests::sim::Testbed> testbed_;
  std::vector<std::unique_ptr<tests::sim::SimJoystick>> pads_;
};

TEST_F(JoystickTest, OpenReportsTheDeviceAndItsInitialState) {
  auto& pad = AddPad({.name = "Sony Interactive Entertainment Wireless Controller", .axes = 8, .buttons = 11});
  // Held before the open: the kernel's initial-state records report it.
  ASSERT_TRUE(pad.SetButton(3, true));
  ASSERT_TRUE(pad.SetAxis(1, -1000));

  auto js = Open(0);
  ASSERT_TRUE(js) << js.error().Message();
  EXPECT_EQ((*js)->AxisCount(), 8);
  EXPECT_EQ((*js)->ButtonCount(), 11);
  EXPECT_EQ((*js)->Name(), "Sony Interactive Entertainment Wireless Controller");
  auto [first, err] = (*js)->Read();
  EXPECT_FALSE(err) << err.Message();
  // Open takes what the device has ready, so the first snapshot is already the real state.
  EXPECT_EQ(first, (State{{0, -1000, 0, 0, 0, 0, 0, 0}, 1u << 3})) << ::testing::PrintToString(first.AxisData);
}

// The driver asks for up to 255 bytes into a zeroed buffer and takes the name up to the first zero
// byte, so the size must be exactly 25.
TEST_F(JoystickTest, NameOfTwentyFiveCharactersComesWithoutPadding) {
  AddPad({.name = "Microsoft X-Box One S pad"});
  auto js = Open(0);
  ASSERT_TRUE(js) << js.error().Message();
  EXPECT_EQ((*js)->Name().size(), 25u);
  EXPECT_EQ((*js)->Name(), "Microsoft X-Box One S pad");
}

TEST_F(JoystickTest, EventsUpdateTheStateAndOutOfRangeOnesChangeNothing) {
  // With 40 buttons the pad really has a button 32, so ignoring it tests the 32-bit limit of the
  // state and not a missing button.
  auto& pad = AddPad({.axes = 3, .buttons = 40});
  auto js = Open(0);
  ASSERT_TRUE(js) << js.error().Message();
  const std::vector<js_event> script{
      {1, 1, JS_EVENT_BUTTON, 0},      // pressed
      {2, 2, JS_EVENT_BUTTON, 31},     // any value but 0 presses
      {3, 1, JS_EVENT_BUTTON, 32},     // beyond the 32 buttons a state holds
      {4, 1, JS_EVENT_BUTTON, 40},
      {5, 32767, JS_EVENT_AXIS, 2},
      {6, -32767, JS_EVENT_AXIS, 0},
      {7, 1234, JS_EVENT_AXIS, 3},     // beyond the axis count
      {8, 500, JS_EVENT_AXIS, 200},
      {9, 0, JS_EVENT_BUTTON, 0},      // released again
      {10, 1, JS_EVENT_BUTTON | JS_EVENT_INIT, 5},
  };
  ASSERT_TRUE(pad.Play(script));
  // Button 0 was pressed and released, so its bit is clear; 31 and 5 remain. Button 5 comes last
  // in the script, so once its bit shows, all earlier events have been handled.
  const State want{{-32767, 0, 32767}, (1u << 31) | (1u << 5)};
  EXPECT_TRUE(Eventually([&] { return StateOf(**js) == want; }))
      << ::testing::PrintToString(StateOf(**js).AxisData) << " " << StateOf(**js).Buttons;
  // Ignored events must not end the reader.
  EXPECT_FALSE((*js)->Read().second);
}

TEST_F(JoystickTest, ReadAfterCloseGivesTheLastStateAndAnError) {
  auto& pad = AddPad({.axes = 2, .buttons = 2});
  auto js = Open(0);
  ASSERT_TRUE(js) << js.error().Message();
  ASSERT_TRUE(pad.SetAxis(1, 700));
  // Needed before Close: the reader looks at the stop signal before the device, so an event still
  // waiting then would be lost.
  ASSERT_TRUE(Eventually([&] { return StateOf(**js).AxisData == std::vector<int>{0, 700}; }));

  (*js)->Close();
  auto [state, err] = (*js)->Read();
  EXPECT_EQ(state, (State{{0, 700}, 0}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read /dev/input/js0: file already closed");
  (*js)->Close();  // a second close does nothing
  // Closed means closed: nothing the device sends reaches the state any more.
  ASSERT_TRUE(pad.SetAxis(1, -700));
  // No wait is needed, since Close has joined the reader and nothing can change the state any
  // more.
  EXPECT_EQ((*js)->Read().first, (State{{0, 700}, 0}));
  // The device can be opened again.
  auto again = Open(0);
  ASSERT_TRUE(again) << again.error().Message();
  // The value sent while nothing was open comes back through the initial state of the new
  // descriptor.
  EXPECT_TRUE(Eventually([&] { return StateOf(**again).AxisData == std::vector<int>{0, -700}; }));
}

TEST_F(JoystickTest, UnplugEndsTheReaderAndAPlugInIsANewDevice) {
  auto& pad = AddPad({.axes = 2, .buttons = 4});
  auto js = Open(0);
  ASSERT_TRUE(js) << js.error().Message();
  ASSERT_TRUE(pad.SetButton(2, true));
  // Makes sure the press is in the state before the unplug, so the later check has something to
  // preserve.
  ASSERT_TRUE(Eventually([&] { return StateOf(**js).Buttons == 1u << 2; }));

  pad.Unplug();
  // The reader notices the unplug by a failing read and stores the error just before it ends, so
  // its arrival has to be awaited.
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>((*js)->Read().second); }));
  EXPECT_EQ((*js)->Read().first.Buttons, 1u << 2);  // the last state stays
  auto gone = Open(0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "open /dev/input/js0: no such file or directory");

  pad.Plug();
  auto fresh = Open(0);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // The button was never released, so the replugged pad still reports it as held: bit 2, value 4.
  EXPECT_TRUE(Eventually([&] { return StateOf(**fresh).Buttons == 1u << 2; }));
  // Only a new Open gives a live joystick; the old object's reader has ended and its error stays.
  EXPECT_TRUE((*js)->Read().second);  // the old one stays dead
}

TEST_F(JoystickTest, OpenFailsWithTheSystemsError) {
  auto none = Open(1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "open /dev/input/js1: no such file or directory");

  // A node that answers no joystick request.
  const std::filesystem::path node = testbed_->RootDir() + "/dev/input/js2";
  std::filesystem::create_directories(node.parent_path());
  // Opening a FIFO for reading without blocking succeeds even with no writer, so Open gets past
  // that step and fails at its first ioctl.
  ASSERT_EQ(::mkfifo(node.c_str(), 0666), 0);
  auto notPad = Open(2);
  ASSERT_FALSE(notPad);
  // The message names the step that failed and carries no path, unlike the errors of the open
  // step.
  EXPECT_EQ(notPad.error().Message(), "ioctl: inappropriate ioctl for device");
}

}  // namespace
}  // namespace gripton_remote_control::drivers::joystick
