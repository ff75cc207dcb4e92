/*
 * Runs small scripts through the public VM interface and checks the completion text, error or halt
 * that comes back. Values cross between C++ and JavaScript through natives bound with Set, which
 * run on the VM's thread while the caller waits in Run. The halt tests need a second thread for
 * Run, and a one-slot channel tells them when the script is inside its loop. Many tests end with a
 * further script on the same VM, to show that an error or halt leaves it usable.
 */
#include "qx_sdk_blockly/blockly_module/vm/vm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "platform/chan.h"

namespace qx_sdk_blockly::blockly_module::vm {
namespace {

std::unique_ptr<Vm> MakeVm() {
  auto vm = Vm::New();
  EXPECT_TRUE(vm.has_value());
  return std::move(*vm);
}

// The literal 9223372036854775807.0 has no exact double and rounds to 2^63, so it takes the
// saturating branch and still gives kMax. NaN must be caught before the range checks, as it
// compares false with both bounds.
TEST(SaturatingInt64, Table) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    double in;
    int64_t want;
  } cases[] = {
      {0, 0},        {-0.0, 0},     {1.9, 1},      {-1.9, -1},   {std::nan(""), 0}, {1e30, kMax},
      {-1e30, kMin}, {INFINITY, kMax}, {-INFINITY, kMin}, {9223372036854775807.0, kMax}, {-1, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(SaturatingInt64(c.in), c.want) << c.in;
}

TEST(Vm, CompletionValueAndGlobalsStay) {
  auto vm = MakeVm();
  auto out = vm->Run("var kept = 41; (function(){ return JSON.stringify({a: kept + 1}); })();");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_FALSE(out.undefinedCompletion);
  EXPECT_EQ(out.completion, "{\"a\":42}");
  // A top-level var is a property of the global object, which outlives the run.
  out = vm->Run("kept");
  EXPECT_EQ(out.completion, "41");
  out = vm->Run("(function(){})()");
  EXPECT_TRUE(out.undefinedCompletion);
  // Unpaired surrogates reach the caller replaced, never as invalid UTF-8.
  out = vm->Run("'a\\ud800b'");
  // The lone surrogate becomes U+FFFD, bytes EF BF BD. The literal is split because b is a hex
  // digit and would otherwise be read as part of the last escape.
  EXPECT_EQ(out.completion, "a\xEF\xBF\xBD" "b");
  out = vm->Run("({toString: function(){ throw new Error('no text'); }})");
  EXPECT_TRUE(out.completionErr);
  EXPECT_NE(out.completionErr.Message().find("no text"), std::string::npos);
  // A text up to the bound is taken; one beyond it is refused, never copied.
  const std::string longest = std::to_string(kMaxCompletionLength);
  // The bound counts UTF-16 units, not bytes: é is one unit but two UTF-8 bytes, so 16777216 units
  // pass and give 33554432 bytes.
  out = vm->Run("'\\u00e9'.repeat(" + longest + ")");
  EXPECT_FALSE(out.completionErr);
  EXPECT_EQ(out.completion.size(), 2 * kMaxCompletionLength);
  out = vm->Run("'x'.repeat(" + longest + " + 1)");
  ASSERT_TRUE(out.completionErr);
  EXPECT_NE(out.completionErr.Message().find("too long"), std::string::npos) << out.completionErr.Message();
  EXPECT_TRUE(out.completion.empty());
  EXPECT_EQ(vm->Run("'next'").completion, "next");
}

TEST(Vm, SyntaxErrorsAndExceptionsAreErrors) {
  auto vm = MakeVm();
  // The // comments out the closing brace, so the script fails to compile and nothing of it runs.
  auto out = vm->Run("(function(){ return 1; // })();");
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.Message().find("SyntaxError"), std::string::npos) << out.err.Message();
  out = vm->Run("\n\nundefinedName()");
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.Message().find("ReferenceError"), std::string::npos) << out.err.Message();
  EXPECT_NE(out.err.Message().find("line 3"), std::string::npos) << out.err.Message();
  // Endless recursion must hit the engine's stack quota and throw a catchable error before the
  // thread's real stack runs out.
  out = vm->Run("function f(){ return f(); } try { f(); 'no' } catch (e) { 'caught' }");
  EXPECT_EQ(out.completion, "caught");
}

