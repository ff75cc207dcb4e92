// A group of concurrent tasks sharing one cancellation.
//
// Each task runs on its own thread and gets the group's context. The first
// task to fail (return an error or throw) cancels that context, so the others
// can stop early; Wait() joins every task and returns that first error.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace platform {

class TaskGroup {
 public:
  using Task = std::function<Error(const Context& ctx)>;

  // The group's context is derived from `parent`.
  explicit TaskGroup(const Context& parent = Context());
  // Waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Done once a task fails, the parent is done, or Wait() has returned.
  const Context& context() const { return ctx_; }

  // Starts `task` on a new thread. May be called from inside a task. A task
  // that throws fails with an error carrying the exception's text.
  void Go(Task task);

  // Waits for every task started so far (and any they start), then cancels
  // the group's context; returns the first error, or nil.
  Error Wait();

 private:
  void Fail(Error err);

  Context ctx_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  Error first_;                       // guarded by mu_
};

}  // namespace platform
