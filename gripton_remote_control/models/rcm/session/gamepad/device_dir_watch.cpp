/*
 * Turns inotify events for one directory into wake-up marks on the one-slot queue `changes_`.
 * Start opens an inotify descriptor and a stop eventfd, sets the watches and only then starts the
 * thread. run() polls both descriptors; drain() empties inotify and decides whether anything
 * concerned the directory. The parent's watch serves to notice the directory appearing, at which
 * point drain() puts a watch on it. The destructor signals the eventfd and joins the thread before
 * closing either descriptor.
 */
#include "gripton_remote_control/models/rcm/session/gamepad/device_dir_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace gripton_remote_control::models::rcm::session::gamepad {

namespace {

// Bounds each wait of the thread; the stop signal normally ends it first.
constexpr int kWaitBoundMs = 10'000;

// IN_ATTRIB counts as a change because a node's permissions may be set after it is created.
// IN_ONLYDIR makes adding the watch fail when the path is not a directory.
constexpr uint32_t kDirEvents = IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

platform::Error SysError(std::string_view op, int err) {
  return platform::Error::New(std::string(op) + ": " + std::strerror(err));
}

}  // namespace

std::expected<std::unique_ptr<DeviceDirWatch>, platform::Error> DeviceDirWatch::Start(std::string dir) {
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return std::unexpected(SysError("inotify_init1", errno));
  const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    // close() may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(in);
    return std::unexpected(SysError("eventfd", err));
  }
  // From here the object owns both descriptors, so each later error return closes them through the
  // destructor.
  std::unique_ptr<DeviceDirWatch> w(new DeviceDirWatch(std::move(dir), in, stop));
  const std::string parent = std::filesystem::path(w->dir_).parent_path().string();
  // Parent first: a directory made between the two calls is then either found by watchDir() or
  // reported by the parent's watch.
  w->parentWd_ = ::inotify_add_watch(in, parent.c_str(), kParentEvents);
  w->watchDir();
  if (w->dirWd_ < 0 && w->parentWd_ < 0) return std::unexpected(SysError("inotify_add_watch " + w->dir_, errno));
  try {
    w->task_ = std::thread([raw = w.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(platform::Error::New(std::string("gamepad directory watch: ") + e.what()));
  }
  return w;
}

DeviceDirWatch::DeviceDirWatch(std::string dir, int inotifyFd, int stopFd)
    : dir_(std::move(dir)),
      name_(std::filesystem::path(dir_).filename().string()),
      inotifyFd_(inotifyFd),
      stopFd_(stopFd) {}

DeviceDirWatch::~DeviceDirWatch() {
  if (task_.joinable()) {
    const uint64_t one = 1;
    // An eventfd write of 1 fails only on overflow, which one stop cannot cause.
    [[maybe_unused]] const auto n = ::write(stopFd_, &one, sizeof one);
    task_.join();
  }
  ::close(inotifyFd_);
  ::close(stopFd_);
}

void DeviceDirWatch::watchDir() {
  // Adding an existing watch again gives the same descriptor.
  dirWd_ = ::inotify_add_watch(inotifyFd_, dir_.c_str(), kDirEvents);
}

void DeviceDirWatch::run() {
  std::array<pollfd, 2> fds{pollfd{inotifyFd_, POLLIN, 0}, pollfd{stopFd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds.data(), fds.size(), kWaitBoundMs);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    if (drain()) changes_.TrySend(true);
  }
}

bool DeviceDirWatch::drain() {
  alignas(inotify_event) std::array<char, 4096> buf;
  bool changed = false;
  // The descriptor is non-blocking, so once inotify is empty the read fails and ends the loop; a
  // blocking read would keep the thread from seeing the stop signal.
  for (;;) {
    const ssize_t len = ::read(inotifyFd_, buf.data(), buf.size());
    if (len <= 0) break;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
      // `len` counts the name with its padding: a `len` of 16 after the 16-byte header moves on by
      // 32.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: look anyway.
        if (dirWd_ < 0) watchDir();
        changed = true;
        continue;
      }
      if (ev->wd == parentWd_ && dirWd_ < 0) {
        // The directory may have just been made: watch it from now on, and
        // look, since its nodes may already be there.
        if (ev->len > 0 && name_ == ev->name) {
          watchDir();
          changed = true;
        }
        continue;
      }
      // Passes over parent events while the directory is watched, and late events of a watch
      // already dropped.
      if (ev->wd != dirWd_) continue;
      if (ev->mask & IN_IGNORED) dirWd_ = -1;  // the directory went; the parent shows its return
      changed = true;
    }
  }
  return changed;
}

}  // namespace gripton_remote_control::models::rcm::session::gamepad
