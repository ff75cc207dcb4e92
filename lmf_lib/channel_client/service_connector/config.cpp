/*
 * Checks the configuration rule by rule and returns the first failure, so one call reports at most
 * one problem. Modes, ProtocolVersion, DeviceModel, Secure and ApplicationBaseLink are not
 * checked.
 */
#include "lmf_lib/channel_client/service_connector/config.h"

#include <re2/re2.h>

#include "lmf_lib/log/caller_name.h"
#include "lmf_lib/log/errors.h"

namespace lmf_lib::channel_client::service_connector {

namespace {

// 1 to 65535 in decimal: no sign, no leading zero, nothing around it.
const RE2& PortPattern() {
  // The alternatives cover 1-9999, 10000-59999, 60000-64999, 65000-65499, 65500-65529 and
  // 65530-65535, so 65536 fits none of them.
  static const RE2 re("^([1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])$");
  return re;
}

}  // namespace

platform::Error Config::Validate(const std::source_location& caller) const {
  using log::Errorf;
  // An empty port fails here too, since the pattern needs at least one digit.
  if (!RE2::FullMatch(Port, PortPattern())) {
    return Errorf("%s - Поле Port не прошло валидацию. Текущее значение: %v", log::CallerName(caller), Port);
  }
  if (Host.empty()) {
    return Errorf("%s - Поле Host - не заполнено", log::CallerName(caller));
  }
  if (NetworkProtocol != SOCKET_IO) {
    return Errorf("ошибка валидации допустимых значений NetworkProtocol. Текущее значение: %v", NetworkProtocol);
  }
  if (DeviceType != GRIPTON_DEVICE) {
    return Errorf("ошибка валидации допустимых значений DeviceType. Текущее значение: %v", DeviceType);
  }
  if (SoftwareVersion.empty()) {
    return platform::Error::New("ошибка валидации SoftwareVersion не лолжно быть путстым");
  }
  // A default Error counts as success: ok() is true for it.
  return {};
}

}  // namespace lmf_lib::channel_client::service_connector
