// The process's one signal hub for the termination signals, shared by every
// part of a program that reacts to them (the run context of the main program,
// the SDK client's watcher, ...).
//
//   int main() {
//     if (auto err = platform::BlockTerminationSignals()) ...;  // before any thread starts
//     ...
//     auto hub = platform::ProcessSignalHub();
//     auto id = (*hub)->Subscribe({SIGTERM}, handler);
#pragma once

#include <expected>
#include <vector>

#include "platform/error.h"
#include "platform/signal_hub.h"

namespace platform {

// SIGHUP, SIGINT, SIGQUIT and SIGTERM.
const std::vector<int>& TerminationSignals();

// Blocks TerminationSignals() in the calling thread and so in the threads it
// starts later: call it first thing in main.
Error BlockTerminationSignals();

// The hub that takes TerminationSignals(), started on the first call. It runs
// until the process ends (it is never destroyed, so subscribers may leave it
// from their own destructors at exit). Fails when the signals are not blocked
// in the calling thread: unblocked, they would never reach the hub.
std::expected<SignalHub*, Error> ProcessSignalHub();

}  // namespace platform
