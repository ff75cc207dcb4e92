#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "gripton_remote_control/models/rcm/device/executor/connection_checker/connection_checker.h"

namespace gripton_remote_control::models::rcm::device::executor::connection_checker {

namespace {

using Clock = platform::Clock;

// An adapter that comes or goes makes or removes its device node (and, where
// the file system tells, its i2c-dev class entry): inotify says so, and one
// thread of the watch waits for it without any polling.
class InotifyWatch final : public ChangeWatch {
 public:
  InotifyWatch(int fd, std::chrono::milliseconds recheck, std::chrono::milliseconds settle, PluginOf plugin)
      : fd_(fd), recheck_(recheck), settle_(settle), plugin_(std::move(plugin)) {}

  ~InotifyWatch() override {
    if (thread_.joinable()) {
      char one = 1;
      iovec iov{&one, 1};
      (void)::writev(stop_[1], &iov, 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  // False when the watch cannot run (the checks then all ask the SDK).
  bool Start() {
    if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  bool Unchanged() override {
    std::shared_ptr<const void> seen;
    {
      std::lock_guard lk(mu_);
      // A change the watch's thread has not taken yet counts as well: a check
      // made right after an unplug sees it.
      if (pendingLocked() || !idleLocked(Clock::now())) return false;
      seen = plugin_seen_.lock();
    }
    // A plugin started anew holds none of the components the last check used.
    if (!plugin_) return true;
    auto current = plugin_();
    return current && current == seen;
  }

  void Checked() override {
    auto plugin = plugin_ ? plugin_() : nullptr;
    std::lock_guard lk(mu_);
    checked_ = true;
    lastCheck_ = Clock::now();
    plugin_seen_ = plugin;
  }

  void Forget() override {
    std::lock_guard lk(mu_);
    checked_ = false;
  }

  bool WaitForCheck(const platform::Context& stop, Clock::duration period) override {
    Clock::time_point until;
    {
      std::lock_guard lk(mu_);
      const auto now = Clock::now();
      until = now + period;
      if (idleLocked(now)) until = std::max(lastCheck_ + recheck_, until);
    }
    // A change cuts any wait short: the adapter that went is looked for at once.
    const auto got = platform::SelectUntil(until, platform::RecvCase(stop.Done()), platform::RecvCase(changes_));
    return !got.fired(0);
  }

 private:
  // The next check can be answered here: a real one found the adapter, no
  // change since, none within `settle_`, and the last real one is recent.
  bool idleLocked(Clock::time_point now) const {
    const bool settled = !changedEver_ || (changed_ <= lastCheck_ && now - changed_ >= settle_);
    return checked_ && !broken_ && settled && now - lastCheck_ < recheck_;
  }

  // True when inotify holds events not yet taken. Under mu_, which the
  // thread holds from taking events until it has noted them.
  bool pendingLocked() const {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) < 0) {
      if (errno != EINTR) return true;
    }
    return p.revents != 0;
  }

  void noteChangeLocked(bool broken) {
    changed_ = Clock::now();
    changedEver_ = true;
    broken_ = broken_ || broken;
  }

  void noteChange(bool broken) {
    {
      std::lock_guard lk(mu_);
      noteChangeLocked(broken);
    }
    (void)changes_.TrySend(std::monostate{});
  }

  void run() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
        noteChange(true);
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        noteChange(true);
        return;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t got;
      {
        std::lock_guard lk(mu_);
        // readv: the hardware simulation preloaded under tests wraps read()
        // with bookkeeping that is not safe across threads.
        iovec iov{buf, sizeof buf};
        got = ::readv(fd_, &iov, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        noteChangeLocked(got <= 0);
      }
      (void)changes_.TrySend(std::monostate{});
      if (got <= 0) return;
    }
  }

  const int fd_;
  const std::chrono::milliseconds recheck_;
  const std::chrono::milliseconds settle_;
  const PluginOf plugin_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  // Woken on every change; holds one so that none is missed.
  platform::Chan<std::monostate> changes_{1};

  std::mutex mu_;
  bool broken_ = false;   // guarded by mu_
  bool checked_ = false;  // guarded by mu_
  Clock::time_point lastCheck_{};  // guarded by mu_
  // No change yet is not a change at the clock's zero: that would hold the
  // watch unsettled for `settle_` after the machine started.
  bool changedEver_ = false;       // guarded by mu_
  Clock::time_point changed_{};    // guarded by mu_
  std::weak_ptr<const void> plugin_seen_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<ChangeWatch> NewChangeWatch(std::vector<std::string> dirs, std::chrono::milliseconds recheck,
                                            std::chrono::milliseconds settle, PluginOf plugin) {
  if (dirs.empty()) return nullptr;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  // The first directory (the device nodes) is the one that must be watched;
  // the others are a help where their file system reports changes.
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (::inotify_add_watch(fd, dirs[i].c_str(), kEvents) < 0 && i == 0) {
      ::close(fd);
      return nullptr;
    }
  }
  auto watch = std::make_unique<InotifyWatch>(fd, recheck, settle, std::move(plugin));
  if (!watch->Start()) return nullptr;
  return watch;
}

}  // namespace gripton_remote_control::models::rcm::device::executor::connection_checker
