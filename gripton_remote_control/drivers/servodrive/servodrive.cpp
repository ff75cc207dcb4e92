/*
 * Moves one servo by turning checked requests into SDK calls and keeps its logical angle in step
 * with them. Moves work on a fresh copy of the settings; a virtual servo then updates only its
 * position. Absolute moves run the logical angle through convertAngleToCalibrated and
 * ConvertAngleToPulse, while Turn and RotateOnMinStep give the SDK relative values. For a hardware
 * servo descriptor_ and state_ are set once the component is linked to its PWM output, and
 * Disconnect clears them, after which Turn and StartPosition fail until Connect has rebuilt the
 * components.
 */
#include "gripton_remote_control/drivers/servodrive/servodrive.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::drivers::servodrive {
namespace {

using lmf_lib::log::Errorf;
using platform::Error;

// How long a new hardware servo is given to reach its start position before
// the next one is made.
constexpr std::chrono::milliseconds kStartPositionPause{500};

// Runs before any component is made, so a bad section costs no SDK call. The first failure is
// reported alone. The calibration value is checked even when IsCalibrate is off, so an
// out-of-range value that is not in use still blocks creation.
Error creationChecks(const ServoDriveConfig& c) {
  if (auto err = validateAngleRange(c, c.MinAngle, c.MaxAngle)) {
    return Errorf(
        "максимальное и минимальное значения углов не прошли валидацию при создании компонента сервопривода: %v", err);
  }
  if (auto err = validateCalibrateValue(c, c.CalibrateValue)) {
    return Errorf("калибровочное значение не прошло валидацию при создании компонента сервопривода: %v", err);
  }
  if (auto err = validateMinStep(c)) {
    return Errorf("минимальный шаг не прошёл валидацию при создании компонента сервопривода: %v", err);
  }
  return nullptr;
}

// The calibration bounds, in 16 bits: upper MaxAngle - StartPosition, lower
// -(StartPosition + MinAngle).
Error checkCalibrationBounds(const ServoDriveConfig& c, Angle value) {
  // With MinAngle 0, MaxAngle 180 and StartPosition 90 the limits come to 90 and -90, both
  // inclusive. Calibrate relies on the same limits as creation does.
  const Angle upper = c.MaxAngle - c.StartPosition;
  const Angle lower = -(c.StartPosition + c.MinAngle);
  if (value > upper || value < lower) {
    return Errorf(
        "имя сервопривода: %v, Некорректное калибровочное значение. Выход за рамки рабочей области сервопривода. "
        "Измените калибровочное значение или установите другое значения максимального и минимального углов. "
        "[Текущее калибровочное значение: %v; Максимально допустимое значение для данного сервопривода: %v; "
        "Минимальное допустимое значение для данного сервопривода: %v]",
        c.DriverName, value, upper, lower);
  }
  return nullptr;
}

}  // namespace

// Whole milliseconds, rounded down: 1° at 30°/sec gives 1000 / 30 = 33 ms. A zero speed would
// divide by zero, which is why RotateOnMinStep calls validateSpeed first.
std::chrono::milliseconds virtualStepPeriod(const ServoDriveConfig& c, AngularSpeed speed) {
  // The speed has been checked to be positive.
  return std::chrono::milliseconds(std::abs(int64_t{c.MinStep.value}) * 1000 / speed.value);
}

// Maps the logical angle, the one that position_ holds and the angle limits apply to, to the angle
// the servo is driven to. With CalibrateValue 5, logical 90 is driven as 95; with IsCalibrate off
// it stays 90.
Angle convertAngleToCalibrated(const ServoDriveConfig& config, Angle a) {
  return config.IsCalibrate ? a + config.CalibrateValue : a;
}

// The order matters: once minimum is known to be at least 0 and below maximum, their difference
// cannot wrap in 16 bits. The last check is on the span: 0 to 200 passes, 0 to 201 does not.
Error validateAngleRange(const ServoDriveConfig& config, Angle minimum, Angle maximum) {
  if (minimum < Angle(0)) {
    return Errorf("имя сервопривода: %v, Минимальный угол не может быть меньше 0. [Текущее значение %v]",
                  config.DriverName, minimum);
  }
  if (minimum >= maximum) {
    return Errorf(
        "имя сервопривода: %v, Минимальный угол не может быть больше максимального угла или равным ему. "
        "[Минимальный угол: %v. Максимальный угол: %v.]",
        config.DriverName, minimum, maximum);
  }
  if (maximum - minimum > Angle(200)) {
    return Errorf("имя сервопривода: %v, Максимальный угол не может быть больше 200. [Текущее значение %v]",
                  config.DriverName, maximum);
  }
  return nullptr;
}

