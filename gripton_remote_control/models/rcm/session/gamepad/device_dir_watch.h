// Wakes a waiting poll loop when a device directory changes, so that it need
// not look for a device node over and over while none is there.
//
// A thread of its own blocks on inotify for the directory (and for its
// parent, so that a directory made later is picked up) and marks every change
// on a queue of one: changes that come while nobody looks merge into one.
// The destructor stops and joins that thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "platform/chan.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::session::gamepad {

class DeviceDirWatch {
 public:
  // Watches `dir` (an absolute path) and its parent. An error when inotify,
  // the stop signal or the thread cannot be had, or when neither the
  // directory nor its parent can be watched: the caller then keeps polling.
  static std::expected<std::unique_ptr<DeviceDirWatch>, platform::Error> Start(std::string dir);
  ~DeviceDirWatch();
  DeviceDirWatch(const DeviceDirWatch&) = delete;
  DeviceDirWatch& operator=(const DeviceDirWatch&) = delete;

  // Holds a value once something in the directory changed since the last
  // value was taken (or the directory itself came or went).
  platform::RecvChan<bool> Changes() const { return changes_; }

 private:
  DeviceDirWatch(std::string dir, int inotifyFd, int stopFd);
  void run();
  // Reads what inotify has; true when something concerns the directory.
  bool drain();
  void watchDir();

  const std::string dir_;
  const std::string name_;  // the directory's name in its parent
  const int inotifyFd_;
  const int stopFd_;
  // The thread's own once it runs.
  int dirWd_ = -1;
  int parentWd_ = -1;
  platform::Chan<bool> changes_{1};
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::session::gamepad
