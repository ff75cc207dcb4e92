/*
 * Builds the wiring of the configured arm and keeps the one manager that runs on it. parseConfigs
 * starts the SDK, makes the drivers, draws the tokens and only then fills the wiring. GetRCM does
 * this under ManagerMutex until it succeeds once, and afterwards returns the same manager. The
 * clocks are not started here but by InitDevice; the destructor stops and joins them.
 */
#include "gripton_remote_control/models/rcm/manager/manager.h"

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/session/manager/token.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::models::rcm {
namespace {

using app_context::context_types::GTServo;
using lmf_lib::log::Errorf;

// The singleton; shared so that a caller's reference stays valid whatever
// happens to the package's.
std::shared_ptr<IRemoteControlManager> rcm;  // guarded by ManagerMutex()

// Ties a servo to its place in the wiring and to its two error texts, so that one loop can serve
// all servos. `returned` is a format with one %v for the cause; `logged` is plain, as the log
// record carries the error separately.
struct ServoPart {
  GTServo servo;
  config::ServoDriveConfig config::GriptonConfig::*member;
  const char* logged;
  const char* returned;
};

// The position in this table is the index used for servoDrivers and tokens as well. An arm with
// fewer servos uses the first rows only, so the four that are always present must stay in front,
// followed by ClawRotate and ClawUpDown.
constexpr ServoPart kServoParts[] = {
    {GTServo::ArrowA, &config::GriptonConfig::ArrowA,
     "Не удалось проинициализировать левую стрелу гриптона при получении конфигурации гриптона",
     "не удалось проинициализировать левую стрелу гриптона при получении конфигурации гриптона: %v"},
    {GTServo::ArrowB, &config::GriptonConfig::ArrowB,
     "Не удалось проинициализировать правую стрелу гриптона при получении конфигурации гриптона",
     "не удалось проинициализировать правую стрелу гриптона при получении конфигурации гриптона: %v"},
    {GTServo::BaseSD, &config::GriptonConfig::BaseSD,
     "Не удалось проинициализировать нижний сервопривод гриптона при получении конфигурации гриптона",
     "не удалось проинициализировать нижний сервопривод гриптона при получении конфигурации гриптона: %v"},
    {GTServo::Claw, &config::GriptonConfig::Claw,
     "Не удалось проинициализировать клешню гриптона при получении конфигурации гриптона",
     "не удалось проинициализировать клешню гриптона при получении конфигурации гриптона: %v"},
    {GTServo::ClawRotate, &config::GriptonConfig::ClawRotate,
     "Не удалось проинициализировать сервопривод поворота клешни гриптона при получении конфигурации гриптона",
     "не удалось проинициализировать сервопривод поворота клешни гриптона при получении конфигурации гриптона: %v"},
    {GTServo::ClawUpDown, &config::GriptonConfig::ClawUpDown,
     "Не удалось проинициализировать сервопривод подъема клешни гриптона при получении конфигурации гриптона",
     "не удалось проинициализировать сервопривода подъема клешни при получении конфигурации гриптона: %v"},
};

// The servos of an arm of `count`: ArrowA, ArrowB, BaseSD, Claw, then
// ClawRotate (5) and ClawUpDown (6).
size_t ServoCount(int64_t count) { return count == 6 ? 6 : count == 5 ? 5 : 4; }

}  // namespace

// A function-local static is constructed on first use, and thread-safely, so the lock is ready for
// callers during static initialisation too. It is not recursive: a holder must not call
// GetDeviceConfig, GetRCM or the like.
std::mutex& ManagerMutex() {
  static std::mutex mu;
  return mu;
}

// The wiring is filled last, so one returned or logged with an error holds no more than the two
// names set at the top, without tokens or drivers. Drivers made before the failing one are let go
// on return.
std::pair<config::GriptonConfig, platform::Error> parseConfigs() {
  config::GriptonConfig out;
  out.SystemComponent.Name = "system_component";
  out.CurrentSensor.Name = "Sensor";

  auto client = drivers::Client();
  // Comes before the makers, so a failure here ends the call before any driver exists.
  if (auto err = drivers::SDKResultError(client->VexoSdkApi->QX_SDK_InitSDK(1))) {
    logger::Error().Err(err).Msg("Не удалось проинициализировать SDK при получении конфигурации гриптона");
    return {out, Errorf("не удалось проинициализировать SDK при получении конфигурации гриптона: %v", err)};
  }

  auto& appContext = app_context::GetContext();
  // Held as copies, so a change of the settings during the build does not reach a half-made
  // wiring.
  const auto device = appContext.GetDeviceConfig();
  const auto settings = appContext.GetSettings();
  const DriverMakers makers = DeviceDrivers();
  // Any count other than 5 or 6 gives 4, so the index stays within the six table rows.
  const size_t servos = ServoCount(device.ServodriveCount);

  std::shared_ptr<drivers::sensor::Sensor> sensor;
  if (makers.NewSensor) sensor = makers.NewSensor(device.Sensor);

  std::shared_ptr<drivers::led::LED> led;
  if (makers.NewLED) {
    auto [made, err] = makers.NewLED(device.Led, device.PWM, settings.DeviceType);
    if (err) {
      logger::Error()
          .Err(err)
          .Any("gripton_config", config::Json(out))
          .Msg("Не удалось проинициализировать LED-светодиод при получении конфигурации гриптона");
      return {out, Errorf("не удалось проинициализировать LED-светодиод при получении конфигурации гриптона: %v", err)};
    }
    led = made;
  }

  std::shared_ptr<drivers::servodrive::ServoDrive> servoDrivers[6];
  for (size_t i = 0; i < servos; ++i) {
    // Without a maker the servos still get their tokens, names and limits, just no driver.
    if (!makers.NewServoDrive) break;
    auto [made, err] = makers.NewServoDrive(kServoParts[i].servo, device.PWM, settings.DeviceType, device.ServodriveModel);
    if (err) {
      logger::Error().Err(err).Any("gripton_config", config::Json(out)).Msg(kServoParts[i].logged);
      return {out, Errorf(kServoParts[i].returned, err)};
    }
    servoDrivers[i] = made;
  }

  // Tokens in the order ArrowA, ArrowB, BaseSD, Claw, sensor, LED, then the
  // claw's rotation and lift.
  std::string tokens[6];
  // Split around the sensor and the LED to keep the order above. With five servos seven tokens are
  // drawn: four here, the sensor's, the LED's, and ClawRotate's last.
  for (size_t i = 0; i < 4; ++i) tokens[i] = session::manager::NewToken();
  const std::string sensorToken = session::manager::NewToken();
  const std::string ledToken = session::manager::NewToken();
  for (size_t i = 4; i < servos; ++i) tokens[i] = session::manager::NewToken();

  // Captures by reference and reads tokens[i] and servoDrivers[i], so it may run only once both
  // are filled. The member pointer picks the part of `out` to write.
  auto fillServo = [&](size_t i) {
    const auto& file = app_context::context_types::ServoOf(device, kServoParts[i].servo);
    config::ServoDriveConfig& s = out.*kServoParts[i].member;
    s.Token = tokens[i];
    s.Name = file.DriverName;
    s.MinAngle = 0;
    s.MaxAngle = file.AcRange;
    s.MaxSpeed = file.MaxSpeed;
    s.StartPosition = file.StartPosition;
    s.Reversed = file.Reversed;
    s.ServoDriver = servoDrivers[i];
    s.WSDeadline = settings.WSDeadline;
  };
  for (size_t i = 0; i < 4; ++i) fillServo(i);
  out.SystemFeedback.WSDeadline = settings.WSDeadline;
  out.CurrentSensor.Token = sensorToken;
  out.CurrentSensor.Driver = sensor;
  out.CurrentSensor.PossibleCurrent = device.Sensor.PossibleCurrent;
  // The file's numbers of seconds, stored as they are.
  out.CurrentSensor.TimerNormalizeServodrive = std::chrono::seconds(device.Sensor.TimerNormalizeServodrive);
  out.CurrentSensor.TimerServodriveEmergencyShutdown =
      std::chrono::seconds(device.Sensor.TimerServodriveEmergencyShutdown);
  out.CurrentSensor.WSDeadline = settings.WSDeadline;
  out.LED.Token = ledToken;
  out.LED.Name = device.Led.Name;
  out.LED.RedPin = device.Led.RedPin;
  out.LED.GreenPin = device.Led.GreenPin;
  out.LED.BluePin = device.Led.BluePin;
  out.LED.Driver = led;
  out.LED.WSDeadline = settings.WSDeadline;
  // On an arm of four this loop does not run, and ClawRotate and ClawUpDown keep their default
  // values.
  for (size_t i = 4; i < servos; ++i) fillServo(i);
  return {out, {}};
}

// Members are initialised in the order the class declares them, not the order listed here.
// systemEvents_ reads config_ and attachWatch_ reads sessions_, so those two must stay declared
// earlier. stop_ derives from the background context, so cancelling `ctx` does not end the clocks.
remoteControlManager::remoteControlManager(platform::Context ctx, config::GriptonConfig config,
                                           std::unique_ptr<session::manager::ISessionManager> sessions,
                                           std::shared_ptr<IDeviceWorkersFactory> factory)
    : ctx_(std::move(ctx)),
      stop_(platform::WithCancel(platform::Context::Background())),
      config_(std::move(config)),
      deviceWorkersFactory_(std::move(factory)),
      sessions_(std::move(sessions)),
      systemEvents_(config_.SystemFeedback.Feedback),
      pythonInterpreter_(std::make_unique<program_handler::python::NativePython>()),
      // Without a session store (some tests) nothing is watched.
      attachWatch_(sessions_ ? std::make_unique<SessionAttachWatch>(sessions_->SessionManagerChan(),
                                                                    kSessionAttachTimeout)
                             : nullptr) {}

remoteControlManager::~remoteControlManager() {
  // Cancelled before the joins, because the clocks wait on stop_ and would otherwise not return.
  // Both use members through `this`, so they must be finished before the members are destroyed. A
  // clock that was never started is not joinable and is passed over.
  stop_.Cancel();
  if (checkClock_.joinable()) checkClock_.join();
  if (sensorClock_.joinable()) sensorClock_.join();
}

// Gives a copy taken under the lock; later changes to the wiring do not show in it.
config::GriptonConfig remoteControlManager::GetDeviceConfig() {
  std::lock_guard lk(ManagerMutex());
  return config_;
}

// Null until InitDevice has stored a list, so callers must check.
std::shared_ptr<const drivers::ModelList> remoteControlManager::GetModelList() { return modelList_.load(); }

// `ctx` matters only to the call that creates the manager; later calls ignore theirs. After a
// failure rcm stays null, and the next call parses the configuration again.
std::expected<std::shared_ptr<IRemoteControlManager>, platform::Error> GetRCM(const platform::Context& ctx) {
  std::lock_guard lk(ManagerMutex());
  if (rcm) return rcm;
  auto [wiring, err] = parseConfigs();
  if (err) {
    logger::Error().Err(err).Msg("Не удалось получить конфигурацию контейнера устройства при попытке получить RCM");
    return std::unexpected(Errorf("не удалось получить конфигурацию контейнера устройства: %v", err));
  }
  auto sessions = session::manager::NewSessionManager(&GetFactory);
  // The reference is taken before the owning pointer moves into the manager. It stays valid
  // because the move hands over the pointer, not the object.
  auto& store = *sessions;
  rcm = std::make_shared<remoteControlManager>(ctx, std::move(wiring), std::move(sessions), DeviceWorkersFactory());
  // Watching begins only once the manager owns the store and rcm is set.
  store.WatchSession();
  return rcm;
}

}  // namespace gripton_remote_control::models::rcm