Error validateCalibrateValue(const ServoDriveConfig& config, Angle value) {
  return checkCalibrationBounds(config, value);
}

Error validateMinStep(const ServoDriveConfig& config) {
  if (config.MinStep != Angle(1)) {
    return Errorf("имя сервопривода: %v, Минимальный шаг сервопривода может быть только 1°. [Текущее значение %v]",
                  config.DriverName, config.MinStep);
  }
  return nullptr;
}

ServoDrive::ServoDrive(ServoConfigRef config, ServoDriveType type, std::optional<pwm::PWM> pwm, bool state,
                       std::string model)
    : config_(config),
      servoDriveType_(std::move(type)),
      pwm_(std::move(pwm)),
      state_(state),
      model_(std::move(model)) {
  position_.store(config_.Get().StartPosition.value);
}

std::string ServoDrive::title(const ServoDriveConfig& c) const {
  return platform::GoSprintf("Сервопривод (%s [%v])", c.DriverName, descriptor_.load());
}

std::string ServoDrive::String() const { return title(config_.Get()); }

void ServoDrive::addToPosition(Angle delta) {
  // Retries until no other thread has changed position_ between the read and the write; a failed
  // exchange reloads cur, so the sum is taken anew. With 90 stored and two callers adding 10 and
  // -5, the result is 95 in either order.
  int16_t cur = position_.load();
  while (!position_.compare_exchange_weak(cur, (Angle(cur) + delta).value)) {
  }
}

std::pair<std::shared_ptr<ServoDrive>, Error> NewVirtualServoDrive(ServoConfigRef config) {
  const auto c = config.Get();
  if (auto err = creationChecks(c)) return {nullptr, err};
  // The constructor is private, so std::make_shared cannot reach it. The state is true from the
  // start: there is no component to wait for, and Turn and StartPosition refuse to work while it
  // is false.
  std::shared_ptr<ServoDrive> d(new ServoDrive(config, ServoDriveTypeVirtual, std::nullopt, true, ""));
  logger::Info().Str("servo", d->String()).Msg("Возвращаем объект сервопривода");
  return {d, nullptr};
}

std::pair<std::shared_ptr<ServoDrive>, Error> NewHardwareServoDrive(ServoConfigRef config, const PWMConfig& pwmConfig,
                                                                    const std::string& model) {
  const auto c = config.Get();
  if (auto err = creationChecks(c)) return {nullptr, err};
  // The PWM driver comes first because linking needs its descriptor. If it fails there is no servo
  // object to return, unlike the two failures below, which hand back d with state_ false and
  // descriptor_ -1.
  auto p = pwm::NewPWM(pwmConfig);
  if (!p) {
    return {nullptr,
            Errorf("не удалось проинициализировать PWM коннектор при создании компонента сервопривода: %v", p.error())};
  }
  std::shared_ptr<ServoDrive> d(new ServoDrive(config, ServoDriveTypeHardware, std::move(*p), false, model));
  auto& api = *Client()->VexoSdkApi;
  auto created = api.QX_SDK_CreateModelComponent("executor", "servodrive", model);
  if (auto err = SDKResultError(created)) {
    (void)d->pwm_->Delete();
    logger::Error().Err(err).Msg("Не удалось создать компонент сервопривода");
    return {d, Errorf("не удалось создать компонент сервопривода: %v", err)};
  }
  if (auto err = SDKResultError(
          api.QX_SDK_LinkServodriveToController(created.descriptor, d->pwm_->GetDescriptor(), c.Pin))) {
    (void)d->pwm_->Delete();
    logger::Error().Err(err).Msg("Не удалось подключить сервопривод к ШИМ контроллеру при создании компонента сервопривода");
    return {d, Errorf("не удалось подключить сервопривод к ШИМ контроллеру при создании компонента сервопривода: %v",
                      err)};
  }
  d->descriptor_.store(created.descriptor);
  d->state_.store(true);
  // StartPosition refuses an unconnected servo, so both stores above have to come first. Its
  // failure is only logged: the servo is linked and is returned without an error, and the pause is
  // skipped.
  if (auto err = d->StartPosition()) {
    logger::Error().Err(err).Msg("Не удалось перевести сервопривод в стартовую позицию при создании компонента сервопривода");
  } else {
    logger::Info().Str("servo", d->String()).Msg("Возвращаем объект сервопривода");
    std::this_thread::sleep_for(kStartPositionPause);
  }
  return {d, nullptr};
}

