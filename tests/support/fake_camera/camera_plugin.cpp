// A GStreamer plugin that gives a program under test its cameras, so the
// program runs unchanged: load it through GST_PLUGIN_PATH with a plugin path
// that leaves out the real video4linux2 plugin.
//
// The cameras are files in the directory named by GR_TEST_CAMERA_DIR: the
// file "videoN" is the camera /dev/videoN while it exists. It is a key file:
//
//   [camera]
//   name=USB Cam
//   width=320
//   height=240
//   busy=false
//
// Write it under another name starting with "." and rename it into place.
//
// - the device provider "grtestcameradir" (class "Video/Source") lists the
//   files as devices with "device.path" = "/dev/videoN" and follows the
//   directory, so plugging and unplugging post DEVICE_ADDED and
//   DEVICE_REMOVED on a running device monitor;
// - the element "v4l2src" (property "device") plays a live test picture for
//   a plugged camera that is not busy and fails to start otherwise; like a
//   real camera, a device streams to one element at a time.
// GST_PLUGIN_DEFINE names the plugin's package.
#define PACKAGE "gripton-tests"

#include <gio/gio.h>
#include <gst/gst.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "tests/support/fake_camera/fake_camera_device.h"

namespace tests::support::fake_camera {
namespace {

constexpr const char* kDirVariable = "GR_TEST_CAMERA_DIR";

std::string cameraDir() {
  const char* dir = g_getenv(kDirVariable);
  return dir != nullptr ? dir : "";
}

struct CameraFile {
  Camera camera;
  bool busy = false;
};

// The camera that the file `name` of the directory describes; false when it
// is not one (a hidden or unreadable file, or no "videoN" name).
bool readCamera(const std::string& dir, const std::string& name, CameraFile& out) {
  if (name.size() <= 5 || name.compare(0, 5, "video") != 0) return false;
  for (size_t i = 5; i < name.size(); ++i) {
    if (!g_ascii_isdigit(name[i])) return false;
  }
  GKeyFile* kf = g_key_file_new();
  const std::string path = dir + "/" + name;
  const bool ok = g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr);
  if (ok) {
    gchar* display = g_key_file_get_string(kf, "camera", "name", nullptr);
    out.camera.Name = display != nullptr ? display : name;
    g_free(display);
    out.camera.DevicePath = "/dev/" + name;
    out.camera.Width = g_key_file_get_integer(kf, "camera", "width", nullptr);
    out.camera.Height = g_key_file_get_integer(kf, "camera", "height", nullptr);
    out.busy = g_key_file_get_boolean(kf, "camera", "busy", nullptr);
  }
  g_key_file_free(kf);
  return ok;
}

// ---- the device provider ----

struct DirProvider {
  FakeProvider parent;
  // Guards devices; the scan runs on the caller of start and on the watch
  // thread.
  std::mutex* mu;
  std::map<std::string, GstDevice*>* devices;  // by file name
  GMainContext* context;
  GMainLoop* loop;
  GFileMonitor* watch;
  GThread* thread;
};
struct DirProviderClass {
  FakeProviderClass parent_class;
};

GType dirProviderType();
#define DIR_PROVIDER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), dirProviderType(), DirProvider))

// Brings the provider's devices in line with the directory.
void rescan(DirProvider* self) {
  const std::string dir = cameraDir();
  std::map<std::string, CameraFile> present;
  if (GDir* d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const gchar* name = g_dir_read_name(d)) {
      CameraFile cam;
      if (readCamera(dir, name, cam)) present.emplace(name, cam);
    }
    g_dir_close(d);
  }
  std::lock_guard lock(*self->mu);
  auto& devices = *self->devices;
  for (auto it = devices.begin(); it != devices.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    gst_device_provider_device_remove(GST_DEVICE_PROVIDER(self), it->second);
    gst_object_unref(it->second);
    it = devices.erase(it);
  }
  for (const auto& [name, cam] : present) {
    if (devices.contains(name)) continue;
    GstDevice* device = NewDevice(cam.camera);
    devices[name] = device;
    gst_device_provider_device_add(GST_DEVICE_PROVIDER(self), device);
  }
}

void onDirChanged(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
  rescan(static_cast<DirProvider*>(data));
}

