// Hand-off queues between threads, with select, time-outs and cancellation.
//
// Chan<T> is a handle (cheap to copy; copies refer to the same queue). A
// default-constructed Chan is unbuffered: a Send waits until a receiver takes
// the value, and a Recv waits until a sender hands one over. Chan<T>(n) makes a
// buffered queue that holds up to n values before senders wait.
//
// Every blocking operation has a form bounded by a time-out and a form that a
// Context cancels. Close() follows Go: receivers drain what is buffered and
// then get kClosed; a send on a closed queue returns kClosed (never aborts).
//
// Select() waits on several receive and send cases at once and completes
// exactly one of them; it may carry a time-out or a default (TrySelect).
//
// A send case may be urgent (SelectCase::urgent, Chan::SendUrgent): while it
// waits it stands ahead of every ordinary sender waiting on the queue (behind
// urgent ones that came before it), so the next receive takes it first. It
// does not overtake values already buffered.
//
// A queue may instead be served by a handler (RecvChan::Handle): every send
// then completes at once by calling it, so a receiver needs no thread of its
// own waiting on the queue.
//
// A nil queue (RecvChan default, Chan<T>::Nil()) is never ready: operations on
// it block until their time-out or cancellation, and select cases on it are
// ignored, as with nil channels in Go.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace platform {

class Context;

using Clock = std::chrono::steady_clock;

// How a channel operation or a select ended.
enum class ChanStatus {
  kOk,          // the value was handed over
  kClosed,      // the queue is closed (receive: no value; send: not sent)
  kTimedOut,    // the time-out passed first
  kCanceled,    // the context was done first (its Err() says why)
  kWouldBlock,  // non-blocking form: nothing was ready
};

std::string_view ToString(ChanStatus s);

// "send on closed channel"
const Error& ErrClosedChan();
// "operation timed out"
const Error& ErrTimedOut();
// The error for a failed operation: nil for kOk, ErrClosedChan, ErrTimedOut,
// or the context's cause for kCanceled (ErrCanceled when no context is given).
Error StatusError(ChanStatus s, const Context* ctx = nullptr);

template <class T>
struct RecvResult {
  ChanStatus status = ChanStatus::kWouldBlock;
  std::optional<T> value;  // engaged exactly when status == kOk

  bool ok() const { return status == ChanStatus::kOk; }
  explicit operator bool() const { return ok(); }
  T& operator*() & { return *value; }
  const T& operator*() const& { return *value; }
  T&& operator*() && { return std::move(*value); }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

// Which case of a select completed and how.
struct SelectResult {
  int index = -1;  // the case that fired; -1 on time-out, cancellation or default
  ChanStatus status = ChanStatus::kWouldBlock;
  // kOk: the case's value moved; kClosed: case `index` fired because its queue
  // is closed; kTimedOut: the time-out passed; kWouldBlock: TrySelect found
  // nothing ready.
  bool fired(int i) const { return index == i; }
};

namespace detail {

struct Waiter;

// One case of a blocked operation, queued on one channel.
struct WaitEntry {
  Waiter* waiter = nullptr;
  int index = 0;
  void* slot = nullptr;  // send: T* to move from; receive: std::optional<T>* or null
  WaitEntry* prev = nullptr;
  WaitEntry* next = nullptr;
  bool queued = false;
  bool urgent = false;  // a send queued ahead of the ordinary ones
};

class WaitQueue {
 public:
  // At the back, or for an urgent entry behind the urgent ones at the front.
  void Push(WaitEntry* e);
  void PushBack(WaitEntry* e);
  void Remove(WaitEntry* e);
  WaitEntry* PopFront();
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const {
    std::size_t n = 0;
    for (const WaitEntry* e = head_; e; e = e->next) ++n;
    return n;
  }

 private:
  WaitEntry* head_ = nullptr;
  WaitEntry* tail_ = nullptr;
  WaitEntry* lastUrgent_ = nullptr;  // the urgent entries run from head_ to here
};

// The untyped part of a channel; the typed part moves values.
class ChanCoreBase {
 public:
  explicit ChanCoreBase(std::size_t cap) : cap_(cap) {}
  virtual ~ChanCoreBase() = default;
  ChanCoreBase(const ChanCoreBase&) = delete;
  ChanCoreBase& operator=(const ChanCoreBase&) = delete;

