/*
 * Offers the pins of an I2C expander as ordinary GPIO pins. The adapter holds a backend and an I2C
 * controller, which may arrive in either order because each setter hands the controller on, and
 * pin calls are refused until both are there. The pcf8574t backend treats the port as one byte: it
 * changes a single bit in its stored state under its own lock, then sends the whole byte so the
 * other pins keep their levels.
 */
#include "qx_sdk/components/gpio_i2c/gpio_i2c.h"

#include "platform/gofmt.h"

namespace qx_sdk::components::gpio_i2c {

namespace qe = qx_sdk::qxsdk_error;

void I2CGPIOAdapter::SetBackend(std::shared_ptr<IGPIOBridgeBackend> b) {
  std::lock_guard lock(mu);
  backend = std::move(b);
  // Covers a controller linked before the backend was installed. The adapter's lock is held while
  // the backend takes its own, so a backend must not call back into the adapter from here.
  if (backend && i2cController) backend->SetI2CController(i2cController);
}

std::shared_ptr<IGPIOBridgeBackend> I2CGPIOAdapter::Backend() {
  std::lock_guard lock(mu);
  return backend;
}

void I2CGPIOAdapter::SetAddr(uint8_t a) {
  std::lock_guard lock(mu);
  addr = a;
}

uint8_t I2CGPIOAdapter::Addr() {
  std::lock_guard lock(mu);
  return addr;
}

// The controller is stored even without a backend, and SetBackend passes it on later. A null one
// is handed on too and makes pin calls fail again.
platform::Error I2CGPIOAdapter::SetController(std::shared_ptr<I2CController> c) {
  std::lock_guard lock(mu);
  i2cController = std::move(c);
  if (backend) backend->SetI2CController(i2cController);
  return {};
}

// The device argument is ignored: the adapter hands out itself as the controller, but only once it
// could really serve pins.
std::pair<std::shared_ptr<GPIOController>, platform::Error> I2CGPIOAdapter::LinkToController(
    const std::shared_ptr<GPIOLinkableDevice>&) {
  {
    std::lock_guard lock(mu);
    if (!backend) {
      return {nullptr, qe::New(ErrCodeI2CGPIOBackendNotSet,
                               "I2C GPIO backend is not set: extend adapter to a model (pcf8574t, mcp23017, etc.)")};
    }
    if (!i2cController) {
      return {nullptr, qe::New(ErrCodeI2CGPIOControllerNotSet, "I2C controller is not set: link I2CGPIOAdapter to I2CAdapter")};
    }
  }
  return {std::dynamic_pointer_cast<GPIOController>(shared_from_this()), {}};
}

// Returns a counted reference, so the backend survives being replaced during a call and the
// adapter's lock is not held during the I2C transfer.
std::pair<std::shared_ptr<IGPIOBridgeBackend>, platform::Error> I2CGPIOAdapter::ready() {
  std::lock_guard lock(mu);
  if (!backend) return {nullptr, qe::New(ErrCodeI2CGPIOBackendNotSet, "I2C GPIO backend is not set")};
  if (!i2cController) return {nullptr, qe::New(ErrCodeI2CGPIOControllerNotSet, "I2C controller is not set")};
  return {backend, {}};
}

platform::Error I2CGPIOAdapter::Init(int64_t pin, std::string_view direction) {
  auto [b, err] = ready();
  if (err) return err;
  return b->Init(pin, direction);
}

platform::Error I2CGPIOAdapter::WritePin(int64_t pin, int64_t value) {
  auto [b, err] = ready();
  if (err) return err;
  return b->WritePin(pin, value);
}

std::pair<int64_t, platform::Error> I2CGPIOAdapter::ReadPin(int64_t pin) {
  auto [b, err] = ready();
  if (err) return {0, err};
  return b->ReadPin(pin);
}

void pcf8574tBackend::SetI2CController(std::shared_ptr<I2CController> c) {
  std::lock_guard lock(mu);
  ctrl = std::move(c);
}

uint8_t pcf8574tBackend::State() {
  std::lock_guard lock(mu);
  return state;
}

uint8_t pcf8574tBackend::DirectionMask() {
  std::lock_guard lock(mu);
  return directionMask;
}

// The caller must hold mu and keep it while using the returned pointer, because SetI2CController
// can replace the controller under the same lock. The range check also keeps the later shift by
// pin within the byte.
std::pair<I2CController*, platform::Error> pcf8574tBackend::validateLocked(int64_t pin) {
  if (!ctrl) return {nullptr, qe::New(ErrCodeI2CControllerNotSet, "pcf8574t: I2C controller is not set")};
  if (pin < 0 || pin > 7) {
    return {nullptr, qe::New(ErrCodeInvalidPin, platform::GoSprintf("pcf8574t: pin %d is out of range [0..7]", pin))};
  }
  return {ctrl.get(), {}};
}

platform::Error pcf8574tBackend::writeStateLocked(I2CController* c) {
  // The bus write carries all eight pins: with only pins 0 and 2 high it sends 0x05.
  if (auto err = c->WriteByte(state)) {
    return qe::New(ErrCodeWritePinFailed, platform::GoSprintf("pcf8574t: failed to write port state 0x%02X: %v", state, err));
  }
  return {};
}

platform::Error pcf8574tBackend::Init(int64_t pin, std::string_view direction) {
  std::lock_guard lock(mu);
  auto [c, err] = validateLocked(pin);
  if (err) return err;
  // One bit per pin, so pin 3 gives 0x08. With state 0x0F, Init(1, "out") clears 0x02 and sends
  // 0x0D, while Init(4, "in") sets 0x10 and sends 0x1F.
  const auto bit = static_cast<uint8_t>(1u << pin);
  if (direction == "in") {
    directionMask |= bit;
    state |= bit;
  } else if (direction == "out") {
    // An output starts driven low.
    directionMask &= static_cast<uint8_t>(~bit);
    state &= static_cast<uint8_t>(~bit);
  } else {
    // An unknown direction returns before the state or the mask changes, and nothing is sent.
    return qe::New(ErrCodeInvalidDirection,
                   platform::GoSprintf("pcf8574t: invalid direction %q (expected \"in\" or \"out\")", direction));
  }
  return writeStateLocked(c);
}

platform::Error pcf8574tBackend::WritePin(int64_t pin, int64_t value) {
  std::lock_guard lock(mu);
  auto [c, err] = validateLocked(pin);
  if (err) return err;
  // Only 0 and 1 are accepted here, unlike the sysfs backend, where any nonzero value means high.
  // The check comes before the pin is touched.
  if (value != 0 && value != 1) {
    return qe::New(ErrCodeInvalidPinValue, platform::GoSprintf("pcf8574t: invalid value %d (expected 0 or 1)", value));
  }
  const auto bit = static_cast<uint8_t>(1u << pin);
  // Writing turns the pin into an output, so no earlier Init is needed and a former input changes
  // its direction.
  directionMask &= static_cast<uint8_t>(~bit);
  if (value == 1) state |= bit;
  else state &= static_cast<uint8_t>(~bit);
  return writeStateLocked(c);
}

std::pair<int64_t, platform::Error> pcf8574tBackend::ReadPin(int64_t pin) {
  std::lock_guard lock(mu);
  auto [c, err] = validateLocked(pin);
  if (err) return {0, err};
  const auto bit = static_cast<uint8_t>(1u << pin);
  // An input reads only while its port bit is released high.
  if ((directionMask & bit) != 0 && (state & bit) == 0) {
    state |= bit;
    if (auto werr = writeStateLocked(c)) return {0, werr};
  }
  auto [port, rerr] = c->ReadByte();
  if (rerr) return {0, qe::New(ErrCodeReadPinFailed, platform::GoSprintf("pcf8574t: failed to read port byte: %v", rerr))};
  // The whole port is read and one bit picked out: a port byte of 0xA4 gives 1 for pin 5 and 0 for
  // pin 3.
  return {(port & bit) != 0 ? 1 : 0, {}};
}

// Builds adapter, backend and model in one step; the I2C controller still has to be set before
// pins can be used.
std::shared_ptr<PCF8574T> NewPCF8574T(base::Descriptor d) {
  auto adapter = std::make_shared<I2CGPIOAdapter>(std::make_shared<base::Connector>(base::BasicComponent::New(d)));
  adapter->SetBackend(std::make_shared<pcf8574tBackend>());
  return std::make_shared<PCF8574T>(adapter);
}

// Gives an existing adapter a new backend, which receives the I2C controller at once if one is
// already linked.
std::shared_ptr<PCF8574T> Extend(const std::shared_ptr<I2CGPIOAdapter>& adapter) {
  adapter->AcceptExtend();
  adapter->SetBackend(std::make_shared<pcf8574tBackend>());
  return std::make_shared<PCF8574T>(adapter);
}

std::pair<std::shared_ptr<I2CGPIOAdapter>, platform::Error> ExtendToModel(const std::shared_ptr<I2CGPIOAdapter>& adapter,
                                                                          std::string_view modelName) {
  // The name must match exactly. An unknown one returns before the adapter is touched, so its
  // present backend stays in place.
  if (modelName != "pcf8574t") {
    return {nullptr, qe::New(ErrCodeGPIOI2CModelDoesNotExist,
                             platform::GoSprintf("I2C GPIO expander model %s does not exist", modelName))};
  }
  (void)Extend(adapter);
  return {adapter, {}};
}

}  // namespace qx_sdk::components::gpio_i2c
