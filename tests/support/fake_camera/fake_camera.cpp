/*
 * Keeps one device provider for the whole process and turns Camera values into GStreamer devices
 * that are added to it and removed from it. Register, Plug and Unplug share the provider, the map
 * of plugged devices and the handle counter, and hold one mutex while they use them. The map owns
 * a reference to each device from Plug until Unplug. FakeProviderType and NewDevice use none of
 * that state, so other providers can build on them.
 */
#include "tests/support/fake_camera/fake_camera.h"

#include <gst/gst.h>

#include "tests/support/fake_camera/fake_camera_device.h"

#include <map>
#include <mutex>

namespace tests::support::fake_camera {

namespace {

struct FakeDevice {
  GstDevice parent;
};
struct FakeDeviceClass {
  GstDeviceClass parent_class;
};

GType fakeDeviceType() {
  static const GType type =
      g_type_register_static_simple(GST_TYPE_DEVICE, "GrTestFakeCameraDevice", sizeof(FakeDeviceClass), nullptr,
                                    sizeof(FakeDevice), nullptr, GTypeFlags(0));
  return type;
}

GList* providerProbe(GstDeviceProvider* provider) {
  GST_OBJECT_LOCK(provider);
  // The caller owns the returned list and a reference to each device in it, so the list stays
  // valid after the lock is released, even if a camera is unplugged meanwhile.
  GList* devices = g_list_copy_deep(
      provider->devices, [](gconstpointer d, gpointer) -> gpointer { return gst_object_ref(const_cast<gpointer>(d)); },
      nullptr);
  GST_OBJECT_UNLOCK(provider);
  return devices;
}

// Started, the provider keeps the devices plugged so far and reports each
// later plug and unplug on its bus.
gboolean providerStart(GstDeviceProvider*) { return TRUE; }
void providerStop(GstDeviceProvider*) {}

void providerClassInit(gpointer klass, gpointer) {
  auto* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
  providerClass->probe = providerProbe;
  providerClass->start = providerStart;
  providerClass->stop = providerStop;
  gst_device_provider_class_set_static_metadata(providerClass, "Fake cameras", "Source/Video",
                                                "Video sources for tests", "gripton tests");
}

constexpr const char* kProviderName = "grtestfakecamera";

std::mutex mu;
GstDeviceProvider* provider = nullptr;
std::map<uint64_t, GstDevice*> plugged;
uint64_t nextHandle = 1;

// The caller must hold mu, because the first call creates the provider and later calls return the
// same pointer.
GstDeviceProvider* providerLocked() {
  if (provider == nullptr) {
    gst_init(nullptr, nullptr);
    gst_device_provider_register(nullptr, kProviderName, GST_RANK_PRIMARY, FakeProviderType());
    // The factory keeps one provider; the monitor gets the same one.
    provider = gst_device_provider_factory_get_by_name(kProviderName);
  }
  return provider;
}

}  // namespace

GType FakeProviderType() {
  static const GType type = g_type_register_static_simple(
      GST_TYPE_DEVICE_PROVIDER, "GrTestFakeCameraProvider", sizeof(FakeProviderClass), providerClassInit,
      sizeof(FakeProvider), nullptr, GTypeFlags(0));
  return type;
}

GstDevice* NewDevice(const Camera& camera) {
  GstCaps* caps = gst_caps_new_empty_simple("video/x-raw");
  // A size of zero or less leaves the field out: width 640 with height 0 gives caps that fix the
  // width and accept any height.
  if (camera.Width > 0) gst_caps_set_simple(caps, "width", G_TYPE_INT, camera.Width, nullptr);
  if (camera.Height > 0) gst_caps_set_simple(caps, "height", G_TYPE_INT, camera.Height, nullptr);
  GstStructure* props = nullptr;
  if (!camera.NoProperties) {
    props = gst_structure_new_empty("fake-camera-properties");
    if (camera.ObjectPath) gst_structure_set(props, "object.path", G_TYPE_STRING, camera.ObjectPath->c_str(), nullptr);
    if (camera.DevicePath) gst_structure_set(props, "device.path", G_TYPE_STRING, camera.DevicePath->c_str(), nullptr);
  }
  auto* device = GST_DEVICE(g_object_new(fakeDeviceType(), "display-name", camera.Name.c_str(), "caps", caps,
                                         "device-class", "Video/Source", "properties", props, nullptr));
  // The device holds its own caps reference and its own copy of the properties, so the local ones
  // are released here.
  gst_caps_unref(caps);
  if (props != nullptr) gst_structure_free(props);
  // A new device has a floating reference. Sinking it gives the caller a real one; otherwise the
  // provider would take over the only reference when the device is added.
  gst_object_ref_sink(device);
  return device;
}

void Register() {
  std::lock_guard lock(mu);
  providerLocked();
}

uint64_t Plug(const Camera& camera) {
  std::lock_guard lock(mu);
  GstDeviceProvider* p = providerLocked();
  GstDevice* device = NewDevice(camera);
  gst_device_provider_device_add(p, device);
  // Handles count up from 1 and are not reused: after plugging 1 and 2 and unplugging 1, the next
  // camera gets 3.
  const uint64_t handle = nextHandle++;
  plugged[handle] = device;
  return handle;
}

bool Unplug(uint64_t handle) {
  std::lock_guard lock(mu);
  auto it = plugged.find(handle);
  if (it == plugged.end()) return false;
  // A known handle implies an earlier Plug, so the provider exists. The map's reference keeps the
  // device alive until the provider has let go of it.
  gst_device_provider_device_remove(provider, it->second);
  gst_object_unref(it->second);
  plugged.erase(it);
  return true;
}

}  // namespace tests::support::fake_camera
