#include "gripton_remote_control/controllers/reply.h"

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"

namespace gripton_remote_control::controllers {

void Reply(http::ResponseWriter& w, const lmf_lib::response::Response& envelope) {
  auto body = envelope.Body();
  if (!body) {
    lmf_lib::response::Response::ReportWriteFailure(body.error());
    return;
  }
  w.set("Content-Type", "application/json");
  w.Write(*body);
}

void ReplyFailed(http::ResponseWriter& w, std::string_view text) {
  Reply(w, lmf_lib::response::FailedError(std::string(text)));
}

void LogError(const platform::Error& err, std::string_view text) { logger::Error().Err(err).Msg(text); }

Json ResultData(bool success, std::string_view error) {
  return Json{{"success", success}, {"error", std::string(error)}};
}

void ErrorCallbacks(models::rcm::IRemoteControlManager& rcm, const platform::Error& err, const platform::Context& ctx) {
  LogError(err, "Произошла ошибка, связанная с обработкой сообщений от удаленного сервиса");
  models::rcm::types::Feedback event;
  event.Event = std::string(models::rcm::types::event::SERVICE_RC_ERROR);
  event.TypeMessage = std::string(models::rcm::types::type_message::Device);
  event.ServiceConnectorContext.Status = app_context::context_types::ServiceConnectorStatus::Error;
  event.Error.Text = err ? err.Message() : std::string();
  // Without device workers nobody reads the system events.
  const auto events = rcm.GetDeviceConfig().SystemFeedback.Feedback;
  if (!events.IsNil()) events.Send(std::move(event), ctx);
}

}  // namespace gripton_remote_control::controllers
