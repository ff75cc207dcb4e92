/*
 * Creates one hub for the termination signals on first request, provided the calling thread blocks
 * them all, and returns that same pointer afterwards.
 */
#include "platform/process_signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <string>

namespace platform {

const std::vector<int>& TerminationSignals() {
  static const std::vector<int> signals{SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  return signals;
}

Error BlockTerminationSignals() { return BlockSignals(TerminationSignals()); }

std::expected<SignalHub*, Error> ProcessSignalHub() {
  static std::mutex mu;
  // Never destroyed: subscribers leave it from static destructors at exit.
  static SignalHub* hub = nullptr;
  // Held through Start(), so concurrent first callers cannot each build a hub.
  std::lock_guard lk(mu);
  if (hub != nullptr) return hub;

  sigset_t current;
  sigemptyset(&current);
  // With a null set, this only reads the calling thread's mask; SIG_BLOCK has no effect.
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  for (int s : TerminationSignals()) {
    if (sigismember(&current, s) != 1) {
      return std::unexpected(
          Error::New("process signal hub: signal " + std::to_string(s) + " is not blocked in this thread"));
    }
  }
  auto* made = new SignalHub(TerminationSignals());
  if (Error err = made->Start()) {
    delete made;
    return std::unexpected(err);
  }
  // Stored only after Start() succeeds: after a failure hub stays null and the next call retries.
  hub = made;
  return hub;
}

}  // namespace platform
