// Cancellation with an optional deadline, shared by a tree of operations.
//
// A Context is a handle (copies refer to the same context). Cancelling one
// cancels every context derived from it; a derived context never cancels its
// parent. Done() is a queue that is closed once the context is done, so it can
// be a receive case of a Select. Deadlines follow the steady clock; one shared
// timer thread fires them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "platform/chan.h"
#include "platform/error.h"

namespace platform {

// "context canceled"
const Error& ErrCanceled();
// "context deadline exceeded"
const Error& ErrDeadlineExceeded();

namespace detail {
struct ContextImpl;
}

class Context {
 public:
  // The background context: never done, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // Closed once the context is done; nil (never ready) for the background.
  RecvChan<std::monostate> Done() const;
  // Nil while the context is live, then ErrCanceled() or ErrDeadlineExceeded().
  Error Err() const;
  // The earliest deadline on the way to the root, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Cancels this context and every context derived from it with ErrCanceled().
  // No-op on the background context and on a context already done.
  void Cancel() const;

  friend Context WithCancel(const Context& parent);
  friend Context WithDeadline(const Context& parent, Clock::time_point deadline);

 private:
  friend detail::ChanCoreBase* detail::ContextDoneCore(const Context& ctx);
  explicit Context(std::shared_ptr<detail::ContextImpl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<detail::ContextImpl> impl_;
};

// A context cancelled by Cancel() or with its parent.
Context WithCancel(const Context& parent);
// Also done (ErrDeadlineExceeded) at `deadline`; a parent's earlier deadline
// wins.
Context WithDeadline(const Context& parent, Clock::time_point deadline);
Context WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace platform
