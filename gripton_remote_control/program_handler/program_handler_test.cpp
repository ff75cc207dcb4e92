/*
 * Drives a ProgramHandler through fakes: runners that answer from functions, a connector and a
 * logger that keep what they are given, and a counter in place of the start position move. A test
 * builds a program message as JSON, hands it to ReceiveMessage and usually reads the records after
 * WaitPrograms, because programs can still be running when ReceiveMessage returns. Gate holds
 * runners back where a test needs them to overlap. The cases go from choosing and logging a
 * language, through rejected messages, faults and time limits, to the bound on concurrent programs
 * and the end of a link.
 */
#include "gripton_remote_control/program_handler/program_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace gripton_remote_control::program_handler {
namespace {

using namespace std::chrono_literals;
namespace msg = lmf_lib::channel_client::message;
namespace sc = lmf_lib::channel_client::service_connector;
namespace ct = app_context::context_types;

// Records what the handler sends; no link needed.
class RecordingConnector : public sc::IConnector {
 public:
  platform::Error Connect() override { return {}; }
  platform::Error Disconnect() override { return {}; }
  std::string GetChannelIdentifier() override { return "device"; }
  // Locked because programs running side by side can send at the same moment. The message is
  // stored before failWith is returned, so a failing send would still show in sent.
  platform::Error SendOutputMessage(msg::Message& m) override {
    std::lock_guard lk(mu);
    sent.push_back(m);
    return failWith;
  }
  platform::Error Subscribe(const std::string&, std::shared_ptr<sc::IMessageReceiver>) override { return {}; }
  platform::Context LinkContext() override { return link; }

  // Stays live until a test cancels it. Tests that don't care about the link pass a plain Context
  // with their messages instead.
  platform::Context link = platform::WithCancel(platform::Context());
  std::mutex mu;
  std::vector<msg::Message> sent;
  platform::Error failWith;
};

// A runner that answers from a function.
class FakeStrategy : public programHandlerStrategy {
 public:
  explicit FakeStrategy(std::function<std::expected<ProgramResultMessageFromDevice, platform::Error>(
                            const platform::Context&, const ProgramMessageToDevice&)> f)
      : f_(std::move(f)) {}
  std::expected<ProgramResultMessageFromDevice, platform::Error> HandleProgram(
      const platform::Context& ctx, const ProgramMessageToDevice& p) override {
    return f_(ctx, p);
  }

 private:
  std::function<std::expected<ProgramResultMessageFromDevice, platform::Error>(const platform::Context&,
                                                                               const ProgramMessageToDevice&)>
      f_;
};

// Keeps program ids in the order they were logged, under a lock because several programs may log
// at once. LogProgramm stores the id before it returns programErr, so a failed attempt is recorded
// too.
class RecordingLogger : public programLogger {
 public:
  platform::Error LogProgramm(const ProgramMessageToDevice& p) override {
    std::lock_guard lk(mu);
    programs.push_back(p.ProgramId);
    return programErr;
  }
  platform::Error LogResult(const ProgramResultMessageFromDevice& r) override {
    std::lock_guard lk(mu);
    results.push_back(r.ProgramId);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> programs, results;
  platform::Error programErr;
};

// Owns the fakes and wires them into handlers. The links capture this, so a Fixture must outlive
// the handlers it makes; the tests declare it first for that reason. Make may be called more than
// once: conn and the start position counters are then shared and add up, while log points at the
// newest handler's logger.
struct Fixture {
  std::shared_ptr<RecordingConnector> conn = std::make_shared<RecordingConnector>();
  RecordingLogger* log = nullptr;
  std::atomic<int> startPositions{0};
  std::atomic<bool> startPositionCancelled{false};
  std::string made;  // which runner initStrategy made last
  // The default answer for Python and, through blocklyRunner, for Blockly as well. It reports the
  // language as "Python" in both cases, so a test can't tell the two runners apart by this result
  // and looks at made instead.
  FakeStrategy native{[](const platform::Context&, const ProgramMessageToDevice& p) {
    ProgramResultMessageFromDevice r;
    r.ProgramId = p.ProgramId;
    r.Language = "Python";
    r.Messages = std::vector<std::string>{"native"};
    return r;
  }};
  // Empty means the native answer. python is copied into a new FakeStrategy when a runner is made,
  // while blockly is looked up at the moment a program runs.
  std::function<std::expected<ProgramResultMessageFromDevice, platform::Error>(const platform::Context&,
                                                                               const ProgramMessageToDevice&)>
      python, blockly;
  FakeStrategy blocklyRunner{[this](const platform::Context& c, const ProgramMessageToDevice& p) {
    return blockly ? blockly(c, p) : native.HandleProgram(c, p);
  }};