  // False when already closed.
  bool Close();
  bool IsClosed();
  std::size_t Len();
  std::size_t cap() const { return cap_; }

  // Called with mu_ held. Values move from T* and into std::optional<T>*
  // (a null receive slot discards the value).
  virtual std::size_t BufSize() const = 0;
  virtual void BufPush(void* src) = 0;
  virtual void BufPop(void* dst) = 0;
  virtual void Move(void* src, void* dst) = 0;
  // The handler, when one is set (RecvChan::Handle): Handle moves the value
  // at `src` into it.
  virtual bool HasHandler() const = 0;
  virtual void Handle(void* src) = 0;
  virtual void BufPopToHandler() = 0;
  // Hands what is buffered, then every waiting sender's value, to the handler
  // just set.
  void DrainToHandler();

  std::mutex mu_;
  const std::size_t cap_;
  bool closed_ = false;
  WaitQueue recvq_;
  WaitQueue sendq_;
};

template <class T>
class ChanCore final : public ChanCoreBase {
 public:
  explicit ChanCore(std::size_t cap) : ChanCoreBase(cap), ring_(cap) {}

  std::size_t BufSize() const override { return size_; }
  void BufPush(void* src) override {
    ring_[(head_ + size_) % cap_].emplace(std::move(*static_cast<T*>(src)));
    ++size_;
  }
  void BufPop(void* dst) override {
    auto& cell = ring_[head_];
    if (dst) static_cast<std::optional<T>*>(dst)->emplace(std::move(*cell));
    cell.reset();
    head_ = (head_ + 1) % cap_;
    --size_;
  }
  void Move(void* src, void* dst) override {
    if (dst) static_cast<std::optional<T>*>(dst)->emplace(std::move(*static_cast<T*>(src)));
  }
  bool HasHandler() const override { return static_cast<bool>(handler_); }
  void Handle(void* src) override { handler_(std::move(*static_cast<T*>(src))); }
  void BufPopToHandler() override {
    std::optional<T> v;
    BufPop(&v);
    handler_(std::move(*v));
  }

  // Sets or (empty) clears the handler.
  void SetHandler(std::function<void(T)> handler) {
    std::lock_guard lk(mu_);
    handler_ = std::move(handler);
    if (handler_) DrainToHandler();
  }

 private:
  // Allocated once, so nothing allocates while the queue's lock is held.
  std::vector<std::optional<T>> ring_;
  std::function<void(T)> handler_;  // guarded by mu_
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

// One case of a select, referring to a queue and to the value's storage. Made
// from RecvCase/SendCase, which must outlive the select call.
struct SelectCase {
  detail::ChanCoreBase* core = nullptr;  // null: never ready
  bool send = false;
  void* slot = nullptr;
  bool urgent = false;  // send only: waits ahead of ordinary senders
};

namespace detail {

struct SelectSpec {
  const Clock::time_point* deadline = nullptr;
  bool nonblocking = false;
  bool in_order = false;  // poll cases in their order instead of a random one
};

// The engine behind every channel operation.
SelectResult DoSelect(std::span<const SelectCase> cases, const SelectSpec& spec);

// The done queue of a context, or null for a context that is never done. Valid
// while the context is.
ChanCoreBase* ContextDoneCore(const Context& ctx);

}  // namespace detail

template <class T>
class Chan;

// The receiving side of a queue. Default-constructed: nil.
template <class T>
class RecvChan {
  static_assert(std::is_nothrow_move_constructible_v<T>, "queued values must move without throwing");

 public:
  RecvChan() = default;

  // Waits for a value; kClosed once the queue is closed and drained.
  RecvResult<T> Recv() const { return RecvImpl(nullptr, nullptr, false); }
  // Also ends with kCanceled when ctx is done (checked first).
  RecvResult<T> Recv(const Context& ctx) const { return RecvImpl(&ctx, nullptr, false); }
  RecvResult<T> RecvFor(Clock::duration timeout) const {
    const auto deadline = Clock::now() + timeout;
    return RecvImpl(nullptr, &deadline, false);
  }
  RecvResult<T> RecvUntil(Clock::time_point deadline) const { return RecvImpl(nullptr, &deadline, false); }
  // Takes a value only if one is buffered or a sender is waiting right now.
  RecvResult<T> TryRecv() const { return RecvImpl(nullptr, nullptr, true); }

