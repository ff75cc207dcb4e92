#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/models/rcm/manager/manager.h"
#include "gripton_remote_control/models/rcm/session/gamepad/gamepad_session_factory.h"

namespace gripton_remote_control::models::rcm {

std::shared_ptr<session::manager::ISessionFactory> GetFactory(std::string_view sessionType) {
  if (sessionType == session::manager::GAMEPAD) {
    // The servo count fixed at start, as the web sessions use it.
    return std::make_shared<session::gamepad::gamepadSessionFactory>(app_context::GetContext().GetConstModel());
  }
  // "WEB": the web session factory plugs in here.
  return nullptr;
}

}  // namespace gripton_remote_control::models::rcm
