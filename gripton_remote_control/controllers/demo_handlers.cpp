// The demo routes: the start position, the three demo choreographies and the
// stop request. A demo plays on its request's thread and answers when it ends.
#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/controllers/handlers.h"
#include "gripton_remote_control/demo/gripton.h"
#include "gripton_remote_control/demo/programs/programs.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/device/executor/servo/servo_executor.h"
#include "gripton_remote_control/models/rcm/manager/rcm.h"
#include "gripton_remote_control/program_handler/outputs/user_programs.h"
#include "lmf_lib/response/response.h"

namespace gripton_remote_control::controllers {
namespace {

namespace log = gripton_remote_control::logger;
namespace programs = demo::programs;
using lmf_lib::response::FailedError;
using lmf_lib::response::Json;

// The speed of every demo move, degrees per second.
constexpr int16_t DemoSpeed = 50;

constexpr std::string_view ProgramCurrentlyRunningError = "в данный момент выполняется другая программа";
constexpr std::string_view kNoManager = "Не удалось получить объект менеджера управления РТУ";
constexpr std::string_view kStartPositionFailed = "Не удалось установить сервоприводы в стартовое положение";

// The demo record: "success" and "error", both always written.
Json DemoResponse(bool success, std::string error) {
  Json j = Json::object();
  j["success"] = success;
  j["error"] = std::move(error);
  return j;
}

// The servo count of the drivers the manager holds: the one the program
// started with. A count saved since applies after a restart, so until then
// the demos play for the arm that is running.
int64_t RunningServoCount() { return app_context::GetContext().GetConstModel(); }

void Reply(ResponseWriter& w, const lmf_lib::response::Response& envelope) {
  envelope.Write(w);
  w.Write("\n");
}

// What each demo route plays and says when it has no manager.
struct DemoRoute {
  programs::Demo demo;
  std::string_view noManager;
};
constexpr DemoRoute kEasy{programs::Demo::Easy,
                          "Не удалось получить объект менеджера управления РТУ при попытке выполнить демо-программу "
                          "(перемещение кубиков)"};
constexpr DemoRoute kHard{programs::Demo::Hard,
                          "Не удалось получить объект менеджера управления РТУ при попытке выполнить демо-программу "
                          "(пирамида)"};
constexpr DemoRoute kCycle{programs::Demo::Cycle,
                           "Не удалось получить объект менеджера управления РТУ при попытке выполнить демо-программу "
                           "(цикл)"};

// Block 2 is lifted (and the executors re-read the angles the demo left) on
// every way out once it is set.
class PlayingDemo {
 public:
  explicit PlayingDemo(std::shared_ptr<models::rcm::IRemoteControlManager> rcm) : rcm_(std::move(rcm)) {}
  ~PlayingDemo() {
    rcm_->SetPlayingDemoStatus(false);
    models::rcm::device::executor::servo::ResyncCurrentAngle();
  }
  PlayingDemo(const PlayingDemo&) = delete;
  PlayingDemo& operator=(const PlayingDemo&) = delete;

 private:
  std::shared_ptr<models::rcm::IRemoteControlManager> rcm_;
};

void PlayDemo(ResponseWriter& w, Request& r, const DemoRoute& route) {
  if (app_context::GetContext().GetBlockAction().IsBlocked()) {
    Reply(w, FailedError(std::string(ProgramCurrentlyRunningError)));
    return;
  }
  auto rcm = models::rcm::GetRCM(r.Ctx);
  if (!rcm) {
    log::Error().Err(rcm.error()).Msg(route.noManager);
    w.WriteHeader(500);
    Reply(w, FailedError(std::string(route.noManager)));
    return;
  }
  // The test above answers the common case; this one, made together with
  // setting block 2, keeps two requests arriving at once from both playing.
  if (!(*rcm)->TryStartPlayingDemo()) {
    Reply(w, FailedError(std::string(ProgramCurrentlyRunningError)));
    return;
  }
  PlayingDemo playing(*rcm);
  const int64_t servos = RunningServoCount();
  auto err = programs::Action(programs::ProgramFor(route.demo, servos), r.Ctx, DemoSpeed);
  Reply(w, lmf_lib::response::Success(DemoResponse(!err, err ? err.Message() : "")));
}

}  // namespace

void DemoAPI::GriptonStartPosition(ResponseWriter& w, Request& r) {
  // The over-current stop holds the servos off until its block lifts.
  if (program_handler::outputs::OverCurrentBlocked()) {
    Reply(w, FailedError(std::string(program_handler::outputs::kMovesBlockedText)));
    return;
  }
  auto rcm = models::rcm::GetRCM(r.Ctx);
  if (!rcm) {
    log::Error().Err(rcm.error()).Msg(kNoManager);
    Reply(w, FailedError(std::string(kNoManager)));
    return;
  }
  const auto wiring = (*rcm)->GetDeviceConfig();
  const int64_t servos = RunningServoCount();
  std::vector<const models::rcm::config::ServoDriveConfig*> servosToMove = {&wiring.ArrowA, &wiring.ArrowB,
                                                                            &wiring.BaseSD, &wiring.Claw};
  if (servos == 5 || servos == 6) servosToMove.push_back(&wiring.ClawRotate);
  if (servos == 6) servosToMove.push_back(&wiring.ClawUpDown);
  platform::Error err;
  for (const auto* servo : servosToMove) {
    err = servo->ServoDriver ? servo->ServoDriver->StartPosition()
                             : platform::Error::New("нет драйвера сервопривода " + servo->Name);
    if (err) break;
  }
  models::rcm::device::executor::servo::ResyncCurrentAngle();
  if (err) {
    log::Error().Err(err).Msg(kStartPositionFailed);
    Reply(w, FailedError(std::string(kStartPositionFailed)));
    return;
  }
  Reply(w, lmf_lib::response::Success(DemoResponse(true, "")));
}

void DemoAPI::GriptonDemoEasy(ResponseWriter& w, Request& r) { PlayDemo(w, r, kEasy); }
void DemoAPI::GriptonDemoHard(ResponseWriter& w, Request& r) { PlayDemo(w, r, kHard); }
void DemoAPI::Cycle(ResponseWriter& w, Request& r) { PlayDemo(w, r, kCycle); }

void DemoAPI::Stop(ResponseWriter& w, Request&) {
  programs::StopAllDemos();
  Reply(w, lmf_lib::response::Success(DemoResponse(true, "")));
}

}  // namespace gripton_remote_control::controllers
