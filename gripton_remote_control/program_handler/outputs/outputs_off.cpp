#include "gripton_remote_control/program_handler/outputs/outputs_off.h"

#include "gripton_remote_control/program_handler/outputs/user_programs.h"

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
  const auto deviceType = config.GetSettings().DeviceType;
  // During the over-current block the arm's servos go off too: the emergency
  // stop holds them off, and a program ended by it may have taken the SDK
  // plugin down under their own switch-off (a Blockly stop kills it), leaving
  // them powered until their components are made again.
  const std::set<int64_t> keep =
      OverCurrentBlocked() ? std::set<int64_t>{} : ArmServoPorts(deviceType, config.GetDeviceConfig());
  // On a hardware arm an adapter out of reach is a switch-off that failed:
  // what the program drove may still be on once it is back.
  const bool hardware = deviceType == ct::DeviceTypeHardware;
  if (auto err = qxsdk_client::launcher::SwitchPWMOutputsOffWithOwnPlugin(drivers::Path(), keep, hardware)) {
    auto failure = platform::Error::Wrap(platform::GoSprintf("выключение выходов ШИМ после программы: %v", err), err);
    gripton_remote_control::logger::Error().Err(failure).Msg("Не удалось выключить выходы ШИМ после программы");
    // Tried again until the outputs go off.
    OweOutputsOff(SwitchOffProgramOutputs);
    return failure;
  }
  OutputsOffDone();
  gripton_remote_control::logger::Info().Msg("Выходы ШИМ выключены после программы");
  return {};
}

}  // namespace gripton_remote_control::program_handler::outputs