  // The time limit goes in through the settings; the ExecuteTimeout link stays unset here, and a
  // test that needs it builds its own links.
  std::unique_ptr<ProgramHandler> Make(std::string logging = "none", bool container = false,
                                       std::chrono::nanoseconds timeout = 60s) {
    ct::ProgramExecuteSettings s;
    s.IsRunningPythonInContainer = container;
    s.ExecuteTimeout = timeout;
    s.IsLoggingProgram.value = std::move(logging);
    s.LoggingProgramPath = "log";
    ProgramHandlerLinks l;
    l.NativePython = [this]() -> std::unique_ptr<programHandlerStrategy> {
      made = "native";
      if (python) return std::make_unique<FakeStrategy>(python);
      return std::make_unique<FakeStrategy>(
          [this](const platform::Context& c, const ProgramMessageToDevice& p) { return native.HandleProgram(c, p); });
    };
    // Stands for a container that can't be used: the runner is made, but running a program with it
    // returns an error.
    l.DockerPython = [this]() -> std::unique_ptr<programHandlerStrategy> {
      made = "docker";
      return std::make_unique<FakeStrategy>(
          [](const platform::Context&, const ProgramMessageToDevice&) -> std::expected<ProgramResultMessageFromDevice, platform::Error> {
            return std::unexpected(platform::Error::New("docker down"));
          });
    };
    // Unlike the Python links, this one hands out a plain pointer. The fixture keeps ownership,
    // and Blockly programs share the one runner.
    l.Blockly = [this]() -> programHandlerStrategy* {
      made = "blockly";
      return &blocklyRunner;
    };
    l.StartPosition = [this](const platform::Context& c, std::string_view model, std::chrono::nanoseconds t) {
      EXPECT_EQ(model, "mg996");
      ++startPositions;
      // Looks at the context on entry, which shows whether the move was already called off before
      // it could begin.
      startPositionCancelled = c.Err() != nullptr;
      return platform::Error();
    };
    l.Connector = [this] { return conn; };
    auto logger = std::make_unique<RecordingLogger>();
    // The raw pointer is taken before ownership moves to the handler, so log may be used only
    // while that handler is alive.
    log = logger.get();
    return std::make_unique<ProgramHandler>(s, "mg996", std::move(logger), l);
  }

