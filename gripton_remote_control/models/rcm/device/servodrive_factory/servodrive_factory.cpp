/*
 * Picks the servo driver by comparing the device type with the two known names; the match is
 * exact, so a different spelling ends in the error.
 */
#include "gripton_remote_control/models/rcm/device/servodrive_factory/servodrive_factory.h"

#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::models::rcm::device::servodrive_factory {

namespace ct = app_context::context_types;
namespace sd = drivers::servodrive;

std::pair<std::shared_ptr<sd::ServoDrive>, platform::Error> NewServoDrive(sd::ServoConfigRef config,
                                                                          const ct::PWMConfig& pwmConfig,
                                                                          const ct::DeviceType& deviceType,
                                                                          const std::string& model) {
  if (deviceType == ct::DeviceTypeVirtual) return sd::NewVirtualServoDrive(config);
  // The constructor's pair goes back unchanged, including its error. `pwmConfig` and `model`
  // matter only on this branch.
  if (deviceType == ct::DeviceTypeHardware) return sd::NewHardwareServoDrive(config, pwmConfig, model);
  return {nullptr, lmf_lib::log::Errorf("не найден тип сервопривода: '%s'", deviceType)};
}

}  // namespace gripton_remote_control::models::rcm::device::servodrive_factory
