/*
 * Turns calls on an LED object into SDK component calls addressed by descriptor_. The hardware
 * constructor and Connect run the same sequence: PWM first, then the LED component, then the link
 * that ties it to the PWM's descriptor and the three configured pins. The light commands and Stop
 * send descriptor_ along and wrap an SDK failure in an Error that names the LED. Disconnect puts
 * descriptor_ back to -1, after which commands on a hardware LED fail until Connect succeeds.
 */
#include "gripton_remote_control/drivers/led/led.h"

#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::drivers::led {
namespace {

using lmf_lib::log::Errorf;
using platform::Error;

std::string configFields(const LEDConfig& c) {
  return platform::GoSprintf("{Name:%s RedPin:%d GreenPin:%d BluePin:%d}", c.Name, c.RedPin, c.GreenPin, c.BluePin);
}

}  // namespace

// Integer division truncates toward zero: 1,500,000 ns gives 1 and 999,999 ns gives 0, so a
// duration under a millisecond reaches the SDK as 0.
int64_t convertTime(std::chrono::nanoseconds d) { return d.count() / 1'000'000; }

// Part of the error texts below; a disconnected LED shows up there as [-1].
std::string LED::String() const { return platform::GoSprintf("Светодиод (%s [%v])", config_.Name, descriptor_); }

std::string LED::fields() const {
  return platform::GoSprintf("{descriptor:%d config:%s ledType:%s}", descriptor_, configFields(config_), ledType_);
}

std::expected<std::shared_ptr<LED>, Error> NewVirtualLED(const LEDConfig& config) {
  logger::Info().Str("led_config", configFields(config)).Msg("Старт конструктора объекта светодиода с полученной конфигурацией");
  // pwm_ stays empty here, so a method must test isVirtual() before it dereferences pwm_.
  std::shared_ptr<LED> l(new LED(config, LEDTypeVirtual, std::nullopt));
  logger::Info().Str("led", l->fields()).Send();
  return l;
}

// Fails if the PWM or LED component can't be created or the LED link is refused. A PWM whose own
// adapter link failed still counts as created, because NewPWM only logs that.
std::expected<std::shared_ptr<LED>, Error> NewHardwareLED(const LEDConfig& config, const PWMConfig& pwmConfig) {
  logger::Info().Str("led_config", configFields(config)).Msg("Старт конструктора объекта светодиода с полученной конфигурацией");
  auto p = pwm::NewPWM(pwmConfig);
  if (!p) {
    logger::Error().Err(p.error()).Msg("Не удалось создать компонент PWM для LED");
    return std::unexpected(Errorf("не удалось создать компонент PWM для LED: [%v]", p.error()));
  }
  // Moving the PWM is enough to hand it over: its class has no destructor that calls the SDK, so
  // the moved-from object goes away without destroying the components.
  std::shared_ptr<LED> l(new LED(config, LEDTypeHardware, std::move(*p)));
  auto& api = *Client()->VexoSdkApi;
  auto created = api.QX_SDK_CreateModelComponent("executor", "led", "ky016");
  if (auto err = SDKResultError(created)) {
    logger::Error().Err(err).Msg("Не удалось создать компонент светодиода");
    return std::unexpected(Errorf("не удалось создать компонент светодиода: [%v]", err));
  }
  if (auto err = SDKResultError(api.QX_SDK_LinkLedToController(created.descriptor, l->pwm_->GetDescriptor(),
                                                               config.RedPin, config.GreenPin, config.BluePin))) {
    logger::Error().Err(err).Msg("Не удалось подключить светодиод к ШИМ контроллеру при создании LED-компонента");
    return std::unexpected(
        Errorf("не удалось подключить светодиод к ШИМ контроллеру при создании LED-компонента: [%v]", err));
  }
  // Stored only once the link has succeeded, so a returned hardware LED has a linked component.
  l->descriptor_ = created.descriptor;
  return l;
}

Error LED::SinglePulse(lm::Color c, std::chrono::nanoseconds duration) {
  if (isVirtual()) return nullptr;
  auto r = Client()->VexoSdkApi->QX_SDK_Exec_RGB_LED_SinglePulse(descriptor_, c.Red, c.Green, c.Blue,
                                                                 convertTime(duration), true);
  if (auto err = SDKResultError(r)) {
    return Errorf("не удалось выполнить непрерывное свечение светодиодом %s:  [%v]", String(), err);
  }
  return nullptr;
}

