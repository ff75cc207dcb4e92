/*
 * Wires the servos, connection checker, current sensor and LED into running workers joined by
 * queues. A component's command goes from its public queue through a dispatcher and a private
 * queue to an executor, and feedback comes back on a separate queue. BuildDeviceWorkers calls the
 * four helpers, which write the new queues into the caller's config, and links the components
 * through watchers that take feedback and send commands to other components. Order matters: the
 * queues a watcher needs are made before it starts. A failed step ends the build and hands back
 * what was built so far.
 */
#include "gripton_remote_control/models/rcm/device/workers/device_workers.h"

#include <map>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/device/command_dispatcher/led_command_dispatcher.h"
#include "gripton_remote_control/models/rcm/device/command_dispatcher/pass_through_dispatcher.h"
#include "gripton_remote_control/models/rcm/device/command_dispatcher/servodrive_command_dispatcher.h"
#include "gripton_remote_control/models/rcm/device/executor/led/led_executor.h"
#include "gripton_remote_control/models/rcm/device/executor/servo/servo_executor.h"
#include "gripton_remote_control/models/rcm/device/feedback/default_feedback_dispatcher.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::models::rcm::device::workers {

namespace {

namespace log = gripton_remote_control::logger;
namespace cd = command_dispatcher;
using lmf_lib::log::Errorf;
using platform::Chan;
using platform::Error;

// A default Chan holds no items, so a sender waits until a receiver takes the value. A queue whose
// reader is not running can therefore hold up its sender, which makes the start order in
// BuildDeviceWorkers matter.
template <class T>
Chan<T> Unbuffered() {
  return Chan<T>();
}

// The step of BuildDeviceWorkers that failed: logged with its cause and
// returned in the caller's words.
Error StepFailed(const char* text, const Error& cause) {
  // The log gets the bare cause, while the caller gets it set into `text`, a format string that
  // needs one %v for it.
  log::Error().Err(cause).Msg("Не удалось создать воркеры девайсов");
  return Errorf(text, cause);
}

}  // namespace

// Gives an empty string when there is no checker executor. That happens on a partly built device:
// Connector is null if the build failed before the checker step, and Executor is null if the
// checker's dispatcher did not start.
std::string GriptonDevice::GetI2CModel() const {
  if (!Connector || !Connector->Executor) return {};
  return Connector->Executor->GetI2CModel();
}