  // Values buffered now, and the capacity (0: unbuffered).
  std::size_t Len() const { return core_ ? core_->Len() : 0; }
  std::size_t Cap() const { return core_ ? core_->cap() : 0; }
  bool IsNil() const { return core_ == nullptr; }

  // Serves the queue with `handler` instead of a receiving thread: from now
  // on every send completes at once by calling it with the value (values
  // already buffered, and senders already waiting, go to it first). It runs
  // on the sender's thread with the queue's lock held (and those of the
  // sender's other select cases): it must not wait, nor use any queue. An
  // empty handler ends the serving: once this returns no call is in progress
  // and senders wait for a receiver again. Not to be called from the handler
  // itself. Nothing happens on a nil queue.
  void Handle(std::function<void(T)> handler) const {
    if (core_) core_->SetHandler(std::move(handler));
  }

  friend bool operator==(const RecvChan& a, const RecvChan& b) { return a.core_ == b.core_; }

  detail::ChanCoreBase* core() const { return core_.get(); }

 protected:
  explicit RecvChan(std::shared_ptr<detail::ChanCore<T>> core) : core_(std::move(core)) {}

  RecvResult<T> RecvImpl(const Context* ctx, const Clock::time_point* deadline, bool nonblocking) const {
    RecvResult<T> r;
    std::array<SelectCase, 2> cases;
    std::size_t n = 0;
    if (ctx) cases[n++] = SelectCase{detail::ContextDoneCore(*ctx), false, nullptr};
    const int own = static_cast<int>(n);
    cases[n++] = SelectCase{core_.get(), false, &r.value};
    const SelectResult s = detail::DoSelect(std::span<const SelectCase>(cases.data(), n),
                                            detail::SelectSpec{deadline, nonblocking, true});
    if (s.index == own) {
      r.status = s.status;
    } else if (s.index >= 0) {
      r.status = ChanStatus::kCanceled;
    } else {
      r.status = s.status;
    }
    return r;
  }

  std::shared_ptr<detail::ChanCore<T>> core_;
};

template <class T>
class Chan : public RecvChan<T> {
  using Base = RecvChan<T>;

 public:
  // An unbuffered queue.
  Chan() : Base(std::make_shared<detail::ChanCore<T>>(0)) {}
  // A queue holding up to `capacity` values (0: unbuffered).
  explicit Chan(std::size_t capacity) : Base(std::make_shared<detail::ChanCore<T>>(capacity)) {}
  // A nil queue: never ready.
  static Chan Nil() { return Chan(nullptr); }

  // Waits until a receiver takes v (or it fits in the buffer).
  ChanStatus Send(T v) const { return SendImpl(v, nullptr, nullptr, false); }
  // Also ends with kCanceled when ctx is done (checked first).
  ChanStatus Send(T v, const Context& ctx) const { return SendImpl(v, &ctx, nullptr, false); }
  ChanStatus SendFor(T v, Clock::duration timeout) const {
    const auto deadline = Clock::now() + timeout;
    return SendImpl(v, nullptr, &deadline, false);
  }
  ChanStatus SendUntil(T v, Clock::time_point deadline) const { return SendImpl(v, nullptr, &deadline, false); }
  // Sends only if a receiver is waiting right now or the buffer has room.
  ChanStatus TrySend(T v) const { return SendImpl(v, nullptr, nullptr, true); }
  // As Send(v, ctx), but while it waits it goes ahead of the ordinary senders
  // waiting on the queue.
  ChanStatus SendUrgent(T v, const Context& ctx) const { return SendImpl(v, &ctx, nullptr, false, true); }

  // Wakes every waiting receiver (kClosed) and sender (kClosed). False when
  // the queue was already closed.
  bool Close() const { return this->core_ ? this->core_->Close() : false; }

 private:
  explicit Chan(std::nullptr_t) : Base(nullptr) {}

