/*
 * Wraps each task so that a returned error or an escaped exception ends up in one shared slot,
 * where the first one stays, and cancels the common context.
 */
#include "platform/task_group.h"

#include <exception>
#include <string>
#include <system_error>

namespace platform {

TaskGroup::TaskGroup(const Context& parent) : ctx_(WithCancel(parent)) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Fail(Error err) {
  {
    std::lock_guard lk(mu_);
    if (first_) return;
    first_ = std::move(err);
  }
  ctx_.Cancel();
}

void TaskGroup::Go(Task task) {
  auto body = [this, task = std::move(task)]() {
    Error err;
    try {
      err = task(ctx_);
    } catch (const std::exception& e) {
      err = Error::New(std::string("task failed with exception: ") + e.what());
    } catch (...) {
      err = Error::New("task failed with an unknown exception");
    }
    if (err) Fail(std::move(err));
  };
  std::lock_guard lk(mu_);
  try {
    threads_.emplace_back(std::move(body));
  } catch (const std::system_error& e) {
    // Fail() takes the lock itself.
    if (!first_) {
      first_ = Error::New(std::string("start task: ") + e.what());
      ctx_.Cancel();
    }
  }
}

Error TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lk(mu_);
      if (threads_.empty()) break;
      // Joining happens outside the lock because a running task may need it for Go() or Fail().
      // The loop then looks again for threads added meanwhile and ends once the list is empty.
      batch.swap(threads_);
    }
    for (auto& t : batch) t.join();
  }
  ctx_.Cancel();
  std::lock_guard lk(mu_);
  return first_;
}

}  // namespace platform
