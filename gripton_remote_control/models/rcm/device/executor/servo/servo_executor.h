// The servo's command executor: the end of one servo's command chain. Turns
// each command into calls of the servo driver (a rotation as a run of minimal
// steps, single steps, stops that hold the position, the start position,
// calibration, switching off, re-making the SDK components), keeps its own
// count of the servo's angle inside the servo's range, and reports every
// result on the servo's feedback queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "gripton_remote_control/app_context/context_types/context_types.h"
#include "gripton_remote_control/drivers/servodrive/measuring/measuring.h"
#include "gripton_remote_control/models/rcm/device/executor/contract.h"
#include "gripton_remote_control/models/rcm/types/commands.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "platform/chan.h"
#include "platform/context.h"

namespace gripton_remote_control::drivers::servodrive {
class ServoDrive;
}

namespace gripton_remote_control::models::rcm::device::executor::servo {

using drivers::servodrive::measuring::Angle;
using drivers::servodrive::measuring::AngleDirection;
using drivers::servodrive::measuring::AngularSpeed;

// The executor's view of one servo.
struct Servodrive {
  Angle CurrentAngle;
  Angle GivenAngle;
  Angle MinAngle;
  Angle MaxAngle;
  AngularSpeed MaxSpeed;
  Angle StartPosition;
  types::ComponentsName Name;
  std::string Token;
  bool Reversed = false;
  drivers::servodrive::measuring::State State;

  void SetGivenAngle() { CurrentAngle = GivenAngle; }
  void UpdateGivenAngle(Angle a) { GivenAngle = a; }
};

// What the executor asks of the servo driver.
class ServoPort {
 public:
  virtual ~ServoPort() = default;
  virtual platform::Error RotateOnMinStep(AngleDirection direction, AngularSpeed speed) = 0;
  // Sends the driver's present position to the servo again, so it holds it.
  virtual platform::Error CurrentPosition() = 0;
  virtual platform::Error Stop() = 0;
  virtual platform::Error StartPosition() = 0;
  virtual platform::Error Calibrate() = 0;
  virtual platform::Error Connect() = 0;
  // Connect for a servo that stays off: its output is switched off, never
  // driven to the position first.
  virtual platform::Error ConnectSwitchedOff() {
    if (auto err = Connect()) return err;
    return Stop();
  }
  virtual platform::Error Disconnect() = 0;
  // The driver's present angle.
  virtual Angle GetCurrentAngle() const = 0;
};

// The port over the wiring's servo driver (library grc_servo_executor_driver).
std::unique_ptr<ServoPort> DriverPort(std::shared_ptr<drivers::servodrive::ServoDrive> driver);

// Tells every servo executor that something moved its servo around it (a
// demo, the start-position route): before it acts on its next command, each
// executor takes its angle count from its driver's present angle, so the next
// manual command starts where the servo really is. Safe from any thread;
// never blocks.
void ResyncCurrentAngle();

class ServodriveCommandExecutor final : public ControlCommandExecutor {
 public:
  // `port`: the servo to drive (DriverPort of the wiring's driver; none
  // fails every driver call); `blocks`: the action blocks to obey (the
  // process-wide ones when null).
  explicit ServodriveCommandExecutor(std::unique_ptr<ServoPort> port = nullptr,
                                     app_context::context_types::BlockAction* blocks = nullptr);
  // Stops and joins the task.
  ~ServodriveCommandExecutor() override;
  ServodriveCommandExecutor(const ServodriveCommandExecutor&) = delete;
  ServodriveCommandExecutor& operator=(const ServodriveCommandExecutor&) = delete;

  // Uses InCommands, Feedback and ContextCfg; starts the task.
  platform::Error ExecuteCommands(const ControlCommandExecutorConfig& cfg) override;

  // ResyncCurrentAngle for this servo only.
  void ResyncCurrentAngle();
  // The angle count as the task last left it.
  Angle GetCurrentAngle() const { return Angle(currentAngle_.load()); }

 private:
  struct StepResult {
    std::optional<types::Feedback> error;  // absent on success
    std::string event;
  };

  void run(const platform::Context& ctx);
  // Acts on a command taken while idle.
  void act(const types::ServodriveCommand& c);
  void resume();
  void rotate(types::ServodriveCommand c);
  // Takes the next command during a rotation: waits while the servo is off,
  // else only looks. False when the queue is gone (the rotation ends).
  bool takeDuringRotation(std::optional<types::ServodriveCommand>& out);
  bool exempt(const types::ServodriveCommand& c) const;
  void resyncIfAsked();

  StepResult MinStep(const types::ServodriveCommand& c);
  void minStepWithRecords(const types::ServodriveCommand& c);
  void Stop(const types::ServodriveCommand& c);
  void SwitchOff(const types::ServodriveCommand& c);
  void StartPosition(const types::ServodriveCommand& c);
  void Calibrate(const types::ServodriveCommand& c);
  void Connect(const types::ServodriveCommand& c);
  void Disconnect(const types::ServodriveCommand& c);
  void Enable() { ctx_.State = true; }
  void Disable() { ctx_.State = false; }

  types::Feedback base(const types::ServodriveCommand& c) const;
  types::Feedback errorRecord(const types::ServodriveCommand& c, types::TypeError type, std::string_view text) const;
  void send(types::Feedback f);
  void setCurrentAngle(Angle a);

  std::unique_ptr<ServoPort> servo_;
  app_context::context_types::BlockAction* blocks_;
  platform::RecvChan<types::ServodriveCommand> in_;
  platform::Chan<types::Feedback> feedback_ = platform::Chan<types::Feedback>::Nil();

  // The task's own.
  Servodrive ctx_;
  types::ServodriveCommand executableCommand_;
  bool closed_ = false;
  uint64_t seenResync_ = 0;
  uint64_t seenOwnResync_ = 0;

  std::atomic<uint64_t> ownResync_{0};
  std::atomic<int16_t> currentAngle_{0};

  platform::Context run_;
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::device::executor::servo
