/*
 * Builds a PCA9685 component and its I2C adapter component in the SDK and links the two, falling
 * back from one adapter model to the other. NewPWM and Connect share that sequence, and the
 * descriptors it yields are what later reads and destroy calls use. A failed link on both adapters
 * is only logged, so success from either means the components exist, not that the chip answers;
 * CheckState tells that. -1 marks a component that isn't held.
 */
#include "gripton_remote_control/drivers/pwm/pwm.h"

#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::drivers::pwm {
namespace {

using i2c::I2C;
using i2c::NewI2C;
using lmf_lib::log::Errorf;
using platform::Error;

std::string configFields(const PWMConfig& c) { return platform::GoSprintf("{Address:%d}", c.Address); }

// The address is narrowed to one byte, so it must lie within 0 to 255; 0x40 passes unchanged.
Error link(int64_t pwm, int64_t adapter, int64_t address) {
  return SDKResultError(
      Client()->VexoSdkApi->QX_SDK_LinkPWMToController(pwm, adapter, static_cast<uint8_t>(address)));
}

}  // namespace

std::string PWM::String() const { return platform::GoSprintf("ШИМ (%v Адрес: [%v])", descriptor_, address_); }

std::expected<PWM, Error> NewPWM(const PWMConfig& config) {
  logger::Info().Str("pwm_config", configFields(config)).Msg("Инициализация компонента ШИМ");
  // Returns before Client() is reached, so a virtual device starts no plugin.
  if (i2c::IsVirtualDevice()) return PWM(config.Address, -1, -1, "");

  I2C adapter = NewI2C(i2c::ModelCH341);
  auto created = Client()->VexoSdkApi->QX_SDK_CreateModelComponent("connector", "pwm", "pca9685");
  if (auto err = SDKResultError(created)) {
    (void)adapter.Delete();
    logger::Error().Err(err).Msg("Не удалось создать компонент ШИМ контроллера");
    return std::unexpected(Errorf("не удалось создать компонент ШИМ контроллера: [%v]", err));
  }
  const int64_t p = created.descriptor;
  I2C_Model model = i2c::ModelCH341;
  // The failed adapter is deleted before the second is made, while the PWM component p is kept and
  // linked again.
  if (link(p, adapter.GetDescriptor(), config.Address)) {
    (void)adapter.Delete();
    adapter = NewI2C(i2c::ModelCP2112);
    model = i2c::ModelCP2112;
    if (auto err = link(p, adapter.GetDescriptor(), config.Address)) {
      logger::Error().Err(err).Str("i2c_model", "[" + model + "]").Msg(
          "Не удалось создать повторное подключение PWM к I2C модели");
    }
  }
  return PWM(config.Address, p, adapter.GetDescriptor(), model);
}

// Has no virtual-device check of its own: Reboot and LED::Connect make it before calling. If
// creation fails, descriptor_ and I2C_ keep their old values, but i2cModel_ has already been set
// to the CH341.
Error PWM::Connect() {
  i2cModel_ = i2c::ModelCH341;
  I2C adapter = NewI2C(i2c::ModelCH341);
  auto created = Client()->VexoSdkApi->QX_SDK_CreateModelComponent("connector", "pwm", "pca9685");
  if (auto err = SDKResultError(created)) {
    (void)adapter.Delete();
    logger::Error().Err(err).Msg("Не удалось создать компонент ШИМ контроллера");
    return Errorf("не удалось создать компонент ШИМ контроллера: %v", err);
  }
  const int64_t p = created.descriptor;
  if (link(p, adapter.GetDescriptor(), address_)) {
    (void)adapter.Delete();
    adapter = NewI2C(i2c::ModelCP2112);
    i2cModel_ = i2c::ModelCP2112;
    if (auto err = link(p, adapter.GetDescriptor(), address_)) {
      logger::Error().Err(err).Str("i2c_model", i2cModel_).Msg("не удалось повторное подключение PWM к I2C модели");
    }
  }
  descriptor_ = p;
  I2C_ = adapter.GetDescriptor();
  return nullptr;
}

// Each descriptor is checked and reset separately, so a second call, or one on a virtual PWM, does
// nothing.
Error PWM::Disconnect() {
  if (I2C_ != -1) {
    (void)Client()->VexoSdkApi->QX_SDK_DestroyComponent(I2C_);
    I2C_ = -1;
  }
  if (descriptor_ != -1) {
    (void)Client()->VexoSdkApi->QX_SDK_DestroyComponent(descriptor_);
    descriptor_ = -1;
  }
  return nullptr;
}

// Reaches Client() even when both descriptors are -1, unlike Disconnect.
Error PWM::Delete() {
  (void)Client()->VexoSdkApi->QX_SDK_DestroyComponent(descriptor_);
  (void)Client()->VexoSdkApi->QX_SDK_DestroyComponent(I2C_);
  descriptor_ = -1;
  I2C_ = -1;
  return nullptr;
}

// Disconnect has to come first, because Connect overwrites the descriptors without destroying what
// they name. If Connect then fails, both stay -1.
std::pair<int64_t, Error> PWM::Reboot() {
  if (i2c::IsVirtualDevice()) return {-1, nullptr};
  (void)Disconnect();
  if (auto err = Connect()) {
    logger::Error().Err(err).Msg("Не удалось проинициализировать ШИМ при перезагрузке компонента");
    return {-1, Errorf("не удалось проинициализировать ШИМ: %v", err)};
  }
  return {descriptor_, nullptr};
}

// Hands back the raw register without judging it; a successful read is itself the sign that the
// chip answers.
std::pair<uint8_t, Error> PWM::CheckState() {
  if (i2c::IsVirtualDevice()) return {0, nullptr};
  return ReadRegU8(Mode1);
}

// Check the error before the value: 0 comes with a failure but can also be a register's real
// content.
std::pair<uint8_t, Error> PWM::ReadRegU8(uint8_t reg) {
  auto r = Client()->VexoSdkApi->QX_SDK_Sigmod_PWM_ReadByte(descriptor_, reg);
  if (auto err = SDKResultError(r)) {
    logger::Error().Err(err).Msg("Не удалось считать байт данных с регистра");
    return {0, Errorf("не удалось считать байт данных с регистра: %v", err)};
  }
  return {r.value, nullptr};
}

}  // namespace gripton_remote_control::drivers::pwm
