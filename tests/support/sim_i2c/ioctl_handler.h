// The umockdev handler that serves one simulated /dev/i2c-N (internal to the sim_i2c library).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace tests::sim {
class Bus;
}

namespace tests::sim::internal {

// What a handler shares with its Bus. umockdev keeps the handler object (and may run it) for as
// long as it likes, so the handler holds this, not the Bus: each call runs with `mu` held and
// does nothing once the Testbed has cleared `bus`.
struct HandlerLife {
  std::mutex mu;
  Bus* bus = nullptr;
};

// A new UMockdevIoctlBase (one reference, returned untyped to keep GLib out of the headers) that
// answers the i2c-dev interface for the bus of `life`; it runs on umockdev's worker thread.
void* NewI2cHandler(std::shared_ptr<HandlerLife> life);

// Open descriptors keep the generation they were opened in; Bus::Plug starts a new one, so
// descriptors from before an unplug stay dead, as with a real adapter.
uint64_t BusGeneration(const Bus& bus);

}  // namespace tests::sim::internal