  // Builds the message a service would send. The sender matters because the result is expected
  // back at that address. The Python code is filled in for other languages too, since the fakes
  // look only at the id.
  static msg::Message Program(const std::string& id, const std::string& language, const std::string& sender = "svc-7") {
    ProgramMessageToDevice p;
    p.ProgramId = id;
    p.Language = language;
    p.Python.Code = "print(1)";
    return msg::Builder()
        ->SetHeader("business", sender, {"device"})
        .SetData("PROGRAMING_GROUP", "PROGRAM", lmf_lib::helpers::json::Marshal(p).value())
        .Message();
  }
};

// The name must match as a whole, in whatever case: "pYtHoN" is accepted, "python3" and "py thon"
// are not. The container flag matters for Python alone, as the row with "BLOCKLY" and true still
// gets the Blockly runner.
TEST(ProgramHandler, LanguageChoosesTheRunner) {
  Fixture f;
  auto h = f.Make();
  struct Case {
    std::string language;
    bool container;
    std::string runner;  // "" : none
  } cases[] = {
      {"python", false, "native"}, {"PYTHON", false, "native"}, {"Python", false, "native"}, {"pYtHoN", true, "docker"},
      {"blockly", false, "blockly"}, {"BLOCKLY", true, "blockly"}, {"Lua", false, ""}, {"", false, ""},
      {"python3", false, ""},       {"py thon", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // Cleared so that a name left by the previous row can't pass for this one, above all in rows
    // where no runner should be made.
    f.made.clear();
    auto s = h->initStrategy(c.language, c.container);
    EXPECT_EQ(s != nullptr, !c.runner.empty());
    EXPECT_EQ(f.made, c.runner);
  }
  // Each word gets a capital first letter and small letters after it, which is also the form in
  // which results name the language: "python" comes back as "Python".
  EXPECT_EQ(TitleCase("hello wORLD"), "Hello World");
}

// "all" covers even a language without a runner, such as Lua. The rows "bogus"/"bogus" and ""/""
// show that it isn't enough for setting and language to be equal: the setting has to be one the
// handler knows.
TEST(ProgramHandler, WhichProgramsAreLogged) {
  Fixture f;
  struct Case {
    std::string setting, language;
    bool logged;
  } cases[] = {
      {"all", "Lua", true},         {"none", "Python", false},   {"python", "Python", true},
      {"python", "PYTHON", true},   {"python", "Blockly", false}, {"blockly", "blockly", true},
      {"bogus", "bogus", false},    {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + "/" + c.language);
    EXPECT_EQ(f.Make(c.setting)->isLog(c.language), c.logged);
  }
}

TEST(ProgramHandler, RejectedMessagesSendNothing) {
  Fixture f;
  auto h = f.Make("all");
  // Has a header but no business part, so validation must fail before anything looks at the data
  // type.
  msg::Message noBusiness;
  noBusiness.Header = msg::Header{"business", "svc", {}, ""};
  EXPECT_EQ(ProgramHandler::validateMessage(noBusiness).Message(),
            "ProgramHandler::validateMessage()  - ошибка получения сообщения: отсутствует бизнес сообщение");
  // Same group as a program but another data type, which shows that the group alone doesn't let a
  // message through.
  auto models = msg::Builder()->SetHeader("business", "svc", {"device"}).SetData("PROGRAMING_GROUP",
                                                                                  "QX_SDK_MODELS_LIST_REQUEST", "").Message();
  EXPECT_EQ(ProgramHandler::validateMessage(models).Message(),
            "ProgramHandler::validateMessage()  - ошибка получения сообщения: неверный тип сообщения");
  // Passes validation, since group and type are right, and fails only when its data is parsed.
  auto bad = Fixture::Program("p", "Python");
  bad.BusinessMessage->Data = "{not json";
  auto parsed = ProgramHandler::parseProgram(bad);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().Message().starts_with("ошибка парсинга (unmarshal) программы: ")) << parsed.error().Message();

  for (const auto& m : {noBusiness, models, bad}) h->ReceiveMessage(platform::Context(), m);
  // Waiting also matters where nothing should happen: without it the checks at the end could run
  // before a wrongly started program had sent its result.
  h->WaitPrograms();
  // An unknown language is logged as a program, then fails: no result, no
  // result log, no start position.
  h->ReceiveMessage(platform::Context(), Fixture::Program("lua-1", "Lua"));
  h->WaitPrograms();
  h->ReceiveMessage(platform::Context(), Fixture::Program("empty-1", ""));
  h->WaitPrograms();
  // A container runner that fails gives no result either.
  auto hc = f.Make("none", true);
  hc->ReceiveMessage(platform::Context(), Fixture::Program("docker-1", "python"));
  hc->WaitPrograms();
  EXPECT_TRUE(f.conn->sent.empty());
  EXPECT_EQ(f.startPositions, 0);
}

// Follows one program through the whole path: logged on arrival, run, logged as a result, sent
// back to "svc-7", and then one move to the start position.
TEST(ProgramHandler, ResultGoesToTheSenderThenTheArmReturns) {
  Fixture f;
  auto h = f.Make("python");
  h->ReceiveMessage(platform::Context(), Fixture::Program("prog-1", "python", "svc-7"));
  h->WaitPrograms();
  // An assertion that stops the test, because the next line takes the first element.
  ASSERT_EQ(f.conn->sent.size(), 1u);
  const auto& m = f.conn->sent[0];
  EXPECT_EQ(m.Header->MessageType, "business");
  EXPECT_EQ(m.Header->Destination, std::vector<std::string>{"svc-7"});
  EXPECT_EQ(m.BusinessMessage->GroupMessage, "PROGRAMING_GROUP");
  EXPECT_EQ(m.BusinessMessage->DataType, "PROGRAM_RESULT");
  EXPECT_FALSE(m.AcknowledgementMessage);
  // Compared as exact text because the receiver reads this JSON: it fixes the field names, their
  // order, and that empty fields are written out instead of being left away.
  EXPECT_EQ(m.BusinessMessage->Data,
            R"({"program_id":"prog-1","time_elapsed":"","python_result":{"code":""},)"
            R"("blockly_result":{"error_js":"","xml_workspace":""},"messages":["native"],"language":"Python",)"
            R"("error_qx_sdk":"","error_js":""})");
  EXPECT_EQ(f.startPositions, 1);
  EXPECT_EQ(f.log->programs, std::vector<std::string>{"prog-1"});
  EXPECT_EQ(f.log->results, std::vector<std::string>{"prog-1"});

  // A Blockly program under "python" logging writes no logs.
  h->ReceiveMessage(platform::Context(), Fixture::Program("b-1", "blockly"));
  h->WaitPrograms();
  // The counts go on from the first program: a second result and a second move, but still the one
  // logged id.
  EXPECT_EQ(f.conn->sent.size(), 2u);
  EXPECT_EQ(f.log->programs.size(), 1u);
  EXPECT_EQ(f.startPositions, 2);
}

// A thrown exception is treated differently from an error that the runner returns. The returned
// "docker down" above gives no result and no move; the exception here gives a result with the
// error text, and the arm still goes back.
TEST(ProgramHandler, AFaultInTheRunnerStillAnswersAndReturnsTheArm) {
  Fixture f;
  f.python = [](const platform::Context&, const ProgramMessageToDevice&)
      -> std::expected<ProgramResultMessageFromDevice, platform::Error> { throw std::runtime_error("boom"); };
  auto h = f.Make();
  // Capturing has to begin before the message is handed over and end after WaitPrograms, since the
  // line is printed somewhere between the two.
  testing::internal::CaptureStdout();
  h->ReceiveMessage(platform::Context(), Fixture::Program("fault-1", "python"));
  h->WaitPrograms();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(": критическая ошибка (паника) при выполнении программы: boom\r\n"), std::string::npos) << out;
  ASSERT_EQ(f.conn->sent.size(), 1u);
  auto r = lmf_lib::helpers::json::Unmarshal<ProgramResultMessageFromDevice>(f.conn->sent[0].BusinessMessage->Data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ProgramId, "fault-1");
  // The runner threw before it could fill in a result, so id and language here must come from the
  // handler itself.
  EXPECT_EQ(r->Language, "Python");
  EXPECT_EQ(r->ErrorQxSDK, "критическая ошибка (паника) при выполнении программы: boom");
  EXPECT_EQ(f.startPositions, 1);
}

// Tells apart two ways in which a run context ends early: the time limit passing, and a program
// log that can't be written.
TEST(ProgramHandler, TimeLimitAndFailedLogsEndTheRun) {
  Fixture f;
  // A runner that runs until its context ends, like the real ones at the limit.
  f.python = [](const platform::Context& c, const ProgramMessageToDevice& p)
      -> std::expected<ProgramResultMessageFromDevice, platform::Error> {
    (void)c.Done().RecvFor(30s);
    ProgramResultMessageFromDevice r;
    r.ProgramId = p.ProgramId;
    r.Language = "Python";
    r.ErrorQxSDK = c.Err() ? "limit" : "ran out";
    return r;
  };
  // The limit of 200ms is far below the 30s that the runner is willing to wait, so "limit" means
  // that the context ended and "ran out" that it did not.
  auto h = f.Make("none", false, 200ms);
  h->ReceiveMessage(platform::Context(), Fixture::Program("slow-1", "python"));
  h->WaitPrograms();
  ASSERT_EQ(f.conn->sent.size(), 1u);
  EXPECT_NE(f.conn->sent[0].BusinessMessage->Data.find(R"("error_qx_sdk":"limit")"), std::string::npos);
  EXPECT_EQ(f.startPositions, 1);
  EXPECT_FALSE(f.startPositionCancelled) << "the arm's own limit starts after the program's";

  // A program log that cannot be written ends the run at once; the result is
  // still sent and the start position is ended before it begins.
  auto h2 = f.Make("all", false, 60s);
  // Make has just pointed log at the logger of h2, so this must come after it and before the
  // message is sent.
  f.log->programErr = platform::Error::New("no log dir");
  h2->ReceiveMessage(platform::Context(), Fixture::Program("nolog-1", "python"));
  h2->WaitPrograms();
  // Counts the result of slow-1 as well, because both handlers send through the same connector;
  // the new one is at index 1.
  ASSERT_EQ(f.conn->sent.size(), 2u);
  EXPECT_NE(f.conn->sent[1].BusinessMessage->Data.find(R"("error_qx_sdk":"limit")"), std::string::npos);
  EXPECT_TRUE(f.startPositionCancelled);
}

// Runs that hold until released (bounded), recording which started and how
// many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0;
  std::vector<std::string> started;

