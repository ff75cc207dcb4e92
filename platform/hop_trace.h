// Time stamps at the hops of the device road, for the latency benchmark.
//
// With GR_HOP_TRACE naming a file, every process that stamps (the program
// and its plugin alike) appends {hop, process id, CLOCK_MONOTONIC ns} records
// to that file, mapped shared; the benchmark reads them back and splits a
// command's time between the hops. Without it a stamp is one load and a
// branch. Stamps never fail and never block.
#pragma once

#include <cstdint>

namespace platform::hop_trace {

// The hops, in road order.
enum Hop : uint32_t {
  kServoDispatcherIn = 1,  // the servo's command dispatcher took the command
  kServoExecutorIn = 2,    // the servo's executor took it
  kSdkCallStart = 3,       // the executor calls the SDK (the RPC leaves)
  kSdkCallEnd = 4,         // the SDK call returned
  kPluginStepIn = 5,       // the plugin's servo component got the step
  kPluginWorkerIn = 6,     // the step's worker runs
  kPluginPauseUntil = 7,   // the time the worker's pause is meant to end (its own value)
  kPluginPauseEnd = 8,     // the pause ended
  kPluginWrite = 9,        // the worker starts writing the step's pulse
};

// True when stamps are recorded (GR_HOP_TRACE was set at the first stamp).
bool Enabled();
// Records `hop` now, or at `ns` (CLOCK_MONOTONIC) when given.
void Stamp(Hop hop, int64_t ns = -1);
// CLOCK_MONOTONIC in nanoseconds, the clock of the stamps.
int64_t NowNs();

}  // namespace platform::hop_trace
