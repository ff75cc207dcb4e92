// The short-lived tasks of one session worker (a reader per control socket):
// each runs on its own thread, finished ones are joined as new ones start,
// and JoinAll (also the destructor) joins the rest. The owner makes every
// task end (cancel, close its socket) before JoinAll.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/error.h"
#include "platform/work_pool.h"

namespace gripton_remote_control::models::rcm::session::contract {

// The threads every session's workers share: the listeners, the
// interpreters and their socket readers run here as callbacks (see
// platform::AsyncGroup), so a session costs no thread of its own. Callbacks
// never wait on a peer, so a few threads serve any number of sessions. The
// pool lives as long as the process: the sessions belong to the manager,
// which is never destroyed, and their callbacks may still run at exit.
inline constexpr std::size_t kSessionPoolThreads = 4;

// The pool with at least one thread, or an error (a later call tries again)
// when not one can be started now: posting to it then never fails.
inline std::expected<platform::WorkPool*, platform::Error> SessionPool() {
  static platform::WorkPool* const pool = new platform::WorkPool(kSessionPoolThreads);
  static std::atomic<bool> started{false};
  if (started.load(std::memory_order_acquire)) return pool;
  if (auto err = pool->Post([] {})) {
    return std::unexpected(platform::Error::New("не удалось запустить поток: " + err.Message()));
  }
  started.store(true, std::memory_order_release);
  return pool;
}

class WorkerTasks {
 public:
  WorkerTasks() = default;
  WorkerTasks(const WorkerTasks&) = delete;
  WorkerTasks& operator=(const WorkerTasks&) = delete;
  ~WorkerTasks() { JoinAll(); }

  // Fails, starting nothing, when no thread can be made now.
  platform::Error Go(std::function<void()> task) {
    std::lock_guard lk(mu_);
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      running_.push_back({std::thread([task = std::move(task), done] {
                            task();
                            done->store(true);
                          }),
                          done});
    } catch (const std::system_error& e) {
      return platform::Error::New(std::string("не удалось запустить поток: ") + e.what());
    }
    return {};
  }

  void JoinAll() {
    std::list<Entry> all;
    {
      std::lock_guard lk(mu_);
      all.swap(running_);
    }
    for (auto& e : all) e.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() {
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Entry> running_;
};

}  // namespace gripton_remote_control::models::rcm::session::contract
