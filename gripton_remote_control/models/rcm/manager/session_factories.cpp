#include "gripton_remote_control/models/rcm/manager/manager.h"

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
  // "WEB": the web session factory plugs in here.
  return nullptr;
}

}  // namespace gripton_remote_control::models::rcm
