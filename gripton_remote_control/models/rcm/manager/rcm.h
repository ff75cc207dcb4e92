// The remote-control manager: the one process-wide owner of the arm at run
// time, reached through GetRCM.
#pragma once

#include <expected>
#include <memory>

#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm {

class IRemoteControlManager {
 public:
  virtual ~IRemoteControlManager() = default;
  // Builds the device workers, the gamepad session, the clocks, the rotation
  // limit and the model list. Called once at start-up.
  virtual platform::Error InitDevice() = 0;
  // Prepares the cloud link (opens no connection). Called once at start-up.
  virtual void InitServiceConnector() = 0;
};

// The process-wide manager, made by the first call that succeeds (which keeps
// `ctx` for the manager's whole life); a failed creation is tried again by
// the next call. The manager is never freed under a caller.
std::expected<std::shared_ptr<IRemoteControlManager>, platform::Error> GetRCM(const platform::Context& ctx);

}  // namespace gripton_remote_control::models::rcm
