// Opening and closing the link to the cloud remote-control service. A failed
// connection or disconnection reaches the page as "SERVICE_RC_ERROR" on the
// system feedback, not in the reply.
#include "gripton_remote_control/controllers/handlers.h"
#include "gripton_remote_control/controllers/reply.h"
#include "gripton_remote_control/demo/programs/programs.h"
#include "gripton_remote_control/models/rcm/manager/rcm.h"
#include "gripton_remote_control/models/scm/scm.h"
#include "lmf_lib/channel_client/service_connector/connector.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::controllers {
namespace {

namespace sc = lmf_lib::channel_client::service_connector;
using lmf_lib::log::Errorf;

// The connector is made at start-up for the configured device type; without
// it there is no link to open or close.
const platform::Error& ErrNoConnector() {
  static const platform::Error err = platform::Error::New("коннектор к сервису удаленного доступа не создан");
  return err;
}

}  // namespace

void CGriptonRemoteControl::ServiceConnect(ResponseWriter& w, Request& r) {
  auto rcm = models::rcm::GetRCM(r.Ctx);
  if (!rcm) {
    constexpr std::string_view kText = "Ошибка вызова RCM при запросе на открытие удаленного подключения";
    LogError(rcm.error(), kText);
    ReplyFailed(w, kText);
    return;
  }
  auto connector = sc::Instance();
  const platform::Error err = connector ? connector->Connect() : ErrNoConnector();
  if (err) {
    LogError(err, "Не удалось подключить устройство к сервису удаленного доступа при запросе на открытие удаленного "
                  "подключения");
    (*rcm)->ErrorCallbacks(Errorf("не удалось подключить устройство к сервису удаленного доступа: %s", err));
  }
  // While the cloud link is open the arm belongs to it: no demo goes on.
  demo::programs::StopAllDemos();
  if (!connector) {
    ReplyFailed(w, "не удалось подключить устройство к сервису удаленного доступа: " + err.Message());
    return;
  }
  Reply(w, lmf_lib::response::Success(""));
}

void CGriptonRemoteControl::ServiceDisconnect(ResponseWriter& w, Request& r) {
  auto rcm = models::rcm::GetRCM(r.Ctx);
  if (!rcm) {
    constexpr std::string_view kText = "Ошибка вызова RCM при запросе на закрытие удаленного подключения";
    LogError(rcm.error(), kText);
    ReplyFailed(w, kText);
    return;
  }
  models::scm::GetSCM().DisableAllModes();
  auto connector = sc::Instance();
  const platform::Error err = connector ? connector->Disconnect() : ErrNoConnector();
  if (err) {
    LogError(err, "Не удалось отключить устройство от сервиса удаленного доступа при запросе на закрытие удаленного "
                  "подключения");
    (*rcm)->ErrorCallbacks(Errorf("не удалось отключить устройство от сервиса удаленного доступа: %s", err));
  }
  if (!connector) {
    ReplyFailed(w, "не удалось отключить устройство от сервиса удаленного доступа: " + err.Message());
    return;
  }
  Reply(w, lmf_lib::response::Success(""));
}

}  // namespace gripton_remote_control::controllers