// Both limits are inclusive. The test against 0 comes last and catches what the settings let
// through: with MinSpeed 0, a speed of 0 passes the second check and fails the third.
Error ServoDrive::validateSpeed(AngularSpeed speed) const {
  const auto c = config_.Get();
  if (speed > c.MaxSpeed) {
    return Errorf("[%v] заданная скорость выше максимальной: заданная скорость [%v], максимальная скорость[%v]",
                  title(c), speed, c.MaxSpeed);
  }
  if (speed < c.MinSpeed) {
    return Errorf("[%v] заданная скорость меньше минимальной: заданная скорость [%v], минимальная скорость[%v]",
                  title(c), speed, c.MinSpeed);
  }
  if (speed <= AngularSpeed(0)) {
    return Errorf("[%v] Заданная скорость не может равняться 0 или быть отрицательной: заданная скорость[%v]",
                  title(c), speed);
  }
  return nullptr;
}

Error ServoDrive::validateAngle(Angle angle) const {
  const auto c = config_.Get();
  if (angle > c.MaxAngle) {
    return Errorf(
        "[%v] выход за рамки максимального значения угла поворота сервопривода: целевой угол[%v], максимальный "
        "угол[%v]",
        title(c), angle, c.MaxAngle);
  }
  if (angle < c.MinAngle) {
    return Errorf(
        "[%v] выход за рамки минимального значения угла поворота сервопривода: целевой угол[%v], минимальный "
        "угол[%v]",
        title(c), angle, c.MinAngle);
  }
  return nullptr;
}

Error ServoDrive::validateNewCalibrateValue(Angle value) const { return checkCalibrationBounds(config_.Get(), value); }

// A servo whose components are gone (adapter unplugged, plugin ended) moves
// nowhere: its caller must not count the move as done.
Error ServoDrive::disconnected(const ServoDriveConfig& c) const {
  return Errorf("[%v] сервопривод не подключен", title(c));
}

Error ServoDrive::Turn(Angle angle, AngularSpeed speed) {
  const auto c = config_.Get();
  if (!state_.load()) return disconnected(c);
  if (auto err = validateSpeed(speed)) {
    return Errorf("значение скорости не прошло валидацию при повороте сервпопривода на заданный угол: %v", err);
  }
  // The target is checked, not the turn: at 170° with MaxAngle 180, a turn by 15° would end at
  // 185° and is refused with the position unchanged.
  if (auto err = validateAngle(GetCurrentAngle() + angle)) {
    return Errorf("[%v] значение целевого угла не прошло валидацию при повороте сервпопривода на заданный угол: %v",
                  title(c), err);
  }
  // A turn by 0° leaves the servo holding where it is: the SDK writes
  // nothing for it, so anything but skipping it would leave the joint limp.
  if (angle == Angle(0)) return nullptr;
  if (isVirtual()) {
    addToPosition(angle);
    return nullptr;
  }
  // No stop first: the SDK's turn ends a running motion itself, and a stop
  // would switch the output off until the turn's first step.
  auto r = Client()->VexoSdkApi->QX_SDK_Exec_ServoDrive_Turn(descriptor_.load(), angle.value, speed.value, true);
  if (auto err = SDKResultError(r)) {
    logger::Error().Err(err).Str("speed", speed.String()).Str("angle", angle.String()).Msg(
        "Не удалось осуществить поворот сервопривода на заданный угол с заданной скоростью");
    return Errorf("не удалось осуществить поворот сервопривода на заданный угол %v с заданной скоростью %v: %v", angle,
                  speed, err);
  }
  // Only a turn the servo has started moves the position.
  addToPosition(angle);
  return nullptr;
}

