// The feedback fan-out of one component (a servo, the current sensor or the
// LED): passes each record of the component's feedback queue to the writers of
// the control sessions registered with it and, by the record's event, to the
// servo watcher or the current-sensor watcher.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "gripton_remote_control/models/rcm/device/feedback/contract.h"
#include "platform/chan.h"
#include "platform/context.h"

namespace gripton_remote_control::models::rcm::device::feedback {

// How long a hand-off to one writer may take. A writer slower than this loses
// the record, so that it never holds up the component's executor.
inline constexpr std::chrono::milliseconds kWriterHandOffBound{100};

class DefaultFeedbackDispatcher final : public FeedbackDispatcher {
 public:
  explicit DefaultFeedbackDispatcher(std::chrono::milliseconds writerBound = kWriterHandOffBound)
      : writerBound_(writerBound) {}
  // Stops and joins the task.
  ~DefaultFeedbackDispatcher() override;
  DefaultFeedbackDispatcher(const DefaultFeedbackDispatcher&) = delete;
  DefaultFeedbackDispatcher& operator=(const DefaultFeedbackDispatcher&) = delete;

  // Needs Feedback and ServiceMessages; starts the task with no writers.
  platform::Error Run(const FeedbackDispatcherConfig& cfg) override;

 private:
  void run(const platform::Context& ctx);
  void onService(types::ServiceMessage m);
  void onFeedback(const platform::Context& ctx, types::Feedback f);
  using Clients = std::map<std::string, platform::Chan<types::SharedFeedback>>;
  // Hands `f` to the writer at `it`, bounded; a writer that has gone is
  // dropped (only `it` is erased). Logs a writer's trouble once until it
  // takes a record again.
  void toWriter(const platform::Context& ctx, Clients::iterator it, const types::SharedFeedback& f);
  void toAllWriters(const platform::Context& ctx, const types::SharedFeedback& f);
  void stop();

  const std::chrono::milliseconds writerBound_;
  FeedbackDispatcherConfig cfg_;
  // The task's own state.
  Clients clients_;
  std::set<std::string> slow_;  // writers whose trouble has been logged

  platform::Context ctx_;
  std::thread task_;
};

}  // namespace gripton_remote_control::models::rcm::device::feedback
