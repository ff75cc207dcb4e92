// Camera listing, hot-plug dispatch and the camera probe.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/video_translator/gstreamer/gst_internal.h"
#include "gripton_remote_control/video_translator/gstreamer/sources.h"
#include "gripton_remote_control/video_translator/video_translator_types/video_errors.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::video_translator::gstreamer {

namespace {

namespace vtt = video_translator_types;
using internal::AddBusWatch;
using internal::EnsureGstInit;

// The receiver of hot-plug events; replaced by each listing, read by the main
// loop's thread at each event.
std::mutex watcherMu;
// Points to a const pair that is swapped as a whole, so an event finds the add and delete handlers
// of the same listing.
std::shared_ptr<const DeviceWatcher> globalHandle;

// Hands out a counted reference and drops watcherMu before any handler runs. A handler may then
// call getSources without deadlocking on the mutex, and the pair it belongs to stays alive even if
// a new listing replaces it meanwhile.
std::shared_ptr<const DeviceWatcher> currentWatcher() {
  std::lock_guard lock(watcherMu);
  return globalHandle;
}

// The device monitor: made and started by the first successful listing,
// then kept running for the life of the process.
std::mutex monitorMu;
GstDeviceMonitor* monitor = nullptr;
GSource* monitorWatch = nullptr;
bool isMonitoringInitialized = false;

std::mutex cameraElementMu;
std::string cameraElement = "v4l2src device=/dev/video%d";

// Puts the camera's number into the element text under the lock: with the default text, 3 gives
// "v4l2src device=/dev/video3".
std::string cameraElementFor(int64_t id) {
  std::lock_guard lock(cameraElementMu);
  return platform::GoSprintf(cameraElement, id);
}

// Takes ownership of `s` and frees it with g_free, which accepts null; a null text becomes an
// empty string.
std::string takeString(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// The path properties a camera's number comes from, in order of preference.
const gchar* devicePath(const GstStructure* props) {
  // The text belongs to `props`, so callers must finish reading it before they free the structure.
  // The second property is tried only when the first is absent, not when it merely lacks digits.
  const gchar* path = gst_structure_get_string(props, "object.path");
  return path != nullptr ? path : gst_structure_get_string(props, "device.path");
}

// A decimal text as a number; -1 when it does not fit.
int64_t parseDigits(std::string_view digits) {
  int64_t n = 0;
  for (char c : digits) {
    // Tests for overflow before multiplying, since signed overflow is undefined. An empty text
    // skips the loop and yields 0, which extract_number relies on for a path such as "/dev/video".
    if (n > (INT64_MAX - (c - '0')) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The digits at the very end of the text, -1 when it ends otherwise.
int64_t trailingNumber(std::string_view path) {
  size_t start = path.size();
  while (start > 0 && path[start - 1] >= '0' && path[start - 1] <= '9') --start;
  // Needed because parseDigits would turn an empty run into 0, a valid camera number. For
  // "/dev/video12" `start` stops at 10 and "12" is parsed.
  if (start == path.size()) return -1;
  return parseDigits(path.substr(start));
}

// Gives the number reported on removal, taken from the very end of the path, whereas the listing
// uses extract_number. "/dev/video" therefore gives -1 here and 0 in the listing. Missing
// properties or a missing path also give -1.
int64_t getDeviceID(GstDevice* device) {
  GstStructure* props = gst_device_get_properties(device);
  if (props == nullptr) return -1;
  const gchar* path = devicePath(props);
  const int64_t id = path != nullptr ? trailingNumber(path) : -1;
  gst_structure_free(props);
  return id;
}

// The handlers belong to the video stream manager; nothing they throw may
// unwind into GLib.
template <class F>
void callHandler(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logger::Error().Str("handler", what).Str("error", e.what()).Msg("обработчик подключения камер завершился с ошибкой");
  } catch (...) {
    logger::Error().Str("handler", what).Msg("обработчик подключения камер завершился с ошибкой");
  }
}

// Runs on the main loop's thread, so a slow handler delays the hot-plug events behind it. Parsing
// a message yields a device reference of our own; the name and number are copied out before it is
// released, and only then is the handler called.
gboolean handleBusMessage(GstBus*, GstMessage* message, gpointer) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_DEVICE_ADDED: {
      GstDevice* device = nullptr;
      gst_message_parse_device_added(message, &device);
      const std::string name = takeString(gst_device_get_display_name(device));
      gst_object_unref(device);
      // An empty handler is allowed: a listing may pass nullptr for either one, and the event is
      // then dropped.
      if (auto watcher = currentWatcher(); watcher && watcher->deviceAdd) {
        callHandler("deviceAdd", [&] { watcher->deviceAdd(name); });
      }
      break;
    }
    case GST_MESSAGE_DEVICE_REMOVED: {
      GstDevice* device = nullptr;
      gst_message_parse_device_removed(message, &device);
      const std::string name = takeString(gst_device_get_display_name(device));
      const int64_t id = getDeviceID(device);
      gst_object_unref(device);
      if (auto watcher = currentWatcher(); watcher && watcher->deviceDelete) {
        callHandler("deviceDelete", [&] { watcher->deviceDelete(id, name); });
      }
      break;
    }
    default:
      break;
  }
  // TRUE keeps the watch attached; FALSE would remove it and end hot-plug events for the rest of
  // the process.
  return TRUE;
}

// The cameras the monitor knows, starting it on first use; the count, or -1
// with `errorText` set.
int getDevicesNames(std::vector<Source>& out, std::string& errorText) {
  // Held for the whole listing, so two simultaneous first calls cannot both create a monitor.
  std::lock_guard lock(monitorMu);
  if (!isMonitoringInitialized) {
    monitor = gst_device_monitor_new();
    GstBus* bus = gst_device_monitor_get_bus(monitor);
    monitorWatch = AddBusWatch(bus, handleBusMessage, nullptr);
    gst_object_unref(bus);
    GstCaps* caps = gst_caps_new_empty_simple("video/x-raw");
    // Lets through video sources whose formats can include raw video; a device offering only
    // compressed formats is not listed. The monitor keeps its own reference to the caps, so ours
    // is released next.
    gst_device_monitor_add_filter(monitor, "Video/Source", caps);
    gst_caps_unref(caps);
    // A failed start is undone completely: watch and monitor go and the flag stays false, so the
    // next listing builds both anew instead of using a half-started monitor.
    if (!gst_device_monitor_start(monitor)) {
      errorText = "Ошибка Gstreamer: не удалось запустить мониторинг";
      g_source_destroy(monitorWatch);
      g_source_unref(monitorWatch);
      monitorWatch = nullptr;
      gst_object_unref(monitor);
      monitor = nullptr;
      return -1;
    }
    isMonitoringInitialized = true;
  }

  GList* devices = gst_device_monitor_get_devices(monitor);
  out.clear();
  out.reserve(g_list_length(devices));
  int result = 0;
  for (GList* it = devices; it != nullptr; it = it->next) {
    GstDevice* device = GST_DEVICE(it->data);
    Source source;
    source.Name = takeString(gst_device_get_display_name(device));
    GstStructure* props = gst_device_get_properties(device);
    if (props == nullptr) {
      // One device without properties fails the whole listing. The loop is left with break rather
      // than return so that the device list below is still released.
      errorText = "Ошибка Gstreamer: не удалось обнаружить веб-камеру";
      result = -1;
      break;
    }
    const gchar* path = devicePath(props);
    source.Id = path != nullptr ? extract_number(path) : -1;
    gst_structure_free(props);
    if (GstCaps* caps = gst_device_get_caps(device)) {
      if (gst_caps_get_size(caps) > 0) {
        const GstStructure* first = gst_caps_get_structure(caps, 0);
        // The zeros stay when the first format has no fixed integer size, because
        // gst_structure_get_int writes only on success. Further formats of the camera are not
        // consulted.
        int width = 0;
        int height = 0;
        gst_structure_get_int(first, "width", &width);
        gst_structure_get_int(first, "height", &height);
        source.Width = width;
        source.Height = height;
      }
      gst_caps_unref(caps);
    }
    out.push_back(std::move(source));
  }
  // Frees the list together with the device references it carries.
  g_list_free_full(devices, gst_object_unref);
  if (result < 0) {
    // Cameras collected before the failing one are discarded, so a caller never sees a partial
    // list next to an error.
    out.clear();
    return result;
  }
  return static_cast<int>(out.size());
}

// Plays `description` and reports whether it reaches the playing state by
// `deadline`.
bool probe(const std::string& description, std::chrono::steady_clock::time_point deadline) {
  EnsureGstInit();
  GError* error = nullptr;
  // With the fatal-errors flag a missing element or a bad property fails the parse instead of
  // leaving a partly built pipeline.
  GstElement* element = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (error != nullptr) {
    g_error_free(error);
    if (element != nullptr) gst_object_unref(element);
    return false;
  }
  if (element == nullptr) return false;
  if (gst_element_set_state(element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    logger::Error().Msg("проверка доступности камер: не удалось установить состояние пайплайна в PLAYING");
    // An element has to be back in the NULL state before its last reference goes, on this path as
    // on the normal one.
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
    return false;
  }
  GstState state = GST_STATE_VOID_PENDING;
  // The deadline is absolute because the state change above may already have used part of the
  // time: of 5000 ms, an open that took 1200 ms leaves 3800 ms. Once it has passed, the timeout is
  // 0 and the state is merely polled.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  gst_element_get_state(element, &state, nullptr, left.count() > 0 ? GstClockTime(left.count()) : 0);
  gst_element_set_state(element, GST_STATE_NULL);
  gst_object_unref(element);
  return state == GST_STATE_PLAYING;
}

// A probe runs on a task of its own, so that its caller waits no longer than
// the bound even when opening the device blocks (a slow or hung driver opens
// inside the first state change). A probe that outlives its caller's wait
// is kept here and joined once it has ended, or when the process ends.
struct ProbeRun {
  // Guards `done` and `available`, which the probe's thread writes and the waiting caller reads.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool available = false;
};

class ProbeTasks {
 public:
  ~ProbeTasks() {
    std::vector<std::thread> left;
    {
      std::lock_guard lock(mu_);
      for (auto& [run, t] : late_) left.push_back(std::move(t));
      late_.clear();
    }
    // Joins happen outside mu_, here and in reap, as a join can block. They cannot be skipped:
    // destroying a joinable std::thread terminates the process.
    for (auto& t : left) t.join();
  }
  // Joins the late probes that have ended.
  void reap() {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      std::erase_if(late_, [&](auto& entry) {
        // Takes the run's mutex while holding mu_. The probe's thread takes only the run's mutex,
        // so the two cannot wait for each other.
        std::lock_guard g(entry.first->mu);
        if (!entry.first->done) return false;
        ended.push_back(std::move(entry.second));
        return true;
      });
    }
    for (auto& t : ended) t.join();
  }
  void keep(std::shared_ptr<ProbeRun> run, std::thread t) {
    std::lock_guard lock(mu_);
    late_.emplace_back(std::move(run), std::move(t));
  }
  size_t late() {
    std::lock_guard lock(mu_);
    return late_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::shared_ptr<ProbeRun>, std::thread>> late_;
};

ProbeTasks probeTasks;

std::chrono::milliseconds probeBound{5000};

bool boundedProbe(const std::string& description) {
  probeTasks.reap();
  const auto deadline = std::chrono::steady_clock::now() + probeBound;
  auto run = std::make_shared<ProbeRun>();
  std::thread t;
  try {
    // Captures by value, including a share of `run`, because the thread may outlive this call and
    // its locals.
    t = std::thread([run, description, deadline] {
      const bool ok = probe(description, deadline);
      std::lock_guard lock(run->mu);
      run->available = ok;
      run->done = true;
      run->cv.notify_all();
    });
  } catch (const std::system_error&) {
    logger::Error().Msg("проверка доступности камер: не удалось запустить проверку");
    return false;
  }
  bool done = false;
  bool available = false;
  {
    std::unique_lock lock(run->mu);
    // The extra 200 ms let a probe that gives up exactly at the deadline shut its pipeline down
    // and still report; with the 5000 ms bound the caller waits at most about 5200 ms. The
    // predicate also covers a probe that finished before the wait began.
    done = run->cv.wait_until(lock, deadline + std::chrono::milliseconds(200), [&] { return run->done; });
    available = run->available;
  }
  if (done) {
    t.join();
    return available;
  }
  logger::Error().Msg("проверка доступности камер: камера не открылась за отведённое время");
  // The thread is still running and joinable, so it must be handed over rather than destroyed
  // here.
  probeTasks.keep(std::move(run), std::move(t));
  return false;
}

}  // namespace

void setProbeBound(std::chrono::milliseconds bound) { probeBound = bound; }

size_t lateProbes() {
  // Ended probes are joined first, so the count covers only those still running.
  probeTasks.reap();
  return probeTasks.late();
}

// Reads the first run of digits after the last slash: "/dev/video12x3" gives 12. Without a slash,
// or when the number overflows, the result is -1; a slash with no digits after it gives 0.
int64_t extract_number(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return -1;
  size_t i = slash + 1;
  while (i < path.size() && (path[i] < '0' || path[i] > '9')) ++i;
  size_t end = i;
  while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
  return parseDigits(path.substr(i, end - i));
}

std::pair<std::vector<Source>, platform::Error> getSources(DeviceAddHandler deviceAdd,
                                                           DeviceDeleteHandler deviceDelete) {
  {
    // Installed before the monitor can start, so its first events already find these handlers.
    // They also stay in place when the listing fails or finds no camera, which lets a caller wait
    // for one to be plugged in.
    auto watcher = std::make_shared<const DeviceWatcher>(DeviceWatcher{std::move(deviceAdd), std::move(deviceDelete)});
    std::lock_guard lock(watcherMu);
    globalHandle = std::move(watcher);
  }
  EnsureGstInit();
  std::vector<Source> sources;
  std::string errorText;
  const int count = getDevicesNames(sources, errorText);
  if (count < 0) return {{}, vtt::WrapError(vtt::ErrSourcesGstreamer, errorText)};
  if (count == 0) return {{}, vtt::ErrSourcesNotConnected};
  return {std::move(sources), {}};
}

bool checkCameraAvailability(const Source& source) { return boundedProbe(cameraElementFor(source.Id) + " ! fakesink"); }

std::string getVideoSrc(int64_t id) { return cameraElementFor(id) + " ! videoconvert"; }

// `format` needs one integer verb, because cameraElementFor always passes the number. Descriptions
// already returned by getVideoSrc keep the old element.
void setCameraElement(std::string format) {
  std::lock_guard lock(cameraElementMu);
  cameraElement = std::move(format);
}

}  // namespace gripton_remote_control::video_translator::gstreamer
