// The rotation limiter: the one process-wide gate through which every servo's
// command dispatcher hands commands to the servo's executor. It keeps the
// ordered list of admitted and waiting rotations, refuses rotations beyond the
// limit (0: no limit) and starts the first waiting one when a rotating servo
// stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "gripton_remote_control/models/rcm/types/commands.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::models::rcm::device::servodrive_dispatcher {

// "Превышено ограничение одновременной работы сервоприводов": the rotation
// was queued and waits for a free slot.
const platform::Error& ErrRotationLimit();
// The caller's executor queue is closed; the command was not handed over.
const platform::Error& ErrExecutorQueueClosed();

class ServodriveDispatcher {
 public:
  using ExecutorQueue = platform::Chan<types::ServodriveCommand>;

  // How long a hand-off may hold the lock. An executor that has not taken a
  // command by then (busy in a long SDK call, or behind a slow feedback
  // socket) gets it, and everything after it, in order from the courier, so
  // one slow servo does not hold up the others. The one courier waits on
  // every late executor at once: a slow servo does not hold up the late
  // commands of another either.
  static constexpr std::chrono::milliseconds kDefaultHandOffBound{250};

  // A negative limit counts as 0 (no limit) and is logged.
  explicit ServodriveDispatcher(int64_t limit, platform::Clock::duration handOffBound = kDefaultHandOffBound);
  // Stops the couriers; callers waiting for a late hand-off are released.
  ~ServodriveDispatcher();
  ServodriveDispatcher(const ServodriveDispatcher&) = delete;
  ServodriveDispatcher& operator=(const ServodriveDispatcher&) = delete;

  // Hands `cmd` to the executor queue `ex` unless the limit refuses it (a
  // queued rotation: ErrRotationLimit) or it is a step while a rotation waits
  // (dropped, no error). Returns once the executor has taken it, or when
  // `ctx` is done (the command is still delivered later).
  platform::Error AllowCommands(const ExecutorQueue& ex, types::ServodriveCommand cmd,
                                const platform::Context& ctx = platform::Context::Background());

  // Sets the limit and re-applies the list: the first `limit` rotations are
  // handed over again, the ones behind them get a "STOP" and keep waiting;
  // with 0 every waiting rotation starts and the list is emptied. Never
  // waits for a slow executor beyond the hand-off bound.
  void SetLimit(int64_t limit);

  int64_t Limit() const;
  // Tokens of the list in order (admitted first, then waiting).
  std::vector<std::string> Queue() const;

 private:
  struct item {
    types::ServodriveCommand Command;
    ExecutorQueue Ex;
  };
  // A command waiting for its courier, and where to report its delivery.
  struct Late {
    types::ServodriveCommand Command;
    platform::Chan<std::monostate> Delivered = platform::Chan<std::monostate>::Nil();
  };
  // The late hand-offs of one executor queue, delivered in order.
  struct Outbox {
    ExecutorQueue Ex;
    std::deque<Late> Pending;  // front: being delivered
  };
  struct HandOff {
    bool closed = false;
    platform::Chan<std::monostate> late = platform::Chan<std::monostate>::Nil();  // nil: done now
  };

  static int64_t Normalize(int64_t limit);
  // Called with mx_ held: hands `cmd` over within the bound, else queues it
  // for the courier. `own` asks for a delivery report.
  HandOff handOffLocked(std::unique_lock<std::mutex>& lk, const ExecutorQueue& ex, types::ServodriveCommand cmd,
                        bool own);
  void courier();

  const platform::Clock::duration bound_;
  const platform::Context stop_;

  mutable std::mutex mx_;
  std::vector<item> queue_;  // guarded by mx_
  int64_t limit_ = 0;        // guarded by mx_
  bool stopping_ = false;    // guarded by mx_
  std::map<const void*, std::unique_ptr<Outbox>> outboxes_;  // guarded by mx_; by queue identity
  // Tells the courier that an outbox has a new front to deliver.
  const platform::Chan<std::monostate> wake_{1};
  std::thread courier_;  // guarded by mx_; started with the first late hand-off
};

// The process-wide limiter, made on first use with ServoDriveLimit of the
// [Settings] section.
ServodriveDispatcher& GetServodriveDispatcher();

}  // namespace gripton_remote_control::models::rcm::device::servodrive_dispatcher