Error ServoDrive::RotateOnMinStep(AngleDirection direction, AngularSpeed speed) {
  const auto c = config_.Get();
  if (auto err = validateSpeed(speed)) {
    return Errorf("скорость не прошла валидацию при повороте на минимальный угол с заданной угловой скоростью: %v", err);
  }
  Angle step;
  // Only 0 and 1 are accepted. A value such as 2 prints as Negative, yet it is refused here rather
  // than taken as a step back.
  if (direction == measuring::PositiveDirection) {
    step = c.MinStep;
  } else if (direction == measuring::NegativeDirection) {
    step = -c.MinStep;
  } else {
    return Errorf(
        "%v  не определен тип полученного направления поворота [%v] при повороте на минимальный угол с заданной "
        "угловой скоростью",
        title(c), direction);
  }
  // The SDK gets the direction, not the signed step, which serves only the position. A refused
  // step returns before the position changes.
  if (!isVirtual()) {
    auto r = Client()->VexoSdkApi->QX_SDK_Exec_ServoDrive_MinStepRotate(descriptor_.load(), direction.value,
                                                                        speed.value, false);
    if (auto err = SDKResultError(r)) {
      return Errorf("%v не удалось выполнить поворот на минимальный шаг сервоприводом %v", title(c), err);
    }
  } else {
    // Paced as the SDK paces a hardware step (one step period, MinStep at
    // the given speed), so a virtual arm moves, reports and times like a
    // real one.
    std::this_thread::sleep_for(virtualStepPeriod(c, speed));
  }
  // A virtual servo moves as a hardware one would, so a virtual arm follows
  // manual control.
  addToPosition(step);
  return nullptr;
}

Error ServoDrive::stop(const ServoDriveConfig& c) {
  if (isVirtual()) return nullptr;
  if (auto err = SDKResultError(Client()->VexoSdkApi->QX_SDK_Exec_ServoDrive_Stop(descriptor_.load()))) {
    return Errorf("[%v] не удалось прекратить поворот сервоприводом %v", title(c), err);
  }
  return nullptr;
}

Error ServoDrive::Stop() { return stop(config_.Get()); }

// Expects an angle that is already calibrated, since nothing is added here; both callers in this
// class convert it first. They also return earlier for a virtual servo, as this method calls the
// SDK whatever the type. On failure the pulse is 0.
std::pair<int64_t, Error> ServoDrive::ConvertAngleToPulse(Angle angle) {
  auto r = Client()->VexoSdkApi->QX_SDK_Exec_ServoDrive_ConvertAngleToPulse(descriptor_.load(), angle.value);
  if (auto err = SDKResultError(r)) {
    return {0, Errorf("%v не удалось ковертировать значения угла в значение импульса %v", String(), err)};
  }
  return {r.pulse, nullptr};
}

Error ServoDrive::currentPosition(const ServoDriveConfig& c) {
  auto [pulse, err] = ConvertAngleToPulse(convertAngleToCalibrated(c, GetCurrentAngle()));
  if (err) return err;
  if (auto e = SDKResultError(Client()->VexoSdkApi->QX_SDK_Exec_ServoDrive_TurnByPulse(descriptor_.load(), pulse))) {
    return Errorf("%v не удалось выполненить текущее положение сервоприводом %v", title(c), e);
  }
  return nullptr;
}

// A disconnected servo counts as success here, whereas StartPosition reports it as an error.
Error ServoDrive::CurrentPosition() {
  if (!state_.load() || isVirtual()) return nullptr;
  return currentPosition(config_.Get());
}

Error ServoDrive::StartPosition() {
  const auto c = config_.Get();
  if (!state_.load()) return disconnected(c);
  // Stored before the SDK calls, so position_ holds the start angle even if one of them fails, and
  // a later CurrentPosition drives there.
  position_.store(c.StartPosition.value);
  if (isVirtual()) return nullptr;
  if (stop(c)) {
    return Errorf("[%s] Не удалось остановить работу сервопривода при установке стартового положения", title(c));
  }
  auto [pulse, err] = ConvertAngleToPulse(convertAngleToCalibrated(c, c.StartPosition));
  if (err) return err;
  if (auto e = SDKResultError(Client()->VexoSdkApi->QX_SDK_Exec_ServoDrive_TurnByPulse(descriptor_.load(), pulse))) {
    return Errorf("[%v] не удалось выполненить стартовое положение сервоприводом %v", title(c), e);
  }
  return nullptr;
}

