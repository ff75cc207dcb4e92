// The process-wide component registry: row i holds the component with
// descriptor i. Descriptors are issued 0, 1, 2, ... and never twice while the
// registry lives; a teardown (DestroyRegistry) drops it, and the next use
// makes a fresh one that issues 0 again.
//
// Components are held by shared ownership and Get hands out a shared
// reference, so removing or tearing down never frees a component that another
// thread is still using. Each operation holds the registry's lock for its own
// run only; a component's Destructor() runs after the lock is released.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"

namespace qx_sdk::core::registry {

using components::base::Descriptor;
using components::base::IComponent;

struct ComponentRow {
  Descriptor descriptor = 0;
  std::chrono::system_clock::time_point dateCreate{}, dateRemove{}, dateEdit{};
  std::shared_ptr<IComponent> ptr;
};

class componentRegistry {
 public:
  componentRegistry() = default;
  componentRegistry(const componentRegistry&) = delete;
  componentRegistry& operator=(const componentRegistry&) = delete;

  // Issues the next descriptor by appending an empty row. A registry that has
  // been torn down issues none: (-1, 110001 "ComponentRegisterStorageNotInitialize").
  std::pair<Descriptor, platform::Error> GetFreeDescriptor();
  // Fills an issued, empty row; 110003 when the row holds a component.
  platform::Error Set(Descriptor d, std::shared_ptr<IComponent> c);
  // Replaces the row's component (stepwise extension: the new component wraps
  // the old one); an empty row can be updated.
  platform::Error Update(Descriptor d, std::shared_ptr<IComponent> c);
  // The row's component; nullptr without error for an issued but never filled
  // row and for a removed one.
  std::pair<std::shared_ptr<IComponent>, platform::Error> Get(Descriptor d) const;
  // Empties the row and calls the component's Destructor (its result is
  // ignored). Removing an empty row succeeds; the descriptor stays used.
  platform::Error Remove(Descriptor d);

  // Get, Set, Update and Remove check, in this order: a torn-down registry
  // (110001 "ComponentRegisterNotDefined"), a descriptor not below the row
  // count (110002 "ComponentNotFound"), a negative descriptor (110006
  // "Invalid descriptor of component").

 private:
  friend platform::Error DestroyRegistry(bool isForce);

  platform::Error CheckLocked(Descriptor d) const;

  mutable std::mutex mx;
  std::vector<ComponentRow> storage;
  // Set by the teardown: a registry handle kept past DestroyRegistry refuses
  // every operation instead of taking components nobody will destroy.
  bool destroyed = false;
};

// The registry, created on first use.
std::shared_ptr<componentRegistry> Registry();

// Creates the registry if there is none; always succeeds.
platform::Error InitRegistry();

// Tears the registry down. Without isForce a registry that has rows (filled
// or not) is kept and 110005 "ComponentRegistryIsNotEmpty" returned.
// Otherwise the registry is dropped and the Destructor of every component it
// held runs, highest descriptor first, after the locks are released.
platform::Error DestroyRegistry(bool isForce);

}  // namespace qx_sdk::core::registry
