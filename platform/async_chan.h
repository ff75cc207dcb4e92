// Waiting on hand-off queues without a thread.
//
// AsyncGroup runs a task made of callbacks on a shared WorkPool: instead of a
// thread blocked in Select, the task queues a select with Select() and
// returns; when a case completes (a value handed over, a send taken, a queue
// closed, a context done), the callback runs on the pool. Senders and
// receivers on the other side see an ordinary waiter, so a blocking Send to a
// queue whose receiver waits this way returns once the value is taken, as
// with a receiving thread.
//
// The group is the owner of its callbacks: Stop() withdraws every select
// still waiting (its callback never runs) and waits for the callbacks that
// already fired or run, so after Stop nothing of the task runs any more.
// Callbacks must not block beyond a short bound: they share the pool's
// threads with every other group.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/chan.h"
#include "platform/error.h"
#include "platform/work_pool.h"

namespace platform {

namespace detail {
class AsyncSelectOp;
}

class AsyncGroup {
 public:
  using Done = std::function<void(SelectResult)>;

  // `pool` must outlive the group and not stop before it: a callback that
  // cannot be scheduled is never run.
  explicit AsyncGroup(WorkPool& pool);
  // Stop().
  ~AsyncGroup();
  AsyncGroup(const AsyncGroup&) = delete;
  AsyncGroup& operator=(const AsyncGroup&) = delete;

  // Completes a ready case now or waits on every case, as Select does; then
  // `done` runs on the pool with the result (on the caller's thread only if
  // a case was ready and the pool cannot take work). The queues and value
  // slots the cases name must stay valid until `done` has run or Stop() has
  // returned. Fails, queueing nothing, once the group is stopping.
  Error Select(std::vector<SelectCase> cases, Done done);
  // Runs `work` on the pool as one of the group's callbacks.
  Error Post(std::function<void()> work);

  // For an operation completed elsewhere (a socket read on the I/O pool):
  // Hold() counts it as outstanding (false once stopping: do not start it)
  // and Release() ends it. The owner makes such operations end before Stop.
  bool Hold();
  void Release();

  // No new callback from now on; withdraws the selects still waiting and
  // waits until every callback that fired has run and every hold is
  // released. From inside one of the group's own callbacks it does not wait
  // for that one.
  void Stop();
  bool Stopping();

 private:
  friend class detail::AsyncSelectOp;
  void finished(detail::AsyncSelectOp* op);
  void leave();

  WorkPool& pool_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::shared_ptr<detail::AsyncSelectOp>> waiting_;  // guarded by mu_: queued, not fired
  std::size_t outstanding_ = 0;  // guarded by mu_: fired or held, not finished
  bool stopping_ = false;        // guarded by mu_
};

}  // namespace platform
