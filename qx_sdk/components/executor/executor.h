// The executor group ("executor"): the base of every executing device (the
// positional servo, the rotation servo, the RGB LED). It holds the device's
// activity state and runs each motion or light command on one worker thread of
// its own.
//
// A command's life: the device validates what it can without touching the
// running command, then calls Launch, which under the command lock stops the
// running command (waiting for its worker to end), sets the new state, runs
// the device's remaining checks and starts one worker. The worker talks to its
// callers through its Command: a stop request that wakes every pause of the
// worker, and one end report (SignalEnd or SignalError with the error). A
// synchronous caller waits for its own command's report (Await); an
// asynchronous caller returns at once and nobody waits.
//
// Ownership: the executor owns its worker thread and joins it on every Stop,
// on every new command and when it is destroyed; workers hold no owning
// reference to their device, so a device is never destroyed on its own worker.
// A device level whose worker body uses the device's fields calls
// StopWorker() in its C++ destructor, before those fields go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"

namespace qx_sdk::components::executor {

// Activity state of an executing device: 0 idle, 1 moving (both servos),
// 2 single pulse, 3 flashing, 4 flicker (RGB LED).
using State = uint8_t;
inline constexpr State StateIdle = 0;
inline constexpr State StateMoving = 1;
inline constexpr State StateSinglePulse = 2;
inline constexpr State StateFlashing = 3;
inline constexpr State StateFlicker = 4;

enum Signal : uint8_t {
  SignalStop = 0,   // stop the running action
  SignalEnd = 1,    // the action ended, by completion or by stop
  SignalError = 2,  // the action failed
};

// "Прерывание выполняемого действия" for SignalStop, "Неопределенный тип
// сигнала" for every other value.
std::string String(Signal s);

// Go's text of a span of time ("0s", "1.5s", "10ms", "1m30s", "-1µs").
std::string DurationText(std::chrono::nanoseconds d);

// The channel between one running command, its worker and its waiter.
class Command {
 public:
  using Clock = std::chrono::steady_clock;

  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Asks the worker to stop and wakes its pause. Idempotent.
  void RequestStop();
  bool StopRequested() const;

  // Worker side. Pauses for `d` (a span not above zero does not pause) or
  // until a stop is requested: true when the time ran out, false on a stop.
  bool Pause(std::chrono::nanoseconds d);
  bool PauseUntil(Clock::time_point deadline);
  // Blocks until a stop is requested.
  void AwaitStop();

  // The worker's one report of its end: SignalEnd, or SignalError with the
  // failure.
  void Finish(Signal s, platform::Error err);
  // Blocks until the worker has reported; gives the report.
  std::pair<Signal, platform::Error> AwaitEnd();
  bool Ended() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool ended_ = false;
  Signal signal_ = SignalEnd;
  platform::Error err_;
};

// What every executing device answers besides its own operations.
class IExecutor : public virtual base::IBasicComponent {
 public:
  // The activity state, read under the executor's lock (so it waits while a
  // Stop waits for its worker).
  virtual ::qx_sdk::components::executor::State State() = 0;
  // Stops the running command and waits for its worker; always succeeds.
  virtual platform::Error Stop() = 0;
};

class Executor : public base::Level<base::BasicComponent>, public IExecutor {
 public:
  // The work of one command, run on its worker: nil for SignalEnd, else the
  // error reported with SignalError. It pauses only through the Command, so a
  // stop ends it promptly.
  using Body = std::function<platform::Error(Command&)>;
  // The checks a command makes once its predecessor is stopped and its state
  // set; gives the body to run, or the error that refuses the command.
  using Prepare = std::function<std::pair<Body, platform::Error>()>;

  explicit Executor(std::shared_ptr<base::BasicComponent> basic);
  ~Executor() override;

  // Stop; always success.
  platform::Error Destructor() override;
  platform::Error Stop() override;
  ::qx_sdk::components::executor::State State() override;
  // Stores the state without the lock.
  void SetState(::qx_sdk::components::executor::State s);

  // Starts a command: under the command lock, stops the running command, sets
  // `s`, runs `prepare` and starts one worker with the body it gives. A
  // refusal (or a thread that cannot be started) puts the state back to idle
  // and starts nothing.
  std::pair<std::shared_ptr<Command>, platform::Error> Launch(::qx_sdk::components::executor::State s,
                                                             const Prepare& prepare);
  // Synchronous (`async` false): waits for the command's end and gives its
  // error (nil after SignalEnd). Asynchronous: success at once.
  static platform::Error Await(const std::shared_ptr<Command>& cmd, bool async);

  // Stops and joins the worker; for the destructors of device levels.
  void StopWorker() { (void)Stop(); }

 private:
  void stopLocked();
  void run(Command& cmd, const Body& body);

  std::atomic<::qx_sdk::components::executor::State> state_{StateIdle};
  // Serialises stopping the predecessor, setting the state and starting the
  // worker (also against Stop), so one device never runs two workers.
  std::mutex commandMu_;
  // The exclusive lock of Stop and State; guards current_ and worker_.
  std::mutex mutex_;
  std::shared_ptr<Command> current_;
  std::thread worker_;
};

}  // namespace qx_sdk::components::executor