Error LED::FlashingWithPause(const lm::Flashing& f, lm::Pulses pulses) {
  if (isVirtual()) return nullptr;
  // Both times are converted separately: a 250 ms pulse with a 100 ms pause is sent as 250 and
  // 100. The count is unsigned here but signed in the SDK call, hence the cast.
  auto r = Client()->VexoSdkApi->QX_SDK_Exec_RGB_LED_FlashingWithPause(
      descriptor_, f.Color.Red, f.Color.Green, f.Color.Blue, convertTime(f.PulseDuration), convertTime(f.Pause),
      static_cast<int64_t>(pulses), true);
  if (auto err = SDKResultError(r)) {
    return Errorf("не удалось выполнить мигание с продолжительностью и паузой светодиодом %s: [%v]", String(), err);
  }
  return nullptr;
}

// Only the colour and Frequency of the program are used; PulseDuration and Pause have no effect
// here.
Error LED::FlashingWithFrequency(const lm::Flashing& f) {
  if (isVirtual()) return nullptr;
  // A count of 0 flashes until stopped.
  auto r = Client()->VexoSdkApi->QX_SDK_Exec_RGB_LED_FlashingWithFrequency(
      descriptor_, f.Color.Red, f.Color.Green, f.Color.Blue, static_cast<int64_t>(f.Frequency), 0, true);
  if (auto err = SDKResultError(r)) {
    return Errorf("не удалось выполненить миганин с заданной частотой светодиодом %s : [%v]", String(), err);
  }
  return nullptr;
}

Error LED::Flicker(const lm::Flicker& f, lm::Pulses pulses) {
  if (isVirtual()) return nullptr;
  auto r = Client()->VexoSdkApi->QX_SDK_Exec_RGB_LED_Flicker(descriptor_, f.Color.Red, f.Color.Green, f.Color.Blue,
                                                             convertTime(f.Duration), static_cast<int64_t>(pulses), true);
  if (auto err = SDKResultError(r)) {
    return Errorf("не удалось выполнить мерцания светодиодом %s: [%v]", String(), err);
  }
  return nullptr;
}

// There is no check for -1: stopping a disconnected hardware LED goes to the SDK and comes back as
// an error.
Error LED::Stop() {
  if (isVirtual()) return nullptr;
  if (auto err = SDKResultError(Client()->VexoSdkApi->QX_SDK_Exec_RGB_LED_Stop(descriptor_))) {
    return Errorf("не удалось выключить светодиод %s: [%v]", String(), err);
  }
  return nullptr;
}

// The PWM must be connected first, since the link below needs its new descriptor. The old LED
// component is not destroyed here, so Disconnect belongs before a reconnect. On any error
// descriptor_ keeps its former value, which is -1 after a Disconnect.
Error LED::Connect() {
  if (isVirtual()) return nullptr;
  if (auto err = pwm_->Connect()) {
    logger::Error().Err(err).Str("led", String()).Msg("Не удалось проинициализировать и связать компоненты ШИМ");
    return Errorf("не удалось проинициализировать и связать компоненты ШИМ %s: [%v]", String(), err);
  }
  auto& api = *Client()->VexoSdkApi;
  auto created = api.QX_SDK_CreateModelComponent("executor", "led", "ky016");
  if (auto err = SDKResultError(created)) {
    logger::Error().Err(err).Str("led", String()).Msg("Не удалось проинициализировать компонент LED");
    return Errorf("не удалось проинициализировать компонент LED %s: [%v]", String(), err);
  }
  if (auto err = SDKResultError(api.QX_SDK_LinkLedToController(created.descriptor, pwm_->GetDescriptor(),
                                                               config_.RedPin, config_.GreenPin, config_.BluePin))) {
    logger::Error().Err(err).Str("led", String()).Str("led_pwm", pwm_->String()).Msg("Не удалось связать компонент LED с ШИМ");
    return Errorf("не удалось связать компонент LED(%s)с ШИМ(%s): %v", String(), pwm_->String(), err);
  }
  descriptor_ = created.descriptor;
  return nullptr;
}

Error LED::Disconnect() {
  if (isVirtual()) return nullptr;
  // The guard makes a repeated Disconnect harmless for the LED component, which goes before the
  // PWM it is linked to. Destroy results are dropped, so the method returns no error.
  if (descriptor_ != -1) {
    (void)Client()->VexoSdkApi->QX_SDK_DestroyComponent(descriptor_);
    descriptor_ = -1;
  }
  (void)pwm_->Disconnect();
  return nullptr;
}

}  // namespace gripton_remote_control::drivers::led
