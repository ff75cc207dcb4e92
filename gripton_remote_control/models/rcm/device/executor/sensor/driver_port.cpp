/*
 * Adapts a shared sensor driver to the SensorPort interface by forwarding calls to it. A null
 * driver is accepted: readings then return an error, connecting and disconnecting succeed without
 * doing anything, and the descriptor is -1.
 */
#include "gripton_remote_control/drivers/sensor/sensor.h"
#include "gripton_remote_control/models/rcm/device/executor/sensor/sensor_executor.h"

namespace gripton_remote_control::models::rcm::device::executor::sensor {

namespace {

class Port final : public SensorPort {
 public:
  explicit Port(std::shared_ptr<drivers::sensor::Sensor> d) : d_(std::move(d)) {}
  std::pair<Ampere, platform::Error> Current() override {
    if (!d_) return {Ampere{}, platform::Error::New("датчик тока не создан")};
    return d_->Current();
  }
  std::pair<Volt, platform::Error> Voltage() override {
    if (!d_) return {Volt{}, platform::Error::New("датчик тока не создан")};
    return d_->Voltage();
  }
  platform::Error Connect() override { return d_ ? d_->Connect() : platform::Error{}; }
  platform::Error Disconnect() override { return d_ ? d_->Disconnect() : platform::Error{}; }
  // On -1 the executor's ReadCurrent returns before it asks for voltage or current, so a null
  // driver gives no feedback on a read.
  int64_t GetDescriptor() const override { return d_ ? d_->GetDescriptor() : -1; }

 private:
  std::shared_ptr<drivers::sensor::Sensor> d_;
};

}  // namespace

std::unique_ptr<SensorPort> DriverPort(std::shared_ptr<drivers::sensor::Sensor> driver) {
  return std::make_unique<Port>(std::move(driver));
}

}  // namespace gripton_remote_control::models::rcm::device::executor::sensor
