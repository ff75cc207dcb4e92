/*
 * Delivers each fired event to the callbacks and then the listeners stored under its type, with a
 * separate reader-writer lock for each of the two maps so that firings can overlap.
 */
#include "lmf_lib/channel_client/event/event.h"

#include <mutex>
#include <thread>

namespace lmf_lib::channel_client::event {

void Dispatcher::On(const EventType& type, EventCallback cb) {
  std::unique_lock lock(cbMu_);
  callbacks_[type].push_back(std::move(cb));
}

platform::Error Dispatcher::FireEvent(const platform::Context& ctx, const Event& e) {
  {
    // The lock is held while the callbacks run, so On() called from one would wait for its own
    // thread.
    std::shared_lock lock(cbMu_);
    if (auto it = callbacks_.find(e.EventType); it != callbacks_.end()) {
      for (const auto& cb : it->second) cb(ctx, e);
    }
  }
  {
    std::shared_lock lock(lMu_);
    if (auto it = listeners_.find(e.EventType); it != listeners_.end()) {
      std::vector<std::thread> tasks;
      // The tasks borrow l and e by reference, so they must be joined before the lock is released.
      for (const auto& l : it->second) tasks.emplace_back([&l, &e] { l->Notify(e); });
      for (auto& t : tasks) t.join();
    }
  }
  return {};
}

Dispatcher& GetDispatcher() {
  // Never destroyed: callbacks may fire from threads still ending at exit.
  static Dispatcher* d = new Dispatcher();
  return *d;
}

}  // namespace lmf_lib::channel_client::event
