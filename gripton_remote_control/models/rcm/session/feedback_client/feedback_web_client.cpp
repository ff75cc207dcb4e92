#include "gripton_remote_control/models/rcm/session/feedback_client/feedback_web_client.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <functional>
#include <optional>
#include <vector>
#include <utility>

#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/helpers/json/json.h"
#include "lmf_lib/log/errors.h"
#include "platform/work_pool.h"

namespace gripton_remote_control::models::rcm::session::feedback_client {
namespace {

using lmf_lib::log::Errorf;

platform::Error Missing(const char* text) {
  auto err = platform::Error::New(text);
  logger::Error().Err(err).Send();
  return err;
}

// The writers' control work (it waits for a fan-out or the reaper, each wait
// bounded or cancelled by the writer's destruction), and the writes on
// sockets that can only write while the caller waits. Shared by every writer;
// like the sockets' I/O pool it lives as long as the process, since sessions
// may still hand over sockets while the process exits.
platform::WorkPool& WriterPool() {
  static platform::WorkPool* const pool = new platform::WorkPool(4);
  return *pool;
}

// Writers with a record to start writing. A fan-out hands one record to all
// its writers in a row: the writers that were idle are gathered here and
// one piece of work starts their writes, so the fan-out wakes one thread per
// record instead of one per writer. The work only starts writes (which never
// wait), so one thread of its own serves every writer.
class WriteStarter {
 public:
  using Start = std::function<void()>;

  static WriteStarter& Get() {
    static WriteStarter* const starter = new WriteStarter;  // as the pools
    return *starter;
  }

  void Add(Start start) {
    {
      std::lock_guard lk(mu_);
      ready_.push_back(std::move(start));
      if (posted_) return;
      posted_ = true;
    }
    if (auto err = pool_.Post([this] { Run(); })) {
      // No thread for it now: the writes start here.
      logger::Error().Err(err).Msg("клиент обратной связи: не удалось запустить отправку");
      Run();
    }
  }

 private:
  void Run() {
    std::vector<Start> batch;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        batch.swap(ready_);
        if (batch.empty()) {
          posted_ = false;
          return;
        }
      }
      for (auto& start : batch) start();
      batch.clear();
    }
  }

  std::mutex mu_;
  std::vector<Start> ready_;  // guarded by mu_
  bool posted_ = false;       // guarded by mu_
  platform::WorkPool pool_{1};
};

void LogSendFailure(const platform::Error& err) {
  logger::Error().Err(err).Msg("Ошибка при передаче сообщения пользователю через ws-соединение feedback");
}

}  // namespace

std::expected<std::string, platform::Error> EncodeFeedback(const Feedback& f) {
  return lmf_lib::helpers::json::Marshal(f);
}

// What the queue handlers, the writes in flight and the control work share;
// each of them holds it, so it outlives the writer when they do.
struct FeedbackWebClient::Core : std::enable_shared_from_this<Core> {
  Core(std::chrono::nanoseconds deadline, std::string token) : wsDeadline(deadline), sessionToken(std::move(token)) {}

  // One piece of control work: a message of the control queue, or a socket
  // whose write failed.
  struct Control {
    std::optional<ServiceMessage> message;
    std::shared_ptr<WSConnection> failed;
  };

  // The feedback queue's handler, on the fan-out's thread: queues the record,
  // and starts a write only when none is in flight.
  void OnRecord(types::SharedFeedback f);
  void Enqueue(Control c);
  void StartWrite(std::shared_ptr<WSConnection> ws, types::SharedFeedback f);
  // The end of a write on `ws`: the next one starts, or the writer goes idle.
  void Written(const std::shared_ptr<WSConnection>& ws, const platform::Error& err);
  void RunControl();
  void Handle(Control c);
  void TakeRecords();
  void StopRecords();
  // Sends `m` to the fan-out, bounded; false when it was not taken.
  bool ToFanout(ServiceMessage m);
  void CloseSession();
  platform::Error CloseHanded();

