#include "gripton_remote_control/models/rcm/session/manager/session_manager.h"

#include <malloc.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/models/rcm/session/manager/token.h"
#include "lmf_lib/log/errors.h"
#include "platform/gofmt.h"
#include "platform/work_pool.h"

namespace gripton_remote_control::models::rcm::session::manager {

const platform::Error& ErrSessionNotFound() {
  static const platform::Error e = platform::Error::New("сессия по указанному токену отсутствует в хранилище");
  return e;
}

namespace {

using lmf_lib::log::Errorf;

class sessionManager final : public ISessionManager {
 public:
  explicit sessionManager(FactoryProvider getFactory)
      : getFactory_(std::move(getFactory)), stop_(platform::WithCancel(platform::Context::Background())) {}

  ~sessionManager() override {
    stop_.Cancel();
    if (reaper_.joinable()) reaper_.join();
    destroyPool_.Stop();
  }

  platform::Error DeleteSession(const std::string& token) override {
    std::unique_lock lk(mu_);
    storage_.erase(token);
    return {};
  }

  std::expected<std::shared_ptr<RCSession>, platform::Error> GetSession(const std::string& token) override {
    {
      std::shared_lock lk(mu_);
      if (auto it = storage_.find(token); it != storage_.end()) return it->second;
    }
    logger::Error().Err(ErrSessionNotFound()).Str("session_token", TokenPrefix(token)).Send();
    return std::unexpected(ErrSessionNotFound());
  }

  std::expected<std::shared_ptr<RCSession>, platform::Error> NewSession(config::GriptonConfig& config,
                                                                        const SessionType& sessionType) override {
    const std::string token = NewToken();
    auto factory = getFactory_ ? getFactory_(sessionType) : nullptr;
    sessionFactory_ = factory;
    if (!factory) {
      return std::unexpected(Errorf("инициализация сессии: не удалось проинициализировать воркеры объектов сессии: %v",
                                    platform::Error::New("неизвестный тип сессии " + sessionType)));
    }
    auto workers = factory->BuildSessionReporting(config, reaperQueue_, token, inbox_);
    if (!workers) {
      logger::Error()
          .Err(workers.error())
          .Str("workers", "partly built")
          .Msg("Инициализация сессии: не удалось проинициализировать воркеры объектов сессии");
      return std::unexpected(
          Errorf("инициализация сессии: не удалось проинициализировать воркеры объектов сессии: %v", workers.error()));
    }
    auto session = std::make_shared<RCSession>(RCSession{token, std::chrono::system_clock::now(), *workers});
    std::unique_lock lk(mu_);
    storage_[token] = session;
    return session;
  }

  platform::Error WatchSession() override {
    std::lock_guard lk(reaperMu_);
    if (reaper_.joinable()) return {};
    try {
      reaper_ = std::thread([this] { Reap(); });
    } catch (const std::system_error& e) {
      return platform::Error::New(std::string("слушатель удаления сессий: не удалось запустить поток: ") + e.what());
    }
    return {};
  }

  Chan<ServiceMessage> SessionManagerChan() const override { return reaperQueue_; }

 private:
  void Reap() {
    std::map<std::string, uint8_t> closeComponents;
    for (;;) {
      std::optional<ServiceMessage> received;
      const auto s = platform::Select(platform::RecvCase(reaperQueue_, &received), platform::RecvCase(inbox_->Wake()),
                                      platform::RecvCase(stop_.Done()));
      if (s.index == 2) return;
      if (s.index == 1) {
        // Sockets reported dead without waiting for the reaper.
        for (const auto& token : inbox_->Take()) Unavailable(closeComponents, token);
        continue;
      }
      platform::RecvResult<ServiceMessage> msg;
      msg.status = s.status;
      msg.value = std::move(received);
      if (!msg) {
        logger::Error()
            .Err(platform::Error::New("канал закрыт"))
            .Msg("Слушатель удаления сессий: не удалось получить сообщение об ошибке в работе websocket");
        // Nothing closes the queue; should it happen, wait for the stop only.
        stop_.Done().Recv();
        return;
      }
      const std::string& token = msg->Body.SessionToken;
      const std::string& signal = msg->Body.Signal;
      if (signal == types::signal::SUCCESS) {
        // Answers come to a tear-down this reaper started. Those after the
        // removal (an arm of more than four servos sends more) find none:
        // a removed session's entry goes with it, so nothing is kept for the
        // life of the process per session ever closed.
        auto it = closeComponents.find(token);
        if (it == closeComponents.end()) continue;
        if (++it->second == NUMBER_COMPONENTS) {
          Remove(token);
          closeComponents.erase(it);
        }
      } else if (signal == types::signal::ERR_WS_UNAVAILABLE) {
        Unavailable(closeComponents, token);
      } else {
        logger::Error()
            .Err(platform::Error::New("слушатель удаления сессий: получен неизвестный тип сигнала от websocket"))
            .Str("signal", platform::GoSprintf("%+v", signal))
            .Send();
      }
    }
  }