// Builds one servo's chain in the order dispatcher, executor, feedback dispatcher, starting each
// before the next is made. `servo` is also an output: its queues are replaced here, so a queue
// handle read from it before the call does not lead to these workers.
std::pair<std::unique_ptr<DeviceComponentWorkers>, Error> DeviceWorkersFactory::servoWorkers(
    config::ServoDriveConfig& servo) {
  servo.DispatcherChan = Unbuffered<types::ServodriveCommand>();
  // Kept out of `servo` on purpose of access: within this function only the dispatcher and the
  // executor get it, so commands reach the executor through the dispatcher and its rotation limit.
  auto executorQueue = Unbuffered<types::ServodriveCommand>();
  servo.Feedback = Unbuffered<types::Feedback>();
  servo.ServiceMessage = Unbuffered<types::ServiceMessage>();
  servo.ServoWatcherChan = Unbuffered<types::Feedback>();

  auto w = std::make_unique<DeviceComponentWorkers>();
  // Wraps the error twice: cause X becomes "inner: X", which is logged with the servo's config,
  // and then "outer: inner: X", which is returned. It moves `w` out, so it must be the last thing
  // the function does. The pair still carries the workers made so far.
  auto fail = [&](const char* outer, const char* inner, const Error& err) {
    auto e = Errorf(inner, err);
    log::Error().Err(e).Any("servo", lmf_lib::helpers::json::Json(servo)).Msg("Не удалось создать воркеры сервопривода");
    return std::pair{std::move(w), Errorf(outer, e)};
  };

  // Each servo's dispatcher gets the same limiter, because the limit counts rotations across
  // servos; separate limiters would each admit their own.
  w->Dispatcher = std::make_unique<cd::ServodriveCommandDispatcher>(options_.Limiter);
  cd::ControlCommandDispatcherConfig dcfg;
  dcfg.InCommands = servo.DispatcherChan;
  dcfg.OutCommands = executorQueue;
  dcfg.Feedback = servo.Feedback;
  dcfg.ServodriveToken = servo.Token;
  if (auto err = w->Dispatcher->DispatchCommand(dcfg)) {
    return fail("создание компонента воркера девайсов: не удалось создать объект диспетчера команд компонента: %v",
                "инициализация диспетчера команд: не удалось запустить воркер диспетчера команд: %v", err);
  }

  w->Executor = std::make_unique<executor::servo::ServodriveCommandExecutor>(
      executor::servo::DriverPort(servo.ServoDriver), options_.Blocks);
  executor::ControlCommandExecutorConfig ecfg;
  ecfg.InCommands = executorQueue;
  ecfg.Feedback = servo.Feedback;
  // Assigned after the queues above were made, so the executor's context carries the new ones.
  ecfg.ContextCfg = servo;
  if (auto err = w->Executor->ExecuteCommands(ecfg)) {
    return fail("создание компонента воркера девайсов: не удалось создать исполнителя команд: %v",
                "инициализация исполнителя команд интерпретатора: не удалось запустить воркер исполнителя команд: %v",
                err);
  }

  w->Feedback = std::make_unique<feedback::DefaultFeedbackDispatcher>();
  feedback::FeedbackDispatcherConfig fcfg;
  // The dispatcher and the executor were both given this queue for feedback, so their reports meet
  // here.
  fcfg.Feedback = servo.Feedback;
  fcfg.ServiceMessages = servo.ServiceMessage;
  // The other end goes to the ServoWatcher: BuildDeviceWorkers collects it in `servoFeedback`.
  fcfg.ServoWatcherChan = servo.ServoWatcherChan;
  if (auto err = w->Feedback->Run(fcfg)) {
    return fail("создание компонента воркера девайсов: не удалось проинициализировать диспетчер обратной связи: %v",
                "инициализация диспетчера обратной связи: не удалось запустить воркер диспетчера обратной связи: %v",
                err);
  }
  // A default Error tests as false, which the callers' `if (err)` takes as success.
  return {std::move(w), Error{}};
}

// Builds the checker's dispatcher and executor. Unlike the other components it has no feedback
// dispatcher: both workers report straight into `systemEvents`, the queue the SystemEventNotifier
// is run on.
std::pair<std::unique_ptr<CheckerComponentWorkers>, Error> DeviceWorkersFactory::checkerWorkers(
    config::ConnectionCheckerConnectorConfig& checker, Chan<types::Feedback> systemEvents) {
  auto w = std::make_unique<CheckerComponentWorkers>();
  checker.ConnectionCheckerDispatcher = Unbuffered<types::CheckerCommand>();
  // Keeps the command queue with the workers too, so the device's holder can reach it without the
  // config.
  w->Commands = checker.ConnectionCheckerDispatcher;
  auto executorQueue = Unbuffered<types::CheckerCommand>();
  checker.Feedback = systemEvents;
  // Logs the full error chain before returning it. BuildDeviceWorkers passes the same error to
  // StepFailed, so one checker failure gives two log records; the sensor and LED helpers behave
  // alike.
  auto fail = [&](const char* inner, const Error& err) {
    auto e = Errorf("инициализация компонента проверки подключения: не удалось создать объект и исполнителя компонента: %v",
                    Errorf(inner, err));
    log::Error().Err(e).Send();
    return std::pair{std::move(w), e};
  };

  w->Dispatcher = std::make_unique<cd::CheckerConnectionCommandDispatcher>();
  cd::ControlCommandDispatcherConfig dcfg;
  dcfg.InCommandsChecker = checker.ConnectionCheckerDispatcher;
  dcfg.OutCommandsChecker = executorQueue;
  dcfg.Feedback = systemEvents;
  if (auto err = w->Dispatcher->DispatchCommand(dcfg)) return fail("не удалось запустить воркер диспетчера команд: %v", err);

  // The option replaces the standard driver when it is set; only the chosen one is made, and only
  // after the dispatcher has started.
  auto driver = options_.NewCheckerDriver ? options_.NewCheckerDriver() : executor::connection_checker::NewDriver();
  w->Executor = std::make_unique<executor::connection_checker::ConnectionCheckerCommandExecutor>(std::move(driver),
                                                                                                 options_.DeviceType);
  executor::ControlCommandExecutorConfig ecfg;
  // Checker commands travel in the field named for PWM, not in one named like the dispatcher's
  // InCommandsChecker.
  ecfg.InCommandsPWM = executorQueue;
  ecfg.Feedback = systemEvents;
  if (auto err = w->Executor->ExecuteCommands(ecfg)) return fail("не удалось запустить воркер исполнителя команд: %v", err);
  return {std::move(w), Error{}};
}

