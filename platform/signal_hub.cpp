/*
 * Turns blocked process signals into ordinary function calls on one background thread. Start()
 * opens a signalfd for the hub's set plus a wake pipe, and the thread's loop polls both. A signal
 * read from the signalfd is matched against the subscriber map under the mutex, and the handlers
 * then run with the mutex released, so they may call back into Subscribe() or Unsubscribe().
 * Stop() writes to the pipe to end the loop. BlockSignals() has to come first, since an unblocked
 * signal would take its normal disposition instead of waiting for the signalfd.
 */
#include "platform/signal_hub.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

namespace platform {
namespace {

// Lowercases the first letter so the text reads on after a prefix such as "pipe: "; EINVAL gives
// "invalid argument".
std::string ErrnoText(int e) {
  std::string s = strerrordesc_np(e) ? strerrordesc_np(e) : "unknown error";
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error MakeSet(const std::vector<int>& signals, sigset_t* set) {
  sigemptyset(set);
  for (int s : signals) {
    if (sigaddset(set, s) != 0) return Error::New("invalid signal " + std::to_string(s));
  }
  return nullptr;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Error BlockSignals(const std::vector<int>& signals) {
  sigset_t set;
  if (Error e = MakeSet(signals, &set)) return e;
  // pthread_sigmask returns the error number itself and leaves errno alone, so rc is what gets
  // described.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error::New("block signals: " + ErrnoText(rc));
  }
  return nullptr;
}

SignalHub::SignalHub(std::vector<int> signals) : signals_(std::move(signals)) {}

SignalHub::~SignalHub() { Stop(); }

Error SignalHub::Start() {
  // Stop() joins the thread, which makes it unjoinable again, so a stopped hub passes this check
  // and can be restarted with its subscriptions intact.
  if (thread_.joinable()) return Error::New("signal hub: already started");
  sigset_t set;
  if (Error e = MakeSet(signals_, &set)) return e;
  sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sigfd_ < 0) return Error::New("signalfd: " + ErrnoText(errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first, because the close below may overwrite errno.
    const int e = errno;
    CloseFd(sigfd_);
    return Error::New("pipe: " + ErrnoText(e));
  }
  wake_rd_ = wake[0];
  wake_wr_ = wake[1];
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    CloseFd(sigfd_);
    CloseFd(wake_rd_);
    CloseFd(wake_wr_);
    return Error::New(std::string("signal hub: ") + e.what());
  }
  return nullptr;
}

void SignalHub::Stop() {
  if (!thread_.joinable()) return;
  const char one = 1;
  iovec iov{const_cast<char*>(&one), 1};
  (void)::writev(wake_wr_, &iov, 1);
  // The loop uses these descriptors until it returns. Closing them before the join could let it
  // poll a number that has since been reused for something else.
  thread_.join();
  CloseFd(sigfd_);
  CloseFd(wake_rd_);
  CloseFd(wake_wr_);
}

std::expected<SignalHub::SubscriptionId, Error> SignalHub::Subscribe(const std::vector<int>& signals,
                                                                     Handler handler) {
  for (int s : signals) {
    if (std::find(signals_.begin(), signals_.end(), s) == signals_.end()) {
      return std::unexpected(Error::New("signal hub: signal " + std::to_string(s) + " is not handled"));
    }
  }
  // Shared ownership lets a delivery in progress keep its copy of the pointer, so the handler
  // outlives an Unsubscribe() that erases the map entry.
  auto sub = std::make_shared<const Subscriber>(Subscriber{signals, std::move(handler)});
  std::lock_guard lk(mu_);
  const SubscriptionId id = next_id_++;
  subs_.emplace(id, std::move(sub));
  return id;
}

std::expected<SignalHub::SubscriptionId, Error> SignalHub::Subscribe(const std::vector<int>& signals,
                                                                     Chan<int> ch) {
  return Subscribe(signals, [ch = std::move(ch)](int signo) { ch.TrySend(signo); });
}

void SignalHub::Unsubscribe(SubscriptionId id) {
  std::unique_lock lk(mu_);
  subs_.erase(id);
  // A delivery in progress may still reach it; wait that one out, unless this
  // is that delivery.
  if (std::this_thread::get_id() != hub_thread_) idle_.wait(lk, [&] { return !dispatching_; });
}

void SignalHub::Run() {
  // The handled signals are blocked already; the rest have no business here.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  {
    std::lock_guard lk(mu_);
    hub_thread_ = std::this_thread::get_id();
  }

  for (;;) {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_rd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
      return;
    }
    // The wake pipe is checked before the signalfd, so when both are ready the stop wins and the
    // unread signal stays pending.
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    signalfd_siginfo info;
    // readv, not read: see the note on pipes in process.cpp.
    iovec iov{&info, sizeof info};
    const ssize_t n = ::readv(sigfd_, &iov, 1);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    const int signo = static_cast<int>(info.ssi_signo);

    std::vector<std::shared_ptr<const Subscriber>> targets;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, sub] : subs_) {
        if (std::find(sub->signals.begin(), sub->signals.end(), signo) != sub->signals.end()) targets.push_back(sub);
      }
      // Set under the same lock as the copying of targets. An Unsubscribe() on another thread
      // therefore either erases its entry before the copy or sees the flag and waits.
      dispatching_ = true;
    }
    for (const auto& sub : targets) {
      try {
        sub->handler(signo);
      } catch (...) {
        // A handler's failure must not end signal handling for the others.
      }
    }
    {
      std::lock_guard lk(mu_);
      dispatching_ = false;
    }
    idle_.notify_all();
  }
}

}  // namespace platform
