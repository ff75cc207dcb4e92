/*
 * Turns the name of a session type into the factory that builds such sessions. Both factories get
 * the servo count from the application context, and each call makes a new one.
 */
#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/models/rcm/manager/manager.h"
#include "gripton_remote_control/models/rcm/session/gamepad/gamepad_session_factory.h"
#include "gripton_remote_control/models/rcm/session/web_factory/web_session_factory.h"

namespace gripton_remote_control::models::rcm {

std::shared_ptr<session::manager::ISessionFactory> GetFactory(std::string_view sessionType) {
  // Both use the servo count fixed at start.
  if (sessionType == session::manager::GAMEPAD) {
    return std::make_shared<session::gamepad::gamepadSessionFactory>(app_context::GetContext().GetConstModel());
  }
  if (sessionType == session::manager::WEB) {
    return std::make_shared<session::web_factory::webSessionFactory>(app_context::GetContext().GetConstModel());
  }
  // An unknown name gives null, so the caller must check the result before using it.
  return nullptr;
}

}  // namespace gripton_remote_control::models::rcm