  ChanStatus SendImpl(T& v, const Context* ctx, const Clock::time_point* deadline, bool nonblocking,
                      bool urgent = false) const {
    std::array<SelectCase, 2> cases;
    std::size_t n = 0;
    if (ctx) cases[n++] = SelectCase{detail::ContextDoneCore(*ctx), false, nullptr};
    const int own = static_cast<int>(n);
    cases[n++] = SelectCase{this->core_.get(), true, &v, urgent};
    const SelectResult s = detail::DoSelect(std::span<const SelectCase>(cases.data(), n),
                                            detail::SelectSpec{deadline, nonblocking, true});
    if (s.index == own) return s.status;
    if (s.index >= 0) return ChanStatus::kCanceled;
    return s.status;
  }
};

// A receive case: the value (if any) lands in *out; without `out` it is dropped.
// Cases hold their queue, so a case made from a temporary handle stays valid.
template <class T>
class RecvCase {
 public:
  explicit RecvCase(RecvChan<T> ch, std::optional<T>* out = nullptr) : ch_(std::move(ch)), out_(out) {}
  operator SelectCase() const { return SelectCase{ch_.core(), false, out_}; }

 private:
  RecvChan<T> ch_;
  std::optional<T>* out_;
};

// A send case carrying its value. The value is consumed only if this case fires.
template <class T>
class SendCase {
 public:
  SendCase(Chan<T> ch, T value, bool urgent = false) : ch_(std::move(ch)), value_(std::move(value)), urgent_(urgent) {}
  operator SelectCase() const { return SelectCase{ch_.core(), true, const_cast<T*>(&value_), urgent_}; }
  T& value() { return value_; }

 private:
  Chan<T> ch_;
  T value_;
  bool urgent_;
};

template <class T>
RecvCase(const Chan<T>&, std::optional<T>*) -> RecvCase<T>;
template <class T>
RecvCase(const Chan<T>&) -> RecvCase<T>;
template <class T, class U>
SendCase(const Chan<T>&, U&&) -> SendCase<T>;
template <class T, class U>
SendCase(const Chan<T>&, U&&, bool) -> SendCase<T>;

// Runtime-sized select: cases are made from RecvCase/SendCase objects that
// stay alive for the call. deadline/nonblocking as in the variadic forms.
inline SelectResult Select(std::span<const SelectCase> cases, std::optional<Clock::time_point> deadline = std::nullopt,
                           bool nonblocking = false) {
  return detail::DoSelect(cases, detail::SelectSpec{deadline ? &*deadline : nullptr, nonblocking, false});
}

// Waits until one case can complete and completes exactly that one. When
// several are ready one is picked at random.
template <class... Cases>
  requires(std::is_convertible_v<Cases, SelectCase> && ...)
SelectResult Select(Cases&&... cases) {
  const std::array<SelectCase, sizeof...(Cases)> refs{static_cast<SelectCase>(cases)...};
  return detail::DoSelect(refs, detail::SelectSpec{nullptr, false, false});
}

// As Select, but gives up at the deadline (index -1, kTimedOut).
template <class... Cases>
  requires(std::is_convertible_v<Cases, SelectCase> && ...)
SelectResult SelectUntil(Clock::time_point deadline, Cases&&... cases) {
  const std::array<SelectCase, sizeof...(Cases)> refs{static_cast<SelectCase>(cases)...};
  return detail::DoSelect(refs, detail::SelectSpec{&deadline, false, false});
}

template <class... Cases>
  requires(std::is_convertible_v<Cases, SelectCase> && ...)
SelectResult SelectFor(Clock::duration timeout, Cases&&... cases) {
  return SelectUntil(Clock::now() + timeout, std::forward<Cases>(cases)...);
}

// Select with a default: completes a case that is ready now, or returns index
// -1 with kWouldBlock.
template <class... Cases>
  requires(std::is_convertible_v<Cases, SelectCase> && ...)
SelectResult TrySelect(Cases&&... cases) {
  const std::array<SelectCase, sizeof...(Cases)> refs{static_cast<SelectCase>(cases)...};
  return detail::DoSelect(refs, detail::SelectSpec{nullptr, true, false});
}

}  // namespace platform
