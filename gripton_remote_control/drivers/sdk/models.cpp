/*
 * Asks the plugin for its model names, either for one device type or for the fixed list of types,
 * and converts the result to and from JSON. Both queries take the client anew for a call, so a
 * plugin that ended by itself is started again on the way. They differ in strictness: the single
 * query accepts code 110001, the full list stops at any non-zero code.
 */
#include "gripton_remote_control/drivers/sdk/models.h"

#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::drivers {
namespace {

using lmf_lib::helpers::json::Json;
using platform::Error;
using platform::GoSprintf;

// Code 110001: the plugin's SDK has no registry yet; the model list needs none.
constexpr int64_t kErrCodeComponentRegisterNotDefined = 110001;

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty string gives one empty name. After
// the last comma substr(0, npos) takes the whole rest.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const auto at = s.find(',');
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

// One field list serves writing and reading, so the JSON key cannot differ between them.
constexpr auto kModelListFields = [](auto& v, auto&& f) { f("model_list", v.Models); };

void to_json(Json& j, const ModelList& v) { lmf_lib::helpers::json::WriteFields(j, v, kModelListFields); }

void from_json(const Json& j, ModelList& v) { lmf_lib::helpers::json::ReadFields(j, v, kModelListFields); }

std::expected<std::vector<std::string>, Error> GetModels(std::string_view deviceType) {
  const auto r = Client()->VexoSdkApi->QX_SDK_Device_ModelList(std::string(deviceType));
  // Stays unset for 110001, whose call error is ignored as well; the model list is then used as it
  // came.
  Error failure;
  if (r.errorCode != 0 && r.errorCode != kErrCodeComponentRegisterNotDefined) {
    failure = Error::New(GoSprintf("errorCode:%d - errorText:%s", r.errorCode, r.errorText));
  } else if (r.errorCode == 0) {
    failure = r.callError;
  }
  if (failure) {
    logger::Error().Err(failure).Msg("Не удалось получить список моделей устройства");
    return std::unexpected(
        Error::New(GoSprintf("не удалось получить список моделей устройства %s: %v", deviceType, failure)));
  }
  return SplitComma(r.modelList);
}

std::pair<std::vector<std::string>, Error> GetModelList() {
  std::vector<std::string> entries;
  for (std::string_view type : kModelListDeviceTypes) {
    const auto r = Client()->VexoSdkApi->QX_SDK_Device_ModelList(std::string(type));
    // The entries gathered so far are returned with the error, so a caller must check the error
    // and not whether the list is empty.
    if (r.errorCode != 0 || r.callError) {
      // An absent call error reads "<nil>".
      return {std::move(entries), Error::New(GoSprintf("getModelList %s errorCode:%d - errorText:%s, err:%s", type,
                                                       r.errorCode, r.errorText, r.callError.Message()))};
    }
    entries.push_back(std::string(type) + " " + r.modelList);
  }
  return {std::move(entries), nullptr};
}

}  // namespace gripton_remote_control::drivers