  // The id is recorded and running is raised before the wait, so WaitStarted can see a run that is
  // still held. The wait gives up the lock, which lets other runs enter, and is bounded to 20s so
  // that a failing test ends instead of hanging.
  std::expected<ProgramResultMessageFromDevice, platform::Error> Run(const ProgramMessageToDevice& p) {
    std::unique_lock lk(mu);
    started.push_back(p.ProgramId);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait_for(lk, 20s, [this] { return open; });
    --running;
    ProgramResultMessageFromDevice r;
    r.ProgramId = p.ProgramId;
    r.Language = p.Language;
    return r;
  }
  // Returns after n starts or after 20s without saying which, so callers have to check the counts
  // themselves.
  void WaitStarted(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 20s, [&] { return started.size() >= n; });
  }
  // The gate stays open from here on: runs that come later pass straight through.
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// Shows that the bound refuses programs instead of queueing them, and that a refusal is still
// answered with a result.
TEST(ProgramHandler, ProgramsRunSideBySideUpToTheBound) {
  Fixture f;
  Gate gate;
  f.python = [&](const platform::Context&, const ProgramMessageToDevice& p) { return gate.Run(p); };
  auto h = f.Make();
  testing::internal::CaptureStderr();
  // The expected texts put the bound at 8, so ten programs are sent: p-0 to p-7 are admitted and
  // held by the gate, p-8 and p-9 are refused.
  constexpr size_t kSent = kMaxPrograms + 2;
  for (size_t i = 0; i < kSent; ++i) {
    h->ReceiveMessage(platform::Context(), Fixture::Program("p-" + std::to_string(i), "python"));
  }
  gate.WaitStarted(kMaxPrograms);
  {
    // Kept in a block of its own because Open takes the same mutex further down; holding it until
    // then would deadlock.
    std::lock_guard lk(gate.mu);
    EXPECT_EQ(gate.running, static_cast<int>(kMaxPrograms)) << "every admitted program runs at once";
  }
  {
    // The refused ones are answered at once, before any admitted one ends.
    std::lock_guard lk(f.conn->mu);
    // The gate is still closed, so no admitted program can have answered yet and both messages
    // must be refusals.
    ASSERT_EQ(f.conn->sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const std::string id = "p-" + std::to_string(kMaxPrograms + i);
      const msg::Message& m = f.conn->sent[i];
      EXPECT_EQ(m.BusinessMessage->DataType, "PROGRAM_RESULT");
      EXPECT_EQ(m.Header->Destination, std::vector<std::string>{"svc-7"});
      auto r = lmf_lib::helpers::json::Unmarshal<ProgramResultMessageFromDevice>(m.BusinessMessage->Data);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->ProgramId, id);
      EXPECT_EQ(r->Language, "Python");
      EXPECT_EQ(r->ErrorQxSDK, "программа " + id + " отклонена: уже выполняются или ожидают запуска 8 программ");
    }
  }
  gate.Open();
  h->WaitPrograms();
  const std::string err = testing::internal::GetCapturedStderr();
  // The refused programs never reached a runner and don't move the arm, yet they do count among
  // the messages: 8 starts, 8 moves, 10 messages sent.
  EXPECT_EQ(gate.started.size(), kMaxPrograms);
  EXPECT_EQ(f.conn->sent.size(), kMaxPrograms + 2);
  EXPECT_EQ(f.startPositions, static_cast<int>(kMaxPrograms));
  for (const char* id : {"p-8", "p-9"}) {
    EXPECT_NE(err.find(std::string("программа ") + id + " отклонена: уже выполняются или ожидают запуска 8 программ"),
              std::string::npos)
        << err;
  }
  // Once they have ended there is room again.
  h->ReceiveMessage(platform::Context(), Fixture::Program("p-again", "python"));
  h->WaitPrograms();
  EXPECT_EQ(f.conn->sent.size(), kMaxPrograms + 3);
}