gpointer watchThread(gpointer data) {
  auto* self = static_cast<DirProvider*>(data);
  g_main_context_push_thread_default(self->context);
  g_main_loop_run(self->loop);
  g_main_context_pop_thread_default(self->context);
  return nullptr;
}

gboolean dirProviderStart(GstDeviceProvider* provider) {
  auto* self = DIR_PROVIDER(provider);
  const std::string dir = cameraDir();
  if (dir.empty()) {
    GST_WARNING_OBJECT(provider, "%s is not set", kDirVariable);
    return FALSE;
  }
  self->context = g_main_context_new();
  self->loop = g_main_loop_new(self->context, FALSE);
  // The monitor reports to the context that is the thread's default when it
  // is made: the provider's own, run by its own thread.
  g_main_context_push_thread_default(self->context);
  GFile* file = g_file_new_for_path(dir.c_str());
  self->watch = g_file_monitor_directory(file, G_FILE_MONITOR_NONE, nullptr, nullptr);
  g_object_unref(file);
  g_main_context_pop_thread_default(self->context);
  if (self->watch == nullptr) {
    g_main_loop_unref(self->loop);
    g_main_context_unref(self->context);
    self->loop = nullptr;
    self->context = nullptr;
    return FALSE;
  }
  g_signal_connect(self->watch, "changed", G_CALLBACK(onDirChanged), self);
  rescan(self);
  self->thread = g_thread_new("grtestcameradir", watchThread, self);
  return TRUE;
}

void dirProviderStop(GstDeviceProvider* provider) {
  auto* self = DIR_PROVIDER(provider);
  if (self->thread == nullptr) return;
  // A quit before the loop runs would be forgotten: quit from the loop.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      self->loop, nullptr);
  g_source_attach(idle, self->context);
  g_source_unref(idle);
  g_thread_join(self->thread);
  self->thread = nullptr;
  g_file_monitor_cancel(self->watch);
  g_object_unref(self->watch);
  self->watch = nullptr;
  g_main_loop_unref(self->loop);
  g_main_context_unref(self->context);
  self->loop = nullptr;
  self->context = nullptr;
  std::lock_guard lock(*self->mu);
  for (auto& [name, device] : *self->devices) {
    gst_device_provider_device_remove(provider, device);
    gst_object_unref(device);
  }
  self->devices->clear();
}

// Not started: the cameras plugged now.
GList* dirProviderProbe(GstDeviceProvider*) {
  const std::string dir = cameraDir();
  GList* out = nullptr;
  if (GDir* d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const gchar* name = g_dir_read_name(d)) {
      CameraFile cam;
      if (readCamera(dir, name, cam)) out = g_list_prepend(out, NewDevice(cam.camera));
    }
    g_dir_close(d);
  }
  return g_list_reverse(out);
}

void dirProviderInit(GTypeInstance* instance, gpointer) {
  auto* self = reinterpret_cast<DirProvider*>(instance);
  self->mu = new std::mutex;
  self->devices = new std::map<std::string, GstDevice*>;
}

