/*
 * Finds a device type by scanning kModelTable from the top; the first equal row wins and its
 * models are returned as an owned copy.
 */
#include "qx_sdk/core/builder/model_list/model_list.h"

#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::core::builder::model_list {

std::pair<std::string, platform::Error> GetModelList(std::string_view deviceType) {
  for (const auto& row : kModelTable) {
    if (row.deviceType == deviceType) return {std::string(row.models), {}};
  }
  return {"", qxsdk_error::New(qxsdk_error::ErrCodeInvalidDeviceType, "Invalid device type")};
}

}  // namespace qx_sdk::core::builder::model_list
