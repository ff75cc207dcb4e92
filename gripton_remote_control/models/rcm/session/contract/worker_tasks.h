// The short-lived tasks of one session worker (a reader per control socket):
// each runs on its own thread, finished ones are joined as new ones start,
// and JoinAll (also the destructor) joins the rest. The owner makes every
// task end (cancel, close its socket) before JoinAll.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/error.h"

namespace gripton_remote_control::models::rcm::session::contract {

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
