/*
 * Brings up the device side of the manager and keeps it polled. InitDevice builds the workers
 * first, because that creates the queues in config_ which the system events, the gamepad session
 * and both clocks then take from it. The clocks run on threads of their own until stop_ ends, and
 * pass over their commands while playingDemo_ is set. They work on copies of the queue and the
 * device pointer, so they do not need the manager lock.
 */
#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/drivers/sdk/models.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/device/servodrive_dispatcher/servodrive_dispatcher.h"
#include "gripton_remote_control/models/rcm/manager/manager.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::models::rcm {
namespace {

using lmf_lib::log::Errorf;

// The wait between connection checks; with a device present, its WaitForCheck may stretch it.
constexpr auto kCheckPeriod = std::chrono::milliseconds(100);
constexpr auto kSensorPeriod = std::chrono::seconds(1);
// Compared with what GetI2CModel returns; the periodic current readings are left out while this
// adapter is in use.
constexpr std::string_view kCP2112 = "cp2112";

// Waits for `period` unless `stop` ends first; false when it did.
bool Pause(const platform::Context& stop, platform::Clock::duration period) {
  // Waiting on the done channel instead of sleeping lets the destructor join a clock without
  // sitting out the rest of its period.
  return stop.Done().RecvFor(period).status == platform::ChanStatus::kTimedOut;
}

}  // namespace

// Holds the manager lock to the end, and the mutex is not recursive, so nothing called from here
// may take it again. A failing step returns at once and undoes nothing: when the model list cannot
// be read, for example, the clocks are already running.
platform::Error remoteControlManager::InitDevice() {
  std::lock_guard lk(ManagerMutex());

  if (deviceWorkersFactory_) {
    auto [device, err] = deviceWorkersFactory_->BuildDeviceWorkers(config_);
    // Stored before the error is examined, since the factory hands back a device even when it
    // failed, and the manager then owns whatever was started.
    griptonDevice_ = device;
    if (err) {
      logger::Error().Err(err).Msg("Не удалось проинициализировать объекты устройства");
      return Errorf("не удалось проинициализировать объекты устройства: %v", err);
    }
  } else {
    logger::Info().Msg("Фабрика воркеров устройства отсутствует: воркеры устройства не запущены");
  }

  // Taken again although the constructor already copied it: that copy dates from before the
  // workers created the queues.
  systemEvents_ = config_.SystemFeedback.Feedback;
  if (!systemEvents_.IsNil()) {
    // The sessions hear that the plugin ended and was started again. Bounded:
    // the caller may be a device worker the notifier is waiting for.
    drivers::SetPluginRestartNotice([events = systemEvents_] {
      // The notice captures the channel alone, so it needs neither the manager nor its lock.
      types::Feedback f;
      f.TypeMessage = std::string(types::type_message::Device);
      f.Error.TypeError = types::TypeError::ERROR_SERVODRIVE;
      f.Error.Text = "плагин SDK завершил работу, запущен заново";
      (void)events.SendFor(std::move(f), std::chrono::seconds(1));
    });
  }

  if (auto err = initDirectInputDeviceControl()) {
    logger::Error().Err(err).Msg("Не удалось проинициализировать сессию геймпада при инициализации объектов уровня устройства");
    return Errorf("не удалось проинициализировать сессию геймпада: %v", err);
  }

  RunCheck();
  RunCheckSensor();

  // Made on first use with [Settings] ServoDriveLimit.
  device::servodrive_dispatcher::GetServodriveDispatcher().SetLimit(
      app_context::GetContext().GetUserSettings().ServoDriveConstaint);

  auto [models, err] = drivers::GetModelList();
  if (err) {
    logger::Error().Err(err).Msg("Не удалось получить список моделей при инициализации объекта уровня устройства");
    return Errorf("не удалось получить список моделей: %w", err);
  }
  // The complete list is swapped in atomically, which lets GetModelList read it without the lock.
  // After an error above, the earlier value, at first null, stays.
  modelList_.store(std::make_shared<const drivers::ModelList>(drivers::ModelList{std::move(models)}));
  return {};
}

platform::Error remoteControlManager::initDirectInputDeviceControl() {
  auto session = sessions_->NewSession(config_, std::string(session::manager::GAMEPAD));
  if (!session) {
    logger::Error().Err(session.error()).Str("rc_session", "").Msg("Не удалось проинициализировать сессию геймпада");
    return Errorf("не удалось проинициализировать сессию геймпада: %v", session.error());
  }
  const auto& workers = (*session)->GriptonSessionWorkers;
  // Without a watcher the channel stays nil, and the session still counts as opened.
  if (workers && workers->GamepadWatcher) gamepadServiceMessage_ = workers->GamepadWatcher->ServiceMessage;
  return {};
}

