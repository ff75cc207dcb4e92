// InitSDK, DestroySDK and DestroyComponents.
#include <chrono>
#include <thread>

#include "gripton_remote_control/logger/logger.h"
#include "qx_sdk_blockly/app/types/types.h"
#include "qx_sdk_blockly/blockly_module/interpreter/methods/bindings.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {
namespace {

// The destroy blocks give the plugin time to finish motions started with
// async before they tear components down; the pause is not interruptible.
constexpr auto kDestroyPause = std::chrono::seconds(1);

}  // namespace

void InitSDK_wrapper(Call& c) {
  auto r = c.Api().QX_SDK_InitSDK(c.I(0));
  if (r.errorCode != 0 || r.callError) {
    // Without a call error the third operand is missing, which the peers'
    // formatter marks as "%!s(<nil>)".
    const std::string callErr = r.callError ? r.callError.Message() : std::string("%!s(<nil>)");
    c.Fail(platform::GoSprintf("InitSDK errorCode:%d - errorText:%s, err:", r.errorCode, r.errorText) + callErr);
  }
}

void DestroySDK_wrapper(Call& c) {
  auto list = app::types::ReadDescriptors(c.S(0));
  if (!list) return c.Fail(list.error().Message());
  std::this_thread::sleep_for(kDestroyPause);
  auto r = c.Api().QX_SDK_DestroySDK(true);
  if (r.callError) c.Fail(platform::GoSprintf("DestroySDK print err:%s", r.callError));
}

void DestroyComponents_wrapper(Call& c) {
  auto list = app::types::ReadDescriptors(c.S(0));
  if (!list) return c.Fail(list.error().Message());
  std::this_thread::sleep_for(kDestroyPause);
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    auto r = c.Api().QX_SDK_DestroyComponent(it->Id);
    if (!r.callError) continue;
    gripton_remote_control::logger::Error()
        .Err(r.callError)
        .Str("error_code", std::to_string(r.errorCode))
        .Str("error_text", r.errorText)
        .Str("descriptor", app::types::FormatFields(*it))
        .Msg("Ошибки при выполнении деструктора компонента");
    return c.Fail(platform::GoSprintf("destroyComponents print err:%s Components: %s", r.callError,
                                      app::types::FormatValues(*it)));
  }
}

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