TEST(Vm, NativesConvertArgumentsAsJavaScriptDoes) {
  auto vm = MakeVm();
  // Written on the VM's thread and read here without a lock, which works because Run returns only
  // after the script has ended.
  std::vector<Arg> seen;
  ASSERT_FALSE(vm->Set("Probe", "isb", [&](std::span<const Arg> args) {
    // Copied, because the span points at arguments that last only for this call.
    seen.assign(args.begin(), args.end());
    return Reply{{{"Data", 7.0}, {"Error", std::string("")}, {"Bytes", Bytes{0, 255}}, {"None", std::monostate{}}}, {}};
  }));
  // A monostate value still defines its property, so None is undefined and yet present in the
  // object.
  auto out = vm->Run("var r = Probe('12', 5, 0); [r.Data, r.Error === '', r.Bytes.length, r.Bytes[1], r.None === undefined, 'None' in r].join()");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.completion, "7,true,2,255,true,true");
  EXPECT_EQ(seen[0].i, 12);
  EXPECT_EQ(seen[1].s, "5");
  EXPECT_FALSE(seen[2].b);
  // Missing arguments convert from undefined: NaN and so 0, the text "undefined", and false.
  out = vm->Run("Probe()");
  EXPECT_EQ(seen[0].i, 0);
  EXPECT_EQ(seen[1].s, "undefined");
  EXPECT_FALSE(seen[2].b);
  out = vm->Run("Probe(NaN, null, 'x'); ");
  EXPECT_EQ(seen[0].i, 0);
  EXPECT_EQ(seen[1].s, "null");
  EXPECT_TRUE(seen[2].b);
  out = vm->Run("Probe(-1e30, 1.5, {})");
  EXPECT_EQ(seen[0].i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(seen[1].s, "1.5");
  // A conversion that throws is the script's own exception.
  out = vm->Run("try { Probe({valueOf: function(){ throw 'v'; }}); 'no' } catch (e) { e }");
  EXPECT_EQ(out.completion, "v");
  // Rebinding replaces the function.
  ASSERT_FALSE(vm->Set("Probe", "", [](std::span<const Arg>) { return Reply{{{"Data", 8.0}}, {}}; }));
  // An empty signature converts no arguments.
  EXPECT_EQ(vm->Run("Probe().Data").completion, "8");
}

TEST(Vm, NativeHaltEndsTheRunUncatchably) {
  auto vm = MakeVm();
  ASSERT_FALSE(vm->Set("Fault", "", [](std::span<const Arg>) { return Reply{{}, std::string("bad colour")}; }));
  // The native's halt returns to the engine with no exception pending, so neither catch nor
  // finally runs and err stays empty.
  auto out = vm->Run("try { Fault(); } catch (e) {} finally { 'finally ran' }");
  EXPECT_TRUE(out.halted);
  EXPECT_EQ(out.haltReason, "bad colour");
  EXPECT_FALSE(out.err);
  // No ClearInterrupt is needed: a native's halt reason is cleared at the start of each run,
  // unlike one requested by Interrupt.
  EXPECT_EQ(vm->Run("1+1").completion, "2");
}

// Halted from another thread: the loop, its catch and its finally never
// finish; the next script runs normally.
TEST(Vm, InterruptHaltsEndlessLoops) {
  auto vm = MakeVm();
  platform::Chan<bool> entered(1);
  ASSERT_FALSE(vm->Set("Entered", "", [&](std::span<const Arg>) {
    // TrySend, so that a full channel cannot block the VM's thread.
    entered.TrySend(true);
    return Reply{};
  }));
  for (const char* script : {"Entered(); while(true){}", "Entered(); try{while(1){}}catch(e){while(1){}}",
                             "Entered(); try{while(1){}}finally{while(1){}}", "Entered(); for(;;){ Math.sqrt(2); }"}) {
    Outcome out;
    std::thread runner([&] { out = vm->Run(script); });
    // Waiting for the token makes the halt arrive while the script is running, not before its
    // first step.
    ASSERT_TRUE(entered.RecvFor(std::chrono::seconds(30)).ok());
    vm->Interrupt("halt");
    runner.join();
    EXPECT_TRUE(out.halted) << script;
    EXPECT_EQ(out.haltReason, "halt");
    // Natives refuse while the halt stands; a cleared halt lets scripts run.
    EXPECT_TRUE(vm->Run("Entered()").halted);
    vm->ClearInterrupt();
    auto next = vm->Run("Entered(); 'next'");
    EXPECT_EQ(next.completion, "next") << script;
    // The 'next' script called Entered too; its token must go, or the following round would
    // interrupt before its own script had started.
    entered.TryRecv();
  }
}

