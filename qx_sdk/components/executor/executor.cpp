#include "qx_sdk/components/executor/executor.h"

#include <cstdlib>
#include <exception>
#include <system_error>
#include <typeinfo>

#include "platform/gofmt.h"
#include "qx_sdk/logs/logs.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::components::executor {

std::string String(Signal s) {
  if (s == SignalStop) return "Прерывание выполняемого действия";
  return "Неопределенный тип сигнала";
}

namespace {

// Go's fmtFrac: writes the fraction of v/10^prec (trailing zeros omitted)
// before `end` and gives the integer part.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t u = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else {
      int prec = 0;
      std::string unit;
      if (u < 1000000ULL) {
        prec = 3;
        unit = "µs";
      } else {
        prec = 6;
        unit = "ms";
      }
      out = unit;
      std::string frac;
      u = FmtFrac(frac, u, prec);
      out = std::to_string(u) + frac + out;
    }
  } else {
    std::string frac;
    u = FmtFrac(frac, u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return n < 0 ? "-" + out : out;
}

// ---- Command ----

void Command::RequestStop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool Command::StopRequested() const {
  std::lock_guard lock(mu_);
  return stop_;
}

bool Command::Pause(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !StopRequested();
  auto now = Clock::now();
  // A span beyond the clock's range pauses until a stop.
  if (d > Clock::time_point::max() - now) {
    AwaitStop();
    return false;
  }
  return PauseUntil(now + std::chrono::duration_cast<Clock::duration>(d));
}

bool Command::PauseUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, deadline, [this] { return stop_; });
}

void Command::AwaitStop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stop_; });
}

void Command::Finish(Signal s, platform::Error err) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    signal_ = s;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

std::pair<Signal, platform::Error> Command::AwaitEnd() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return ended_; });
  return {signal_, err_};
}

bool Command::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

// ---- Executor ----

Executor::Executor(std::shared_ptr<base::BasicComponent> basic) : Level(std::move(basic)) {}

Executor::~Executor() { StopWorker(); }

platform::Error Executor::Destructor() { return Stop(); }

platform::Error Executor::Stop() {
  std::lock_guard command(commandMu_);
  stopLocked();
  return {};
}

void Executor::stopLocked() {
  std::lock_guard lock(mutex_);
  if (current_) current_->RequestStop();
  // The worker's pauses wake on the request, so this join is short; a worker
  // that already ended is joined here too.
  if (worker_.joinable()) worker_.join();
  current_.reset();
  SetState(StateIdle);
}

::qx_sdk::components::executor::State Executor::State() {
  std::lock_guard lock(mutex_);
  return state_.load();
}

void Executor::SetState(::qx_sdk::components::executor::State s) { state_.store(s); }

std::pair<std::shared_ptr<Command>, platform::Error> Executor::Launch(::qx_sdk::components::executor::State s,
                                                                     const Prepare& prepare) {
  std::lock_guard command(commandMu_);
  stopLocked();
  SetState(s);
  // The checks run in the caller's thread; whatever way they leave, a refused
  // command leaves the device idle.
  struct IdleOnExit {
    Executor* e;
    bool armed = true;
    ~IdleOnExit() {
      if (armed) e->SetState(StateIdle);
    }
  } guard{this};
  auto [body, err] = prepare();
  if (err) return {nullptr, err};
  auto cmd = std::make_shared<Command>();
  std::lock_guard lock(mutex_);
  try {
    worker_ = std::thread([this, cmd, body = std::move(body)] { run(*cmd, body); });
  } catch (const std::system_error& e) {
    return {nullptr, platform::Error::New(platform::GoSprintf("cannot start the worker: %s", e.what()))};
  }
  current_ = cmd;
  guard.armed = false;
  return {cmd, {}};
}

void Executor::run(Command& cmd, const Body& body) {
  platform::Error err;
  // Nothing thrown by the device's action may end the process: it is written
  // to the panic log and reported as the command's failure.
  std::string fault;
  try {
    err = body(cmd);
  } catch (const std::exception& e) {
    fault = e.what();
    if (fault.empty()) fault = typeid(e).name();
  } catch (...) {
    fault = "unknown exception in the executor's worker";
  }
  if (!fault.empty()) {
    try {
      logs::WriteLog(platform::GoSprintf("%v \n\n %v", fault, qxsdk_error::CaptureCallStack()));
    } catch (...) {
      // Out of memory while reporting: the failure is still returned below.
    }
    err = platform::Error::New(fault);
  }
  SetState(StateIdle);
  cmd.Finish(err ? SignalError : SignalEnd, err);
}

platform::Error Executor::Await(const std::shared_ptr<Command>& cmd, bool async) {
  if (async || !cmd) return {};
  auto [signal, err] = cmd->AwaitEnd();
  if (signal == SignalError) return err;
  return {};
}

}  // namespace qx_sdk::components::executor
