#include "gripton_remote_control/program_handler/blockly/interpreter/interpreter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qx_sdk_blockly/app/wrapper/client.h"
#include "qxsdk_client/proto/vexo_sdk_api_testing.h"

namespace gripton_remote_control::program_handler::blockly::interpreter {
namespace {

namespace pt = qxsdk_client::proto::testing;
using namespace std::chrono_literals;
using qxsdk_client::launcher::ClientRPC;

// An interpreter over a recording fake of the SDK whose client accessors
// behave like the device layer's: made on first use, forgotten by a reset.
class InterpreterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx_sdk_blockly::app::wrapper::SetClient(nullptr);
    fake_ = std::make_shared<pt::RecordingVexoSdkApi>();
    // Every SDK call of the scripts below signals the test.
    fake_->SetResponder([this](const pt::Call& call) {
      entered_.TrySend(call.method);
      return pt::Reply{};
    });
    interpreter_ = std::make_unique<BlocklyInterpreter>(SdkClientAccess{
        [this] {
          std::lock_guard lk(mu_);
          if (!client_) client_ = std::make_shared<ClientRPC>(nullptr, fake_);
          if (!qx_sdk_blockly::app::wrapper::Client()) qx_sdk_blockly::app::wrapper::SetClient(client_);
          return client_;
        },
        [this] {
          std::lock_guard lk(mu_);
          ++resets_;
          client_.reset();
          qx_sdk_blockly::app::wrapper::SetClient(nullptr);
        }});
  }
  void TearDown() override {
    interpreter_.reset();
    qx_sdk_blockly::app::wrapper::SetClient(nullptr);
  }

  BlocklyInterpreter::Result Run(std::string_view code) { return interpreter_->Interpret(platform::Context(), code); }

  // Waits until a running script has called the SDK.
  void AwaitEntered() { ASSERT_TRUE(entered_.RecvFor(30s).ok()); }

  std::shared_ptr<pt::RecordingVexoSdkApi> fake_;
  platform::Chan<std::string> entered_{16};
  std::mutex mu_;
  std::shared_ptr<ClientRPC> client_;
  int resets_ = 0;
  std::unique_ptr<BlocklyInterpreter> interpreter_;
};

TEST_F(InterpreterTest, CompletionValueBecomesTheResult) {
  auto [r, err] = Run("return JSON.stringify({messages: ['a', 'b'], error_JS: 'js', error_QXSDK: 'dropped'});");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Messages, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.ErrorJs, "js");
  EXPECT_EQ(r.ErrorQxSDK, "");
  EXPECT_EQ(r.ProgramId, "");
  EXPECT_EQ(r.Language, "");

  std::tie(r, err) = Run("results.messages.push('x');");
  EXPECT_FALSE(err);
  EXPECT_FALSE(r.Messages.has_value());

  std::tie(r, err) = Run("return JSON.stringify({error_qx_sdk: 'no servo'});");
  EXPECT_FALSE(err);
  EXPECT_EQ(r.ErrorQxSDK, "QXSDK error: no servo");

  // Lenient: not the JSON of an object is a decoding failure, never a crash.
  for (const char* code : {"return 5;", "return 'text';", "return {};", "return 'a\\ud800';"}) {
    std::tie(r, err) = Run(code);
    EXPECT_TRUE(err) << code;
  }
}

TEST_F(InterpreterTest, ScriptFailures) {
  // A last line that is a comment comments out the closing text.
  auto [r, err] = Run("return JSON.stringify(results); // done");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("javascript error vm.Run: SyntaxError", 0), 0u) << err.Message();
  EXPECT_EQ(r.ErrorJs, err.Message());
  std::tie(r, err) = Run("throw new Error('boom');");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("boom"), std::string::npos);
}

// A program that runs out of JavaScript memory (the heap is capped) fails on
// its own; the programs after it run, also with the bindings they need.
TEST_F(InterpreterTest, OutOfMemoryBreaksNoLaterProgram) {
  for (const char* hog : {"var list = []; for (var i = 0; i < 2000000; i++) list.push({i: i, s: 'entry ' + i});"}) {
    auto [r, err] = Run(hog);
    ASSERT_TRUE(err) << hog;
    EXPECT_NE(err.Message().find("out of memory"), std::string::npos) << err.Message();
    for (int next = 0; next < 2; ++next) {
      auto [ok, okErr] = Run("PWM_ResetAll(1); return JSON.stringify({messages: ['after']});");
      EXPECT_FALSE(okErr) << hog << ": " << okErr.Message();
      EXPECT_EQ(ok.Messages, (std::vector<std::string>{"after"}));
    }
  }
}

TEST_F(InterpreterTest, GlobalsStayForTheNextProgram) {
  EXPECT_FALSE(Run("kept = 42;").second);
  auto [r, err] = Run("return JSON.stringify({messages: [String(kept)]});");
  EXPECT_FALSE(err);
  EXPECT_EQ(r.Messages, (std::vector<std::string>{"42"}));
}