// Builds the sensor's chain like a servo's, but its feedback dispatcher also gets `sensorEvents`,
// the queue the SensorWatcher listens on.
std::pair<std::unique_ptr<DeviceComponentWorkers>, Error> DeviceWorkersFactory::sensorWorkers(
    config::SensorConfig& sensor, Chan<types::Feedback> sensorEvents) {
  auto w = std::make_unique<DeviceComponentWorkers>();
  // An existing queue must be kept: BuildDeviceWorkers made it earlier and the PwmWatcher already
  // holds it. A new one here would leave the watcher sending to a queue that no worker reads.
  if (sensor.Dispatcher.IsNil()) sensor.Dispatcher = Unbuffered<types::SensorCommand>();
  auto executorQueue = Unbuffered<types::SensorCommand>();
  sensor.Feedback = Unbuffered<types::Feedback>();
  sensor.ServiceMessage = Unbuffered<types::ServiceMessage>();
  sensor.OutSensorEvents = sensorEvents;
  auto fail = [&](const char* outer, const char* inner, const Error& err) {
    auto e = Errorf(outer, Errorf(inner, err));
    log::Error().Err(e).Send();
    return std::pair{std::move(w), e};
  };

  w->Dispatcher = std::make_unique<cd::SensorCommandDispatcher>();
  cd::ControlCommandDispatcherConfig dcfg;
  dcfg.InCommandsSensor = sensor.Dispatcher;
  dcfg.OutCommandsSensor = executorQueue;
  dcfg.Feedback = sensor.Feedback;
  dcfg.ServodriveToken = sensor.Token;
  if (auto err = w->Dispatcher->DispatchCommand(dcfg)) {
    return fail("инициализация компонента сенсора: не удалось проинициализировать диспетчер команд: %v",
                "инициализация диспетчера команд сенсора: не удалось запустить воркер диспетчера команд: %v", err);
  }

  // A port from the options takes the place of the sensor's own driver; the executor is built the
  // same way with either.
  auto port = options_.NewSensorPort ? options_.NewSensorPort(sensor) : executor::sensor::DriverPort(sensor.Driver);
  w->Executor = std::make_unique<executor::sensor::SensorCommandExecutor>(std::move(port), options_.DeviceType);
  executor::ControlCommandExecutorConfig ecfg;
  ecfg.InCommandsSensor = executorQueue;
  ecfg.Feedback = sensor.Feedback;
  ecfg.SensorContext = sensor;
  if (auto err = w->Executor->ExecuteCommands(ecfg)) {
    return fail("инициализация компонента сенсора: не удалось проинициализировать исполнителя команд: %v",
                "инициализация исполнителя команд сенсора: не удалось запустить воркер исполнителя команд: %v", err);
  }

  w->Feedback = std::make_unique<feedback::DefaultFeedbackDispatcher>();
  feedback::FeedbackDispatcherConfig fcfg;
  fcfg.Feedback = sensor.Feedback;
  fcfg.ServiceMessages = sensor.ServiceMessage;
  fcfg.OutSensorEvents = sensorEvents;
  if (auto err = w->Feedback->Run(fcfg)) {
    return fail("инициализация компонента сенсора: не удалось проинициализировать исполнителя команд: %v",
                "инициализация диспетчера обратной связи: не удалось запустить воркер диспетчера обратной связи: %v",
                err);
  }
  return {std::move(w), Error{}};
}

