// The link dispatcher: binds a device to the component that carries its
// signals (a servo or the LED to PWM ports, a PWM modulator, voltage sensor or
// GPIO expander to an I2C address, a GPIO device to a GPIO adapter).
//
// Every link: look the device and the carrier up in the registry, check that
// the device plays its linkable role and the carrier its protocol role, ask the
// carrier for a controller (it reserves what it hands out), hand that
// controller to the device, and record the relation. The first failure ends
// the link as an SDK error (codes 130001 to 130007); nothing done before it is
// undone and no relation is recorded. Only the recording takes the
// dispatcher's lock; the components guard their own state.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "qx_sdk/components/base/component.h"

namespace qx_sdk::core::link {

using components::base::Descriptor;

struct relation {
  std::vector<int64_t> Ports;  // empty for links without ports
  uint8_t AddrB = 0;           // 0 for links without an address

  friend bool operator==(const relation&, const relation&) = default;
};

// carrier descriptor -> linked device descriptor -> relation
using Relations = std::map<Descriptor, std::map<Descriptor, relation>>;

class linkDispatcher {
 public:
  linkDispatcher() = default;
  linkDispatcher(const linkDispatcher&) = delete;
  linkDispatcher& operator=(const linkDispatcher&) = delete;

  // PWM modulator to an I2C adapter at `addr`. The modulator's SetController
  // (which programs the chip) does not decide the link's outcome.
  platform::Error LinkPWMToController(Descriptor pwm, Descriptor adapter, uint8_t addr);
  // Positional servo to one PWM port.
  platform::Error LinkServodriveToController(Descriptor servo, Descriptor pwm, int64_t port);
  // Continuous-rotation servo to one PWM port.
  platform::Error LinkServodriveRotateToController(Descriptor servo, Descriptor pwm, int64_t port);
  // The LED's red, green and blue channels, in this order; ports reserved
  // before a later one fails stay with the LED.
  platform::Error LinkLedToController(Descriptor led, Descriptor pwm, int64_t rport, int64_t gport, int64_t bport);
  // Voltage sensor to an I2C adapter at `addr`; the sensor's SetController
  // does not decide the link's outcome.
  platform::Error LinkVoltageSensorToController(Descriptor sensor, Descriptor adapter, uint8_t addr);
  // GPIO device (distance sensor) to a GPIO adapter or expander.
  platform::Error LinkGPIODeviceToController(Descriptor device, Descriptor adapter);
  // GPIO expander to an I2C adapter at `addr`.
  platform::Error LinkGPIOI2CAdapterToController(Descriptor expander, Descriptor adapter, uint8_t addr);

  // A copy of the recorded relations. They outlive registry teardowns and
  // nothing in the SDK acts on them.
  Relations Snapshot() const;

 private:
  void record(Descriptor carrier, Descriptor device, relation r);

  mutable std::mutex mx;
  Relations relations;
};

// The process-wide dispatcher, created on first use.
linkDispatcher& Linker();

}  // namespace qx_sdk::core::link
