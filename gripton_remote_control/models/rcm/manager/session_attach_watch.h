// Tears down a web session that no socket reaches within a time limit, by
// the reaper's usual road ("ERR_WS_UNAVAILABLE"), so that "/session" calls
// whose browser never connects cannot pile up idle workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "gripton_remote_control/models/rcm/types/service_message.h"
#include "platform/chan.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm {

// A page opens its first socket right after "/session": a session without
// one for this long holds a place of MaxPendingSessions for nobody.
inline constexpr std::chrono::seconds kSessionAttachTimeout{10};

class SessionAttachWatch {
 public:
  SessionAttachWatch(platform::Chan<types::ServiceMessage> reaper, std::chrono::steady_clock::duration timeout);
  // Stops and joins the task.
  ~SessionAttachWatch();
  SessionAttachWatch(const SessionAttachWatch&) = delete;
  SessionAttachWatch& operator=(const SessionAttachWatch&) = delete;

  // A session was opened: its first socket is due within the time limit.
  void Opened(const std::string& token);
  // A socket reached the session: it is no longer watched.
  void Attached(const std::string& token);
  // Sessions opened whose first socket has not come yet.
  size_t Pending();

 private:
  void run();

  const platform::Chan<types::ServiceMessage> reaper_;
  const std::chrono::steady_clock::duration timeout_;
  const platform::Context stop_ = platform::WithCancel(platform::Context::Background());
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::chrono::steady_clock::time_point> due_;  // guarded by mu_
  bool stopping_ = false;                                             // guarded by mu_
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm
