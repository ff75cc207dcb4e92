// SpiderMonkey behind vm.h. Only this file includes the engine's headers.
#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/AllocPolicy.h>
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/GCVector.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>

#include <atomic>
#include <cstdlib>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/chan.h"
#include "qx_sdk_blockly/blockly_module/vm/vm.h"

namespace qx_sdk_blockly::blockly_module::vm {
namespace {

// The engine is set up once per process and never shut down: VMs made later
// (and tests making several) share it.
std::mutex& LiveMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Not shut down, the engine's static state crashes the library's own
// destructors at exit, so it is shut down before them. A VM still alive then
// (the process-wide one) is idle or is halted first; its context is left to
// the process's end.
struct LiveVm {
  std::atomic<bool>* halt;
  JSContext* cx;
};
auto* live_vms = new std::vector<LiveVm>;  // guarded by LiveMu()

void ShutDownEngine() {
  std::lock_guard lk(LiveMu());
  for (const LiveVm& vm : *live_vms) {
    vm.halt->store(true);
    JS_RequestInterruptCallback(vm.cx);
  }
  JS_ShutDown();
}

void AddLive(std::atomic<bool>* halt, JSContext* cx) {
  std::lock_guard lk(LiveMu());
  live_vms->push_back(LiveVm{halt, cx});
}

void RemoveLive(JSContext* cx) {
  std::lock_guard lk(LiveMu());
  std::erase_if(*live_vms, [cx](const LiveVm& vm) { return vm.cx == cx; });
}

bool EngineReady() {
  static const bool ok = [] {
    if (!JS_Init()) return false;
    std::atexit(ShutDownEngine);
    return true;
  }();
  return ok;
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// The VM thread's stack is the default 8 MiB; deep recursion in a script
// must end in a catchable "too much recursion", never overrun it.
constexpr size_t kNativeStackQuota = 4 * 1024 * 1024;

using Task = std::function<void()>;

std::string Utf8(JSContext* cx, JSString* str) {
  if (!str) return {};
  JS::RootedString s(cx, str);
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
  if (!chars) {
    JS_ClearPendingException(cx);
    return {};
  }
  return chars.get();
}

// The text of the pending exception (cleared), with its line when it is an
// error object.
std::string TakeException(JSContext* cx) {
  JS::RootedValue exc(cx);
  if (!JS_GetPendingException(cx, &exc)) {
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  JS_ClearPendingException(cx);
  std::string text;
  JS::RootedString str(cx, JS::ToString(cx, exc));
  if (str) {
    text = Utf8(cx, str);
  } else {
    JS_ClearPendingException(cx);
    text = "uncaught exception";
  }
  if (exc.isObject()) {
    JS::RootedObject obj(cx, &exc.toObject());
    if (JSErrorReport* report = JS_ErrorFromException(cx, obj)) {
      text += " at line " + std::to_string(report->lineno) + ":" + std::to_string(report->column + 1);
    }
  }
  return text;
}

// The promise jobs (reactions, async function steps) a script queues. The
// engine has no queue of its own unless given one: without it, the first
// promise reaction of a script ends the process. The jobs run once the
// script has finished, in order, with those they queue in turn; a halt ends
// them and drops the rest.
class PromiseJobs final : public JS::JobQueue {
 public:
  using Halted = std::function<bool()>;

  PromiseJobs(JSContext* cx, Halted halted) : queue_(cx), running_(cx), halted_(std::move(halted)) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }

  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (!queue_.get().append(job.get())) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }

  void runJobs(JSContext* cx) override { (void)Drain(cx); }

  bool empty() const override { return queue_.get().empty(); }

  // Runs the queued jobs; false when a halt ended them (the rest are
  // dropped). A job's own exception is dropped too: a reaction that throws
  // rejects its promise instead, so only the engine's failures (out of
  // memory, too much recursion) reach here, and they end that job only.
  // The jobs run in rounds, each taking what the one before queued, so a
  // chain that queues one job per job holds one at a time.
  bool Drain(JSContext* cx) {
    if (draining_) return true;  // a job asked for the queue: it is running already
    draining_ = true;
    bool completed = true;
    while (completed && !queue_.get().empty()) {
      std::swap(running_.get(), queue_.get());
      for (size_t i = 0; i < running_.get().length(); ++i) {
        if (halted_()) {
          completed = false;
          break;
        }
        JS::RootedObject job(cx, running_.get()[i]);
        JSAutoRealm ar(cx, job);
        JS::RootedValue rval(cx);
        if (JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &rval)) continue;
        if (!JS_IsExceptionPending(cx)) {
          // Ended uncatchably: a halt.
          completed = false;
          break;
        }
        JS_ClearPendingException(cx);
      }
      running_.get().clear();
    }
    Clear();
    draining_ = false;
    return completed;
  }

