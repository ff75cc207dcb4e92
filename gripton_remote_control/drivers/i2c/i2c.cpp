/*
 * Makes, re-makes and destroys one SDK adapter component and passes bus calls to it by descriptor.
 * Creation and Reboot share one recovery path: if the first create answers that the component
 * register is not defined, the SDK is initialised and the create is tried once more. The
 * descriptor is the only link to the component, and -1 stands for none. Creation failures are
 * logged and show up as descriptor -1, while Open, Close and Reboot hand their errors to the
 * caller. On a virtual device creation and Reboot return before any SDK call.
 */
#include "gripton_remote_control/drivers/i2c/i2c.h"

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"
#include "qxsdk_client/launcher/descriptor_generation.h"

namespace gripton_remote_control::drivers::i2c {
namespace {

using lmf_lib::log::Errorf;
using platform::Error;
using qxsdk_client::launcher::kErrCodeComponentRegisterNotDefined;

constexpr int64_t kInitLogLevel = 1;

struct CreateResult {
  int64_t descriptor = -1;
  int64_t code = 0;
  Error err;  // the SDK result rule's error
};

// Gives both the code and the error because the callers branch on the code: one value means
// "initialise the SDK and retry", any other error ends the attempt.
CreateResult createAdapter(const I2C_Model& model) {
  auto r = Client()->VexoSdkApi->QX_SDK_CreateModelComponent("connector", "i2c_adapter", model);
  return {r.descriptor, r.errorCode, SDKResultError(r)};
}

}  // namespace

bool IsVirtualDevice() {
  return app_context::GetContext().GetSettings().DeviceType == app_context::context_types::DeviceTypeVirtual;
}

std::string I2C::Fields() const { return platform::GoSprintf("{descriptor:%d model:%s}", descriptor_, model_); }

I2C NewI2C(I2C_Model model) {
  I2C none(-1, model);
  // Comes before the first use of Client(), so a virtual configuration gets an empty driver
  // without touching the SDK.
  if (IsVirtualDevice()) return none;

  auto c = createAdapter(model);
  // The register-not-defined code is let through although it comes with an error, since the block
  // below can recover from it.
  if (c.err && c.code != kErrCodeComponentRegisterNotDefined) {
    logger::Error().Err(c.err).Str("model", model).Msg("Ошибка создания компонента i2c модели");
    return none;
  }
  if (c.code == kErrCodeComponentRegisterNotDefined) {
    // A plugin whose SDK has not been initialised yet (a fresh one after a
    // reset): initialise it and try once more.
    if (auto err = SDKResultError(Client()->VexoSdkApi->QX_SDK_InitSDK(kInitLogLevel))) {
      logger::Error().Err(err).Msg("Ошибка инициализации SDK");
      return none;
    }
    // Replaces the whole first result, so descriptor, code and error below all belong to the
    // second attempt.
    c = createAdapter(model);
    if (c.err && c.code != kErrCodeComponentRegisterNotDefined) {
      logger::Error().Err(c.err).Str("model", model).Msg("Ошибка создания компонента I2C шины модели");
      return none;
    }
  }
  I2C made(c.descriptor, model);
  logger::Info().Str("i2c", made.Fields()).Str("i2c_model", model).Msg("Создан объект i2c");
  return made;
}

Error I2C::Open(uint8_t addr) {
  // There is no virtual-device check here or in Close: the call goes to the SDK with whatever
  // descriptor_ holds, -1 included.
  if (auto err = SDKResultError(Client()->VexoSdkApi->QX_SDK_Connector_I2C_Open(descriptor_, addr))) {
    return Errorf("не удалось открыть подключение на i2c: %v", err);
  }
  return nullptr;
}

Error I2C::Close(uint8_t addr) {
  if (auto err = SDKResultError(Client()->VexoSdkApi->QX_SDK_Connector_I2C_Close(descriptor_, addr))) {
    return Errorf("закрытия соединения произошло некорректно на i2c: %v", err);
  }
  return nullptr;
}

std::pair<int64_t, Error> I2C::Reboot() {
  // Returns before the destroy, so a virtual device keeps its state and reports no error.
  if (IsVirtualDevice()) return {-1, nullptr};
  (void)Client()->VexoSdkApi->QX_SDK_DestroyComponent(descriptor_);
  // The old component is gone whatever follows: never keep its descriptor.
  descriptor_ = -1;

  auto c = createAdapter(model_);
  // Success is judged by the error and not by the code, because a failed call may carry code 0.
  if (!c.err) {
    descriptor_ = c.descriptor;
    return {descriptor_, nullptr};
  }
  // Nothing but an undefined register is worth an SDK initialisation; on other errors descriptor_
  // stays at the -1 set above.
  if (c.code != kErrCodeComponentRegisterNotDefined) {
    logger::Error().Err(c.err).Str("model", model_).Msg(
        "Не удалось создать компонент I2C шины модели при перезагрузке компонента");
    return {-1, Errorf("не удалось создать компонент I2C шины модели %s при перезагрузке компонента: [%v]", model_,
                       c.err)};
  }
  // The component is created only after this succeeds; on failure the driver is left empty, and a
  // later Reboot can start over because model_ is kept.
  if (auto err = SDKResultError(Client()->VexoSdkApi->QX_SDK_InitSDK(kInitLogLevel))) {
    logger::Error().Err(err).Msg("Не удалось проинициализировать SDK при перезагрузке компонента");
    return {-1, Errorf("не удалось проинициализировать SDK при перезагрузке компонента: %v", err)};
  }
  c = createAdapter(model_);
  if (c.err && c.code != kErrCodeComponentRegisterNotDefined) {
    logger::Error().Err(c.err).Str("model", model_).Msg("Не удалось создать компонент I2C шины модели");
    return {-1, Errorf("не удалось создать компонент I2C шины модели %s при перезагрузке компонента: %v", model_,
                       c.err)};
  }
  if (c.err) logger::Error().Err(c.err).Send();
  descriptor_ = c.descriptor;
  return {descriptor_, nullptr};
}

Error I2C::Delete() {
  (void)Client()->VexoSdkApi->QX_SDK_DestroyComponent(descriptor_);
  // Forgets the destroyed component, so GetDescriptor shows an empty driver from here on.
  descriptor_ = -1;
  return nullptr;
}

std::pair<bool, int64_t> I2C::CheckConnection() {
  auto r = Client()->VexoSdkApi->QX_SDK_Connector_I2C_Check_Connection(descriptor_);
  if (auto err = SDKResultError(r)) {
    // The post-increment logs only when the count was 0. With three failures and then a success,
    // the first failure logs, the count reaches 3, and the success logs failed_checks 3 and sets
    // it back to 0.
    if (failedChecks_++ == 0) logger::Error().Err(err).Msg("Проверка подключения не удалась");
    return {false, r.errorCode};
  }
  if (failedChecks_ > 0) {
    logger::Info().Str("model", model_).Int("failed_checks", failedChecks_).Msg("Проверка подключения снова удалась");
    failedChecks_ = 0;
  }
  // An answered check may still find no adapter: that gives (false, 0), and it ends a run of
  // failures because the call itself succeeded.
  return {r.isConnected, 0};
}

}  // namespace gripton_remote_control::drivers::i2c
