// The remote-control manager: the one process-wide owner of the arm at run
// time, reached through GetRCM and this interface.
#pragma once

#include <expected>
#include <memory>

#include "gripton_remote_control/drivers/sdk/models.h"
#include "gripton_remote_control/models/rcm/config/config.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm {

class IRemoteControlManager {
 public:
  virtual ~IRemoteControlManager() = default;
  // Sends "ENABLE" to every servo of the arm (the count fixed at start).
  virtual void EnableServos() = 0;
  // A copy of the wiring, taken under the manager's lock; it shares the
  // queues and drivers with the manager's own.
  virtual config::GriptonConfig GetDeviceConfig() = 0;
  // The SDK's model list; null before InitDevice or when it failed to get it.
  virtual std::shared_ptr<const drivers::ModelList> GetModelList() = 0;
  // Builds the device workers, the gamepad session, the clocks, the rotation
  // limit and the model list. Called once at start-up.
  virtual platform::Error InitDevice() = 0;
  // Prepares the cloud link (opens no connection). Called once at start-up.
  virtual void InitServiceConnector() = 0;
  // Starts the 100 ms connection clock (InitDevice only).
  virtual void RunCheck() = 0;
  // Marks a demo as playing (action block 2 set, clocks paused) or ended.
  virtual void SetPlayingDemoStatus(bool playingDemo) = 0;
};

// The process-wide manager, made by the first call that succeeds (which keeps
// `ctx` for the manager's whole life); a failed creation is tried again by
// the next call. The manager is never freed under a caller.
std::expected<std::shared_ptr<IRemoteControlManager>, platform::Error> GetRCM(const platform::Context& ctx);

}  // namespace gripton_remote_control::models::rcm
