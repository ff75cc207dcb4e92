// The cameras: listing and hot-plug through a GStreamer device monitor, and
// the probe that tells whether a camera can be opened.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gripton_remote_control/video_translator/video_translator_types/stream_state.h"
#include "platform/error.h"

namespace gripton_remote_control::video_translator::gstreamer {

using video_translator_types::Source;

// Camera plugged in: its display name.
using DeviceAddHandler = std::function<void(const std::string& name)>;
// Camera unplugged: its number (-1 when its path has none) and display name.
using DeviceDeleteHandler = std::function<void(int64_t id, const std::string& name)>;

// The receiver of hot-plug events: the handlers of the latest listing.
struct DeviceWatcher {
  DeviceAddHandler deviceAdd;
  DeviceDeleteHandler deviceDelete;
};

// Lists the cameras (video sources with raw video caps) in the monitor's
// order, "selected" false, and makes the handlers the receivers of later
// hot-plug events; they run on the main loop's thread. The first listing
// starts the device monitor, which then runs for the life of the process.
// No camera: ErrSourcesNotConnected; a GStreamer failure: ErrSourcesGstreamer
// wrapped with its text. The list is empty on any error.
std::pair<std::vector<Source>, platform::Error> getSources(DeviceAddHandler deviceAdd,
                                                           DeviceDeleteHandler deviceDelete);

// The camera number in a device path: the digits after the last "/" once the
// non-digits before them are skipped ("v4l2:/dev/video2" -> 2); 0 when none
// follow; -1 when the path has no "/".
int64_t extract_number(std::string_view path);

// True when the camera's source reaches the playing state within 5 s, the
// device's opening included (a driver that blocks the open makes the camera
// unavailable when the bound passes; the probe then ends on its own). Only
// the number of `source` is used.
bool checkCameraAvailability(const Source& source);
// The bound of checkCameraAvailability (for tests).
void setProbeBound(std::chrono::milliseconds bound);
// How many probes outlived their caller's wait and have not ended yet.
size_t lateProbes();

// The source segment of camera `id`'s pipeline: its element, then
// "videoconvert" ("v4l2src device=/dev/video%d ! videoconvert").
std::string getVideoSrc(int64_t id);

// The camera element that checkCameraAvailability and getVideoSrc use, a
// format with one %d for the camera number; "v4l2src device=/dev/video%d"
// unless replaced (tests put a test source in place of the cameras).
void setCameraElement(std::string format);

}  // namespace gripton_remote_control::video_translator::gstreamer
