#include "platform/chan.h"

#include <algorithm>
#include <cstdint>

#include "platform/async_chan.h"
#include "platform/context.h"

namespace platform {

std::string_view ToString(ChanStatus s) {
  switch (s) {
    case ChanStatus::kOk: return "ok";
    case ChanStatus::kClosed: return "closed";
    case ChanStatus::kTimedOut: return "timed out";
    case ChanStatus::kCanceled: return "canceled";
    case ChanStatus::kWouldBlock: return "would block";
  }
  return "unknown";
}

const Error& ErrClosedChan() {
  static const Error* e = new Error(Error::New("send on closed channel"));  // never destroyed: used by threads at exit
  return *e;
}

const Error& ErrTimedOut() {
  static const Error* e = new Error(Error::New("operation timed out"));  // never destroyed: used by threads at exit
  return *e;
}

Error StatusError(ChanStatus s, const Context* ctx) {
  switch (s) {
    case ChanStatus::kOk: return nullptr;
    case ChanStatus::kClosed: return ErrClosedChan();
    case ChanStatus::kTimedOut: return ErrTimedOut();
    case ChanStatus::kCanceled: {
      if (ctx) {
        if (Error e = ctx->Err()) return e;
      }
      return ErrCanceled();
    }
    case ChanStatus::kWouldBlock: return Error::New("operation would block");
  }
  return Error::New("unknown channel status");
}

namespace detail {

// A blocked operation. Whoever completes one of its cases first claims it by
// moving `state` from kWaiting to kClaimed (under that queue's lock); a
// time-out claims it by moving to kTimedOut. Exactly one claim succeeds, so a
// select takes at most one value and a timed-out waiter is never handed one.
struct Waiter {
  static constexpr int kWaiting = 0;
  static constexpr int kClaimed = 1;
  static constexpr int kTimedOut = 2;

