/*
 * Keeps components in a vector indexed by descriptor, behind one process-wide instance that is
 * created on demand. Two locks divide the work: the process lock guards which registry is current,
 * and each registry's own lock guards its rows. Components are moved out of the rows under lock
 * and their Destructor is called afterwards, so it can use the registry again.
 */
#include "qx_sdk/core/registry/registry.h"

#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::core::registry {

namespace qe = qx_sdk::qxsdk_error;

namespace {

// The process-wide registry and the lock guarding its creation and lookup.
// Never destroyed at exit: components (and their workers) are released only
// by Remove and DestroyRegistry, as the SDK's callers decide.
struct Process {
  std::mutex mu;
  std::shared_ptr<componentRegistry> instance;
};

Process& process() {
  static auto* p = new Process();
  return *p;
}

// The caller must hold process().mu; otherwise two threads could each create a registry.
std::shared_ptr<componentRegistry> InstanceLocked() {
  auto& p = process();
  if (!p.instance) p.instance = std::make_shared<componentRegistry>();
  return p.instance;
}

}  // namespace

std::pair<Descriptor, platform::Error> componentRegistry::GetFreeDescriptor() {
  std::lock_guard lock(mx);
  if (destroyed) return {components::base::kNoDescriptor,
                         qe::New(qe::ErrCodeComponentRegisterNotDefined, "ComponentRegisterStorageNotInitialize")};
  // The size before the append is the new index: with two rows, 2 is issued and the vector grows
  // to three.
  auto d = static_cast<Descriptor>(storage.size());
  storage.emplace_back();
  return {d, {}};
}

platform::Error componentRegistry::CheckLocked(Descriptor d) const {
  if (destroyed) return qe::New(qe::ErrCodeComponentRegisterNotDefined, "ComponentRegisterNotDefined");
  // The cast keeps the comparison signed. Against an unsigned size, -1 would become a huge number
  // and be reported as not found instead of invalid.
  if (!(d < static_cast<Descriptor>(storage.size()))) return qe::New(qe::ErrCodeComponentNotFound, "ComponentNotFound");
  if (d < 0) return qe::New(qe::ErrCodeInvalidDescriptor, "Invalid descriptor of component");
  return {};
}

platform::Error componentRegistry::Set(Descriptor d, std::shared_ptr<IComponent> c) {
  std::lock_guard lock(mx);
  if (auto err = CheckLocked(d)) return err;
  ComponentRow& row = storage[static_cast<size_t>(d)];
  if (row.ptr) return qe::New(qe::ErrCodeComponentDescriptorIsAlreadyTaken, "ComponentDescriptorIsAlreadyTaken");
  // Replaces the whole row, which also clears an edit date left by an earlier component. Storing
  // null leaves the row free for another Set.
  row = ComponentRow{.descriptor = d, .dateCreate = std::chrono::system_clock::now(), .ptr = std::move(c)};
  return {};
}

platform::Error componentRegistry::Update(Descriptor d, std::shared_ptr<IComponent> c) {
  std::lock_guard lock(mx);
  if (auto err = CheckLocked(d)) return err;
  ComponentRow& row = storage[static_cast<size_t>(d)];
  row.dateEdit = std::chrono::system_clock::now();
  // The old component is wrapped by the new one; nothing is destroyed.
  row.ptr = std::move(c);
  return {};
}

std::pair<std::shared_ptr<IComponent>, platform::Error> componentRegistry::Get(Descriptor d) const {
  std::lock_guard lock(mx);
  if (auto err = CheckLocked(d)) return {nullptr, err};
  return {storage[static_cast<size_t>(d)].ptr, {}};
}

platform::Error componentRegistry::Remove(Descriptor d) {
  std::shared_ptr<IComponent> removed;
  {
    std::lock_guard lock(mx);
    if (auto err = CheckLocked(d)) return err;
    // Moving the pointer out under the lock means that of two concurrent removals only one gets
    // the component. The row stays, as erasing it would shift later descriptors.
    removed = std::move(storage[static_cast<size_t>(d)].ptr);
    storage[static_cast<size_t>(d)].ptr = nullptr;
  }
  // Outside the lock: a destructor may stop workers or use the registry.
  if (removed) (void)removed->Destructor();
  return {};
}

std::shared_ptr<componentRegistry> Registry() {
  std::lock_guard lock(process().mu);
  return InstanceLocked();
}

platform::Error InitRegistry() {
  std::lock_guard lock(process().mu);
  InstanceLocked();
  return {};
}

platform::Error DestroyRegistry(bool isForce) {
  std::vector<ComponentRow> rows;
  {
    // The process lock is taken before the registry's; code that needs both must keep this order
    // to avoid a deadlock.
    std::lock_guard lock(process().mu);
    std::shared_ptr<componentRegistry> reg = InstanceLocked();
    std::lock_guard regLock(reg->mx);
    // Rows count whether or not they still hold a component.
    if (!reg->storage.empty() && !isForce) {
      return qe::New(qe::ErrCodeComponentRegistryIsNotEmpty, "ComponentRegistryIsNotEmpty");
    }
    rows = std::move(reg->storage);
    reg->storage.clear();
    // Callers may still hold this registry through a shared_ptr, so dropping the instance alone
    // would not stop them from using it.
    reg->destroyed = true;
    process().instance = nullptr;
  }
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->ptr) (void)it->ptr->Destructor();
    // Drops the registry's reference before the next component's turn, so an unshared component is
    // freed before those with lower descriptors are destroyed.
    it->ptr = nullptr;
  }
  return {};
}

}  // namespace qx_sdk::core::registry