void dirProviderFinalize(GObject* object) {
  auto* self = DIR_PROVIDER(object);
  delete self->devices;
  delete self->mu;
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void dirProviderClassInit(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->finalize = dirProviderFinalize;
  auto* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
  providerClass->probe = dirProviderProbe;
  providerClass->start = dirProviderStart;
  providerClass->stop = dirProviderStop;
  gst_device_provider_class_set_static_metadata(providerClass, "Test cameras", "Source/Video",
                                                "Cameras that a test plugs as files", "gripton tests");
}

GType dirProviderType() {
  static const GType type =
      g_type_register_static_simple(FakeProviderType(), "GrTestCameraDirProvider", sizeof(DirProviderClass),
                                    dirProviderClassInit, sizeof(DirProvider), dirProviderInit, GTypeFlags(0));
  return type;
}

// ---- the camera element ----

struct CameraSrc {
  GstBin parent;
  gchar* device;
};
struct CameraSrcClass {
  GstBinClass parent_class;
};

enum { PROP_0, PROP_DEVICE };

GType cameraSrcType();
#define CAMERA_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), cameraSrcType(), CameraSrc))

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// The devices that stream now, in this process.
std::mutex streamingMu;
std::set<std::string> streaming;

GstStateChangeReturn cameraSrcChangeState(GstElement* element, GstStateChange transition) {
  auto* self = CAMERA_SRC(element);
  const std::string device = self->device != nullptr ? self->device : "";
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    std::lock_guard lock(streamingMu);
    if (!streaming.insert(device).second) {
      GST_ELEMENT_ERROR(element, RESOURCE, BUSY, ("Device '%s' is busy", device.c_str()), (nullptr));
      return GST_STATE_CHANGE_FAILURE;
    }
  }
  auto release = [&] {
    std::lock_guard lock(streamingMu);
    streaming.erase(device);
  };
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    const size_t slash = device.rfind('/');
    const std::string name = slash == std::string::npos ? device : device.substr(slash + 1);
    CameraFile cam;
    if (!readCamera(cameraDir(), name, cam)) {
      GST_ELEMENT_ERROR(element, RESOURCE, NOT_FOUND, ("Cannot identify device '%s'.", device.c_str()), (nullptr));
      return GST_STATE_CHANGE_FAILURE;
    }
    if (cam.busy) {
      GST_ELEMENT_ERROR(element, RESOURCE, BUSY, ("Device '%s' is busy", device.c_str()), (nullptr));
      return GST_STATE_CHANGE_FAILURE;
    }
  }
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(element)))->change_state(element, transition);
  if ((transition == GST_STATE_CHANGE_READY_TO_PAUSED && ret == GST_STATE_CHANGE_FAILURE) ||
      transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    release();
  }
  return ret;
}

void cameraSrcSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = CAMERA_SRC(object);
  if (id != PROP_DEVICE) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  g_free(self->device);
  self->device = g_value_dup_string(value);
}

void cameraSrcGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = CAMERA_SRC(object);
  if (id != PROP_DEVICE) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  g_value_set_string(value, self->device);
}

void cameraSrcFinalize(GObject* object) {
  g_free(CAMERA_SRC(object)->device);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void cameraSrcInit(GTypeInstance* instance, gpointer) {
  auto* self = reinterpret_cast<CameraSrc*>(instance);
  self->device = g_strdup("/dev/video0");
  // A small, slow picture keeps the encoders of a test cheap.
  GstElement* src = gst_element_factory_make("videotestsrc", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (src == nullptr || filter == nullptr) return;
  g_object_set(src, "is-live", TRUE, nullptr);
  GstCaps* caps = gst_caps_from_string("video/x-raw,width=320,height=240,framerate=15/1");
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  gst_bin_add_many(GST_BIN(self), src, filter, nullptr);
  gst_element_link(src, filter);
  GstPad* target = gst_element_get_static_pad(filter, "src");
  GstPad* ghost = gst_ghost_pad_new_from_template("src", target, gst_static_pad_template_get(&srcTemplate));
  gst_object_unref(target);
  gst_element_add_pad(GST_ELEMENT(self), ghost);
}

void cameraSrcClassInit(gpointer klass, gpointer) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = cameraSrcSetProperty;
  objectClass->get_property = cameraSrcGetProperty;
  objectClass->finalize = cameraSrcFinalize;
  g_object_class_install_property(
      objectClass, PROP_DEVICE,
      g_param_spec_string("device", "Device", "Device location", "/dev/video0",
                          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  auto* elementClass = GST_ELEMENT_CLASS(klass);
  elementClass->change_state = cameraSrcChangeState;
  gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
  gst_element_class_set_static_metadata(elementClass, "Test camera source", "Source/Video",
                                        "A live test picture for a plugged test camera", "gripton tests");
}

GType cameraSrcType() {
  static const GType type =
      g_type_register_static_simple(GST_TYPE_BIN, "GrTestCameraSrc", sizeof(CameraSrcClass), cameraSrcClassInit,
                                    sizeof(CameraSrc), cameraSrcInit, GTypeFlags(0));
  return type;
}

gboolean pluginInit(GstPlugin* plugin) {
  return gst_device_provider_register(plugin, "grtestcameradir", GST_RANK_PRIMARY, dirProviderType()) &&
         gst_element_register(plugin, "v4l2src", GST_RANK_PRIMARY, cameraSrcType());
}

}  // namespace
}  // namespace tests::support::fake_camera

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, grtestcamera, "Cameras for tests",
                  tests::support::fake_camera::pluginInit, "1.0", "LGPL", "gripton-tests", "https://localhost/")
