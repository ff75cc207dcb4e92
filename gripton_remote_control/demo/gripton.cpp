/*
 * Builds a demo arm from a wiring of servo drivers and moves it by commanding the servos one after
 * another, then polling until they report idle. GetGripton is the entry: it fetches the wiring,
 * makes the arm, checks its drivers and sends the four main servos to their start positions. After
 * that each move method issues its turns and ends in awaitEndingAction, which also watches the
 * arm's context and a time limit. The wiring source and the latest arm are shared between threads
 * under one mutex; an arm itself has no lock.
 */
#include "gripton_remote_control/demo/gripton.h"

#include <mutex>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/manager/rcm.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::demo {
namespace {

using lmf_lib::log::Errorf;
using platform::Error;

// A function-local static is constructed on first use, so the mutex is ready even if another
// file's static initialiser gets here first.
std::mutex& stateMutex() {
  static std::mutex mu;
  return mu;
}
WiringSource wiringSource;            // guarded by stateMutex()
std::shared_ptr<Gripton> gripton;     // the most recent arm; guarded by stateMutex()

std::expected<models::rcm::config::GriptonConfig, Error> managerWiring(const platform::Context& ctx) {
  auto rcm = models::rcm::GetRCM(ctx);
  if (!rcm) return std::unexpected(Errorf("ошибка инициализации RCM [%v]", rcm.error()));
  return (*rcm)->GetDeviceConfig();
}

}  // namespace

// The arm shares ownership of the drivers, so the wiring may be destroyed afterwards. With a count
// of 4 the claw rotation stays null even if the wiring has a driver for it; with 5 or 6 it is
// taken over.
Gripton::Gripton(const models::rcm::config::GriptonConfig& wiring, int64_t servodriveCount, platform::Context ctx)
    : baseSD_(wiring.BaseSD.ServoDriver),
      arrowA_(wiring.ArrowA.ServoDriver),
      arrowB_(wiring.ArrowB.ServoDriver),
      claw_(wiring.Claw.ServoDriver),
      clawRotate_(servodriveCount != 4 ? wiring.ClawRotate.ServoDriver : nullptr),
      servodriveCount_(servodriveCount),
      ctx_(std::move(ctx)) {}

// Other methods dereference the drivers without testing them, so this must pass before the first
// command. A null claw rotation is accepted only for a count of 4.
Error Gripton::checkDrivers() const {
  if (!baseSD_ || !arrowA_ || !arrowB_ || !claw_ || (withClawRotate() && !clawRotate_)) {
    return Error::New("в конфигурации устройства нет драйверов сервоприводов");
  }
  return nullptr;
}

// Asks boom, claw, body and stick in that order and returns at the first failure, naming the part
// that failed. StartPositionDefault uses another order and passes on just the driver's message.
Error Gripton::startPosition() {
  if (auto err = arrowA_->StartPosition()) return Errorf("ошибка приведения в стартовую позицию стрелы [%v]", err);
  if (auto err = claw_->StartPosition()) return Errorf("ошибка приведения в стартовую позицию клешни [%v]", err);
  if (auto err = baseSD_->StartPosition()) return Errorf("ошибка приведения в стартовую позицию тела [%v]", err);
  if (auto err = arrowB_->StartPosition()) return Errorf("ошибка приведения в стартовую позицию рукояти [%v]", err);
  return nullptr;
}

Error Gripton::StartPositionDefault() {
  for (auto* servo : {&arrowA_, &arrowB_, &baseSD_, &claw_}) {
    if (auto err = (*servo)->StartPosition()) return Error::New(err.Message());
  }
  return nullptr;
}

// Every servo is stopped before the first one is sent back, so the start positions are requested
// only once all four stops have succeeded.
Error Gripton::Stop() {
  for (auto* servo : {&arrowA_, &arrowB_, &claw_, &baseSD_}) {
    if (auto err = (*servo)->Stop()) return Errorf("ошибка остановки сервопривода [%v]", err);
  }
  if (auto err = startPosition()) return Errorf("Ошибка принятия стартовой позиции сервоприводами: [%v]", err);
  return nullptr;
}

// The turns overlap because nothing waits between them; the single wait comes at the end. A
// refused turn returns at once, without waiting for the servos commanded before it. Unlike the
// absolute variant, an angle of 0 is still passed to the driver.
Error Gripton::SimultaneousAction(Angle arrowA, Angle arrowB, Angle baseSD, Angle claw, Angle clawRotate,
                                  AngularSpeed speed) {
  if (auto err = arrowA_->Turn(arrowA, speed)) {
    return Errorf("не удалось движение стрелой при одновременном движении сервоприводов: %v", err);
  }
  if (auto err = arrowB_->Turn(arrowB, speed)) {
    return Errorf("не удалось движение рукоятью при одновременном движении сервоприводов: %v", err);
  }
  if (auto err = baseSD_->Turn(baseSD, speed)) {
    return Errorf("не удалось движение телом при одновременном движении сервоприводов: %v", err);
  }
  if (auto err = claw_->Turn(claw, speed)) {
    return Errorf("не удалось движение клешней при одновременном движении сервоприводов: %v", err);
  }
  if (withClawRotate()) {
    if (auto err = clawRotate_->Turn(clawRotate, speed)) {
      return Errorf("не удалось движение клешней при одновременном движении сервоприводов: %v", err);
    }
  }
  return awaitEndingAction();
}

