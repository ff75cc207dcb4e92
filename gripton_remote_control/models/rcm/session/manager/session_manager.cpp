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
#include "platform/async_chan.h"
#include "gripton_remote_control/models/rcm/session/contract/worker_tasks.h"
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
    if (destroys_) destroys_->Stop();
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

  // One hand-off of a destroy task: the queue, the worker behind it (none for
  // a fan-out) and what tells that the worker's task has ended.
  struct Step {
    Chan<ServiceMessage> queue;
    std::shared_ptr<contract::Worker> worker;
    contract::Ended ended;
  };

  // One destroy task: sends "DESTROY" on each queue in order. Each hand-off
  // waits, without a thread, until the worker takes it, so no teardown holds
  // up another's and none is given up half-done; it ends early only when the
  // worker's task has ended (the worker is answered for) or the store stops.
  class DestroyTask : public std::enable_shared_from_this<DestroyTask> {
   public:
    DestroyTask(sessionManager& m, std::string token, std::vector<Step> steps)
        : m_(m), token_(std::move(token)), steps_(std::move(steps)) {}

    void Next() {
      while (next_ < steps_.size() && steps_[next_].queue.IsNil()) ++next_;
      if (next_ == steps_.size()) return;
      const Step& step = steps_[next_++];
      // A worker whose task never started is retired here and answered for.
      if (step.worker && step.worker->RetireIfIdle(platform::Clock::now())) {
        answerFor();
        return;
      }
      message_ = Signal(types::signal::DESTROY, token_);
      auto self = shared_from_this();
      if (m_.destroys_->Select({platform::SelectCase{step.queue.core(), true, &message_},
                                platform::RecvCase(step.ended), platform::RecvCase(m_.stop_.Done())},
                               [self, keep = step.queue](platform::SelectResult r) {
                                 if (r.index == 2) return;
                                 if (r.index == 1) {
                                   // Ended without taking it: nobody else answers for it.
                                   logger::Error()
                                       .Str("session_token", TokenPrefix(self->token_))
                                       .Msg("Слушатель удаления сессий: воркер сессии не принял сигнал DESTROY");
                                   self->answerFor();
                                   return;
                                 }
                                 self->Next();
                               })) {
        return;  // the store stops
      }
    }

   private:
    void answerFor() {
      message_ = Signal(types::signal::SUCCESS, token_);
      auto self = shared_from_this();
      (void)m_.destroys_->Select(
          {platform::SelectCase{m_.reaperQueue_.core(), true, &message_}, platform::RecvCase(m_.stop_.Done())},
          [self](platform::SelectResult r) {
            if (r.index == 0) self->Next();
          });
    }

    sessionManager& m_;
    const std::string token_;
    const std::vector<Step> steps_;
    std::size_t next_ = 0;
    ServiceMessage message_;  // the one hand-off in progress
  };

  static ServiceMessage Signal(std::string_view signal, const std::string& token) {
    ServiceMessage m;
    m.Body.Signal = std::string(signal);
    m.Body.SessionToken = token;
    return m;
  }

  void StartDestroyTasks(const RCSession& session) {
    const auto& w = session.GriptonSessionWorkers;
    if (!w) return;
    if (!destroys_) {
      auto pool = contract::SessionPool();
      if (!pool) {
        logger::Error().Err(pool.error()).Msg("Слушатель удаления сессий: задачи удаления не запущены");
        return;
      }
      destroys_ = std::make_unique<platform::AsyncGroup>(**pool);
    }
    const std::string token = session.Token;
    auto start = [&](std::vector<Step> steps) {
      std::make_shared<DestroyTask>(*this, token, std::move(steps))->Next();
    };
    auto ended = [](const auto& worker) { return worker ? worker->Done() : contract::Ended{}; };
    for (const auto& servo : {w->ArrowA, w->ArrowB, w->BaseSD, w->Claw, w->ClawRotate, w->ClawUpDown}) {
      if (!servo) continue;
      if (servo->ChanDispatcher.IsNil() && servo->WSFeedbackChan.IsNil() && servo->WSListenersChan.IsNil() &&
          servo->InterpreterChan.IsNil()) {
        continue;
      }
      const auto& s = *servo;
      start({{s.ChanDispatcher, nullptr, {}},
             {s.WSFeedbackChan, s.FeedbackClient, ended(s.FeedbackClient)},
             {s.WSListenersChan, s.EventListener, ended(s.EventListener)},
             {s.InterpreterChan, s.Interpreter, ended(s.Interpreter)}});
    }
    if (w->SystemFeedback) {
      const auto& s = *w->SystemFeedback;
      start({{s.ChanDispatcher, nullptr, {}}, {s.WSFeedbackChan, s.FeedbackWebClient, ended(s.FeedbackWebClient)}});
    }
    for (const auto& c : {w->Sensor, w->Led}) {
      if (!c) continue;
      start({{c->ChanDispatcher, nullptr, {}}, {c->WSFeedbackChan, c->FeedbackClient, ended(c->FeedbackClient)}});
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
  // The destroy tasks' hand-offs; made by the reaper on first need.
  std::unique_ptr<platform::AsyncGroup> destroys_;
  // Where removed sessions' workers are let go (their ends wait only for
  // their own callbacks in progress).
  platform::WorkPool destroyPool_{kReleaseThreads};
};

}  // namespace

std::unique_ptr<ISessionManager> NewSessionManager(FactoryProvider getFactory) {
  return std::make_unique<sessionManager>(std::move(getFactory));
}

}  // namespace gripton_remote_control::models::rcm::session::manager
