// The gamepad through the Linux joystick interface (package joystick): a
// device "/dev/input/js%d" that delivers one 8-byte event per change of a
// button or axis. An open joystick keeps the state of every button and axis
// up to date on a reader thread of its own; the gamepad watcher takes
// snapshots of it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace gripton_remote_control::drivers::joystick {

// The kernel's event record (struct js_event), little-endian.
struct event {
  uint32_t Time;   // milliseconds
  int16_t Value;   // axis position (-32767..32767) or button state (0/1)
  uint8_t Type;    // _JS_EVENT_BUTTON, _JS_EVENT_AXIS, with _JS_EVENT_INIT
  uint8_t Number;  // index of the button or axis
};
static_assert(sizeof(event) == 8, "the kernel's js_event is 8 bytes");

inline constexpr uint8_t _JS_EVENT_BUTTON = 0x01;
inline constexpr uint8_t _JS_EVENT_AXIS = 0x02;
inline constexpr uint8_t _JS_EVENT_INIT = 0x80;

// The requests, as the kernel's _IOR('j', nr, size) encodes them.
constexpr unsigned long JoystickRequest(unsigned long size, unsigned long number) {
  return 2UL << 30 | size << 16 | 0x6aUL << 8 | number;
}
inline constexpr unsigned long kJSIOCGAXES = JoystickRequest(1, 0x11);
inline constexpr unsigned long kJSIOCGBUTTONS = JoystickRequest(1, 0x12);
constexpr unsigned long kJSIOCGNAME(unsigned long length) { return JoystickRequest(length, 0x13); }
static_assert(kJSIOCGAXES == 0x80016a11);
static_assert(kJSIOCGBUTTONS == 0x80016a12);
static_assert(kJSIOCGNAME(255) == 0x80ff6a13);

struct State {
  // The last value of each axis; as many entries as the device has axes.
  std::vector<int> AxisData;
  // Bit n set while button n is pressed; buttons 32 and above are not here.
  uint32_t Buttons = 0;

  friend bool operator==(const State&, const State&) = default;
};

// An open joystick. Not copyable; destroying it closes it.
class Joystick {
 public:
  virtual ~Joystick() = default;
  virtual int AxisCount() const = 0;
  virtual int ButtonCount() const = 0;
  // Closes the device and waits for the reader to end; later calls do
  // nothing.
  virtual void Close() = 0;
  virtual std::string Name() const = 0;
  // A copy of the state and the error that ended the reader (none while it
  // runs). After an unplug or Close the last state comes with that error.
  virtual std::pair<State, platform::Error> Read() const = 0;
};

// Opens "/dev/input/js<id>" and starts its reader. The error of the
// operating system when the device cannot be opened or asked.
std::expected<std::unique_ptr<Joystick>, platform::Error> Open(int id);

}  // namespace gripton_remote_control::drivers::joystick
