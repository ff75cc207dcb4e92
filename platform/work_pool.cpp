#include "platform/work_pool.h"

#include <exception>
#include <string>
#include <system_error>

namespace platform {

WorkPool::WorkPool(std::size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

WorkPool::~WorkPool() { Stop(); }

Error WorkPool::Post(Work work) {
  std::unique_lock lk(mu_);
  if (stopping_) return Error::New("work pool: stopped");
  if (idle_ <= queue_.size() && threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { run(); });
      // Counted idle until it takes work, so a burst of posts does not start
      // a thread for each.
      ++idle_;
    } catch (const std::system_error& e) {
      // Fewer threads than wanted: the ones there are take the work.
      if (threads_.empty()) return Error::New(std::string("work pool: start thread: ") + e.what());
    }
  }
  queue_.push_back(std::move(work));
  lk.unlock();
  cv_.notify_one();
  return {};
}

void WorkPool::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    Work work = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lk.unlock();
    try {
      work();
    } catch (...) {
      // Work reports its own failures; an escaped exception ends only itself.
    }
    work = nullptr;  // whatever it held goes before the thread waits again
    lk.lock();
    ++idle_;
  }
}

void WorkPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stopped from its own work: it ends by itself
    } else {
      t.join();
    }
  }
}

std::size_t WorkPool::Threads() {
  std::lock_guard lk(mu_);
  return threads_.size();
}

}  // namespace platform