  // Drops what is queued.
  void Clear() {
    queue_.get().clearAndFree();
    running_.get().clearAndFree();
  }

 private:
  // No debugger runs in this engine, so the queue is never set aside.
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return nullptr; }

  using Jobs = JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>;
  JS::PersistentRooted<Jobs> queue_;
  JS::PersistentRooted<Jobs> running_;  // the round in progress
  const Halted halted_;
  bool draining_ = false;
};

}  // namespace

int64_t SaturatingInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; every double at or above it saturates.
  constexpr double kTop = 9223372036854775808.0;
  if (v >= kTop) return std::numeric_limits<int64_t>::max();
  if (v <= -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

struct Vm::Impl {
  struct Entry {
    std::string signature;
    Native fn;
  };

  // Owned by the VM thread.
  JSContext* cx = nullptr;
  JS::PersistentRootedObject* global = nullptr;
  std::unique_ptr<PromiseJobs> jobs;  // set up with the context, VM thread only
  std::vector<Entry> natives;             // VM thread only
  std::map<std::string, int> nativeIndex;  // VM thread only
  std::string nativeHalt;                 // a native's halt reason, VM thread only

  std::atomic<bool> halt{false};
  std::mutex reasonMu;
  std::string haltReason;  // guarded by reasonMu

  platform::Chan<Task> tasks;
  std::thread thread;

  // Runs `task` on the VM thread and waits for it.
  void Do(Task task) {
    platform::Chan<bool> done(1);
    tasks.Send([&task, done] {
      task();
      done.Send(true);
    });
    done.Recv();
  }

  static bool OnInterrupt(JSContext* cx) {
    auto* self = static_cast<Impl*>(JS_GetContextPrivate(cx));
    // Returning false ends the script uncatchably: no catch or finally runs.
    return !self->halt.load();
  }

  static bool Trampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* self = static_cast<Impl*>(JS_GetContextPrivate(cx));
    if (self->halt.load()) return false;
    const int index = js::GetFunctionNativeReserved(&args.callee(), 0).toInt32();
    const Entry& entry = self->natives.at(index);
    std::vector<Arg> conv(entry.signature.size());
    for (size_t i = 0; i < entry.signature.size(); ++i) {
      JS::HandleValue v = args.get(i);
      switch (entry.signature[i]) {
        case 'i': {
          double d = 0;
          if (!JS::ToNumber(cx, v, &d)) return false;
          conv[i].i = SaturatingInt64(d);
          break;
        }
        case 's': {
          JS::RootedString s(cx, JS::ToString(cx, v));
          if (!s) return false;
          conv[i].s = Utf8(cx, s);
          break;
        }
        default:
          conv[i].b = JS::ToBoolean(v);
          break;
      }
    }
    Reply reply;
    try {
      reply = entry.fn(conv);
    } catch (const std::exception& e) {
      // Nothing may unwind through the engine's frames.
      reply.halt = std::string("native function failed: ") + e.what();
    } catch (...) {
      reply.halt = "native function failed";
    }
    if (reply.halt) {
      self->nativeHalt = *reply.halt;
      return false;
    }
    JS::RootedObject obj(cx, JS_NewPlainObject(cx));
    if (!obj) return false;
    for (const auto& [name, value] : reply.object) {
      JS::RootedValue v(cx);
      if (std::holds_alternative<double>(value)) {
        v.setNumber(std::get<double>(value));
      } else if (const auto* s = std::get_if<std::string>(&value)) {
        JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s->data(), s->size()));
        if (!str) return false;
        v.setString(str);
      } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
        JS::RootedObject arr(cx, JS::NewArrayObject(cx, bytes->size()));
        if (!arr) return false;
        for (size_t k = 0; k < bytes->size(); ++k) {
          if (!JS_SetElement(cx, arr, static_cast<uint32_t>(k), static_cast<int32_t>((*bytes)[k]))) return false;
        }
        v.setObject(*arr);
      }
      if (!JS_DefineProperty(cx, obj, name.c_str(), v, JSPROP_ENUMERATE)) return false;
    }
    args.rval().setObject(*obj);
    return true;
  }

  void Loop() {
    for (;;) {
      auto task = tasks.Recv();
      if (!task.ok()) break;
      (*task)();
    }
    jobs.reset();
    delete global;
    if (cx) JS_DestroyContext(cx);
  }

  platform::Error Setup() {
    if (!EngineReady()) return platform::Error::New("javascript engine cannot be initialised");
    cx = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (!cx) return platform::Error::New("javascript context cannot be made");
    JS_SetNativeStackQuota(cx, kNativeStackQuota);
    jobs = std::make_unique<PromiseJobs>(cx, [this] { return halt.load() || !nativeHalt.empty(); });
    JS::SetJobQueue(cx, jobs.get());
    if (!JS::InitSelfHostedCode(cx)) return platform::Error::New("javascript self-hosted code cannot be set up");
    JS_SetContextPrivate(cx, this);
    JS_AddInterruptCallback(cx, &Impl::OnInterrupt);
    JS::RealmOptions options;
    JS::RootedObject g(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!g) return platform::Error::New("javascript global object cannot be made");
    {
      JSAutoRealm ar(cx, g);
      if (!JS::InitRealmStandardClasses(cx)) return platform::Error::New("javascript standard classes cannot be set up");
    }
    global = new JS::PersistentRootedObject(cx, g);
    return {};
  }

  platform::Error SetOnThread(const std::string& name, std::string_view signature, Native fn) {
    JSAutoRealm ar(cx, *global);
    int index;
    if (auto it = nativeIndex.find(name); it != nativeIndex.end()) {
      index = it->second;
      natives[index] = Entry{std::string(signature), std::move(fn)};
    } else {
      index = static_cast<int>(natives.size());
      natives.push_back(Entry{std::string(signature), std::move(fn)});
      nativeIndex.emplace(name, index);
    }
    JSFunction* f = js::NewFunctionWithReserved(cx, &Impl::Trampoline, static_cast<unsigned>(signature.size()), 0,
                                                name.c_str());
    if (!f) return platform::Error::New(TakeException(cx));
    JS::RootedObject fobj(cx, JS_GetFunctionObject(f));
    js::SetFunctionNativeReserved(fobj, 0, JS::Int32Value(index));
    JS::RootedValue fval(cx, JS::ObjectValue(*fobj));
    if (!JS_DefineProperty(cx, *global, name.c_str(), fval, JSPROP_ENUMERATE)) {
      return platform::Error::New(TakeException(cx));
    }
    return {};
  }

  std::string HaltReason() {
    std::lock_guard lk(reasonMu);
    return haltReason;
  }

  void MarkHalted(Outcome& out) {
    out.halted = true;
    out.undefinedCompletion = true;
    out.completion.clear();
    if (!nativeHalt.empty()) {
      out.haltReason = nativeHalt;
    } else if (halt.load()) {
      out.haltReason = HaltReason();
    } else {
      out.haltReason = "script terminated";
    }
  }

  Outcome RunOnThread(std::string_view script) {
    nativeHalt.clear();
    jobs->Clear();
    Outcome out = EvaluateOnThread(script);
    // The promise jobs the script queued run once it has finished; a halt
    // among them halts the run. A script that failed leaves its jobs unrun.
    if (!out.err && !out.halted && !jobs->Drain(cx)) MarkHalted(out);
    jobs->Clear();
    return out;
  }

  Outcome EvaluateOnThread(std::string_view script) {
    Outcome out;
    JSAutoRealm ar(cx, *global);
    auto halted = [&] { MarkHalted(out); };
    JS::CompileOptions opts(cx);
    opts.setFileAndLine("program", 1);
    JS::SourceText<mozilla::Utf8Unit> src;
    if (!src.init(cx, script.data(), script.size(), JS::SourceOwnership::Borrowed)) {
      out.err = platform::Error::New(TakeException(cx));
      return out;
    }
    JS::RootedValue rval(cx);
    // A halt requested before the first step ends the script there.
    if (halt.load()) JS_RequestInterruptCallback(cx);
    if (!JS::Evaluate(cx, opts, src, &rval)) {
      if (JS_IsExceptionPending(cx) && nativeHalt.empty()) {
        out.err = platform::Error::New(TakeException(cx));
      } else {
        JS_ClearPendingException(cx);
        halted();
      }
      return out;
    }
    if (rval.isUndefined()) return out;
    out.undefinedCompletion = false;
    JS::RootedString str(cx, JS::ToString(cx, rval));
    if (!str) {
      if (JS_IsExceptionPending(cx)) {
        out.completionErr = platform::Error::New("the completion value has no text: " + TakeException(cx));
      } else {
        halted();
      }
      return out;
    }
    if (const size_t length = JS_GetStringLength(str); length > kMaxCompletionLength) {
      out.completionErr = platform::Error::New("the completion value is too long: " + std::to_string(length) +
                                               " characters (at most " + std::to_string(kMaxCompletionLength) + ")");
      return out;
    }
    out.completion = Utf8(cx, str);
    JS_MaybeGC(cx);
    return out;
  }
};