TEST_F(InterpreterTest, StopVMWithNothingRunningDoesNothing) {
  EXPECT_FALSE(interpreter_->StopVM());
  EXPECT_EQ(resets_, 0);
}

// A script that catches everything and loops again is still halted by a stop;
// the plugin is reset and the next script runs.
TEST_F(InterpreterTest, StopHaltsEndlessLoopsAndTheNextScriptRuns) {
  for (const char* code : {"PWM_ResetAll(1); while(true){}", "PWM_ResetAll(1); try{while(1){}}catch(e){while(1){}}",
                           "PWM_ResetAll(1); Wait(1e30); while(1){}"}) {
    BlocklyInterpreter::Result got;
    std::thread runner([&] { got = Run(code); });
    AwaitEntered();
    EXPECT_FALSE(interpreter_->StopVM());
    runner.join();
    ASSERT_TRUE(got.second) << code;
    EXPECT_EQ(got.second.Message(), "javascript error vm.Run: программа остановлена") << code;
    EXPECT_EQ(got.first.ErrorJs, got.second.Message());
    auto [r, err] = Run("return JSON.stringify({messages: ['next']});");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(r.Messages, (std::vector<std::string>{"next"}));
  }
  EXPECT_EQ(resets_, 3);
}

TEST_F(InterpreterTest, TimeLimitOfAProgram) {
  ProgramMessageToDevice program;
  program.ProgramId = "p-7";
  program.Blockly.Code = "PWM_ResetAll(1); try{while(1){}}catch(e){while(1){}}";
  // The limit ends once the script runs (a deadline that passed before the
  // script started would keep it from ever starting, as it should).
  const auto ctx = platform::WithCancel(platform::WithTimeout(platform::Context(), 1h));
  std::thread limit([&] {
    AwaitEntered();
    ctx.Cancel();
  });
  auto handled = interpreter_->HandleProgram(ctx, program);
  limit.join();
  ASSERT_TRUE(handled.has_value());
  const auto& r = *handled;
  EXPECT_EQ(r.ProgramId, "p-7");
  EXPECT_EQ(r.Language, "Blockly");
  EXPECT_EQ(r.ErrorQxSDK, kTimeLimitText);
  EXPECT_FALSE(r.Messages.has_value());
  EXPECT_EQ(resets_, 1);
  EXPECT_FALSE(Run("return null;").second);
}

TEST_F(InterpreterTest, ProgramResultsAndFailures) {
  ProgramMessageToDevice program;
  program.ProgramId = "p-1";
  program.Blockly.Code = "return JSON.stringify({messages: ['ok']});";
  auto handled = interpreter_->HandleProgram(platform::WithTimeout(platform::Context(), 30s), program);
  ASSERT_TRUE(handled.has_value());
  auto r = *handled;
  EXPECT_EQ(r.ProgramId, "p-1");
  EXPECT_EQ(r.Language, "Blockly");
  EXPECT_EQ(r.Messages, (std::vector<std::string>{"ok"}));
  program.Blockly.Code = "}";
  handled = interpreter_->HandleProgram(platform::WithTimeout(platform::Context(), 30s), program);
  ASSERT_TRUE(handled.has_value());
  r = *handled;
  EXPECT_EQ(r.ErrorJs.rfind("обработчик blockly программы: интерпретатор JS вернул ошибку при выполнении blockly "
                            "программы: javascript error vm.Run: SyntaxError",
                            0),
            0u)
      << r.ErrorJs;
}

// A caller that gave up while its script waited for the run lock: the script
// never runs, not even after the running one ends.
TEST_F(InterpreterTest, AbandonedScriptNeverRuns) {
  BlocklyInterpreter::Result first;
  std::thread runner([&] { first = Run("PWM_ResetAll(1); while(true){}"); });
  AwaitEntered();
  const auto ctx = platform::WithCancel(platform::Context());
  BlocklyInterpreter::Result second;
  std::thread waiter([&] { second = interpreter_->Interpret(ctx, "PWM_ResetPort(99, 99);"); });
  ctx.Cancel();
  waiter.join();
  EXPECT_TRUE(second.second);
  interpreter_->StopVM();
  runner.join();
  EXPECT_FALSE(Run("return null;").second);
  for (const auto& call : fake_->Calls()) EXPECT_NE(call.method, "QX_SDK_Sigmod_PWM_ResetPort");
}

// After a stop has reset the client, a binding halts the run instead of
// calling a client the run did not start with.
TEST_F(InterpreterTest, BindingAfterResetEndsTheRun) {
  BlocklyInterpreter::Result got;
  std::thread runner([&] { got = Run("PWM_ResetAll(1); Wait(1e30); PWM_ResetPort(5, 5);"); });
  AwaitEntered();
  interpreter_->StopVM();
  runner.join();
  EXPECT_EQ(got.second.Message(), "javascript error vm.Run: программа остановлена");
  for (const auto& call : fake_->Calls()) EXPECT_NE(call.method, "QX_SDK_Sigmod_PWM_ResetPort");
}

}  // namespace
}  // namespace gripton_remote_control::program_handler::blockly::interpreter
