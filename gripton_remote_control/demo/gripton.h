// The demo arm (package demo): the servo drivers of body, boom, stick, claw
// and claw rotation, driven directly by the demonstrations while the servo
// executors stay idle behind action block 2.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include "gripton_remote_control/drivers/servodrive/servodrive.h"
#include "gripton_remote_control/models/rcm/config/config.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::demo {

using drivers::servodrive::Angle;
using drivers::servodrive::AngularSpeed;
using drivers::servodrive::ServoDrive;

// How often the end of a move is polled.
inline constexpr std::chrono::milliseconds kAwaitPollInterval{50};
// The longest a move may take before the wait for its end gives up: a demo
// move of at most 200° at 50°/s takes 4 s, and a servo that never reports
// idle must not keep block 2 set for ever.
inline constexpr std::chrono::seconds kMoveTimeLimit{30};

class Gripton {
 public:
  // The arm over the drivers of `wiring`; `servodriveCount` decides whether
  // the claw rotation takes part. Waits end early, with the context's error,
  // once `ctx` is done.
  Gripton(const models::rcm::config::GriptonConfig& wiring, int64_t servodriveCount, platform::Context ctx);

  // Start positions of boom, stick, body and claw.
  platform::Error StartPositionDefault();
  // Stops boom, stick, claw and body, then brings them to their start
  // positions.
  platform::Error Stop();
  // Relative moves of every servo at once, then the wait for their end.
  platform::Error SimultaneousAction(Angle arrowA, Angle arrowB, Angle baseSD, Angle claw, Angle clawRotate,
                                     AngularSpeed speed);
  // The same to absolute angles; 0 leaves a servo where it is.
  platform::Error SimultaneousActionAbsolute(Angle arrowA, Angle arrowB, Angle baseSD, Angle claw, Angle clawRotate,
                                             AngularSpeed speed);
  // Waits `d` unless the context ends first (its error then).
  platform::Error Pause(std::chrono::milliseconds d) const;

  // Used by tests that need a short limit.
  void SetMoveTimeLimit(std::chrono::nanoseconds limit) { moveTimeLimit_ = limit; }

  platform::Error startPosition();

 private:
  friend std::pair<std::shared_ptr<Gripton>, platform::Error> GetGripton(const platform::Context& ctx);
  // Fails when a servo the arm needs has no driver in the wiring.
  platform::Error checkDrivers() const;
  bool withClawRotate() const { return servodriveCount_ != 4; }
  platform::Error moveTo(ServoDrive& servo, Angle angle, AngularSpeed speed);
  platform::Error awaitEndingAction();

  std::shared_ptr<ServoDrive> baseSD_;
  std::shared_ptr<ServoDrive> arrowA_;
  std::shared_ptr<ServoDrive> arrowB_;
  std::shared_ptr<ServoDrive> claw_;
  std::shared_ptr<ServoDrive> clawRotate_;
  const int64_t servodriveCount_;
  const platform::Context ctx_;
  std::chrono::nanoseconds moveTimeLimit_ = kMoveTimeLimit;
};

// Where new demo arms take the wiring from: by default the remote-control
// manager's (GetRCM, then GetDeviceConfig). Tests put their own drivers here;
// an empty function restores the manager.
using WiringSource =
    std::function<std::expected<models::rcm::config::GriptonConfig, platform::Error>(const platform::Context&)>;
void SetWiringSource(WiringSource source);

// Makes a new demo arm with the servo count the program started with, keeps
// it as the most recent one, and brings its four main servos to their start
// positions.
std::pair<std::shared_ptr<Gripton>, platform::Error> GetGripton(const platform::Context& ctx);

}  // namespace gripton_remote_control::demo