// Folds the offset between the present and start angles into CalibrateValue, then calls the
// present angle the start. With StartPosition 90, a position of 95 and a calibration of 3 in
// force, the offset 5 becomes 8; the position is reset to 90, and 90 + 8 drives to the same 98 as
// 95 + 3 did. A stored value that is not in force is replaced, not added to.
Error ServoDrive::Calibrate() {
  const auto c = config_.Get();
  Angle value = GetCurrentAngle() - c.StartPosition;
  Error err = validateNewCalibrateValue(value);
  if (!err && c.IsCalibrate) {
    value = value + c.CalibrateValue;
    // The sum is what the next start checks: never store one it rejects.
    err = validateNewCalibrateValue(value);
  }
  if (err) {
    logger::Error().Err(err).Msg("Калибровочное значение не прошло валидацию");
    return Errorf("калибровочное значение не прошло валидацию: %v", err);
  }
  config_.ctx->SetServoCalibrateValue(config_.servo, value);
  // The stored value is in force from now on and, written with it, after a
  // restart: otherwise the next stop would drive the uncalibrated position.
  UseCalibrateValue(true);
  position_.store(c.StartPosition.value);
  // A failed write is returned, but the new calibration and position are already in force in
  // memory and are not rolled back.
  if (auto e = config_.ctx->UpdateDeviceConfig()) {
    logger::Error().Err(e).Msg("Не удалось обновить файл конфигурации устройства при изменении калибровочного значения");
    return Errorf("не удалось обновить файл конфигурации устройства калибровочного значения: %v", e);
  }
  return nullptr;
}

void ServoDrive::UseCalibrateValue(bool use) { config_.ctx->SetServoIsCalibrate(config_.servo, use); }

// Does nothing for a virtual or already connected servo. The PWM driver has to be up before the
// component is linked to it, and a failure to create or link the component disconnects it again,
// leaving state_ false so that Connect can be tried anew.
Error ServoDrive::Connect(bool holdPosition) {
  if (isVirtual() || state_.load()) return nullptr;
  const auto c = config_.Get();
  if (auto err = pwm_->Connect()) {
    logger::Error().Err(err).Str("servo", title(c)).Msg(
        "Ошибка подключения компонента PWM при инициализации компонентов сервопривода");
    return Errorf("[%v] не удалось подключить компонент PWM при инициализации компонентов сервопривода: %v", title(c),
                  err);
  }
  auto& api = *Client()->VexoSdkApi;
  auto created = api.QX_SDK_CreateModelComponent("executor", "servodrive", model_);
  if (auto err = SDKResultError(created)) {
    (void)pwm_->Disconnect();
    logger::Error().Err(err).Str("servo", title(c)).Msg("Не удалось создать компонент сервопривода");
    return Errorf("[%v] не удалось создать компонент сервопривода: %v", title(c), err);
  }
  if (auto err = SDKResultError(api.QX_SDK_LinkServodriveToController(created.descriptor, pwm_->GetDescriptor(), c.Pin))) {
    (void)pwm_->Disconnect();
    logger::Error().Err(err).Str("servo", title(c)).Msg(
        "Не удалось связывать компонент сервопривода с PWM при инициализации сервопривода");
    return Errorf("[%v] не удалось связывать компонент сервопривода с PWM при инициализации сервопривода: %v", title(c),
                  err);
  }
  // descriptor_ goes first: a thread that sees state_ true may use the descriptor at once, and in
  // the other order it could pass -1 to the SDK.
  descriptor_.store(created.descriptor);
  state_.store(true);
  if (!holdPosition) {
    if (auto err = stop(c)) {
      logger::Error().Err(err).Msg("Не удалось выключить сервопривод при инициализации сервопривода");
      return Errorf("не удалось выключить сервопривод при инициализации сервопривода: %v", err);
    }
    return nullptr;
  }
  if (auto err = currentPosition(c)) {
    logger::Error().Err(err).Msg("Не удалось перевести сервопривод в текущую позицию при инициализации сервопривода");
    return Errorf("не удалось перевести сервопривод в текущую позицию при инициализации сервопривода: %v", err);
  }
  return nullptr;
}

// The SDK results are dropped, so no error is returned, and a second call finds state_ false and
// does nothing. position_ is kept, which lets a later Connect with holdPosition drive the servo
// back to it.
Error ServoDrive::Disconnect() {
  if (isVirtual() || !state_.load()) return nullptr;
  if (const int64_t d = descriptor_.load(); d != -1) {
    (void)Client()->VexoSdkApi->QX_SDK_DestroyComponent(d);
    descriptor_.store(-1);
  }
  (void)pwm_->Disconnect();
  state_.store(false);
  return nullptr;
}

}  // namespace gripton_remote_control::drivers::servodrive
