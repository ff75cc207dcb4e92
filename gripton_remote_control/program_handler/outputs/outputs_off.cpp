#include "gripton_remote_control/program_handler/outputs/outputs_off.h"

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "platform/gofmt.h"
#include "qxsdk_client/launcher/outputs_off.h"

namespace gripton_remote_control::program_handler::outputs {

namespace ct = app_context::context_types;

std::set<int64_t> ArmServoPorts(const ct::DeviceType& deviceType, const ct::GTDeviceConfig& device) {
  std::set<int64_t> ports;
  if (deviceType != ct::DeviceTypeHardware) return ports;
  for (const auto* servo : {&device.ArrowA, &device.ArrowB, &device.BaseSD, &device.Claw}) ports.insert(servo->Pin);
  if (device.ServodriveCount >= 5) ports.insert(device.ClawRotate.Pin);
  if (device.ServodriveCount >= 6) ports.insert(device.ClawUpDown.Pin);
  return ports;
}

platform::Error SwitchOffProgramOutputs() {
  auto& config = app_context::GetContext();
  const std::set<int64_t> keep = ArmServoPorts(config.GetSettings().DeviceType, config.GetDeviceConfig());
  if (auto err = qxsdk_client::launcher::SwitchPWMOutputsOffWithOwnPlugin(drivers::Path(), keep)) {
    auto failure = platform::Error::Wrap(platform::GoSprintf("выключение выходов ШИМ после программы: %v", err), err);
    gripton_remote_control::logger::Error().Err(failure).Msg("Не удалось выключить выходы ШИМ после программы");
    return failure;
  }
  gripton_remote_control::logger::Info().Msg("Выходы ШИМ выключены после программы");
  return {};
}

}  // namespace gripton_remote_control::program_handler::outputs