// A second call does nothing, because the thread is already joinable. The loop tests its condition
// last, so the first check goes out at once and not after a period.
void remoteControlManager::RunCheck() {
  auto queue = config_.Checker.ConnectionCheckerDispatcher;
  // Without device workers nobody would ever take a command.
  if (queue.IsNil() || checkClock_.joinable()) return;
  // The copied pointer keeps the device alive for as long as the thread uses it.
  auto device = griptonDevice_;
  checkClock_ = std::thread([this, queue, device] {
    do {
      if (!playingDemo_.load()) {
        types::CheckerCommand cmd{std::string(types::checker_command::CHECK_STATE)};
        // Any status other than kOk ends this clock for good, not just this round.
        if (queue.Send(std::move(cmd), stop_) != platform::ChanStatus::kOk) return;
      }
      // While the checker can tell that nothing has changed, the next check
      // waits for a change (or its own recheck) instead of the period.
    } while (device ? device->WaitForCheck(stop_, kCheckPeriod) : Pause(stop_, kCheckPeriod));
  });
}

void remoteControlManager::RunCheckSensor() {
  auto queue = config_.CurrentSensor.Dispatcher;
  if (queue.IsNil() || sensorClock_.joinable()) return;
  // The first reading is sent by the calling thread, whatever the adapter or demo state; the
  // clock's own readings begin one period later. If it cannot be sent, no clock is started.
  if (queue.Send(types::SensorCommand{std::string(types::sensor_command::READ_CURRENT)}, stop_) !=
      platform::ChanStatus::kOk) {
    return;
  }
  auto device = griptonDevice_;
  sensorClock_ = std::thread([this, queue, device] {
    while (Pause(stop_, kSensorPeriod)) {
      // The adapter is asked anew each time: readings resume when it changes.
      if (device && device->GetI2CModel() == kCP2112) continue;
      if (playingDemo_.load()) continue;
      if (queue.Send(types::SensorCommand{std::string(types::sensor_command::READ_CURRENT)}, stop_) !=
          platform::ChanStatus::kOk) {
        return;
      }
    }
  });
}

// Picks the queues by the number of servos: 5 adds ClawRotate, 6 adds ClawRotate and ClawUpDown,
// and any other number is treated as 4. The result of a send is ignored, so one servo that cannot
// be reached does not keep the rest from being enabled.
void remoteControlManager::EnableServos() {
  const int64_t count = app_context::GetContext().GetConstModel();
  std::vector<platform::Chan<types::ServodriveCommand>> queues = {config_.ArrowA.DispatcherChan,
                                                                  config_.ArrowB.DispatcherChan,
                                                                  config_.BaseSD.DispatcherChan, config_.Claw.DispatcherChan};
  if (count == 5 || count == 6) queues.push_back(config_.ClawRotate.DispatcherChan);
  if (count == 6) queues.push_back(config_.ClawUpDown.DispatcherChan);
  for (auto& q : queues) {
    // A servo without device workers has no dispatcher to wait for.
    if (q.IsNil()) continue;
    types::ServodriveCommand cmd;
    cmd.CommandType = std::string(types::servodrive_command::ENABLE);
    q.Send(std::move(cmd), stop_);
  }
}

// Sets the flag and the block together whatever their state was; TryStartPlayingDemo is the
// variant that can refuse. Passing false also ends a demo started there.
void remoteControlManager::SetPlayingDemoStatus(bool playingDemo) {
  std::lock_guard lk(ManagerMutex());
  playingDemo_.store(playingDemo);
  auto& blocks = app_context::GetContext().GetBlockAction();
  if (playingDemo) {
    blocks.EnableBlockAction(app_context::context_types::BlockActionType::DEMO_LAUNCHED);
  } else {
    blocks.DisableBlockAction(app_context::context_types::BlockActionType::DEMO_LAUNCHED);
  }
}

bool remoteControlManager::TryStartPlayingDemo() {
  std::lock_guard lk(ManagerMutex());
  // Test and set are one step: of two callers, the second gets false and leaves playingDemo_
  // untouched.
  if (!app_context::GetContext().GetBlockAction().TryEnableBlockAction(
          app_context::context_types::BlockActionType::DEMO_LAUNCHED)) {
    return false;
  }
  playingDemo_.store(true);
  return true;
}

}  // namespace gripton_remote_control::models::rcm
