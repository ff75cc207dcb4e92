/*
 * Builds and drives the servo components used for calibration: an I2C adapter, a PWM controller
 * linked to it and one servo per PWM output. GetServoPositionManager makes the single manager on
 * first use and publishes it only once init has succeeded. The two operations then walk the servo
 * descriptors that init stored. All three entry points take the same mutex, so SDK calls made here
 * do not overlap.
 */
#include "gripton_remote_control/servo_position_manager/servo_position_manager.h"

#include <mutex>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::servo_position_manager {
namespace {

using drivers::Client;
using drivers::SDKResultError;
using lmf_lib::log::Errorf;
using platform::Error;

// Serialises making the manager and its two operations, SDK calls included:
// the routes that use it are rare, user-driven calls.
std::mutex mx;
// Never destroyed: a route may still use it while the process exits.
ServoPositionManager* calibrationManager = nullptr;

// The failure logged with `message` and returned with the same words, lower
// case first, followed by ": " and the cause.
Error fail(const char* message, const char* returned, const Error& err) {
  logger::Error().Err(err).Msg(message);
  // The returned text becomes part of the format string, so a percent sign in it would be read as
  // a placeholder.
  return Errorf(std::string(returned) + ": %v", err);
}

}  // namespace

// After a failure the pointer is still null, so the next call tries the whole set-up again.
std::expected<ServoPositionManager*, Error> GetServoPositionManager() {
  std::lock_guard lk(mx);
  if (calibrationManager != nullptr) return calibrationManager;
  // The servo model is read when the manager is made; a model changed in the settings later does
  // not rebuild an existing manager.
  auto made = std::make_unique<ServoPositionManager>(app_context::GetContext().GetDeviceConfig().ServodriveModel);
  // Runs with mx held, so init must not lock it again: std::mutex is not recursive.
  if (auto err = made->init()) {
    logger::Error().Err(err).Send();
    return std::unexpected(err);
  }
  // Ownership is given up only here, so a manager whose init failed is freed by the unique_ptr.
  calibrationManager = made.release();
  return calibrationManager;
}

// Order matters: linking needs the descriptors of both ends, so the adapter and the PWM component
// come first and the servos last.
Error ServoPositionManager::init() {
  auto& api = *Client()->VexoSdkApi;
  auto a = api.QX_SDK_CreateModelComponent("connector", "i2c_adapter", "ch341");
  if (auto err = SDKResultError(a)) {
    return fail("Инициализация компонентов сервопривода: не удалось создать компонент I2C модели ch341",
                "инициализация компонентов сервопривода: не удалось создать компонент I2C модели ch341", err);
  }
  auto p = api.QX_SDK_CreateModelComponent("connector", "pwm", "pca9685");
  if (auto err = SDKResultError(p)) {
    return fail("Инициализация компонентов сервопривода: не удалось создать компонент PWM",
                "инициализация компонентов сервопривода: не удалось создать компонент PWM", err);
  }
  int64_t adapter = a.descriptor;
  // Only a failed link leads to the cp2112 adapter; a failure to create the ch341 component has
  // already returned above. The error of this first link is neither logged nor returned, as the
  // second attempt decides.
  if (SDKResultError(api.QX_SDK_LinkPWMToController(p.descriptor, adapter, kPwmAddress))) {
    // The CH341 component stays in the SDK.
    auto b = api.QX_SDK_CreateModelComponent("connector", "i2c_adapter", "cp2112");
    if (auto err = SDKResultError(b)) {
      return fail("Инициализация компонентов сервопривода: не удалось создать компонент I2C модели cp2112",
                  "инициализация компонентов сервопривода: не удалось создать компонент I2C модели cp2112", err);
    }
    // From here on the descriptor kept is that of the adapter the PWM component is linked to.
    adapter = b.descriptor;
    if (auto err = SDKResultError(api.QX_SDK_LinkPWMToController(p.descriptor, adapter, kPwmAddress))) {
      return fail("Инициализация компонентов сервопривода: не удалось повторно связывать компонент PWM с I2C",
                  "инициализация компонентов сервопривода: не удалось повторно связывать компонент PWM с I2C", err);
    }
  }
  std::vector<int64_t> servos;
  // The servo at index n is linked to PWM output n, counting from 0 to kOutputs - 1.
  for (int output = 0; output < kOutputs; ++output) {
    auto s = api.QX_SDK_CreateModelComponent("executor", "servodrive", model_);
    if (auto err = SDKResultError(s)) {
      return fail("Инициализация компонентов сервопривода: не удалось создать компонент сервопривода",
                  "инициализация компонентов сервопривода: не удалось создать компонент сервопривода", err);
    }
    if (auto err = SDKResultError(api.QX_SDK_LinkServodriveToController(s.descriptor, p.descriptor, output))) {
      return fail("Инициализация компонентов сервопривода: не удалось связать компонент сервопривод с PWM",
                  "инициализация компонентов сервопривода: не удалось связать компонент сервопривод с PWM", err);
    }
    servos.push_back(s.descriptor);
  }
  // Stored only when each link has succeeded, so the operations below never see a partial list.
  descriptors_ = std::make_unique<SPMDescriptors>(SPMDescriptors{adapter, p.descriptor, std::move(servos)});
  return nullptr;
}

// Relies on descriptors_ being set, which holds for a manager obtained from
// GetServoPositionManager. The first failure ends the loop: if the servo at index 2 fails, those
// at 0 and 1 have already been told to move and the later ones have not.
Error ServoPositionManager::UseCalibrateValues() {
  std::lock_guard lk(mx);
  auto& api = *Client()->VexoSdkApi;
  for (int64_t s : descriptors_->servos) {
    if (auto err = SDKResultError(api.QX_SDK_Exec_ServoDrive_SetPositionToMidWorkingRange(s))) {
      return fail(
          "Поворот сервопривода до среднего значения: не удалось осуществить поворот по углу, определенному значением "
          "импульса",
          "поворот сервопривода до среднего значения: не удалось осуществить поворот по углу, определенному значением "
          "импульса",
          err);
    }
  }
  return nullptr;
}

// Stops the servos in output order and, like the move above, gives up at the first failure,
// leaving the later ones without a stop command.
Error ServoPositionManager::ClearPosition() {
  std::lock_guard lk(mx);
  auto& api = *Client()->VexoSdkApi;
  for (int64_t s : descriptors_->servos) {
    if (auto err = SDKResultError(api.QX_SDK_Exec_ServoDrive_Stop(s))) {
      return fail("Не удалось сбросить скважность для всех портов", "не удалось сбросить скважность для всех портов",
                  err);
    }
  }
  return nullptr;
}

}  // namespace gripton_remote_control::servo_position_manager