// Promise reactions and async functions run once the script has finished,
// as in any JavaScript host; their failures are not the script's.
TEST(Vm, PromiseReactionsRunAfterTheScript) {
  auto vm = MakeVm();
  struct Case {
    const char* script;
    const char* completion;
    const char* after;  // evaluated by the next run
    const char* want;
  } cases[] = {
      {"var order = ['sync']; Promise.resolve().then(function(){ order.push('then'); }); order.push('end'); 'done'",
       "done", "order.join()", "sync,end,then"},
      {"var got = 0; (async function(){ got = await 7; got += await Promise.resolve(1); })(); got", "0", "got", "8"},
      {"var chained = ''; new Promise(function(r){ r('a'); }).then(function(v){ return v + 'b'; })"
       ".then(function(v){ chained = v; }); 'x'",
       "x", "chained", "ab"},
      {"Promise.reject(new Error('nobody listens')); 'ok'", "ok", "1", "1"},
      {"var late = 0; Promise.resolve().then(function(){ throw new Error('late'); });"
       "Promise.resolve().then(function(){ late = 1; }); 'ok'",
       "ok", "late", "1"},
  };
  // The completion is taken before the promise jobs run, and their effects show in the next run:
  // got completes as 0, then becomes 7 + 1 = 8.
  for (const auto& c : cases) {
    auto out = vm->Run(c.script);
    ASSERT_FALSE(out.err) << c.script << ": " << out.err.Message();
    EXPECT_FALSE(out.halted) << c.script;
    EXPECT_EQ(out.completion, c.completion) << c.script;
    EXPECT_EQ(vm->Run(c.after).completion, c.want) << c.script;
  }
}

// A reaction that never ends is halted as a script is; what it left queued
// never runs, and the next script runs normally.
TEST(Vm, InterruptHaltsEndlessReactions) {
  auto vm = MakeVm();
  platform::Chan<bool> entered(1);
  ASSERT_FALSE(vm->Set("Entered", "", [&](std::span<const Arg>) {
    entered.TrySend(true);
    return Reply{};
  }));
  // The first two loop inside a reaction with another queued behind it that would set left to 1.
  // In the third each reaction ends but queues the next, so the queue never empties.
  for (const char* script :
       {"var left = 0; Promise.resolve().then(function(){ Entered(); while(true){} });"
        "Promise.resolve().then(function(){ left = 1; }); 'queued'",
        "var left = 0; (async function(){ await null; Entered(); for(;;){} })();"
        "Promise.resolve().then(function(){ left = 1; });",
        "var left = 0; function again(){ Entered(); left = 0; return Promise.resolve().then(again); } again();"}) {
    Outcome out;
    std::thread runner([&] { out = vm->Run(script); });
    ASSERT_TRUE(entered.RecvFor(std::chrono::seconds(30)).ok()) << script;
    vm->Interrupt("halt");
    runner.join();
    EXPECT_TRUE(out.halted) << script;
    EXPECT_EQ(out.haltReason, "halt");
    // Must precede the next runs, which would otherwise be halted at once.
    vm->ClearInterrupt();
    // Still 0, so the reaction queued behind the endless one was dropped, not carried into this
    // run.
    EXPECT_EQ(vm->Run("left").completion, "0") << script;
    EXPECT_EQ(vm->Run("'next'").completion, "next") << script;
    // The third script calls Entered repeatedly and can refill the slot after the wait above took
    // its token.
    entered.TryRecv();
  }
}

}  // namespace
}  // namespace qx_sdk_blockly::blockly_module::vm

namespace qx_sdk_blockly::blockly_module::vm {
namespace {
// The process-wide VM of the program is never destroyed; the process must
// still end cleanly with it alive.
TEST(Vm, ProcessEndsWithALiveVm) {
  // Releasing the pointer means the destructor never runs, so the VM is still registered as live
  // when the exit handler shuts the engine down. The test proper is that the process then exits
  // normally, after this body has passed.
  static Vm* leaked = Vm::New()->release();
  EXPECT_EQ(leaked->Run("1").completion, "1");
}
}  // namespace
}  // namespace qx_sdk_blockly::blockly_module::vm
