// The wiring of the arm: per component its identity and limits (filled by the
// manager) and the queues of its device workers (filled when the workers are
// built). The manager keeps one GriptonConfig for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "gripton_remote_control/drivers/servodrive/measuring/measuring.h"
#include "gripton_remote_control/models/rcm/types/commands.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "gripton_remote_control/models/rcm/types/service_message.h"
#include "lmf_lib/helpers/json/json.h"
#include "platform/chan.h"

namespace gripton_remote_control::drivers::servodrive {
class ServoDrive;
}
namespace gripton_remote_control::drivers::led {
class LED;
}
namespace gripton_remote_control::drivers::sensor {
class Sensor;
}

namespace gripton_remote_control::models::rcm::config {

using lmf_lib::helpers::json::Json;

template <class T>
using Chan = platform::Chan<T>;

// Queue members start nil: a worker that needs one that was never set refuses
// to start.
template <class T>
Chan<T> NilChan() {
  return Chan<T>::Nil();
}

// One servo. A servo the arm does not have stays an empty record.
struct ServoDriveConfig {
  std::string Token;                                            // "token"
  drivers::servodrive::measuring::Angle MinAngle;               // "min_angle"
  drivers::servodrive::measuring::Angle MaxAngle;               // "max_angle"
  drivers::servodrive::measuring::AngularSpeed MaxSpeed;        // "max_speed"
  types::ComponentsName Name;                                   // "name"
  drivers::servodrive::measuring::Angle StartPosition;          // "start_position"
  drivers::servodrive::measuring::Angle Position;               // "position"
  bool Reversed = false;                                        // "reversed"
  drivers::servodrive::measuring::State State;
  Chan<types::ServodriveCommand> DispatcherChan = NilChan<types::ServodriveCommand>();
  Chan<types::ServiceMessage> ServiceMessage = NilChan<types::ServiceMessage>();
  std::shared_ptr<drivers::servodrive::ServoDrive> ServoDriver;
  Chan<types::Feedback> Feedback = NilChan<types::Feedback>();
  std::chrono::nanoseconds WSDeadline{0};
  Chan<types::Feedback> ServoWatcherChan = NilChan<types::Feedback>();
};

// The system events and their clients.
struct SystemFeedbackConfig {
  // The system events queue: written by many, read by the system event notifier.
  Chan<types::Feedback> Feedback = NilChan<types::Feedback>();
  std::chrono::nanoseconds WSDeadline{0};
  // System-feedback clients register and unregister here.
  Chan<types::ServiceMessage> ServiceMessage = NilChan<types::ServiceMessage>();
};

struct ConnectionCheckerConnectorConfig {
  // The connection clock sends "CHECK_STATE" here.
  Chan<types::CheckerCommand> ConnectionCheckerDispatcher = NilChan<types::CheckerCommand>();
  // The system events queue.
  Chan<types::Feedback> Feedback = NilChan<types::Feedback>();
};

// The current sensor.
struct SensorConfig {
  std::string Token;
  std::string Name;
  int64_t Address = 0;
  std::shared_ptr<drivers::sensor::Sensor> Driver;
  float PossibleCurrent = 0;  // amperes
  std::chrono::seconds TimerNormalizeServodrive{0};
  Chan<types::SensorCommand> Dispatcher = NilChan<types::SensorCommand>();
  Chan<types::Feedback> Feedback = NilChan<types::Feedback>();
  Chan<types::ServiceMessage> ServiceMessage = NilChan<types::ServiceMessage>();
  std::chrono::nanoseconds WSDeadline{0};
  // From the sensor's fan-out to the over-current watcher.
  Chan<types::Feedback> OutSensorEvents = NilChan<types::Feedback>();
  std::chrono::seconds TimerServodriveEmergencyShutdown{0};
};

// The RGB LED.
struct LEDConfig {
  std::string Token;
  std::string Name;
  int64_t RedPin = 0;
  int64_t GreenPin = 0;
  int64_t BluePin = 0;
  std::shared_ptr<drivers::led::LED> Driver;
  Chan<types::LEDCommand> Dispatcher = NilChan<types::LEDCommand>();
  Chan<types::Feedback> Feedback = NilChan<types::Feedback>();
  Chan<types::ServiceMessage> ServiceMessage = NilChan<types::ServiceMessage>();
  std::chrono::nanoseconds WSDeadline{0};
};

struct GriptonConfig {
  ServoDriveConfig BaseSD;      // "base_sd"
  ServoDriveConfig ArrowA;      // "arrow_a"
  ServoDriveConfig ArrowB;      // "arrow_b"
  ServoDriveConfig Claw;        // "claw"
  ServoDriveConfig ClawRotate;  // "claw_rotate"
  ServoDriveConfig ClawUpDown;  // "claw_up_down"
  // Named "system_component"; it has no token, driver or queues.
  ServoDriveConfig SystemComponent;
  config::SystemFeedbackConfig SystemFeedback;
  ConnectionCheckerConnectorConfig Checker;
  config::SensorConfig CurrentSensor;
  config::LEDConfig LED;
};

// The JSON forms: the identity and limits only, never queues or drivers.
void to_json(Json& j, const ServoDriveConfig& v);
void from_json(const Json& j, ServoDriveConfig& v);
void to_json(Json& j, const GriptonConfig& v);

}  // namespace gripton_remote_control::models::rcm::config