// Covers the four places a program can be in when its link ends: running in Python, running in
// Blockly, waiting for the Blockly turn, and arriving too late.
TEST(ProgramHandler, NothingStartsAfterItsLinkEnds) {
  Fixture f;
  Gate gate;
  std::atomic<int> pythonRuns{0};
  std::atomic<int> endedByTheLink{0};
  // Runs until their run context ends, as a real runner does.
  auto untilEnded = [&](const platform::Context& c, const ProgramMessageToDevice& p) {
    {
      std::lock_guard lk(gate.mu);
      gate.started.push_back(p.ProgramId);
      gate.cv.notify_all();
    }
    (void)c.Done().RecvFor(20s);
    if (c.Err()) ++endedByTheLink;
    ProgramResultMessageFromDevice r;
    r.ProgramId = p.ProgramId;
    return std::expected<ProgramResultMessageFromDevice, platform::Error>(r);
  };
  f.blockly = untilEnded;
  f.python = [&](const platform::Context& c, const ProgramMessageToDevice& p) {
    ++pythonRuns;
    return untilEnded(c, p);
  };
  // Set to log everything, so that the empty result log at the end is due to the ended link and
  // not to the setting.
  auto h = f.Make("all");
  testing::internal::CaptureStderr();
  const platform::Context link = f.conn->link;
  // Blockly scripts run one at a time: the second waits for the first.
  h->ReceiveMessage(link, Fixture::Program("b-1", "Blockly"));
  h->ReceiveMessage(link, Fixture::Program("b-2", "blockly"));
  h->ReceiveMessage(link, Fixture::Program("p-1", "python"));
  // Two starts are the most there can be here: p-1 and one of the Blockly programs, with the other
  // one still waiting for its turn.
  gate.WaitStarted(2);
  link.Cancel();
  // The end of the link waits for its programs, which end with it.
  EXPECT_TRUE(h->EndLinkWork(link).ok());
  EXPECT_EQ(endedByTheLink, 2);
  h->ReceiveMessage(link, Fixture::Program("p-late", "python"));
  h->WaitPrograms();
  const std::string err = testing::internal::GetCapturedStderr();
  // Whichever took the turn first ran; the other never started.
  ASSERT_EQ(gate.started.size(), 2u);
  // The order of the two starts isn't fixed. If started holds "p-1" and "b-2", then ran is "b-2"
  // and waited is "b-1".
  const std::string ran = gate.started[0] == "p-1" ? gate.started[1] : gate.started[0];
  const std::string waited = ran == "b-1" ? "b-2" : "b-1";
  EXPECT_EQ(pythonRuns, 1);
  // Nobody is left to send a result to, nothing is logged as a result, and
  // the arm is not moved after the link has ended.
  EXPECT_TRUE(f.conn->sent.empty());
  EXPECT_EQ(f.startPositions, 0);
  EXPECT_TRUE(f.log->results.empty());
  for (const std::string& id : {waited, std::string("p-late")}) {
    EXPECT_NE(err.find("программа " + id + " не запущена: соединение с сервисом завершено"), std::string::npos) << err;
  }
  // Programs that had started are reported as ended, the others as not started, so the two groups
  // have different texts in the error output.
  for (const std::string& id : {ran, std::string("p-1")}) {
    EXPECT_NE(err.find("программа " + id + " завершена: соединение с сервисом завершено"), std::string::npos) << err;
  }
}

