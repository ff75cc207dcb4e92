// The main program's handle on one positional servo (package
// drivers/servodrive): keeps its logical position, checks angles, speeds and
// calibration values against the servo's settings, and moves it through the
// SDK's servo component on an output of a PWM driver of its own. A "virtual"
// servo checks and keeps its position but makes no SDK call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/drivers/pwm/pwm.h"
#include "gripton_remote_control/drivers/servodrive/measuring/measuring.h"
#include "platform/error.h"

namespace gripton_remote_control::drivers::servodrive {

using app_context::context_types::GTServo;
using app_context::context_types::PWMConfig;
using app_context::context_types::ServoDriveConfig;
using measuring::Angle;
using measuring::AngleDirection;
using measuring::AngularSpeed;

// "virtual" or "hardware".
using ServoDriveType = std::string;
inline constexpr const char* ServoDriveTypeVirtual = "virtual";
inline constexpr const char* ServoDriveTypeHardware = "hardware";
// Whether the driver's SDK servo component exists.
using ServoDriveState = bool;

// A servo's section inside the configuration object: reads see its present
// values, calibration writes change it for everyone who holds the
// configuration and go to the settings file.
struct ServoConfigRef {
  app_context::AppContext* ctx = nullptr;
  GTServo servo = GTServo::ArrowA;

  ServoDriveConfig Get() const { return app_context::context_types::ServoOf(ctx->GetDeviceConfig(), servo); }
};
// The section `servo` of the process-wide configuration.
inline ServoConfigRef ConfigOf(GTServo servo) { return {&app_context::GetContext(), servo}; }

// Shared by the servo's executor, the demos and the start-position route,
// which may call it at the same time: the position and the component's
// descriptor and state are atomic; SDK calls run without a lock. Connect and
// Disconnect (and the PWM driver they use) belong to one caller, the executor.
class ServoDrive {
 public:
  ServoDrive(const ServoDrive&) = delete;
  ServoDrive& operator=(const ServoDrive&) = delete;

  // A turn by `angle` from the present position.
  platform::Error Turn(Angle angle, AngularSpeed speed);
  // One minimal step.
  platform::Error RotateOnMinStep(AngleDirection direction, AngularSpeed speed);
  platform::Error Stop();
  platform::Error StartPosition();
  // Drives the servo to the remembered position.
  platform::Error CurrentPosition();
  std::pair<int64_t, platform::Error> ConvertAngleToPulse(Angle angle);
  // Makes the present position the new start position (the servo does not
  // move) and writes the calibration to the settings file.
  platform::Error Calibrate();
  void UseCalibrateValue(bool use);
  // Makes the components anew (after the adapter or the plugin came back).
  // `holdPosition`: the servo is driven to the remembered position; without
  // it (a servo switched off) its output is switched off instead, so a servo
  // that must stay off is never powered on the way.
  platform::Error Connect(bool holdPosition = true);
  platform::Error Disconnect();

  Angle GetCurrentAngle() const { return Angle(position_.load()); }
  int64_t GetDescriptor() const { return descriptor_.load(); }
  ServoDriveState GetState() const { return state_.load(); }
  const ServoDriveType& GetType() const { return servoDriveType_; }
  // "Сервопривод (%s [%v])".
  std::string String() const;

  platform::Error validateSpeed(AngularSpeed speed) const;
  platform::Error validateAngle(Angle angle) const;
  platform::Error validateNewCalibrateValue(Angle value) const;

 private:
  friend std::pair<std::shared_ptr<ServoDrive>, platform::Error> NewVirtualServoDrive(ServoConfigRef config);
  friend std::pair<std::shared_ptr<ServoDrive>, platform::Error> NewHardwareServoDrive(ServoConfigRef config,
                                                                                        const PWMConfig& pwmConfig,
                                                                                        const std::string& model);
  ServoDrive(ServoConfigRef config, ServoDriveType type, std::optional<pwm::PWM> pwm, bool state, std::string model);

  bool isVirtual() const { return servoDriveType_ == ServoDriveTypeVirtual; }
  std::string title(const ServoDriveConfig& c) const;
  // Adds `delta` to the position (16-bit), whatever other callers did since.
  void addToPosition(Angle delta);
  platform::Error stop(const ServoDriveConfig& c);
  platform::Error disconnected(const ServoDriveConfig& c) const;
  platform::Error currentPosition(const ServoDriveConfig& c);

  std::atomic<int64_t> descriptor_{-1};
  std::atomic<int16_t> position_{0};
  const ServoConfigRef config_;
  const ServoDriveType servoDriveType_;
  std::optional<pwm::PWM> pwm_;
  std::atomic<bool> state_{false};
  const std::string model_;
};

// The creation checks.
platform::Error validateAngleRange(const ServoDriveConfig& config, Angle minimum, Angle maximum);
platform::Error validateCalibrateValue(const ServoDriveConfig& config, Angle value);
// The servo component steps 1° at a time and the executor counts 1° per step,
// so a section asking for another step cannot be honoured.
platform::Error validateMinStep(const ServoDriveConfig& config);

std::pair<std::shared_ptr<ServoDrive>, platform::Error> NewVirtualServoDrive(ServoConfigRef config);
// On a failure to make or link the servo component the driver comes back
// together with the error; callers treat any error as a failed creation.
std::pair<std::shared_ptr<ServoDrive>, platform::Error> NewHardwareServoDrive(ServoConfigRef config,
                                                                              const PWMConfig& pwmConfig,
                                                                              const std::string& model);

// The calibrated angle of `a`: a + CalibrateValue when IsCalibrate is set.
Angle convertAngleToCalibrated(const ServoDriveConfig& config, Angle a);

// How long a virtual servo's minimal step takes at `speed` (positive): the
// SDK's step period for a hardware servo, MinStep * 1000 / speed ms.
std::chrono::milliseconds virtualStepPeriod(const ServoDriveConfig& c, AngularSpeed speed);

}  // namespace gripton_remote_control::drivers::servodrive
