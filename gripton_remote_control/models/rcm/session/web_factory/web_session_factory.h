// The "WEB" session factory: for every servo of the arm a control listener,
// a servo-drive interpreter and a feedback writer, and a feedback writer each
// for the system events, the current sensor and the LED, wired to the
// device layer's queues and to the session reaper.
#pragma once

#include <cstdint>
#include <memory>

#include "gripton_remote_control/models/rcm/session/manager/session_manager.h"

namespace gripton_remote_control::models::rcm::session::web_factory {

class webSessionFactory final : public manager::ISessionFactory {
 public:
  // `servoCount` is the count fixed for the run (4, 5 or 6).
  explicit webSessionFactory(int64_t servoCount) : servoCount_(servoCount) {}

  // Starts the workers and returns them; on a failure, the record as far as
  // it was built with the error (workers already started keep running).
  std::expected<std::shared_ptr<manager::GriptonRCSession>, platform::Error> BuildSession(
      config::GriptonConfig& config, manager::Chan<types::ServiceMessage> sessionManager,
      const std::string& sessionToken) override;
  // The same; every worker of the session reports a dead socket through one
  // report on `inbox`.
  std::expected<std::shared_ptr<manager::GriptonRCSession>, platform::Error> BuildSessionReporting(
      config::GriptonConfig& config, manager::Chan<types::ServiceMessage> sessionManager,
      const std::string& sessionToken, std::shared_ptr<contract::DeadSocketInbox> inbox) override;

 private:
  const int64_t servoCount_;
};

// The parts of a servo component, for another session factory that builds
// the same workers (a listener of its own, this interpreter and writer).
std::expected<std::shared_ptr<manager::SessionComponentWorkers>, platform::Error> BuildServoComponent(
    const config::ServoDriveConfig& servo, manager::Chan<types::ServiceMessage> sessionManager,
    const std::string& sessionToken, std::shared_ptr<contract::SessionReport> report = nullptr);

}  // namespace gripton_remote_control::models::rcm::session::web_factory
