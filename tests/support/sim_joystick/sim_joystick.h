// A simulated gamepad at the kernel boundary: "/dev/input/jsN" for code that reads the Linux
// joystick interface, in the umockdev testbed of tests/support/sim_i2c (one testbed serves a
// whole process). The real reader code runs unchanged against it.
//
// How it works. The device node in the testbed is a FIFO whose write end this object holds,
// so the client's poll() and read() are the kernel's own; a umockdev ioctl handler answers
// JSIOCGAXES, JSIOCGBUTTONS and JSIOCGNAME(len). Events are the kernel's 8-byte js_event
// records, written from a script (Play) or by the helpers that press buttons and move axes.
// Like the kernel, every open is answered with the initial state (one JS_EVENT_INIT record per
// button, then per axis) before anything else; an open counts at the client's first ioctl
// request (a reader asks for the counts and the name before it reads). Unplug() takes the node and the sysfs entries
// away and hangs up open descriptors (their read() reports end of file, their ioctl() ENODEV);
// Plug() brings a new device back with the same number.
//
// Who can open it: this process when it runs under umockdev's preload (link `sim_joystick`,
// which brings the `sim_i2c` start-up hook), and children started with the testbed's
// ChildEnvironment().
//
// Example:
//   auto tb = tests::sim::Testbed::Create();
//   auto pad = tests::sim::SimJoystick::Create(**tb, {.name = "Microsoft X-Box One S pad"});
//   ... code under test opens "/dev/input/js0" ...
//   (*pad)->SetAxis(0, 32767);
//   (*pad)->Unplug();
#pragma once

#include <linux/joystick.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sim_i2c/sim_i2c.h"

// The kernel's joystick ABI, which the simulation and the reader share.
static_assert(JSIOCGAXES == 0x80016a11);
static_assert(JSIOCGBUTTONS == 0x80016a12);
static_assert(JSIOCGNAME(255) == 0x80ff6a13);
static_assert(sizeof(js_event) == 8);

namespace tests::sim {

struct JoystickOptions {
  int number = 0;                                // N of /dev/input/jsN
  std::string name = "Microsoft X-Box One S pad";  // the JSIOCGNAME answer (at most 255 bytes are sent)
  int axes = 8;                                  // JSIOCGAXES (0..255)
  int buttons = 11;                              // JSIOCGBUTTONS (0..255)
  bool plugged = true;                           // present from the start
  // Axes that do not rest at 0, as {axis, value}: the triggers of xpad pads and
  // the DualSense rest fully out, at -32767.
  std::vector<std::pair<int, int16_t>> resting_axes;
};

namespace internal {
struct JoystickHandlerLife;
}

class SimJoystick {
 public:
  // Adds the device to `testbed`, which must outlive it.
  static std::expected<std::unique_ptr<SimJoystick>, std::string> Create(Testbed& testbed,
                                                                        JoystickOptions options = {});
  ~SimJoystick();
  SimJoystick(const SimJoystick&) = delete;
  SimJoystick& operator=(const SimJoystick&) = delete;

  std::string DevicePath() const;  // "/dev/input/jsN"
  const JoystickOptions& Options() const { return options_; }

  // Unplugging hangs up every open descriptor; plugging in makes a new device (descriptors
  // from before stay dead). The button and axis state is kept across both.
  void Unplug();
  void Plug();
  bool Plugged() const;

  // Writes the records in order, as the device would report them, and applies the button and
  // axis events among them to the state that later opens report. Records may name buttons or
  // axes the device does not have. False when unplugged or the pipe is full.
  bool Play(std::span<const js_event> script);
  // One button or axis event with the next time stamp.
  bool SetButton(uint8_t number, bool pressed);
  bool SetAxis(uint8_t number, int16_t value);

  // The state that the next open reports.
  std::vector<int16_t> Axes() const;
  std::vector<bool> Buttons() const;

  // How many clients have opened the device and made a request (since Create), and a bounded
  // wait for a count.
  int Opens() const;
  bool WaitForOpens(int count, std::chrono::milliseconds timeout) const;

 private:
  friend struct internal::JoystickHandlerLife;
  SimJoystick(Testbed& testbed, JoystickOptions options);
  bool PlugLocked();
  void UnplugLocked();
  bool WriteLocked(std::span<const js_event> records);
  void ApplyLocked(const js_event& e);
  uint32_t NowLocked() const;
  // Called by the ioctl handler (umockdev's worker thread) at a client's first request.
  void OnOpen();
  // The answer to one ioctl: result and errno.
  std::pair<long, int> OnIoctl(unsigned long request, void* arg);

  Testbed& testbed_;
  const JoystickOptions options_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

  mutable std::mutex mu_;
  mutable std::condition_variable opened_;
  bool plugged_ = false;
  int writeFd_ = -1;  // the FIFO's write end while plugged
  std::vector<std::string> syspaths_;
  std::vector<int16_t> axes_;
  std::vector<bool> buttons_;
  int opens_ = 0;
  void* handler_ = nullptr;  // the umockdev handler object
  std::shared_ptr<internal::JoystickHandlerLife> life_;
};

}  // namespace tests::sim
