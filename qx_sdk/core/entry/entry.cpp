/*
 * Applies a positive log level first and then returns InitRegistry's result, so the level stays
 * set even if the registry step fails.
 */
#include "qx_sdk/core/entry/entry.h"

#include "qx_sdk/core/registry/registry.h"
#include "qx_sdk/helpers/vexolog/vexolog.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::core::entry {

platform::Error InitQxSDK(int64_t level) {
  if (level > 0) helpers::vexolog::Init(level);
  if (level < 0) {
    return qxsdk_error::New(qxsdk_error::ErrCodeUndefinedInitMode, "UndefinedInitMode");
  }
  return registry::InitRegistry();
}

}  // namespace qx_sdk::core::entry
