// Wait and WaitActions.
#include <chrono>

#include "qx_sdk_blockly/app/types/types.h"
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Longer waits than this (centuries) wait for the stop alone, so a huge
// duration cannot overflow the clock's arithmetic.
constexpr int64_t kLongestTimedWaitMs = int64_t{1} << 40;

// Waits for the stop queue at most `ms`; true when the run was stopped.
bool StoppedWithin(const StopChan& stop, int64_t ms) {
  platform::ChanStatus status;
  if (ms > kLongestTimedWaitMs) {
    status = stop.Recv().status;
  } else {
    status = stop.RecvFor(std::chrono::milliseconds(ms)).status;
  }
  return status != platform::ChanStatus::kTimedOut;
}

}  // namespace

void Wait_wrapper(Call& c) {
  if (c.I(0) <= 0) return;
  if (StoppedWithin(c.stopCh(), c.I(0))) c.Fail(std::string(kProgramStopped));
}

void WaitActions_wrapper(Call& c) {
  auto list = app::types::ReadDescriptors(c.S(0));
  if (!list) return c.Fail(list.error().Message());
  if (list->empty()) return;
  for (;;) {
    int64_t busy = 0;
    for (const auto& el : *list) {
      int64_t state = 0, code = 0;
      std::string text;
      platform::Error callError;
      auto take = [&](const auto& r) {
        state = r.state;
        code = r.errorCode;
        text = r.errorText;
        callError = r.callError;
      };
      if (el.Type == "RGB_LED_Init") {
        take(c.Api().QX_SDK_Exec_RGB_LED_GetState(el.Descr));
      } else if (el.Type == "ServoDrive_Init") {
        take(c.Api().QX_SDK_Exec_ServoDrive_GetState(el.Descr));
      } else if (el.Type == "RServoDrive_Init") {
        take(c.Api().QX_SDK_Exec_RServoDrive_GetState(el.Descr));
      } else {
        continue;
      }
      if (code != 0) return c.Fail(platform::GoSprintf("WaitActions errorCode:%d - errorText:%s", code, text));
      if (callError) return c.Fail(callError.Message());
      // Any nonzero state is busy; the sum only tells idle from busy.
      if (state != 0) busy = 1;
    }
    if (busy == 0) return;
    if (StoppedWithin(c.stopCh(), kPollInterval.count())) return c.Fail(std::string(kProgramStopped));
  }
}

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