Error Gripton::SimultaneousActionAbsolute(Angle arrowA, Angle arrowB, Angle baseSD, Angle claw, Angle clawRotate,
                                          AngularSpeed speed) {
  if (auto err = moveTo(*arrowA_, arrowA, speed)) {
    return Errorf("не удалось движение стрелой при одновременном движении сервоприводов (абсолютный угол): %v", err);
  }
  if (auto err = moveTo(*arrowB_, arrowB, speed)) {
    return Errorf("не удалось движение рукоятью при одновременном движении сервоприводов (абсолютный угол): %v", err);
  }
  if (auto err = moveTo(*baseSD_, baseSD, speed)) {
    return Errorf("не удалось движение телом при одновременном движении сервоприводов (абсолютный угол): %v", err);
  }
  if (auto err = moveTo(*claw_, claw, speed)) {
    return Errorf("не удалось движение клешней при одновременном движении сервоприводов (абсолютный угол): %v", err);
  }
  if (withClawRotate()) {
    if (auto err = moveTo(*clawRotate_, clawRotate, speed)) {
      return Errorf("не удалось движение клешней при одновременном движении сервоприводов (абсолютный угол): %v",
                    err);
    }
  }
  return awaitEndingAction();
}

// Turn takes a relative angle, so the target is converted: from 90, a target of 140 becomes a turn
// by 50 and a target of 12 a turn by -78. Since 0 means "stay", an absolute target of exactly 0
// cannot be requested.
Error Gripton::moveTo(ServoDrive& servo, Angle angle, AngularSpeed speed) {
  if (angle == Angle(0)) return nullptr;
  if (auto err = servo.Turn(angle - servo.GetCurrentAngle(), speed)) {
    return Errorf("не удалось движение к указанному углу: %v", err);
  }
  return nullptr;
}

Error Gripton::Pause(std::chrono::milliseconds d) const {
  // A timeout is the normal outcome here: the full pause has passed. Any other status means the
  // context has ended.
  if (ctx_.Done().RecvFor(d).status != platform::ChanStatus::kTimedOut) return ctx_.Err();
  return nullptr;
}

Error Gripton::awaitEndingAction() {
  std::vector<ServoDrive*> servos = {baseSD_.get(), arrowA_.get(), arrowB_.get(), claw_.get()};
  if (withClawRotate()) servos.push_back(clawRotate_.get());
  // The deadline is fixed once for the whole wait, not renewed by each poll.
  const auto deadline = platform::Clock::now() + moveTimeLimit_;
  for (;;) {
    int64_t moving = 0;
    for (ServoDrive* servo : servos) {
      // A virtual servo makes no SDK call and never moves by itself.
      if (servo->GetType() == drivers::servodrive::ServoDriveTypeVirtual) continue;
      auto r = drivers::Client()->VexoSdkApi->QX_SDK_Exec_ServoDrive_GetState(servo->GetDescriptor());
      if (auto err = drivers::SDKResultError(r)) return err;
      moving += r.state;
    }
    // Tested before the deadline, so a move found finished on the last poll still succeeds. An arm
    // with only virtual servos returns here on the first pass.
    if (moving == 0) return nullptr;
    const auto now = platform::Clock::now();
    if (now >= deadline) {
      return Errorf("сервоприводы не завершили движение за %d с",
                    std::chrono::duration_cast<std::chrono::seconds>(moveTimeLimit_).count());
    }
    // Shortens the last wait to what is left: with 20 ms remaining it sleeps 20 ms, not 50, and
    // then polls once more.
    const auto wait = std::min<platform::Clock::duration>(kAwaitPollInterval, deadline - now);
    if (ctx_.Done().RecvFor(wait).status != platform::ChanStatus::kTimedOut) return ctx_.Err();
  }
}

void SetWiringSource(WiringSource source) {
  std::lock_guard lk(stateMutex());
  wiringSource = std::move(source);
}

std::pair<std::shared_ptr<Gripton>, Error> GetGripton(const platform::Context& ctx) {
  WiringSource source;
  {
    std::lock_guard lk(stateMutex());
    // Copied so that the source runs without the lock; a source that calls SetWiringSource would
    // otherwise block on the mutex its own thread holds.
    source = wiringSource;
  }
  auto wiring = source ? source(ctx) : managerWiring(ctx);
  if (!wiring) return {nullptr, Errorf("ошибка инициализации гриптона [%v]", wiring.error())};
  // The drivers are those of the count the program started with; a count
  // saved since applies only after a restart.
  const int64_t count = app_context::GetContext().GetConstModel();
  auto arm = std::make_shared<Gripton>(*wiring, count, ctx);
  {
    std::lock_guard lk(stateMutex());
    // Stored before the checks below, so an arm that fails them still replaces the previous one.
    gripton = arm;
  }
  if (auto err = arm->checkDrivers()) return {nullptr, Errorf("ошибка инициализации гриптона [%v]", err)};
  if (auto err = arm->startPosition()) {
    return {nullptr, Errorf("ошибка инициализации гриптона [%v]",
                            Errorf("ошибка приведения в стартовую позицию гриптона [%v]", err))};
  }
  return {arm, nullptr};
}

}  // namespace gripton_remote_control::demo
