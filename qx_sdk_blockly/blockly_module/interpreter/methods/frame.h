// The call frame of the bound functions: argument conversion, the SDK client
// of the run, the error rule of the SDK replies and the result object.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/chan.h"
#include "platform/gofmt.h"
#include "qx_sdk_blockly/blockly_module/interpreter/methods/method.h"
#include "qx_sdk_blockly/blockly_module/vm/vm.h"
#include "qxsdk_client/launcher/client_rpc.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {

// The text of a stopped run.
inline constexpr std::string_view kProgramStopped = "программа остановлена";

// Closed by the interpreter's stop; Wait and WaitActions watch it.
using StopChan = platform::RecvChan<std::monostate>;

// What the bindings of one run share.
struct Run {
  vm::Vm* vm = nullptr;
  StopChan stopCh;
  // The SDK client the run started with. A binding that finds the shared
  // client empty or replaced (a stop reset it, another part of the program
  // started a new plugin) halts the run instead of calling: the program's
  // descriptors mean nothing to another plugin. Weak: a reset client is
  // not kept alive by the bindings, and an expired one matches nothing.
  std::weak_ptr<qxsdk_client::launcher::ClientRPC> client;
};

// Whether a failed call with code 0 is the binding's error or counts as success.
enum class CallError { Reported, Ignored };

// One JavaScript call of a binding, as its core sees it.
class Call {
 public:
  Call(const Run& run, std::span<const vm::Arg> args) : run_(run), args_(args) {}

  int64_t I(size_t pos) const { return args_[pos].i; }
  // The integer cut to its low eight bits.
  uint8_t U8(size_t pos) const { return static_cast<uint8_t>(args_[pos].i); }
  const std::string& S(size_t pos) const { return args_[pos].s; }
  bool B(size_t pos) const { return args_[pos].b; }
  StopChan stopCh() const { return run_.stopCh; }

  // The SDK interface of the run's client, read afresh. Ends the call (and
  // the run) when the shared client is empty or is not the run's.
  qxsdk_client::proto::VexoSdkApi& Api();

  // Applies the reply rule: a nonzero code sets Error to
  // "<label> errorCode:%d - errorText:%s" and ends the sequence (false); a
  // call error with code 0 ends it when reported (its text in Error) and is
  // passed over when ignored.
  template <class R>
  bool Step(const R& r, std::string_view label, CallError policy) {
    if (r.errorCode != 0) {
      Fail(platform::GoSprintf("%s errorCode:%d - errorText:%s", label, r.errorCode, r.errorText));
      return false;
    }
    if (r.callError && policy == CallError::Reported) {
      Fail(r.callError.Message());
      return false;
    }
    return true;
  }

  // Ends the whole run the way a stop does.
  [[noreturn]] void Halt(std::string reason);

  void Fail(std::string text) { result.Error = std::move(text); }

  ResultValue result;

 private:
  const Run& run_;
  std::span<const vm::Arg> args_;
  std::shared_ptr<qxsdk_client::launcher::ClientRPC> held_;  // kept for the call
};

// A binding core: fills call.result (Data even on failure).
using Core = void (*)(Call& call);

// One row of the binding table.
struct Binding {
  std::string_view type;       // the record type
  std::string_view name;       // the global function name
  std::string_view signature;  // argument conversions (vm::Arg)
  Core core;
};

// The frame around a core: refuses at once when the run is halted, converts
// the result record, and turns a halt of the core into a halt of the run.
vm::Reply Invoke(const Run& run, const Binding& binding, std::span<const vm::Arg> args);

// The record the interpreter holds for every binding.
class Method final : public IMethod {
 public:
  Method(const Run& run, const Binding& binding) : run_(run), binding_(binding) {}
  platform::Error SetFunction() override;
  const Binding& binding() const { return binding_; }

 private:
  Run run_;
  const Binding& binding_;
};

// The colour text of the LED blocks: characters 2-3 red, 4-5 green, the rest
// blue, each hexadecimal (sign allowed; not a number gives 0, too large
// saturates). False for a text shorter than five bytes.
struct Rgb {
  int64_t r = 0, g = 0, b = 0;
};
bool ParseColor(std::string_view text, Rgb& out);

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
