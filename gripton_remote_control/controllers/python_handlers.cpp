// The local Python routes: run a program from the web page with the manager's
// native runner, and stop it.
#include "gripton_remote_control/controllers/handlers.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/manager/rcm.h"
#include "gripton_remote_control/program_handler/outputs/user_programs.h"
#include "lmf_lib/response/response.h"

namespace gripton_remote_control::controllers {
namespace {

namespace log = gripton_remote_control::logger;
using lmf_lib::response::FailedError;

constexpr std::string_view kNoManager =
    "Ошибка получения объекта менеджера управления РТУ при запросе на выполнение программы Python";

void Reply(ResponseWriter& w, const lmf_lib::response::Response& envelope) {
  envelope.Write(w);
  w.Write("\n");
}

}  // namespace

void CGriptonRemoteControl::HandlePython(ResponseWriter& w, Request& r) {
  auto rcm = models::rcm::GetRCM(r.Ctx);
  if (!rcm) {
    log::Error().Err(rcm.error()).Msg(kNoManager);
    w.WriteHeader(500);
    Reply(w, FailedError(std::string(kNoManager)));
    return;
  }
  if (auto refused = program_handler::outputs::ProgramsRefused()) {
    Reply(w, FailedError(refused.Message()));
    return;
  }
  // The request waits for the program's end; no time limit applies here.
  auto result = (*rcm)->HandleProgramPython(r.Body);
  if (!result) {
    log::Error().Err(result.error()).Msg("Ошибка обработчика программы на Python");
    Reply(w, FailedError("Ошибка обработчика программы на Python"));
    return;
  }
  Reply(w, lmf_lib::response::Success(lmf_lib::response::Json(*result)));
}

void CGriptonRemoteControl::PythonStop(ResponseWriter& w, Request& r) {
  auto rcm = models::rcm::GetRCM(r.Ctx);
  if (!rcm) {
    log::Error().Err(rcm.error()).Msg(kNoManager);
    w.WriteHeader(500);
    Reply(w, FailedError(std::string(kNoManager)));
    return;
  }
  if (auto err = (*rcm)->StopPythonProgram()) {
    log::Error().Err(err).Msg("ошибка остановки выполнения программы на Python");
    w.WriteHeader(500);
    Reply(w, FailedError("Ошибка остановки выполнения программы на Python: "));
    return;
  }
  // Stopped: the arm goes to its start position, as "/vexo/start_position" does.
  DemoAPI::GriptonStartPosition(w, r);
}

}  // namespace gripton_remote_control::controllers
