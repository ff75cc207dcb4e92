/*
 * Adapts a shared servo driver to the ServoPort interface by forwarding calls to it. A null driver
 * yields a null port, which the servo executor replaces with one whose commands fail.
 */
#include "gripton_remote_control/drivers/servodrive/servodrive.h"
#include "gripton_remote_control/models/rcm/device/executor/servo/servo_executor.h"

namespace gripton_remote_control::models::rcm::device::executor::servo {

namespace {

class Port final : public ServoPort {
 public:
  explicit Port(std::shared_ptr<drivers::servodrive::ServoDrive> d) : d_(std::move(d)) {}
  platform::Error RotateOnMinStep(AngleDirection direction, AngularSpeed speed) override {
    return d_->RotateOnMinStep(direction, speed);
  }
  platform::Error CurrentPosition() override { return d_->CurrentPosition(); }
  platform::Error Stop() override { return d_->Stop(); }
  platform::Error StartPosition() override { return d_->StartPosition(); }
  platform::Error Calibrate() override { return d_->Calibrate(); }
  platform::Error Connect() override { return d_->Connect(); }
  // The executor uses this one when the last remembered command was a switch-off, so that
  // reconnecting does not power the servo.
  platform::Error ConnectSwitchedOff() override { return d_->Connect(false); }
  platform::Error Disconnect() override { return d_->Disconnect(); }
  Angle GetCurrentAngle() const override { return d_->GetCurrentAngle(); }

 private:
  std::shared_ptr<drivers::servodrive::ServoDrive> d_;
};

}  // namespace

std::unique_ptr<ServoPort> DriverPort(std::shared_ptr<drivers::servodrive::ServoDrive> driver) {
  // Port uses d_ without checking it, so a null driver must be turned away before one is built.
  if (!driver) return nullptr;
  return std::make_unique<Port>(std::move(driver));
}

}  // namespace gripton_remote_control::models::rcm::device::executor::servo
