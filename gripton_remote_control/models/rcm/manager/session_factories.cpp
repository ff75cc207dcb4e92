#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/models/rcm/manager/manager.h"
#include "gripton_remote_control/models/rcm/session/web_factory/web_session_factory.h"

namespace gripton_remote_control::models::rcm {
namespace {

// The lifelong gamepad session while the gamepad session factory is not
// built: no workers, so nothing reads the gamepad yet.
class emptyGamepadSessionFactory final : public session::manager::ISessionFactory {
 public:
  std::expected<std::shared_ptr<session::manager::GriptonRCSession>, platform::Error> BuildSession(
      config::GriptonConfig&, session::manager::Chan<types::ServiceMessage>, const std::string&) override {
    auto s = std::make_shared<session::manager::GriptonRCSession>();
    s->GamepadWatcher = std::make_shared<session::manager::SessionGamepadWatcher>();
    return s;
  }
};

}  // namespace

std::shared_ptr<session::manager::ISessionFactory> GetFactory(std::string_view sessionType) {
  if (sessionType == session::manager::GAMEPAD) return std::make_shared<emptyGamepadSessionFactory>();
  if (sessionType == session::manager::WEB) {
    return std::make_shared<session::web_factory::webSessionFactory>(app_context::GetContext().GetConstModel());
  }
  return nullptr;
}

}  // namespace gripton_remote_control::models::rcm