  const std::chrono::nanoseconds wsDeadline;
  const std::string sessionToken;
  FeedbackClientConfig cfg;  // set once, by ListenFeedback
  std::shared_ptr<contract::SessionReport> report;
  contract::TaskStart start;
  const platform::Context stop = platform::WithCancel(platform::Context::Background());
  // Cancelled once the writer has answered "DESTROY", been retired or been
  // destroyed.
  const platform::Context ended = platform::WithCancel(platform::Context::Background());

  // Never held while a queue is used: the handlers take it under the queue's
  // lock.
  std::mutex mu;
  std::condition_variable idle;             // signalled when writing or controlling ends
  std::shared_ptr<WSConnection> handed;     // the socket handed last
  std::shared_ptr<WSConnection> target;     // where records go; none after a failed write
  std::deque<types::SharedFeedback> pending;
  bool writing = false;  // a write is in flight
  bool behind = false;   // records were dropped since the writer last caught up
  std::deque<Control> control;
  bool controlling = false;  // control work is queued or running
  bool closed = false;

  // The control work's own.
  bool registered = false;
  std::string registeredAs;
};

void FeedbackWebClient::Core::OnRecord(types::SharedFeedback f) {
  std::shared_ptr<WSConnection> ws;
  bool dropped = false;
  {
    std::lock_guard lk(mu);
    if (closed || !target) return;  // no socket: the record goes nowhere
    if (writing) {
      // Behind: the record waits its turn, and nothing is woken for it.
      if (pending.size() >= kMaxPendingRecords) {
        pending.pop_front();
        dropped = !std::exchange(behind, true);
      }
      pending.push_back(std::move(f));
    } else {
      writing = true;
      ws = target;
    }
  }
  // Said once until the writer catches up.
  if (dropped) logger::Error().Msg("Клиент обратной связи не принял сообщение вовремя, сообщение пропущено");
  if (!ws) return;
  WriteStarter::Get().Add(
      [self = shared_from_this(), ws = std::move(ws), f = std::move(f)]() mutable { self->StartWrite(std::move(ws), std::move(f)); });
}

