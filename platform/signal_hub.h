// Delivery of process signals to subscribers on an ordinary thread.
//
// The signals a program handles are blocked in every thread (BlockSignals()
// first thing in main, before any thread starts, so every thread inherits the
// mask); a SignalHub thread then takes them one by one and hands each to every
// subscriber of that signal. Nothing runs in signal-handler context.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/chan.h"
#include "platform/error.h"

namespace platform {

// Blocks `signals` in the calling thread (and so in threads it starts later).
Error BlockSignals(const std::vector<int>& signals);

class SignalHub {
 public:
  using SubscriptionId = std::uint64_t;
  using Handler = std::function<void(int signo)>;

  // `signals`: the set the hub takes; they must be blocked in every thread.
  explicit SignalHub(std::vector<int> signals);
  // Stops the hub.
  ~SignalHub();
  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

  // Starts taking signals.
  Error Start();
  // Stops taking signals and joins the thread (not from a handler). Signals
  // arriving afterwards stay pending (they remain blocked). Idempotent.
  void Stop();

  // Calls `handler` on the hub's thread for each of `signals` that arrives.
  // Fails for a signal the hub does not take.
  std::expected<SubscriptionId, Error> Subscribe(const std::vector<int>& signals, Handler handler);
  // Offers each signal to `ch` without waiting (like Go's signal.Notify): a
  // signal that finds no room is dropped, so give the queue a buffer.
  std::expected<SubscriptionId, Error> Subscribe(const std::vector<int>& signals, Chan<int> ch);
  // After this returns the subscriber gets nothing more (unless called from
  // its own handler, where the running call simply completes).
  void Unsubscribe(SubscriptionId id);

 private:
  struct Subscriber {
    std::vector<int> signals;
    Handler handler;
  };

  void Run();

  const std::vector<int> signals_;
  int sigfd_ = -1;
  int wake_rd_ = -1;
  int wake_wr_ = -1;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<SubscriptionId, std::shared_ptr<const Subscriber>> subs_;  // guarded by mu_
  SubscriptionId next_id_ = 1;                                        // guarded by mu_
  bool dispatching_ = false;                                          // guarded by mu_
  std::thread::id hub_thread_;                                        // guarded by mu_
};

}  // namespace platform
