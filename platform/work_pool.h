// A bounded pool of threads that runs posted work, oldest first.
//
// Posting never waits. Threads start as work arrives, up to the pool's size,
// and stay until the pool stops; so however much work is posted at once the
// pool costs at most its size in threads. A piece of work that blocks holds
// one thread: work must bound its own waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace platform {

class WorkPool {
 public:
  using Work = std::function<void()>;

  explicit WorkPool(std::size_t maxThreads);
  // Stop().
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `work`. Fails, and runs nothing, once the pool is stopping or
  // when it has no thread and none can be started now.
  Error Post(Work work);
  // Takes no more work, lets the threads run what is queued, and joins them.
  void Stop();

  // Threads started so far (for tests and benchmarks).
  std::size_t Threads();

 private:
  void run();

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> queue_;            // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::size_t idle_ = 0;              // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
};

}  // namespace platform