void FeedbackWebClient::Core::StartWrite(std::shared_ptr<WSConnection> ws, types::SharedFeedback f) {
  // Made once per record, for all its writers.
  const auto& text = f.Wire();
  if (!text) {
    logger::Error().Err(text.error()).Msg("Не удалось маршалить сообщения обратной связи для пользователя");
    LogSendFailure(Errorf("не удалось маршалить структуры для отправления обратной связи: %v", text.error()));
    Written(ws, {});
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(wsDeadline);
  // The record holds the text until the write has ended.
  auto done = [self = shared_from_this(), ws, f](const platform::Error& err) { self->Written(ws, err); };
  if (ws->AsyncWriteText(*text, deadline, done)) return;
  // A socket that writes only while its caller waits: the write is work.
  auto err = WriterPool().Post([ws, f, deadline, done] { done(ws->WriteText(*f.Wire(), deadline)); });
  if (err) {
    LogSendFailure(err);
    Written(ws, {});
  }
}

void FeedbackWebClient::Core::Written(const std::shared_ptr<WSConnection>& ws, const platform::Error& err) {
  if (err) {
    logger::Error().Err(err).Msg("Не удалось отправить сообщения-feedback");
    LogSendFailure(Errorf("не удалось отправить сообщения-feedback: %v", err));
  }
  bool failed = false;
  types::SharedFeedback next;
  std::shared_ptr<WSConnection> to;
  {
    std::lock_guard lk(mu);
    // A failure on a socket already replaced by a newer one is no news.
    if (err && target == ws) {
      target.reset();
      failed = true;
    }
    if (closed || !target) pending.clear();
    if (pending.empty()) {
      writing = false;
      behind = false;
    } else {
      next = std::move(pending.front());
      pending.pop_front();
      to = target;
    }
  }
  // The dead socket is reported, and the writer leaves the fan-out, as
  // control work: neither waits here.
  if (failed) Enqueue(Control{std::nullopt, ws});
  if (next) {
    StartWrite(std::move(to), std::move(next));
    return;
  }
  idle.notify_all();
}

void FeedbackWebClient::Core::Enqueue(Control c) {
  {
    std::lock_guard lk(mu);
    control.push_back(std::move(c));
    if (controlling) return;
    controlling = true;
  }
  if (auto err = WriterPool().Post([self = shared_from_this()] { self->RunControl(); })) {
    // Left queued: the next control message tries again.
    logger::Error().Err(err).Msg("клиент обратной связи: не удалось запустить обработку управляющего сообщения");
    std::lock_guard lk(mu);
    controlling = false;
  }
}

// One piece at a time, in the order they came.
void FeedbackWebClient::Core::RunControl() {
  for (;;) {
    Control c;
    {
      std::lock_guard lk(mu);
      if (control.empty()) {
        controlling = false;
        break;
      }
      c = std::move(control.front());
      control.pop_front();
    }
    Handle(std::move(c));
  }
  idle.notify_all();
}

void FeedbackWebClient::Core::Handle(Control c) {
  bool isClosed;
  {
    std::lock_guard lk(mu);
    isClosed = closed;
  }
  if (c.failed) {
    report->Unavailable(stop);
    bool dead;
    {
      std::lock_guard lk(mu);
      dead = !target;
    }
    // Unless a new socket came meanwhile, the writer leaves the fan-out; a
    // new socket registers it again.
    if (isClosed || !registered || !dead) return;
    ServiceMessage unreg;
    unreg.Body.SessionToken = registeredAs;
    unreg.Body.Signal = std::string(types::signal::DESTROY);
    if (!ToFanout(std::move(unreg))) return;
    StopRecords();
    return;
  }
  ServiceMessage& m = *c.message;
  if (isClosed || stop.Err()) {
    if (m.Body.WS) (void)m.Body.WS->Close();
    return;
  }
  if (m.Body.WS) {
    // The earlier socket is closed; the new one takes its place, also for
    // the records already waiting.
    std::shared_ptr<WSConnection> earlier;
    {
      std::lock_guard lk(mu);
      earlier = std::exchange(handed, m.Body.WS);
      target = m.Body.WS;
    }
    if (earlier && earlier != m.Body.WS) (void)earlier->Close();
    // Taking records before registering: the fan-out never waits on this
    // writer.
    TakeRecords();
    ServiceMessage reg;
    reg.Body.Client = cfg.Feedback;
    reg.Body.SessionToken = m.Body.SessionToken;
    if (!ToFanout(std::move(reg))) {
      (void)m.Body.WS->Close();
      {
        std::lock_guard lk(mu);
        if (target == m.Body.WS) target.reset();
      }
      if (!stop.Err()) report->Unavailable(stop);
      return;
    }
    registered = true;
    registeredAs = m.Body.SessionToken;
    return;
  }
  if (m.Body.Signal != types::signal::DESTROY) return;
  ServiceMessage unreg;
  unreg.Body.SessionToken = m.Body.SessionToken;
  unreg.Body.Signal = std::string(types::signal::DESTROY);
  (void)ToFanout(std::move(unreg));
  StopRecords();
  CloseSession();
}

void FeedbackWebClient::Core::TakeRecords() {
  if (registered) return;
  cfg.Feedback.Handle([weak = weak_from_this()](types::SharedFeedback f) {
    if (auto self = weak.lock()) self->OnRecord(std::move(f));
  });
}

void FeedbackWebClient::Core::StopRecords() {
  cfg.Feedback.Handle({});
  registered = false;
}

bool FeedbackWebClient::Core::ToFanout(ServiceMessage m) {
  const auto s = platform::SelectUntil(platform::Clock::now() + kFanoutHandOffBound,
                                       platform::SendCase(cfg.ChanDispatcher, std::move(m)),
                                       platform::RecvCase(stop.Done()));
  if (s.index == 0 && s.status == platform::ChanStatus::kOk) return true;
  if (s.index != 1) {
    logger::Error()
        .Str("status", platform::ToString(s.status))
        .Msg("клиент обратной связи: диспетчер обратной связи не принял сообщение");
  }
  return false;
}

void FeedbackWebClient::Core::CloseSession() {
  {
    std::lock_guard lk(mu);
    closed = true;
    target.reset();
    pending.clear();
  }
  if (auto err = CloseHanded()) logger::Error().Err(err).Send();
  ServiceMessage done;
  done.Body.Signal = std::string(types::signal::SUCCESS);
  done.Body.SessionToken = sessionToken;
  (void)cfg.SessionManager.Send(std::move(done), stop);
  // Sockets handed from now on find the writer ended.
  cfg.ServiceMessage.Handle({});
  ended.Cancel();
}

platform::Error FeedbackWebClient::Core::CloseHanded() {
  std::shared_ptr<WSConnection> ws;
  {
    std::lock_guard lk(mu);
    ws = handed;
  }
  if (!ws) return {};
  if (auto err = ws->Close()) {
    logger::Error().Err(err).Msg("Не удалось закрыть websocket-подключение(feedback)");
    return Errorf("не удалось закрыть websocket-подключение(feedback): %v", err);
  }
  return {};
}

FeedbackWebClient::FeedbackWebClient(std::chrono::nanoseconds wsDeadline, std::string sessionToken)
    : core_(std::make_shared<Core>(wsDeadline, std::move(sessionToken))) {}

FeedbackWebClient::~FeedbackWebClient() {
  Core& c = *core_;
  c.stop.Cancel();
  {
    std::lock_guard lk(c.mu);
    c.closed = true;
    c.target.reset();
    c.pending.clear();
  }
  // Ends a write in flight.
  (void)c.CloseHanded();
  c.cfg.ServiceMessage.Handle({});
  c.cfg.Feedback.Handle({});
  // The write and the control work end promptly now (the socket is closed,
  // their waits cancelled); the bound only guards against a socket that
  // ignores its closing.
  {
    std::unique_lock lk(c.mu);
    c.idle.wait_until(lk,
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(c.wsDeadline) +
                          std::chrono::seconds(1),
                      [&] { return !c.writing && !c.controlling; });
  }
  c.ended.Cancel();
}

platform::Error FeedbackWebClient::ListenFeedback(const FeedbackClientConfig& cfg) {
  if (cfg.Feedback.IsNil()) return Missing("канал передачи обратной связи по вебсокету не инициализирован");
  if (cfg.ServiceMessage.IsNil()) return Missing("канал для получения ws-соединения не инициализирован");
  if (cfg.ChanDispatcher.IsNil()) return Missing("канал диспетчера не инициализирован");
  if (core_->report) return platform::Error::New("клиент обратной связи уже запущен");
  core_->cfg = cfg;
  core_->report = cfg.Report ? cfg.Report
                             : std::make_shared<contract::SessionReport>(nullptr, cfg.SessionManager, core_->sessionToken);
  if (cfg.Lazy) return {};
  return Wake();
}

contract::Ended FeedbackWebClient::Done() const { return core_->ended.Done(); }

platform::Error FeedbackWebClient::Wake() {
  if (!core_->report) return platform::Error::New("клиент обратной связи не запущен");
  // Serving the control queue costs no thread: each message becomes control
  // work.
  return core_->start.Start([c = core_.get(), weak = std::weak_ptr<Core>(core_)]() -> platform::Error {
    c->cfg.ServiceMessage.Handle([weak](ServiceMessage m) {
      if (auto self = weak.lock()) self->Enqueue(Core::Control{std::move(m), nullptr});
    });
    return {};
  });
}

bool FeedbackWebClient::RetireIfIdle(platform::Clock::time_point) {
  // Never woken: no socket, never registered with the fan-out.
  if (!core_->start.RetireIfIdle()) return false;
  core_->ended.Cancel();
  return true;
}

platform::Error FeedbackWebClient::OnWSClose() { return core_->CloseHanded(); }

std::shared_ptr<FeedbackWebClient> NewFeedbackWebClient(std::chrono::nanoseconds wsDeadline, std::string sessionToken) {
  return std::make_shared<FeedbackWebClient>(wsDeadline, std::move(sessionToken));
}

}  // namespace gripton_remote_control::models::rcm::session::feedback_client
