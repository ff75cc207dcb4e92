#include "platform/context.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform {

const Error& ErrCanceled() {
  static const Error* e = new Error(Error::New("context canceled"));  // never destroyed: used by threads at exit
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(Error::New("context deadline exceeded"));  // never destroyed: used by threads at exit
  return *e;
}

namespace detail {

struct ContextImpl;

struct TimerEntry {
  ContextImpl* raw;
  std::weak_ptr<ContextImpl> ctx;
};

struct ContextImpl {
  ContextImpl(std::shared_ptr<ContextImpl> p, std::optional<Clock::time_point> d)
      : parent(std::move(p)), deadline(d) {}
  ~ContextImpl();

  void CancelWith(const Error& cause);
  Error Err();

  const std::shared_ptr<ContextImpl> parent;
  const std::optional<Clock::time_point> deadline;  // effective (own or inherited)
  bool owns_deadline = false;                      // set before the context is shared
  const Chan<std::monostate> done;

  std::mutex mu;
  Error err;                                                             // guarded by mu
  std::unordered_map<ContextImpl*, std::weak_ptr<ContextImpl>> children;  // guarded by mu
  bool cancel_finished = false;  // guarded by mu: Done closed and every child cancelled
  std::condition_variable cancel_cv;

  // Guarded by the deadline timer's lock.
  std::multimap<Clock::time_point, TimerEntry>::iterator timer_it;
  bool timer_armed = false;
};

namespace {

// Fires context deadlines from one thread. The object is never destroyed (so
// contexts outliving static destruction can still disarm), but its thread is
// stopped and joined at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  void Arm(const std::shared_ptr<ContextImpl>& c) {
    std::unique_lock lk(mu_);
    if (stopped_) return;  // exiting: deadlines still show through Err()
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
      static StopAtExit stop_at_exit;
    }
    c->timer_it = queue_.emplace(*c->deadline, TimerEntry{c.get(), c});
    c->timer_armed = true;
    if (c->timer_it == queue_.begin()) cv_.notify_one();
  }

  void Disarm(ContextImpl* c) {
    std::lock_guard lk(mu_);
    if (!c->timer_armed) return;
    queue_.erase(c->timer_it);
    c->timer_armed = false;
  }

 private:
  struct StopAtExit {
    ~StopAtExit() { DeadlineTimer::Get().Stop(); }
  };

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  void Run() {
    // Signals belong to the threads that wait for them, never to this one.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lk(mu_);
    while (!stopped_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (it->first > Clock::now()) {
        // A copy: Disarm may erase this node while we wait, and wait_until
        // reads its time point again when it wakes.
        const Clock::time_point next = it->first;
        cv_.wait_until(lk, next);
        continue;
      }
      it->second.raw->timer_armed = false;
      std::weak_ptr<ContextImpl> weak = std::move(it->second.ctx);
      queue_.erase(it);
      lk.unlock();
      if (auto c = weak.lock()) c->CancelWith(ErrDeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, TimerEntry> queue_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace

ContextImpl::~ContextImpl() {
  if (owns_deadline) DeadlineTimer::Get().Disarm(this);
  if (parent) {
    std::lock_guard lk(parent->mu);
    parent->children.erase(this);
  }
}

void ContextImpl::CancelWith(const Error& cause) {
  std::unordered_map<ContextImpl*, std::weak_ptr<ContextImpl>> kids;
  {
    std::unique_lock lk(mu);
    if (err) {
      // Another thread is cancelling this context. Return only once it has
      // finished, so that whoever cancels an ancestor finds the whole subtree
      // done when its own Cancel returns. Waits only run down the tree.
      cancel_cv.wait(lk, [this] { return cancel_finished; });
      return;
    }
    err = cause;
    kids.swap(children);
  }
  done.Close();
  if (owns_deadline) DeadlineTimer::Get().Disarm(this);
  for (auto& [raw, weak] : kids) {
    if (auto c = weak.lock()) c->CancelWith(cause);
  }
  {
    std::lock_guard lk(mu);
    cancel_finished = true;
  }
  cancel_cv.notify_all();
  if (parent) {
    std::lock_guard lk(parent->mu);
    parent->children.erase(this);
  }
}

Error ContextImpl::Err() {
  {
    std::lock_guard lk(mu);
    if (err || !deadline || Clock::now() < *deadline) return err;
  }
  // The deadline has passed but the timer has not fired yet.
  CancelWith(ErrDeadlineExceeded());
  std::lock_guard lk(mu);
  return err;
}

ChanCoreBase* ContextDoneCore(const Context& ctx) { return ctx.impl_ ? ctx.impl_->done.core() : nullptr; }

}  // namespace detail

RecvChan<std::monostate> Context::Done() const {
  if (!impl_) return RecvChan<std::monostate>();
  return impl_->done;
}

Error Context::Err() const { return impl_ ? impl_->Err() : Error(); }

std::optional<Clock::time_point> Context::Deadline() const {
  return impl_ ? impl_->deadline : std::nullopt;
}

void Context::Cancel() const {
  if (impl_) impl_->CancelWith(ErrCanceled());
}

namespace {

std::shared_ptr<detail::ContextImpl> NewChild(const std::shared_ptr<detail::ContextImpl>& p,
                                              std::optional<Clock::time_point> deadline, bool owns_deadline) {
  auto c = std::make_shared<detail::ContextImpl>(p, deadline);
  c->owns_deadline = owns_deadline;
  if (p) {
    Error parent_err;
    {
      std::lock_guard lk(p->mu);
      parent_err = p->err;
      if (!parent_err) p->children.emplace(c.get(), c);
    }
    if (parent_err) {
      c->CancelWith(parent_err);
      return c;
    }
  }
  if (owns_deadline) {
    if (Clock::now() >= *deadline) {
      c->CancelWith(ErrDeadlineExceeded());
    } else {
      detail::DeadlineTimer::Get().Arm(c);
    }
  }
  return c;
}

}  // namespace

Context WithCancel(const Context& parent) {
  return Context(NewChild(parent.impl_, parent.Deadline(), false));
}

Context WithDeadline(const Context& parent, Clock::time_point deadline) {
  const auto inherited = parent.Deadline();
  if (inherited && *inherited <= deadline) return WithCancel(parent);
  return Context(NewChild(parent.impl_, deadline, true));
}

Context WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace platform