Vm::Vm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<Vm>, platform::Error> Vm::New() {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->Loop(); });
  platform::Error err;
  raw->Do([&] { err = raw->Setup(); });
  std::unique_ptr<Vm> vm(new Vm(std::move(impl)));
  if (err) return std::unexpected(err);
  AddLive(&raw->halt, raw->cx);
  return vm;
}

Vm::~Vm() {
  if (impl_->cx) RemoveLive(impl_->cx);
  impl_->tasks.Close();
  impl_->thread.join();
}

platform::Error Vm::Set(std::string_view name, std::string_view signature, Native fn) {
  for (char c : signature) {
    if (c != 'i' && c != 's' && c != 'b') {
      return platform::Error::New("unknown argument kind in the signature of " + std::string(name));
    }
  }
  platform::Error err;
  std::string n(name);
  impl_->Do([&] { err = impl_->SetOnThread(n, signature, std::move(fn)); });
  return err;
}

Outcome Vm::Run(std::string_view script) {
  Outcome out;
  impl_->Do([&] { out = impl_->RunOnThread(script); });
  return out;
}

void Vm::CollectGarbage() {
  impl_->Do([&] {
    if (JS_IsExceptionPending(impl_->cx)) JS_ClearPendingException(impl_->cx);
    JS_GC(impl_->cx);
  });
}

void Vm::Interrupt(std::string reason) {
  {
    std::lock_guard lk(impl_->reasonMu);
    impl_->haltReason = std::move(reason);
  }
  impl_->halt.store(true);
  JS_RequestInterruptCallback(impl_->cx);
}

void Vm::ClearInterrupt() { impl_->halt.store(false); }

bool Vm::Interrupted() const { return impl_->halt.load(); }

}  // namespace qx_sdk_blockly::blockly_module::vm
