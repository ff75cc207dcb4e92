#include "gripton_remote_control/models/rcm/session/manager/session_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "gripton_remote_control/models/rcm/session/contract/worker_tasks.h"
#include "gripton_remote_control/models/rcm/session/manager/token.h"
#include "platform/testing/threads.h"

namespace gripton_remote_control::models::rcm::session::manager {
namespace {

using namespace std::chrono_literals;

// Builds sessions whose worker queues the test itself holds, so it plays
// every worker of the tear-down.
class QueueFactory final : public ISessionFactory {
 public:
  explicit QueueFactory(int servos) : servos_(servos) {}

  std::expected<std::shared_ptr<GriptonRCSession>, platform::Error> BuildSessionReporting(
      config::GriptonConfig& config, Chan<ServiceMessage> reaper, const std::string& token,
      std::shared_ptr<contract::DeadSocketInbox> inbox) override {
    inbox_ = std::move(inbox);
    return BuildSession(config, reaper, token);
  }

  std::expected<std::shared_ptr<GriptonRCSession>, platform::Error> BuildSession(
      config::GriptonConfig&, Chan<ServiceMessage> reaper, const std::string& token) override {
    reaper_ = reaper;
    ++built_;
    auto s = std::make_shared<GriptonRCSession>();
    auto component = [&](const std::string& name, bool servo) {
      auto c = std::make_shared<SessionComponentWorkers>();
      c->ChanDispatcher = Queue(name + ".dispatcher");
      c->WSFeedbackChan = Queue(name + ".feedback");
      if (servo) {
        c->WSListenersChan = Queue(name + ".listener");
        c->InterpreterChan = Queue(name + ".interpreter");
      }
      return c;
    };
    std::shared_ptr<SessionComponentWorkers>* servos[] = {&s->ArrowA, &s->ArrowB, &s->BaseSD,
                                                          &s->Claw,   &s->ClawRotate, &s->ClawUpDown};
    const char* names[] = {"ArrowA", "ArrowB", "BaseSD", "Claw", "ClawRotate", "ClawUpDown"};
    for (int i = 0; i < 6; ++i) {
      // Absent servos are empty records.
      *servos[i] = i < servos_ ? component(names[i], true) : std::make_shared<SessionComponentWorkers>();
    }
    s->SystemFeedback = std::make_shared<SessionSystemFeedbackWorker>();
    s->SystemFeedback->ChanDispatcher = Queue("system.dispatcher");
    s->SystemFeedback->WSFeedbackChan = Queue("system.feedback");
    s->Sensor = component("Sensor", false);
    s->Led = component("Led", false);
    return s;
  }

  Chan<ServiceMessage> Queue(const std::string& name) {
    Chan<ServiceMessage> q;
    queues_.emplace_back(name, q);
    sessionOf_.push_back(built_);
    return q;
  }

  // Takes every "DESTROY" that arrives within `wait`, in arrival order; only
  // on the queues of the `session`-th session built (from 1) when given.
  std::vector<std::string> TakeDestroys(size_t expected, platform::Clock::duration wait, int session = 0) {
    std::vector<std::string> got;
    const auto deadline = platform::Clock::now() + wait;
    while (got.size() < expected) {
      std::vector<std::optional<ServiceMessage>> slots(queues_.size());
      std::vector<RecvCaseHolder> holders;
      std::vector<platform::SelectCase> cases;
      holders.reserve(queues_.size());
      for (size_t i = 0; i < queues_.size(); ++i) {
        // Another session's queue: never ready here.
        holders.emplace_back(session == 0 || sessionOf_[i] == session ? queues_[i].second : Chan<ServiceMessage>::Nil(),
                             &slots[i]);
      }
      for (auto& h : holders) cases.push_back(h.c);
      auto r = platform::Select(cases, deadline);
      if (r.index < 0) break;
      EXPECT_EQ(slots[r.index]->Body.Signal, "DESTROY");
      got.push_back(queues_[r.index].first);
    }
    return got;
  }

  Chan<ServiceMessage> reaper_;
  std::shared_ptr<contract::DeadSocketInbox> inbox_;

