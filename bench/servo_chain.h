// One servo's command chain as the device layer wires it, for the benchmarks:
// dispatcher -> rotation limiter -> executor -> port, with the feedback
// drained as a fan-out with no writers would. Commands go into `in`.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "gripton_remote_control/models/rcm/device/command_dispatcher/servodrive_command_dispatcher.h"
#include "gripton_remote_control/models/rcm/device/executor/servo/servo_executor.h"
#include "gripton_remote_control/models/rcm/device/servodrive_dispatcher/servodrive_dispatcher.h"
#include "platform/chan.h"

namespace bench {

namespace rcm = gripton_remote_control::models::rcm;

class ServoChain {
 public:
  // `wiring`: the servo's settings (its token is replaced by "bench").
  ServoChain(std::unique_ptr<rcm::device::executor::servo::ServoPort> port, rcm::config::ServoDriveConfig wiring)
      : executor_(std::move(port), &blocks_) {
    rcm::device::command_dispatcher::ControlCommandDispatcherConfig dcfg;
    dcfg.InCommands = in;
    dcfg.OutCommands = toExecutor_;
    dcfg.Feedback = feedback_;
    dcfg.ServodriveToken = "bench";
    (void)dispatcher_.DispatchCommand(dcfg);
    rcm::device::executor::ControlCommandExecutorConfig ecfg;
    ecfg.InCommands = toExecutor_;
    ecfg.Feedback = feedback_;
    ecfg.ContextCfg = std::move(wiring);
    ecfg.ContextCfg.Token = "bench";
    (void)executor_.ExecuteCommands(ecfg);
  }

  platform::Chan<rcm::types::ServodriveCommand> in;

 private:
  platform::Chan<rcm::types::ServodriveCommand> toExecutor_;
  platform::Chan<rcm::types::Feedback> feedback_;
  gripton_remote_control::app_context::context_types::BlockAction blocks_;
  rcm::device::servodrive_dispatcher::ServodriveDispatcher limiter_{0};
  rcm::device::command_dispatcher::ServodriveCommandDispatcher dispatcher_{&limiter_};
  rcm::device::executor::servo::ServodriveCommandExecutor executor_;
  std::jthread drain_{[feedback = feedback_](std::stop_token st) {
    while (!st.stop_requested()) (void)feedback.RecvFor(std::chrono::milliseconds(50));
  }};
};

// p50/p99 of the samples as the benchmark's counters.
inline void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace bench
