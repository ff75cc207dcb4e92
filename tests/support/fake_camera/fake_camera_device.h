// The GStreamer types behind the fake cameras, shared by the in-process
// provider (fake_camera.h) and the plugin that gives another process its
// cameras (camera_plugin.cpp).
#pragma once

#include <gst/gst.h>

#include "tests/support/fake_camera/fake_camera.h"

namespace tests::support::fake_camera {

// A provider that reports the devices added to it; started, it keeps them
// and posts each later plug and unplug on its bus.
struct FakeProvider {
  GstDeviceProvider parent;
};
struct FakeProviderClass {
  GstDeviceProviderClass parent_class;
};
GType FakeProviderType();

// A camera device (class "Video/Source", raw video caps with the camera's
// size); the caller owns the returned reference.
GstDevice* NewDevice(const Camera& camera);

}  // namespace tests::support::fake_camera
