#include "gripton_remote_control/program_handler/outputs/user_programs.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/logger/logger.h"

namespace gripton_remote_control::program_handler::outputs {
namespace {

namespace ct = app_context::context_types;
namespace log = gripton_remote_control::logger;

// How often an owed switch-off is tried again.
constexpr auto kRetryEvery = std::chrono::seconds(2);

bool OverCurrentBlock() {
  const auto active = app_context::GetContext().GetBlockAction().Active();
  return std::find(active.begin(), active.end(), ct::BlockActionType::HIGH_VOLTAGE) != active.end();
}

struct Entry {
  ProgramOrigin origin;
  std::function<platform::Error()> stop;
};

// The process-wide record of runs, and one worker thread (started on first
// need, living as long as the program) for the ends nobody waits for and the
// owed switch-offs.
class Programs {
 public:
  static Programs& Get() {
    static Programs* programs = new Programs;  // never destroyed: runs may end during exit
    return *programs;
  }

  std::expected<RunningProgram, platform::Error> Begin(ProgramOrigin origin, std::function<platform::Error()> stop) {
    std::lock_guard lk(mu_);
    // Checked under the lock that EndAll takes: the block is set before the
    // end is asked, so a run either sees the block or is ended.
    if (OverCurrentBlock()) return std::unexpected(platform::Error::New(std::string(kProgramsBlockedText)));
    const uint64_t id = ++next_;
    runs_.emplace(id, Entry{origin, std::move(stop)});
    owed_ = nullptr;
    return RunningProgram(id);
  }

  void End(uint64_t id) {
    {
      std::lock_guard lk(mu_);
      runs_.erase(id);
    }
    cv_.notify_all();
  }

  // Ends the runs of `origin` begun up to run `upTo`.
  platform::Error EndAll(ProgramOrigin origin, uint64_t upTo = UINT64_MAX) {
    std::vector<std::function<platform::Error()>> stops;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, e] : runs_) {
        if (id > upTo) break;
        if (origin == ProgramOrigin::kAny || e.origin == origin) stops.push_back(e.stop);
      }
    }
    platform::Error first;
    for (auto& stop : stops) {
      platform::Error err;
      try {
        err = stop();
      } catch (const std::exception& e) {
        err = platform::Error::New(e.what());
      }
      if (err && !first) first = err;
    }
    return first;
  }

  void EndSoon() {
    {
      std::lock_guard lk(mu_);
      endAsked_ = true;
      // Only what runs now: the worker may come to it after the block that
      // asked has lifted, and a program begun since is none of its business.
      endUpTo_ = next_;
      if (!EnsureWorker()) return;
    }
    cv_.notify_all();
  }

  void Owe(std::function<platform::Error()> retry) {
    {
      std::lock_guard lk(mu_);
      owed_ = std::move(retry);
      if (!EnsureWorker()) return;
    }
    cv_.notify_all();
  }

  void Paid() {
    std::lock_guard lk(mu_);
    owed_ = nullptr;
  }

 private:
  // Called with mu_ held.
  bool EnsureWorker() {
    if (worker_) return true;
    try {
      std::thread([this] { Work(); }).detach();
      worker_ = true;
    } catch (const std::system_error& e) {
      log::Error().Str("error", e.what()).Msg("Не удалось запустить поток остановки программ");
    }
    return worker_;
  }

  void Work() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait_for(lk, kRetryEvery, [this] { return endAsked_; });
      if (endAsked_) {
        endAsked_ = false;
        const uint64_t upTo = endUpTo_;
        lk.unlock();
        if (auto err = EndAll(ProgramOrigin::kAny, upTo)) {
          log::Error().Err(err).Msg("Аварийная остановка: программы пользователя не остановлены");
        }
        lk.lock();
        continue;
      }
      // Never under a program: it may drive those outputs itself.
      if (!owed_ || !runs_.empty()) continue;
      auto retry = owed_;
      lk.unlock();
      platform::Error err;
      try {
        err = retry();
      } catch (const std::exception& e) {
        err = platform::Error::New(e.what());
      }
      lk.lock();
      if (!err) owed_ = nullptr;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> runs_;            // guarded by mu_
  uint64_t next_ = 0;                         // guarded by mu_
  bool endAsked_ = false;                     // guarded by mu_
  uint64_t endUpTo_ = 0;                      // guarded by mu_: the last run to end
  std::function<platform::Error()> owed_;     // guarded by mu_
  bool worker_ = false;                       // guarded by mu_
};

}  // namespace

RunningProgram& RunningProgram::operator=(RunningProgram&& o) noexcept {
  if (this != &o) {
    if (id_) Programs::Get().End(id_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

RunningProgram::~RunningProgram() {
  if (id_) Programs::Get().End(id_);
}

bool OverCurrentBlocked() { return OverCurrentBlock(); }

platform::Error ProgramsRefused() {
  if (OverCurrentBlock()) return platform::Error::New(std::string(kProgramsBlockedText));
  return {};
}

std::expected<RunningProgram, platform::Error> BeginProgram(ProgramOrigin origin,
                                                            std::function<platform::Error()> stop) {
  return Programs::Get().Begin(origin, std::move(stop));
}

platform::Error EndUserPrograms(ProgramOrigin origin) { return Programs::Get().EndAll(origin); }

void EndUserProgramsSoon() { Programs::Get().EndSoon(); }

void OweOutputsOff(std::function<platform::Error()> retry) { Programs::Get().Owe(std::move(retry)); }

void OutputsOffDone() { Programs::Get().Paid(); }

}  // namespace gripton_remote_control::program_handler::outputs
