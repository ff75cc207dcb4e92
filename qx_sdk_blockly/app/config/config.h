// The parameters of the Blockly page template. The template reads the
// fields by name; the records have no JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qx_sdk_blockly::app::config {

using AppMode = int64_t;
// Modes start at 1, so the default 0 in Basic::Mode matches neither constant.
inline constexpr AppMode GUI = 1;
inline constexpr AppMode QXSDK_CLIENT = 2;

struct Basic {
  int64_t Port = 0;
  std::string ClientHost;
  int64_t ClientPort = 0;
  std::string CommentServiceHost;
  int64_t CommentServicePort = 0;
  AppMode Mode = 0;
  std::string RemoteAccessDefaultToken;
  int64_t RemoteAccessPort = 0;
  std::string RemoteAccessHost;
  std::string LivekitAuthUrl;
};

struct Stream {
  bool Enable = false;
  int ConstraintWidth = 0;
  int ConstraintHeight = 0;
};

struct ExclusiveAccess {
  // Coarser durations convert to nanoseconds implicitly and exactly: five seconds is stored as
  // 5000000000. A bare integer needs an explicit conversion.
  std::chrono::nanoseconds ExclusiveAccessDuration{0};
  std::chrono::nanoseconds Countdown{0};
  std::chrono::nanoseconds SessionLiveTime{0};
  std::chrono::nanoseconds SessionDeadTime{0};
};

struct StartPositions {
  int ArrowA = 0;
  int ArrowB = 0;
  int BaseSD = 0;
  int Claw = 0;
  int ClawRotate = 0;
  int ClawUpDown = 0;
};

struct AppConfig {
  // Each member bears the name of its type, so the type is qualified with config:: to keep the
  // name from changing meaning inside the struct.
  config::Basic Basic;
  config::Stream Stream;
  config::ExclusiveAccess ExclusiveAccess;
  config::StartPositions StartPositions;
};

}  // namespace qx_sdk_blockly::app::config
