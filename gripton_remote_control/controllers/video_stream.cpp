// The process-wide video stream manager behind the video routes and the
// handling of cloud messages.
#include "gripton_remote_control/controllers/video_stream.h"

#include <mutex>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/models/rcm/manager/video_stream_link.h"
#include "gripton_remote_control/models/scm/scm.h"
#include "gripton_remote_control/video_translator/translator/video_translator.h"
#include "gripton_remote_control/video_translator/video_stream_manager/video_stream_manager.h"

namespace gripton_remote_control::controllers::video {

namespace vsm = video_translator::video_stream_manager;

namespace {

// The manager as the routes see it.
class Manager : public IVideoStreamManager {
 public:
  // The wrapper shares ownership, so a request that already holds it can finish even if the
  // manager is forgotten meanwhile.
  explicit Manager(std::shared_ptr<vsm::VideoStreamManager> m) : m_(std::move(m)) {}

  std::expected<vtt::StreamState, platform::Error> GetStreamState() override {
    // The inner manager returns a value and an error side by side. The error decides: when it is
    // set the value is discarded, so a route never sees a half-valid state.
    auto [state, err] = m_->GetStreamState();
    if (err) return std::unexpected(err);
    return state;
  }
  vtt::StreamState SetDefaultChooseState() override { return m_->SetDefaultChooseState(); }
  std::expected<vtt::NewStreamResult, platform::Error> StartStream(const vtt::StreamData& data) override {
    auto [res, err] = m_->StartStream(data);
    if (err) return std::unexpected(err);
    return res;
  }
  std::expected<vtt::ChangeStreamResult, platform::Error> ChangeStream(const vtt::StreamData& data) override {
    auto [res, err] = m_->ChangeStream(data);
    if (err) return std::unexpected(err);
    return res;
  }
  platform::Error StopStream() override { return m_->StopStream(); }
  void VideoStreamErrorCallbacks(const std::string& text) override {
    // The interface takes plain text, so it is wrapped in an Error, the type the inner manager
    // expects.
    m_->VideoStreamErrorCallbacks(platform::Error::New(text));
  }

 private:
  std::shared_ptr<vsm::VideoStreamManager> m_;
};

// The same manager as the handling of cloud messages sees it.
class Link : public models::rcm::IVideoStreamLink {
 public:
  Link(std::shared_ptr<vsm::VideoStreamManager> m, uint64_t gen) : m_(std::move(m)), gen_(gen) {}

  std::pair<vtt::StreamState, platform::Error> GetStreamState() override { return m_->GetStreamState(); }
  platform::Error StopStream() override { return m_->StopStream(); }
  void SendConnectionAccepted() override { m_->SendConnectionAccepted(); }
  void SendConnectionDenied(std::string_view message) override { m_->SendConnectionDenied(std::string(message)); }
  void Forget() override;

 private:
  std::shared_ptr<vsm::VideoStreamManager> m_;
  // The number of the manager this link was made for. Forget passes it on, so an old link cannot
  // remove a newer manager.
  uint64_t gen_;
};

// Guards both `current` and `generation`. They must be read and changed together, or a link could
// pair one manager with another's number.
std::mutex mu;
std::shared_ptr<vsm::VideoStreamManager> current;
uint64_t generation = 0;

// Copies the pointer under the lock and releases it, so the manager's operations run without
// holding `mu`.
std::shared_ptr<vsm::VideoStreamManager> currentManager() {
  std::lock_guard lock(mu);
  return current;
}

// Forgets manager number `gen` only, never one made after it.
void forget(uint64_t gen) {
  std::lock_guard lock(mu);
  // If manager 1 was dropped and manager 2 created, a late forget(1) finds generation 2 and does
  // nothing.
  if (generation == gen) current.reset();
}

void Link::Forget() { forget(gen_); }

}  // namespace

platform::Error Init(const ManagerConfig& config) {
  // Held to the end, so two simultaneous requests cannot both create a manager. The mutex is not
  // recursive: nothing called from here may call `forget` on the same thread.
  std::lock_guard lock(mu);
  // The new configuration is ignored in this case; it takes effect only once the existing manager
  // has been forgotten.
  if (current) return nullptr;
  if (auto err = vsm::CheckManagerConfig(!config.SystemEvents.IsNil(), config.Config.has_value(), config.Pin,
                                         config.ChannelId)) {
    return err;
  }
  // Raised only after the configuration passes, so the first manager made gets number 1 and 0
  // never belongs to one.
  const uint64_t gen = ++generation;
  vsm::ManagerDeps deps;
  deps.systemEvents = config.SystemEvents;
  deps.translator = video_translator::translator::NewVideoTranslator(*config.Config);
  deps.modes = &models::scm::GetSCM();
  deps.pin = config.Pin;
  deps.channelId = config.ChannelId;
  // The status is read at each call, not captured now, so the manager sees the link's present
  // state.
  deps.linkDisconnected = [] {
    return app_context::GetContext().GetServiceConnectorState().Status ==
           app_context::context_types::ServiceConnectorStatus::DISCONNECTED;
  };
  // Forgets only this manager, never one made after it.
  deps.forget = [gen] { forget(gen); };
  current = vsm::VideoStreamManager::New(std::move(deps));
  // The lambda captures nothing and reads the shared state when called, so it gives null once the
  // manager is forgotten and the new one after another Init.
  models::rcm::SetVideoStreamLookup([]() -> std::shared_ptr<models::rcm::IVideoStreamLink> {
    std::lock_guard lock(mu);
    return current ? std::make_shared<Link>(current, generation) : nullptr;
  });
  return nullptr;
}

std::shared_ptr<IVideoStreamManager> GetVideoStreamManager() {
  auto m = currentManager();
  // Each call makes a new thin wrapper around the same manager, so callers must not compare these
  // pointers to tell managers apart.
  return m ? std::make_shared<Manager>(std::move(m)) : nullptr;
}

}  // namespace gripton_remote_control::controllers::video
