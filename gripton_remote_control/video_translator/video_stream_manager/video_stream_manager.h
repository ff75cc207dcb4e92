// The video stream manager: the user's camera choice (StreamState), the
// broadcast's start, change and stop through the video translator, camera
// hot-plug, and the events and mode messages each of these produces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "gripton_remote_control/models/scm/scm.h"
#include "gripton_remote_control/video_translator/translator/video_translator.h"
#include "gripton_remote_control/video_translator/video_translator_types/video_types.h"
#include "platform/chan.h"
#include "platform/error.h"

namespace gripton_remote_control::video_translator::video_stream_manager {

namespace vtt = video_translator_types;
using models::rcm::types::Feedback;
using platform::Error;
using translator::IVideoTranslator;

inline constexpr std::string_view kVideoStreamMode = "VIDEO_STREAM";

struct ManagerDeps {
  platform::Chan<Feedback> systemEvents = platform::Chan<Feedback>::Nil();
  std::shared_ptr<IVideoTranslator> translator;
  models::scm::IStateControlManager* modes = nullptr;
  std::string pin;
  std::string channelId;
  // True when the cloud link is down; a stop then ends the manager's life.
  std::function<bool()> linkDisconnected;
  // Called (without the lock) when a stop finds the link down.
  std::function<void()> forget;
  // Longest wait for the system-event notifier to take one record, so the
  // lock is never held on an unbounded hand-off.
  std::chrono::milliseconds eventSendTimeout = std::chrono::seconds(10);
};

// The first fault of an incomplete configuration (queue, settings, pin,
// channel, in that order), or nil.
Error CheckManagerConfig(bool hasQueue, bool hasConfig, const std::string& pin, const std::string& channelId);

// "<err's text>: Код ошибки: <code>", still matching what err matches.
Error WrapWithCode(const Error& err, std::string_view process);

// Locks: `opMu_` runs the operations that change the broadcast (start,
// change, stop, camera removal, a lost media server) one at a time; each
// waits only on bounded steps. `mu_` guards the state and is held only for
// short steps, so the state, the default choice and the viewers' admission
// answer at once while a start waits for the media server.
class VideoStreamManager : public std::enable_shared_from_this<VideoStreamManager> {
 public:
  static std::shared_ptr<VideoStreamManager> New(ManagerDeps deps);
  // Stops and joins the task that ends lost cameras.
  ~VideoStreamManager();
  VideoStreamManager(const VideoStreamManager&) = delete;
  VideoStreamManager& operator=(const VideoStreamManager&) = delete;

  std::pair<vtt::StreamState, Error> GetStreamState();
  vtt::StreamState SetDefaultChooseState();
  std::pair<vtt::NewStreamResult, Error> StartStream(const vtt::StreamData& data);
  std::pair<vtt::ChangeStreamResult, Error> ChangeStream(const vtt::StreamData& data);
  Error StopStream();
  void SendConnectionAccepted();
  void SendConnectionDenied(const std::string& message);
  void VideoStreamErrorCallbacks(const Error& err);
  void VideoStreamChangeCallbacks();
  void VideoStreamChangeSourcesCallback(const std::string& message, const std::string& deviceName);

  // Hot-plug receivers (GLib main-loop thread).
  void deviceAdd(const std::string& name);
  void deviceDelete(int64_t id, const std::string& name);

 private:
  explicit VideoStreamManager(ManagerDeps deps);
  // Handlers that reach this manager only while it lives.
  gstreamer::DeviceAddHandler addHandler();
  gstreamer::DeviceDeleteHandler deleteHandler();
  std::pair<vtt::StreamState, Error> getStreamStateLocked();
  // Under mu_.
  vtt::VideoStreamContext formatToVideoStreamContext(const std::vector<std::string>& names) const;
  void send(Feedback fb);
  void sendState(const vtt::StreamState& state);
  vtt::StreamState stateCopy();
  // From the translator (a connection's thread): a camera's media server
  // connection was given up; handed to lostTask_.
  void participantLost(int64_t cameraNumber);
  void lostLoop();
  // Ends the lost cameras' broadcasts (under opMu_).
  void endLostParticipants();

  ManagerDeps deps_;
  std::mutex opMu_;
  std::mutex mu_;  // guards state_ and roomName_; never held across a wait
  vtt::StreamState state_;
  std::string roomName_;

  std::mutex lostMu_;  // guards the three below
  std::condition_variable lostCv_;
  bool lostPending_ = false;
  bool lostQuit_ = false;
  std::thread lostTask_;
};

}  // namespace gripton_remote_control::video_translator::video_stream_manager
