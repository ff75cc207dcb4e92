#include <mutex>

#include "gripton_remote_control/drivers/sdk/client.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/manager/rcm.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::models::rcm {
namespace {

using lmf_lib::log::Errorf;

class remoteControlManager final : public IRemoteControlManager {
 public:
  explicit remoteControlManager(platform::Context ctx) : ctx_(std::move(ctx)) {}

  platform::Error InitDevice() override { return {}; }
  void InitServiceConnector() override {}

 private:
  const platform::Context ctx_;
};

platform::Error parseConfigs() {
  auto client = drivers::Client();
  if (auto err = drivers::SDKResultError(client->VexoSdkApi->QX_SDK_InitSDK(1))) {
    logger::Error().Err(err).Msg("Не удалось проинициализировать SDK при получении конфигурации гриптона");
    return Errorf("не удалось проинициализировать SDK при получении конфигурации гриптона: %v", err);
  }
  return {};
}

std::mutex& managerMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<IRemoteControlManager> rcm;  // guarded by managerMutex()

}  // namespace

std::expected<std::shared_ptr<IRemoteControlManager>, platform::Error> GetRCM(const platform::Context& ctx) {
  std::lock_guard lk(managerMutex());
  if (rcm) return rcm;
  if (auto err = parseConfigs()) {
    logger::Error().Err(err).Msg("Не удалось получить конфигурацию контейнера устройства при попытке получить RCM");
    return std::unexpected(Errorf("не удалось получить конфигурацию контейнера устройства: %v", err));
  }
  rcm = std::make_shared<remoteControlManager>(ctx);
  return rcm;
}

}  // namespace gripton_remote_control::models::rcm