  std::atomic<int> state{kWaiting};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu; set after the claimed case completed
  int fired = -1;
  bool closed = false;
  // Set for a select with no thread behind it (AsyncGroup): completing a
  // case schedules its callback instead of waking a thread.
  AsyncSelectOp* async = nullptr;
};

void WaitQueue::PushBack(WaitEntry* e) {
  e->prev = tail_;
  e->next = nullptr;
  if (tail_) {
    tail_->next = e;
  } else {
    head_ = e;
  }
  tail_ = e;
  e->queued = true;
}

void WaitQueue::Push(WaitEntry* e) {
  if (!e->urgent) {
    PushBack(e);
    return;
  }
  // Urgent entries form a run at the front, in the order they came.
  WaitEntry* after = lastUrgent_;
  WaitEntry* before = after ? after->next : head_;
  e->prev = after;
  e->next = before;
  if (after) {
    after->next = e;
  } else {
    head_ = e;
  }
  if (before) {
    before->prev = e;
  } else {
    tail_ = e;
  }
  lastUrgent_ = e;
  e->queued = true;
}

void WaitQueue::Remove(WaitEntry* e) {
  // The run of urgent entries is at the front, so the one before the last
  // urgent entry is urgent too (or there is none).
  if (e == lastUrgent_) lastUrgent_ = e->prev;
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    head_ = e->next;
  }
  if (e->next) {
    e->next->prev = e->prev;
  } else {
    tail_ = e->prev;
  }
  e->prev = e->next = nullptr;
  e->queued = false;
}

WaitEntry* WaitQueue::PopFront() {
  WaitEntry* e = head_;
  if (e) Remove(e);
  return e;
}

// Schedules the callback of a claimed AsyncGroup select.
void FireAsync(AsyncSelectOp* op);

namespace {

// Pops waiters until one can be claimed; entries of waiters already completed
// elsewhere or timed out are dropped on the way.
WaitEntry* ClaimFront(WaitQueue& q) {
  while (WaitEntry* e = q.PopFront()) {
    int expected = Waiter::kWaiting;
    if (e->waiter->state.compare_exchange_strong(expected, Waiter::kClaimed, std::memory_order_acq_rel)) return e;
  }
  return nullptr;
}

// Wakes a claimed waiter. The notify happens under its lock: once the lock is
// released the waiter may return and its frame disappear.
void Fire(WaitEntry* e, bool closed) {
  Waiter* w = e->waiter;
  if (w->async) {
    // Claimed exclusively, so nobody else writes these.
    w->fired = e->index;
    w->closed = closed;
    FireAsync(w->async);
    return;
  }
  std::lock_guard lk(w->mu);
  w->fired = e->index;
  w->closed = closed;
  w->done = true;
  w->cv.notify_one();
}

// Completes case `c` if it can proceed now. Called with the queue's lock held.
bool TryComplete(const SelectCase& c, ChanStatus* status) {
  ChanCoreBase* q = c.core;
  if (!c.send) {
    if (q->BufSize() > 0) {
      q->BufPop(c.slot);
      // A sender waiting on a full buffer moves in behind.
      if (WaitEntry* s = ClaimFront(q->sendq_)) {
        q->BufPush(s->slot);
        Fire(s, false);
      }
      *status = ChanStatus::kOk;
      return true;
    }
    if (WaitEntry* s = ClaimFront(q->sendq_)) {
      q->Move(s->slot, c.slot);
      Fire(s, false);
      *status = ChanStatus::kOk;
      return true;
    }
    if (q->closed_) {
      *status = ChanStatus::kClosed;
      return true;
    }
    return false;
  }
  if (q->closed_) {
    *status = ChanStatus::kClosed;
    return true;
  }
  if (q->HasHandler()) {
    q->Handle(c.slot);
    *status = ChanStatus::kOk;
    return true;
  }
  if (WaitEntry* r = ClaimFront(q->recvq_)) {
    q->Move(c.slot, r->slot);
    Fire(r, false);
    *status = ChanStatus::kOk;
    return true;
  }
  if (q->BufSize() < q->cap_) {
    q->BufPush(c.slot);
    *status = ChanStatus::kOk;
    return true;
  }
  return false;
}

// A small array on the stack, on the heap only for large selects.
template <class T, std::size_t N>
class SmallArray {
 public:
  explicit SmallArray(std::size_t n) : n_(n) {
    if (n > N) {
      heap_.resize(n);
      data_ = heap_.data();
    } else {
      data_ = inline_.data();
    }
  }
  SmallArray(const SmallArray&) = delete;
  SmallArray& operator=(const SmallArray&) = delete;
  T& operator[](std::size_t i) { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + n_; }
  std::size_t size() const { return n_; }
  void resize_down(std::size_t n) { n_ = n; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;
  T* data_;
  std::size_t n_;
};

std::uint32_t NextRandom() {
  thread_local std::uint32_t x = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&x) >> 4) | 1u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

class LockSet {
 public:
  explicit LockSet(std::span<const SelectCase> cases) : cores_(cases.size()) {
    std::size_t n = 0;
    for (const auto& c : cases) {
      if (c.core) cores_[n++] = c.core;
    }
    std::sort(cores_.begin(), cores_.begin() + n);
    n = static_cast<std::size_t>(std::unique(cores_.begin(), cores_.begin() + n) - cores_.begin());
    cores_.resize_down(n);
  }
  // Queues are always locked in address order, so two selects never deadlock.
  void Lock() {
    for (auto* c : cores_) c->mu_.lock();
  }
  void Unlock() {
    for (auto* c = cores_.end(); c != cores_.begin();) (*--c)->mu_.unlock();
  }
  std::size_t size() const { return cores_.size(); }

 private:
  SmallArray<ChanCoreBase*, 8> cores_;
};

}  // namespace

void ChanCoreBase::DrainToHandler() {
  while (BufSize() > 0) {
    BufPopToHandler();
  }
  while (WaitEntry* s = ClaimFront(sendq_)) {
    Handle(s->slot);
    Fire(s, false);
  }
}

bool ChanCoreBase::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  closed_ = true;
  while (WaitEntry* e = ClaimFront(recvq_)) Fire(e, true);
  while (WaitEntry* e = ClaimFront(sendq_)) Fire(e, true);
  return true;
}

bool ChanCoreBase::IsClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t ChanCoreBase::Len() {
  std::lock_guard lk(mu_);
  return BufSize();
}

