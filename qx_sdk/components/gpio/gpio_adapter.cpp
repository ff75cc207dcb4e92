/*
 * Passes pin calls on to whichever backend is installed and builds adapters with a sysfs or
 * character-device backend. Each operation takes its own shared copy of the backend under mu and
 * calls it after the lock is released, so a slow pin call does not block SetBackend. Models hold
 * no backend of their own and forward to the adapter, so swapping it there takes effect for the
 * model and linked devices alike.
 */
#include "qx_sdk/components/gpio/gpio_adapter.h"

#include "platform/gofmt.h"

namespace qx_sdk::components::gpio {

namespace qe = qx_sdk::qxsdk_error;

std::shared_ptr<IGPIOBackend> GPIOAdapter::Backend() {
  std::lock_guard lock(mu);
  return backend;
}

void GPIOAdapter::SetBackend(std::shared_ptr<IGPIOBackend> b) {
  std::shared_ptr<IGPIOBackend> old;
  // Taken before the move below empties b. Installing the same backend again must not release the
  // lines it holds.
  const IGPIOBackend* installed = b.get();
  {
    // Only the swap needs the lock; CloseAll runs outside it, and old keeps the replaced backend
    // alive until then.
    std::lock_guard lock(mu);
    old = std::exchange(backend, std::move(b));
  }
  // The replaced backend is not used again: give its lines back to the kernel.
  if (old && old.get() != installed) (void)old->CloseAll();
}

std::pair<std::shared_ptr<GPIOController>, platform::Error> GPIOAdapter::LinkToController(
    const std::shared_ptr<GPIOLinkableDevice>&) {
  if (!Backend()) {
    return {nullptr, qe::New(ErrCodeGPIOBackendNotSet, "GPIO backend is not set: extend adapter to a model (sysfs or chardev)")};
  }
  // The cast crosses from the shared base to the controller interface and shares ownership, so the
  // device keeps the adapter alive. The adapter must itself be owned by a shared_ptr.
  return {std::dynamic_pointer_cast<GPIOController>(shared_from_this()), {}};
}

platform::Error GPIOAdapter::Init(int64_t pin, std::string_view direction) {
  // This copy keeps the backend alive through the call even if SetBackend replaces it meanwhile.
  auto b = Backend();
  if (!b) return qe::New(ErrCodeGPIOBackendNotSet, "GPIO backend is not set");
  return b->Init(pin, direction);
}

platform::Error GPIOAdapter::WritePin(int64_t pin, int64_t value) {
  auto b = Backend();
  if (!b) return qe::New(ErrCodeGPIOBackendNotSet, "GPIO backend is not set");
  return b->WritePin(pin, value);
}

std::pair<int64_t, platform::Error> GPIOAdapter::ReadPin(int64_t pin) {
  auto b = Backend();
  if (!b) return {0, qe::New(ErrCodeGPIOBackendNotSet, "GPIO backend is not set")};
  return b->ReadPin(pin);
}

platform::Error GPIOAdapter::Destructor() {
  auto b = Backend();
  // The backend stays installed, so a later Init can take pins again; without one there is nothing
  // to release.
  return b ? b->CloseAll() : platform::Error{};
}

void ChardevGPIO::SetChipPath(std::string chipPath) {
  // Pins held on the old chip are released and need a new Init. The path is first opened there, so
  // a wrong one shows up only then.
  SetBackend(std::make_shared<chardevBackend>(std::move(chipPath)));
}

std::shared_ptr<SysfsGPIO> NewSysfsGPIO(base::Descriptor d) {
  auto adapter = std::make_shared<GPIOAdapter>(std::make_shared<base::Connector>(base::BasicComponent::New(d)));
  adapter->SetBackend(std::make_shared<sysfsBackend>());
  return std::make_shared<SysfsGPIO>(adapter);
}

std::shared_ptr<ChardevGPIO> NewChardevGPIO(base::Descriptor d, std::string chipPath) {
  auto adapter = std::make_shared<GPIOAdapter>(std::make_shared<base::Connector>(base::BasicComponent::New(d)));
  adapter->SetBackend(std::make_shared<chardevBackend>(std::move(chipPath)));
  return std::make_shared<ChardevGPIO>(adapter);
}

std::pair<std::shared_ptr<IGPIOAdapter>, platform::Error> ExtendToModel(const std::shared_ptr<GPIOAdapter>& adapter,
                                                                        std::string_view modelName,
                                                                        std::string_view chipPath) {
  if (modelName == "sysfs") {
    adapter->SetBackend(std::make_shared<sysfsBackend>());
    adapter->AcceptExtend();
    return {std::make_shared<SysfsGPIO>(adapter), {}};
  }
  if (modelName == "chardev") {
    adapter->SetBackend(std::make_shared<chardevBackend>(std::string(chipPath)));
    adapter->AcceptExtend();
    return {std::make_shared<ChardevGPIO>(adapter), {}};
  }
  // An unknown name gets here with the adapter untouched: its present backend and held lines stay.
  return {nullptr, qe::New(ErrCodeGPIOModelDoesNotExist, platform::GoSprintf("GPIO adapter model %s does not exist", modelName))};
}

}  // namespace qx_sdk::components::gpio
