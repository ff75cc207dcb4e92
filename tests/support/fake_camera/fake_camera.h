// Fake cameras for tests: a GStreamer device provider registered in the test
// process (class "Source/Video") whose devices are video sources with raw
// video caps. Plugging and unplugging one goes through the provider, so a
// running device monitor posts real DEVICE_ADDED and DEVICE_REMOVED messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tests::support::fake_camera {

struct Camera {
  std::string Name;                       // display name
  std::optional<std::string> ObjectPath;  // property "object.path"
  std::optional<std::string> DevicePath;  // property "device.path"
  int Width = 0;                          // 0: the caps carry no width
  int Height = 0;                         // 0: the caps carry no height
  bool NoProperties = false;              // the device has no properties at all
};

// Initialises GStreamer and registers the provider (once per process). Call
// before the device monitor starts.
void Register();

// Adds a camera; returns its handle. Registers the provider if needed.
uint64_t Plug(const Camera& camera);

// Removes a camera plugged earlier; false when the handle is unknown.
bool Unplug(uint64_t handle);

}  // namespace tests::support::fake_camera