// A link that ends with eight programs still running: a new link's programs
// get their places at once, while the old ones are still ending.
TEST(ProgramHandler, AnEndedLinksProgramsGiveBackTheirPlaces) {
  Fixture f;
  Gate gate;
  f.python = [&](const platform::Context& c, const ProgramMessageToDevice& p)
      -> std::expected<ProgramResultMessageFromDevice, platform::Error> {
    // The old link's programs are slow to end.
    if (p.ProgramId.starts_with("old-")) return gate.Run(p);
    ProgramResultMessageFromDevice r;
    r.ProgramId = p.ProgramId;
    return r;
  };
  auto h = f.Make();
  testing::internal::CaptureStderr();
  platform::Context oldLink = platform::WithCancel(platform::Context());
  for (size_t i = 0; i < kMaxPrograms; ++i) h->ReceiveMessage(oldLink, Fixture::Program("old-" + std::to_string(i), "python"));
  gate.WaitStarted(kMaxPrograms);
  // Must come before the new programs arrive. At this point the eight old ones still sit in the
  // gate and would fill the bound if their places were not given back.
  oldLink.Cancel();
  platform::Context newLink = platform::WithCancel(platform::Context());
  for (size_t i = 0; i < kMaxPrograms; ++i) h->ReceiveMessage(newLink, Fixture::Program("new-" + std::to_string(i), "python"));
  // Opened only after the new programs have been handed over, so they were admitted while the old
  // ones were still running.
  gate.Open();
  h->WaitPrograms();
  const std::string err = testing::internal::GetCapturedStderr();
  // This is the word used in refusals, so its absence means that none of the sixteen programs was
  // turned away.
  EXPECT_EQ(err.find("отклонена"), std::string::npos) << err;
  std::lock_guard lk(f.conn->mu);
  ASSERT_EQ(f.conn->sent.size(), kMaxPrograms) << "the new link's results, and nothing of the old one";
  for (const auto& m : f.conn->sent) {
    EXPECT_NE(m.BusinessMessage->Data.find(R"("program_id":"new-)"), std::string::npos) << m.BusinessMessage->Data;
    // A refused program would also be answered with a "new-" id, but with an error text; the empty
    // error shows that it ran.
    EXPECT_NE(m.BusinessMessage->Data.find(R"("error_qx_sdk":"")"), std::string::npos) << m.BusinessMessage->Data;
  }
}

TEST(ProgramHandler, TheTimeLimitIsReadWhenAProgramArrives) {
  Fixture f;
  f.python = [](const platform::Context& c, const ProgramMessageToDevice& p)
      -> std::expected<ProgramResultMessageFromDevice, platform::Error> {
    (void)c.Done().RecvFor(30s);
    ProgramResultMessageFromDevice r;
    r.ProgramId = p.ProgramId;
    r.ErrorQxSDK = c.Err() ? "limit" : "ran out";
    return r;
  };
  // The settings say 60s and the link below says 100ms. As the runner waits up to 30s, the answer
  // "limit" can come only from the link's value, which therefore goes before the settings.
  ct::ProgramExecuteSettings s;
  s.ExecuteTimeout = 60s;
  ProgramHandlerLinks l;
  std::atomic<int> limitMs{100};
  // Python is the one language sent here, so the links for the other runners are left unset.
  l.NativePython = [&f]() -> std::unique_ptr<programHandlerStrategy> { return std::make_unique<FakeStrategy>(f.python); };
  l.StartPosition = [](const platform::Context&, std::string_view, std::chrono::nanoseconds) { return platform::Error(); };
  l.Connector = [&f] { return f.conn; };
  l.ExecuteTimeout = [&]() -> std::chrono::nanoseconds { return std::chrono::milliseconds(limitMs.load()); };
  ProgramHandler h(s, "mg996", std::make_unique<RecordingLogger>(), l);
  h.ReceiveMessage(platform::Context(), Fixture::Program("t-1", "python"));
  h.WaitPrograms();
  ASSERT_EQ(f.conn->sent.size(), 1u);
  EXPECT_NE(f.conn->sent[0].BusinessMessage->Data.find(R"("error_qx_sdk":"limit")"), std::string::npos);
}

}  // namespace
}  // namespace gripton_remote_control::program_handler