  void Unavailable(std::map<std::string, uint8_t>& closeComponents, const std::string& token) {
    if (closeComponents.contains(token)) return;
    closeComponents[token] = 0;
    auto session = GetSession(token);
    if (!session) {
      logger::Error()
          .Err(session.error())
          .Str("session_token", TokenPrefix(token))
          .Msg("Слушатель удаления сессий: не удалось получение сессии по токену ");
      return;
    }
    StartDestroyTasks(**session);
  }

  // The session leaves the store; its workers are let go on the pool, so the
  // reaper never waits for their tasks to end.
  void Remove(const std::string& token) {
    std::shared_ptr<RCSession> gone;
    {
      std::unique_lock lk(mu_);
      auto it = storage_.find(token);
      if (it == storage_.end()) return;
      gone = std::move(it->second);
      storage_.erase(it);
    }
    removing_.fetch_add(1);
    Run([this, gone = std::move(gone)]() mutable {
      gone.reset();
      // The last of a wave of closed sessions hands the heap pages they
      // freed back to the system, so the process returns to its idle size
      // instead of keeping the peak's.
      if (removing_.fetch_sub(1) == 1) malloc_trim(0);
    });
  }

  // On the pool; here when the pool has no thread at all (the work then
  // waits on the reaper, slower but never lost).
  void Run(std::function<void()> work) {
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    if (auto err = destroyPool_.Post([shared] { (*shared)(); })) {
      logger::Error().Err(err).Msg("Слушатель удаления сессий: задача удаления выполняется в слушателе");
      (*shared)();
    }
  }

  // One hand-off of a destroy task: the queue, and the worker behind it
  // (none for a fan-out).
  struct Step {
    Chan<ServiceMessage> queue;
    std::shared_ptr<contract::Worker> worker;
  };

  // Sends "DESTROY" on each queue in order, each send bounded. A worker whose
  // task never started is retired here and answered for.
  void Destroy(const std::string& token, std::vector<Step> steps) {
    for (auto& step : steps) {
      if (step.queue.IsNil()) continue;
      const auto deadline = platform::Clock::now() + kDestroyHandOffTimeout;
      if (step.worker && step.worker->RetireIfIdle(deadline)) {
        if (reaperQueue_.Send(Signal(types::signal::SUCCESS, token), stop_) != platform::ChanStatus::kOk) return;
        continue;
      }
      platform::SendCase send(step.queue, Signal(types::signal::DESTROY, token));
      platform::RecvCase stopped(stop_.Done());
      const platform::SelectCase cases[] = {send, stopped};
      const auto res = platform::Select(cases, deadline);
      if (res.fired(1)) return;
      if (!res.fired(0)) {
        logger::Error()
            .Str("session_token", TokenPrefix(token))
            .Msg("Слушатель удаления сессий: воркер сессии не принял сигнал DESTROY");
      }
    }
  }

  static ServiceMessage Signal(std::string_view signal, const std::string& token) {
    ServiceMessage m;
    m.Body.Signal = std::string(signal);
    m.Body.SessionToken = token;
    return m;
  }

  void StartDestroyTasks(const RCSession& session) {
    const auto& w = session.GriptonSessionWorkers;
    if (!w) return;
    const std::string token = session.Token;
    for (const auto& servo : {w->ArrowA, w->ArrowB, w->BaseSD, w->Claw, w->ClawRotate, w->ClawUpDown}) {
      if (!servo) continue;
      if (servo->ChanDispatcher.IsNil() && servo->WSFeedbackChan.IsNil() && servo->WSListenersChan.IsNil() &&
          servo->InterpreterChan.IsNil()) {
        continue;
      }
      Run([this, token, s = *servo] {
        Destroy(token, {{s.ChanDispatcher, nullptr},
                        {s.WSFeedbackChan, s.FeedbackClient},
                        {s.WSListenersChan, s.EventListener},
                        {s.InterpreterChan, s.Interpreter}});
      });
    }
    if (w->SystemFeedback) {
      Run([this, token, s = *w->SystemFeedback] {
        Destroy(token, {{s.ChanDispatcher, nullptr}, {s.WSFeedbackChan, s.FeedbackWebClient}});
      });
    }
    for (const auto& c : {w->Sensor, w->Led}) {
      if (!c) continue;
      Run([this, token, s = *c] { Destroy(token, {{s.ChanDispatcher, nullptr}, {s.WSFeedbackChan, s.FeedbackClient}}); });
    }
  }

  const FactoryProvider getFactory_;
  const platform::Context stop_;
  const Chan<ServiceMessage> reaperQueue_;
  const std::shared_ptr<contract::DeadSocketInbox> inbox_ = std::make_shared<contract::DeadSocketInbox>();
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<RCSession>> storage_;  // guarded by mu_
  // Written only by NewSession, which the manager's lock serialises.
  std::shared_ptr<ISessionFactory> sessionFactory_;
  std::mutex reaperMu_;
  std::thread reaper_;  // guarded by reaperMu_
  std::atomic<int> removing_{0};  // sessions left to let go on the pool
  platform::WorkPool destroyPool_{kDestroyThreads};
};

}  // namespace

std::unique_ptr<ISessionManager> NewSessionManager(FactoryProvider getFactory) {
  return std::make_unique<sessionManager>(std::move(getFactory));
}

}  // namespace gripton_remote_control::models::rcm::session::manager
