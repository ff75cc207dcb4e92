// The GLib main loop of the video layer: camera hot-plug events and the
// camera pipelines' bus messages are handled on its thread. It runs a main
// context of its own; nothing here uses GLib's default context.
#pragma once

#include <memory>

namespace gripton_remote_control::video_translator::gstreamer {

class MainLoop {
 public:
  // Initialises GStreamer on the new thread and runs the loop there until
  // the returned object is destroyed. One loop at a time.
  static std::unique_ptr<MainLoop> Start();
  // Quits the loop and joins its thread.
  ~MainLoop();

  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

 private:
  struct Impl;
  explicit MainLoop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gripton_remote_control::video_translator::gstreamer