SelectResult DoSelect(std::span<const SelectCase> cases, const SelectSpec& spec) {
  const std::size_t n = cases.size();
  SmallArray<std::uint32_t, 8> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  if (!spec.in_order) {
    for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[NextRandom() % i]);
  }

  LockSet locks(cases);
  locks.Lock();
  for (std::uint32_t i : order) {
    const SelectCase& c = cases[i];
    ChanStatus status;
    if (c.core && TryComplete(c, &status)) {
      locks.Unlock();
      return SelectResult{static_cast<int>(i), status};
    }
  }
  if (spec.nonblocking) {
    locks.Unlock();
    return SelectResult{-1, ChanStatus::kWouldBlock};
  }
  if (spec.deadline && Clock::now() >= *spec.deadline) {
    locks.Unlock();
    return SelectResult{-1, ChanStatus::kTimedOut};
  }

  // Nothing ready: queue a waiter on every case while all the queues are still
  // locked, so no counterpart can slip in between the check and the queueing.
  Waiter w;
  SmallArray<WaitEntry, 8> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    const SelectCase& c = cases[i];
    if (!c.core) continue;
    WaitEntry& e = entries[i];
    e.waiter = &w;
    e.index = static_cast<int>(i);
    e.slot = c.slot;
    e.urgent = c.send && c.urgent;
    (c.send ? c.core->sendq_ : c.core->recvq_).Push(&e);
  }
  locks.Unlock();

  bool timed_out = false;
  {
    std::unique_lock lk(w.mu);
    bool bounded = spec.deadline != nullptr;
    while (!w.done) {
      if (!bounded) {
        w.cv.wait(lk);
        continue;
      }
      if (w.cv.wait_until(lk, *spec.deadline) == std::cv_status::timeout && !w.done) {
        int expected = Waiter::kWaiting;
        if (w.state.compare_exchange_strong(expected, Waiter::kTimedOut, std::memory_order_acq_rel)) {
          timed_out = true;
          break;
        }
        // A counterpart claimed us just now and is completing the hand-off;
        // it finishes without blocking.
        bounded = false;
      }
    }
  }

  // Take the remaining entries off their queues. A completed single case was
  // already dequeued by whoever completed it.
  if (timed_out || n > 1) {
    locks.Lock();
    for (std::size_t i = 0; i < n; ++i) {
      WaitEntry& e = entries[i];
      if (e.queued) (cases[i].send ? cases[i].core->sendq_ : cases[i].core->recvq_).Remove(&e);
    }
    locks.Unlock();
  }
  if (timed_out) return SelectResult{-1, ChanStatus::kTimedOut};
  return SelectResult{w.fired, w.closed ? ChanStatus::kClosed : ChanStatus::kOk};
}


// One select of an AsyncGroup: queued on its cases like a blocked thread's,
// it schedules its callback on the group's pool when a case completes.
class AsyncSelectOp : public std::enable_shared_from_this<AsyncSelectOp> {
 public:
  AsyncSelectOp(AsyncGroup* group, std::vector<SelectCase> cases, AsyncGroup::Done done)
      : group_(group), cases_(std::move(cases)), entries_(cases_.size()), done_(std::move(done)) {
    w_.async = this;
  }

