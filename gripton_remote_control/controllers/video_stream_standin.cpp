// Stand-in for the video broadcast until the program has a video stream
// manager: Init checks the configuration as the manager's Init does and then
// reports that broadcasting is not available; there is never a manager.
#include "gripton_remote_control/controllers/video_stream.h"

namespace gripton_remote_control::controllers::video {

platform::Error Init(const ManagerConfig& config) {
  if (config.SystemEvents.IsNil()) {
    return platform::Error::New(
        "инициализация менеджера видеотрансляций: канал для прослушивания системных событий не инициализирован");
  }
  if (!config.Config) {
    return platform::Error::New("инициализация менеджера видеотрансляций: настройки для видеотрансляции не определены");
  }
  if (config.Pin.empty()) {
    return platform::Error::New("инициализация менеджера видеотрансляций: пин-код для удаленного доступа не определен");
  }
  if (config.ChannelId.empty()) {
    return platform::Error::New(
        "инициализация менеджера видеотрансляций: идентификатор клиент-канала не определен");
  }
  return platform::Error::New("инициализация менеджера видеотрансляций: видеотрансляция недоступна");
}

std::shared_ptr<IVideoStreamManager> GetVideoStreamManager() { return nullptr; }

}  // namespace gripton_remote_control::controllers::video