// Builds the LED's chain. No watcher queue is set in its feedback config, so LED feedback is wired
// to the service messages alone.
std::pair<std::unique_ptr<DeviceComponentWorkers>, Error> DeviceWorkersFactory::ledWorkers(config::LEDConfig& led) {
  auto w = std::make_unique<DeviceComponentWorkers>();
  // Kept when already set, for the same reason as the sensor's queue: the watchers hold this one
  // and send LED commands to it.
  if (led.Dispatcher.IsNil()) led.Dispatcher = Unbuffered<types::LEDCommand>();
  auto executorQueue = Unbuffered<types::LEDCommand>();
  led.Feedback = Unbuffered<types::Feedback>();
  led.ServiceMessage = Unbuffered<types::ServiceMessage>();
  auto fail = [&](const char* outer, const char* inner, const Error& err) {
    auto e = Errorf(outer, Errorf(inner, err));
    log::Error().Err(e).Send();
    return std::pair{std::move(w), e};
  };

  w->Dispatcher = std::make_unique<cd::LEDCommandDispatcher>();
  cd::ControlCommandDispatcherConfig dcfg;
  dcfg.InCommandsLED = led.Dispatcher;
  dcfg.OutCommandsLED = executorQueue;
  dcfg.Feedback = led.Feedback;
  if (auto err = w->Dispatcher->DispatchCommand(dcfg)) {
    return fail("инициализация компонента светодиода: не удалось проинициализировать диспетчер команд: %v",
                "инициализация диспетчера команд светодиода: не удалось запустить воркер диспетчера команд: %v", err);
  }

  w->Executor = std::make_unique<executor::led::LEDCommandExecutor>();
  executor::ControlCommandExecutorConfig ecfg;
  ecfg.InCommandsLED = executorQueue;
  ecfg.Feedback = led.Feedback;
  ecfg.LEDContext = led;
  if (auto err = w->Executor->ExecuteCommands(ecfg)) {
    return fail("инициализация компонента светодиода: не удалось проинициализировать исполнителя команд: %v",
                "инициализация исполнителя команд светодиода: не удалось запустить исполнителя команд: %v", err);
  }

  w->Feedback = std::make_unique<feedback::DefaultFeedbackDispatcher>();
  feedback::FeedbackDispatcherConfig fcfg;
  fcfg.Feedback = led.Feedback;
  fcfg.ServiceMessages = led.ServiceMessage;
  if (auto err = w->Feedback->Run(fcfg)) {
    return fail("инициализация компонента светодиода: не удалось проинициализировать исполнителя команд: %v",
                "инициализация диспетчера обратной связи: не удалось запустить воркер диспетчера обратной связи: %v",
                err);
  }
  return {std::move(w), Error{}};
}