  // Called with the group's lock held. Completes a ready case or queues on
  // every case. False when a case completed now: the caller runs Schedule().
  bool Arm() {
    LockSet locks(cases_);
    locks.Lock();
    const std::size_t n = cases_.size();
    SmallArray<std::uint32_t, 8> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[NextRandom() % i]);
    for (std::uint32_t i : order) {
      const SelectCase& c = cases_[i];
      ChanStatus status;
      if (c.core && TryComplete(c, &status)) {
        w_.state.store(Waiter::kClaimed, std::memory_order_release);
        w_.fired = static_cast<int>(i);
        w_.closed = status == ChanStatus::kClosed;
        locks.Unlock();
        return false;
      }
    }
    // The only reference while queued is the group's: held until the
    // callback has run or the select is withdrawn.
    for (std::size_t i = 0; i < n; ++i) {
      const SelectCase& c = cases_[i];
      if (!c.core) continue;
      WaitEntry& e = entries_[i];
      e.waiter = &w_;
      e.index = static_cast<int>(i);
      e.slot = c.slot;
      e.urgent = c.send && c.urgent;
      (c.send ? c.core->sendq_ : c.core->recvq_).Push(&e);
    }
    locks.Unlock();
    return true;
  }

  // Withdraws a queued select; false when a case already completed (its
  // callback is then scheduled or running).
  bool Withdraw() {
    int expected = Waiter::kWaiting;
    if (!w_.state.compare_exchange_strong(expected, Waiter::kTimedOut, std::memory_order_acq_rel)) return false;
    dequeue();
    return true;
  }

  // Under the completing queue's lock: must not block or lock another queue.
  void Fired() {
    std::shared_ptr<AsyncSelectOp> self = shared_from_this();
    // Fails only for a pool stopped under its groups: the callback is then
    // never run and its entries are dropped as they are met.
    (void)group_->pool_.Post([self] { self->Run(); });
  }

  // Runs the callback when Fired could not schedule it (outside any lock).
  void Schedule() {
    std::shared_ptr<AsyncSelectOp> self = shared_from_this();
    if (group_->pool_.Post([self] { self->Run(); })) Run();
  }

  void Run() {
    dequeue();
    AsyncGroup::Done done = std::move(done_);
    const SelectResult r{w_.fired, w_.closed ? ChanStatus::kClosed : ChanStatus::kOk};
    AsyncGroup* const group = group_;
    {
      RunningScope scope(group);
      try {
        done(r);
      } catch (...) {
        // A callback reports its own failures; an escaped exception ends only itself.
      }
    }
    group->finished(this);
    // `done` (and whatever it holds) goes here, after the group may be gone.
  }

  static thread_local AsyncGroup* running;

  struct RunningScope {
    explicit RunningScope(AsyncGroup* g) : prev(running) { running = g; }
    ~RunningScope() { running = prev; }
    AsyncGroup* prev;
  };

 private:
  // Takes whatever entries are still queued off their queues.
  void dequeue() {
    LockSet locks(cases_);
    locks.Lock();
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      WaitEntry& e = entries_[i];
      if (e.queued) (cases_[i].send ? cases_[i].core->sendq_ : cases_[i].core->recvq_).Remove(&e);
    }
    locks.Unlock();
  }

  AsyncGroup* const group_;
  const std::vector<SelectCase> cases_;
  std::vector<WaitEntry> entries_;
  Waiter w_;
  AsyncGroup::Done done_;
};

thread_local AsyncGroup* AsyncSelectOp::running = nullptr;

void FireAsync(AsyncSelectOp* op) { op->Fired(); }

}  // namespace detail

AsyncGroup::AsyncGroup(WorkPool& pool) : pool_(pool) {}

AsyncGroup::~AsyncGroup() { Stop(); }

Error AsyncGroup::Select(std::vector<SelectCase> cases, Done done) {
  std::shared_ptr<detail::AsyncSelectOp> op;
  try {
    op = std::make_shared<detail::AsyncSelectOp>(this, std::move(cases), std::move(done));
  } catch (const std::bad_alloc&) {
    return Error::New("async select: out of memory");
  }
  std::unique_lock lk(mu_);
  if (stopping_) return Error::New("async select: the task is stopping");
  waiting_.insert(op);
  ++outstanding_;
  if (op->Arm()) return {};
  lk.unlock();
  op->Schedule();
  return {};
}

Error AsyncGroup::Post(std::function<void()> work) {
  if (!Hold()) return Error::New("async task: the task is stopping");
  auto body = [this, work = std::move(work)]() mutable {
    {
      detail::AsyncSelectOp::RunningScope scope(this);
      try {
        work();
      } catch (...) {
      }
    }
    auto keep = std::move(work);
    Release();
  };
  if (auto err = pool_.Post(std::move(body))) {
    Release();
    return err;
  }
  return {};
}

bool AsyncGroup::Hold() {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  ++outstanding_;
  return true;
}

void AsyncGroup::Release() { leave(); }

void AsyncGroup::leave() {
  std::lock_guard lk(mu_);
  --outstanding_;
  // Under the lock: once it is released the group may be destroyed.
  idle_.notify_all();
}

void AsyncGroup::finished(detail::AsyncSelectOp* op) {
  std::lock_guard lk(mu_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->get() == op) {
      waiting_.erase(it);
      break;
    }
  }
  --outstanding_;
  idle_.notify_all();
}

bool AsyncGroup::Stopping() {
  std::lock_guard lk(mu_);
  return stopping_;
}

void AsyncGroup::Stop() {
  std::vector<std::shared_ptr<detail::AsyncSelectOp>> ops;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    ops.assign(waiting_.begin(), waiting_.end());
  }
  for (auto& op : ops) {
    if (!op->Withdraw()) continue;  // fired: its callback runs and finishes it
    std::lock_guard lk(mu_);
    waiting_.erase(op);
    --outstanding_;
  }
  ops.clear();
  const std::size_t self = detail::AsyncSelectOp::running == this ? 1 : 0;
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return outstanding_ <= self; });
}

}  // namespace platform
