/*
 * Builds PCA9685 models by giving a modulator the chip's constants and wrapping it, either around
 * a new modulator or an existing one.
 */
#include "qx_sdk/components/pwm/pca9685/pca9685.h"

namespace qx_sdk::components::pwm::pca9685 {

namespace {
platform::Error applyProperties(PWM& pwm) {
  return pwm.SetProperties(freq, resolution, ports, led0On, mode1, prescale, referenceClockSpeed);
}
}  // namespace

std::pair<std::shared_ptr<PCA9685>, platform::Error> NewPCA9685(base::Descriptor d) {
  auto pwm = NewPWM(d);
  if (auto err = applyProperties(*pwm)) return {nullptr, err};
  return {std::make_shared<PCA9685>(pwm), {}};
}

std::pair<std::shared_ptr<PCA9685>, platform::Error> Extend(const std::shared_ptr<PWM>& pwm) {
  // Properties come first, so a failure returns before the modulator is marked extended.
  if (auto err = applyProperties(*pwm)) return {nullptr, err};
  pwm->AcceptExtend();
  return {std::make_shared<PCA9685>(pwm), {}};
}

}  // namespace qx_sdk::components::pwm::pca9685
