// Where the tasks of the session workers run: the listeners, the
// interpreters and their socket readers are callbacks on one pool that every
// session shares (see platform::AsyncGroup), so a session costs no thread of
// its own. Their callbacks never wait on a peer, so a few threads serve any
// number of sessions. The pool lives as long as the process: the sessions
// belong to the manager, which is never destroyed, and their callbacks may
// still run at exit.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <string>

#include "platform/error.h"
#include "platform/work_pool.h"

namespace gripton_remote_control::models::rcm::session::contract {

inline constexpr std::size_t kSessionPoolThreads = 4;

// The pool with at least one thread, or an error (a later call tries again)
// when not one can be started now: posting to it then never fails.
inline std::expected<platform::WorkPool*, platform::Error> SessionPool() {
  static platform::WorkPool* const pool = new platform::WorkPool(kSessionPoolThreads);
  static std::atomic<bool> started{false};
  if (started.load(std::memory_order_acquire)) return pool;
  if (auto err = pool->Post([] {})) {
    return std::unexpected(platform::Error::New("не удалось запустить поток: " + err.Message()));
  }
  started.store(true, std::memory_order_release);
  return pool;
}

}  // namespace gripton_remote_control::models::rcm::session::contract