 private:
  struct RecvCaseHolder {
    RecvCaseHolder(Chan<ServiceMessage> q, std::optional<ServiceMessage>* out) : c(q, out) {}
    platform::RecvCase<ServiceMessage> c;
  };
  int servos_;
  int built_ = 0;
  std::vector<std::pair<std::string, Chan<ServiceMessage>>> queues_;
  std::vector<int> sessionOf_;
};

using platform::test_support::Threads;

ServiceMessage Signal(std::string_view signal, const std::string& token) {
  ServiceMessage m;
  m.Body.Signal = std::string(signal);
  m.Body.SessionToken = token;
  return m;
}

TEST(Token, IsAVersion1UUID) {
  const std::regex v1("^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string a = NewToken(), b = NewToken();
  EXPECT_TRUE(std::regex_match(a, v1)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(TokenPrefix(a), a.substr(0, 8));
}

// For 4, 5 and 6 servos: one tear-down per session, 3 answers per servo plus
// three, removal at the fifteenth answer whatever the count.
TEST(Reaper, TearsDownOnceAndRemovesAtTheFifteenthSuccess) {
  for (int servos : {4, 5, 6}) {
    SCOPED_TRACE(servos);
    auto factory = std::make_shared<QueueFactory>(servos);
    auto store = NewSessionManager([factory](std::string_view t) -> std::shared_ptr<ISessionFactory> {
      return t == WEB ? factory : nullptr;
    });
    ASSERT_FALSE(store->WatchSession());
    config::GriptonConfig wiring;
    auto session = store->NewSession(wiring, std::string(WEB));
    ASSERT_TRUE(session.has_value());
    const std::string token = (*session)->Token;
    const auto reaper = store->SessionManagerChan();

    ASSERT_EQ(reaper.SendFor(Signal("ERR_WS_UNAVAILABLE", token), 10s), platform::ChanStatus::kOk);
    const size_t queues = 4 * servos + 6;
    auto destroys = factory->TakeDestroys(queues, 30s);
    ASSERT_EQ(destroys.size(), queues);
    // Within a component the order is fan-out, writer, listener, interpreter.
    std::map<std::string, std::vector<std::string>> perComponent;
    for (const auto& name : destroys) {
      perComponent[name.substr(0, name.find('.'))].push_back(name.substr(name.find('.') + 1));
    }
    EXPECT_EQ(perComponent["ArrowA"], (std::vector<std::string>{"dispatcher", "feedback", "listener", "interpreter"}));
    EXPECT_EQ(perComponent["Led"], (std::vector<std::string>{"dispatcher", "feedback"}));
    EXPECT_EQ(perComponent.size(), static_cast<size_t>(servos + 3));

    // A second failure report, of another socket of the same session: nothing more.
    ASSERT_EQ(reaper.SendFor(Signal("ERR_WS_UNAVAILABLE", token), 10s), platform::ChanStatus::kOk);
    EXPECT_TRUE(factory->TakeDestroys(1, 300ms).empty());

    const int answers = 3 * servos + 3;
    for (int k = 1; k <= answers; ++k) {
      ASSERT_EQ(reaper.SendFor(Signal("SUCCESS", token), 10s), platform::ChanStatus::kOk);
      // The reaper takes the next message only after handling this one.
      ASSERT_EQ(reaper.SendFor(Signal("SUCCESS", "probe"), 10s), platform::ChanStatus::kOk);
      EXPECT_EQ(store->GetSession(token).has_value(), k < NUMBER_COMPONENTS) << "after answer " << k;
    }
    auto gone = store->GetSession(token);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().Message(), "сессия по указанному токену отсутствует в хранилище");

    // The reaper keeps nothing of a removed session: a late report looks the
    // token up again and finds no session.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(reaper.SendFor(Signal("ERR_WS_UNAVAILABLE", token), 10s), platform::ChanStatus::kOk);
    ASSERT_EQ(reaper.SendFor(Signal("SUCCESS", "probe"), 10s), platform::ChanStatus::kOk);
    const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("не удалось получение сессии по токену"), std::string::npos) << log;
  }
}

TEST(Store, UnknownTypesAndTokens) {
  auto store = NewSessionManager([](std::string_view) { return nullptr; });
  config::GriptonConfig wiring;
  EXPECT_FALSE(store->NewSession(wiring, "OTHER").has_value());
  EXPECT_FALSE(store->GetSession("").has_value());
  EXPECT_FALSE(store->DeleteSession("nothing"));
  ASSERT_FALSE(store->WatchSession());
  // A report for a token the store never had starts nothing and is remembered.
  EXPECT_EQ(store->SessionManagerChan().SendFor(Signal("ERR_WS_UNAVAILABLE", "x"), 10s), platform::ChanStatus::kOk);
  EXPECT_EQ(store->SessionManagerChan().SendFor(Signal("ERR_WS_UNAVAILABLE", "x"), 10s), platform::ChanStatus::kOk);
}

// A worker that never takes its "DESTROY": the store can still be destroyed
// (the destroy tasks' hand-offs are withdrawn with it).
TEST(Reaper, StoreEndsWhileAWorkerNeverAnswers) {
  auto factory = std::make_shared<QueueFactory>(4);
  auto store = NewSessionManager([factory](std::string_view) -> std::shared_ptr<ISessionFactory> { return factory; });
  ASSERT_FALSE(store->WatchSession());
  config::GriptonConfig wiring;
  auto session = store->NewSession(wiring, std::string(WEB));
  ASSERT_TRUE(session.has_value());
  ASSERT_EQ(store->SessionManagerChan().SendFor(Signal("ERR_WS_UNAVAILABLE", (*session)->Token), 10s),
            platform::ChanStatus::kOk);
  store.reset();  // joins the reaper and the destroy tasks blocked on their sends
}

// Workers report a dead socket through the session's report: no wait, no
// task of their own, and however many of them fail, one tear-down.
TEST(Reaper, SessionReportReachesTheReaperOnce) {
  auto factory = std::make_shared<QueueFactory>(4);
  auto store = NewSessionManager([factory](std::string_view) -> std::shared_ptr<ISessionFactory> { return factory; });
  ASSERT_FALSE(store->WatchSession());
  config::GriptonConfig wiring;
  auto session = store->NewSession(wiring, std::string(WEB));
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(factory->inbox_);
  contract::SessionReport report(factory->inbox_, store->SessionManagerChan(), (*session)->Token);
  const platform::Context never;
  for (int i = 0; i < 50; ++i) report.Unavailable(never);  // returns at once, the reaper may be busy
  EXPECT_EQ(factory->TakeDestroys(22, 30s).size(), 22u);
  EXPECT_TRUE(factory->TakeDestroys(1, 300ms).empty());
}

// Sessions closing all at once: the destroy tasks wait for their workers
// without a thread of their own, so tearing down 60 sessions whose workers do
// not answer costs no thread per component (7 per session here), and a
// session that closes after 16 stuck ones is torn down at once, not behind
// them.
TEST(Reaper, StuckTeardownsHoldUpNoOtherAndCostNoThreadEach) {
  auto factory = std::make_shared<QueueFactory>(4);
  auto store = NewSessionManager([factory](std::string_view) -> std::shared_ptr<ISessionFactory> { return factory; });
  ASSERT_FALSE(store->WatchSession());
  config::GriptonConfig wiring;
  std::vector<std::string> tokens;
  for (int i = 0; i < 60; ++i) {
    auto session = store->NewSession(wiring, std::string(WEB));
    ASSERT_TRUE(session.has_value());
    tokens.push_back((*session)->Token);
  }
  const int before = Threads();
  for (const auto& token : tokens) {
    ASSERT_EQ(store->SessionManagerChan().SendFor(Signal("ERR_WS_UNAVAILABLE", token), 10s), platform::ChanStatus::kOk);
  }
  // Nobody takes the "DESTROY"s of the first 59: every destroy task waits in
  // its first hand-off. The 60th session's components get every one of
  // theirs, in order, with the others still waiting.
  auto last = factory->TakeDestroys(22, 30s, 60);
  EXPECT_EQ(last.size(), 22u);
  const int peak = Threads();
  EXPECT_LE(peak - before, static_cast<int>(contract::kSessionPoolThreads)) << "before " << before << ", peak " << peak;
  // The store's end withdraws the waiting hand-offs.
  store.reset();
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::session::manager