// Builds and starts everything in dependency order and stops at the first failure. The returned
// device is never null: on an error it holds the workers made up to then, including those of the
// failed step, so the caller must check the error and not the pointer.
std::pair<std::unique_ptr<GriptonDevice>, Error> DeviceWorkersFactory::BuildDeviceWorkers(
    config::GriptonConfig& config) {
  auto device = std::make_unique<GriptonDevice>();
  // value_or evaluates its argument first, so the application context is read even when the option
  // gives the count.
  const int64_t count = options_.ServodriveCount.value_or(app_context::GetContext().GetDeviceConfig().ServodriveCount);

  // The servos, in the order of the wiring; the extra ones only for five or
  // six. All of them are built before the watchers start, so the watchers'
  // servo maps are complete before their tasks run.
  struct ServoStep {
    // Both pointers lead outside the step list: to the caller's config and into the heap-allocated
    // device. Growing the vector below therefore leaves them valid.
    config::ServoDriveConfig* servo;
    std::unique_ptr<DeviceComponentWorkers>* slot;
    const char* error;
  };
  std::vector<ServoStep> servos = {
      {&config.BaseSD, &device->BaseSD,
       "создание воркера девайсов: не удалось проинициализировать воркеры уровня устройства нижнего сервопривода: %v"},
      {&config.ArrowA, &device->ArrowA,
       "создание воркера девайсов: не удалось проинициализировать воркеры уровня устройства левой стрелы гриптона: "
       "%v"},
      {&config.ArrowB, &device->ArrowB,
       "создание воркера девайсов: не удалось проинициализировать воркероы уровня устройства правой стрела "
       "гриптона: %v"},
      {&config.Claw, &device->Claw,
       "создание воркера девайсов: не удалось проинициализировать воркеры уровня устройства клешни гриптона "
       "гриптона: %v"},
  };
  // SIX passes this test and the next, giving 4 + 1 + 1 = 6 servos; FIVE passes only this one,
  // giving 5. With another count the list stays at four, and the slots of the extra servos are not
  // filled.
  if (count == app_context::context_types::FIVE || count == app_context::context_types::SIX) {
    servos.push_back({&config.ClawRotate, &device->ClawRotate,
                      "создание воркера девайсов: не удалось проинициализировать воркеры уровня устройства для "
                      "поворота клешни гриптона: %v"});
  }
  if (count == app_context::context_types::SIX) {
    servos.push_back({&config.ClawUpDown, &device->ClawUpDown,
                      "создание воркера девайсов: не удалось проинициализировать воркеры уровня устройства для "
                      "подъема клешни гриптона: %v"});
  }
  // Both maps are keyed by servo token, so tokens must differ: a second servo with the same token
  // would replace the first one's queues, and the watchers could not reach it.
  std::map<std::string, Chan<types::ServodriveCommand>> servoCommands;
  std::map<std::string, platform::RecvChan<types::Feedback>> servoFeedback;
  for (auto& step : servos) {
    auto [w, err] = servoWorkers(*step.servo);
    *step.slot = std::move(w);
    // The slot was filled before this check, so workers already started stay owned by the device.
    // StepFailed is not used because servoWorkers has logged the failure.
    if (err) return {std::move(device), Errorf(step.error, err)};
    // Read only now, since servoWorkers has just replaced the servo's queues.
    servoCommands[step.servo->Token] = step.servo->DispatcherChan;
    servoFeedback[step.servo->Token] = step.servo->ServoWatcherChan;
  }

  // The queues the watchers send to; their workers are built below.
  config.CurrentSensor.Dispatcher = Unbuffered<types::SensorCommand>();
  // Made ahead of the LED workers because the watchers take a handle to it when they are set up.
  config.LED.Dispatcher = Unbuffered<types::LEDCommand>();

  // The system events. The PWM watcher's queue holds two records: the notifier
  // never waits for the watcher, whose hand-offs lead back to the system
  // events, and a disconnection still waiting there is never dropped for the
  // connection after it (the components would not be made anew).
  config.SystemFeedback.Feedback = Unbuffered<types::Feedback>();
  config.SystemFeedback.ServiceMessage = Unbuffered<types::ServiceMessage>();
  Chan<types::Feedback> pwmEvents(2);
  // The option may use another time unit than the clock, hence the cast; without the option the
  // notifier's own default applies.
  device->SystemEventNotifier = std::make_unique<feedback::SystemEventNotifier>(
      options_.SystemClientTimeout
          ? std::chrono::duration_cast<platform::Clock::duration>(*options_.SystemClientTimeout)
          : platform::Clock::duration(feedback::SystemEventNotifier::kDefaultClientTimeout));
  {
    // The notifier runs before the checker is built, so a record from the checker finds a reader
    // on the unbuffered system queue.
    feedback::FeedbackDispatcherConfig cfg;
    cfg.Feedback = config.SystemFeedback.Feedback;
    cfg.ServiceMessages = config.SystemFeedback.ServiceMessage;
    cfg.PwmEvents = pwmEvents;
    if (auto err = device->SystemEventNotifier->Run(cfg)) {
      return {std::move(device),
              StepFailed("создание воркера девайсов: не удалось проинициализровать диспетчера системной обратной связи: %v",
                         Errorf("инициализация диспетчера обратной связи: не удалось запустить воркер диспетчера "
                                "системной обратной связи: %v",
                                err))};
    }
  }

  {
    // `w` goes into the device before the error is looked at, as with the servos; the sensor and
    // LED steps below keep the same order.
    auto [w, err] = checkerWorkers(config.Checker, config.SystemFeedback.Feedback);
    device->Connector = std::move(w);
    if (err) {
      return {std::move(device),
              StepFailed("создание воркера девайсов: не удалось проинициализировать воркеры pwm коннектора: %v", err)};
    }
  }

  // Joins the sensor's feedback dispatcher to the SensorWatcher. The watcher is started first, so
  // the reader is in place before the sensor can report.
  auto sensorEvents = Unbuffered<types::Feedback>();
  device->SensorWatcher = std::make_unique<feedback::SensorWatcher>(options_.Blocks, options_.Clock);
  device->SensorWatcher->Client.Feedback = sensorEvents;
  // This closes a loop: system events reach the PwmWatcher, which can command the sensor, whose
  // feedback reaches this watcher, which can send to the system events again. A blocking hand-off
  // added anywhere along it could stall the whole ring.
  device->SensorWatcher->SystemEvents = config.SystemFeedback.Feedback;
  device->SensorWatcher->ExsessCurrentTimeout = config.CurrentSensor.TimerServodriveEmergencyShutdown;
  device->SensorWatcher->TimerNormalizeServodrive = config.CurrentSensor.TimerNormalizeServodrive;
  device->SensorWatcher->ServoDrives = servoCommands;
  device->SensorWatcher->LedChan = config.LED.Dispatcher;
  device->SensorWatcher->EndUserPrograms = options_.EndUserPrograms;
  // The fields above have to be set before this call, which starts the worker that uses them.
  if (auto err = device->SensorWatcher->ListenFeedback()) {
    return {std::move(device),
            StepFailed("создание воркера девайсов: не удалось проинициализировать воркеры наблюдателя датчика тока: %v",
                       Errorf("инициализация компонента SensorWatcher: не удалось запустить воркер Sensor Watcher: %v",
                              err))};
  }

  // Takes the other end of `pwmEvents`, which the notifier fills, and can command the servos, the
  // sensor and the LED.
  device->PwmWatcher = std::make_unique<feedback::PwmWatcher>();
  device->PwmWatcher->PwmEvents = pwmEvents;
  device->PwmWatcher->ServoDrives = servoCommands;
  device->PwmWatcher->SensorChan = config.CurrentSensor.Dispatcher;
  device->PwmWatcher->LedChan = config.LED.Dispatcher;
  if (auto err = device->PwmWatcher->ListenFeedback()) {
    return {std::move(device),
            StepFailed("создание воркера девайсов: не удалось проинициализировать воркеры наблюдателя PWM: %v",
                       Errorf("инициализация компонента PWM Watcher: не удалось запустить воркер PWM Watcher: %v",
                              err))};
  }

  {
    // Comes after both watchers: the SensorWatcher is already listening on `sensorEvents`, and the
    // sensor's command queue is the one the PwmWatcher was given.
    auto [w, err] = sensorWorkers(config.CurrentSensor, sensorEvents);
    device->CurrentSensor = std::move(w);
    if (err) {
      return {std::move(device),
              StepFailed("создание воркера девайсов: не удалось проинициализировать воркеры датчика тока: %v", err)};
    }
  }
  {
    auto [w, err] = ledWorkers(config.LED);
    device->Led = std::move(w);
    if (err) {
      return {std::move(device),
              StepFailed("создание воркера девайсов: не удалось проинициализировать воркеры LED-светодиода: %v", err)};
    }
  }

  // Comes last, when the LED workers are reading the queue it sends to and `servoFeedback` has an
  // entry for each servo built.
  device->ServoWatcher = std::make_unique<feedback::ServoWatcher>(config.LED.Dispatcher, servoFeedback);
  device->ServoWatcher->ListenFeedback();
  return {std::move(device), Error{}};
}

}  // namespace gripton_remote_control::models::rcm::device::workers
