// The JavaScript VM that runs Blockly programs: an ECMAScript engine on a
// thread of its own, into which native functions are bound under global
// names, and which another thread can halt between steps of a script, even
// one that never calls a native function. The engine's headers stay behind
// this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace qx_sdk_blockly::blockly_module::vm {

// How a native function wants each argument converted (one letter per
// position, in a signature text such as "isb"): 'i' an integer (ToNumber,
// truncated toward zero and saturated into 64 bits; NaN gives 0), 's' a string
// (ToString, as UTF-8), 'b' a Boolean (ToBoolean). A missing argument is
// converted from undefined.
struct Arg {
  int64_t i = 0;
  std::string s;
  bool b = false;
};

using Bytes = std::vector<uint8_t>;
// A value handed back to JavaScript: undefined, a number, a string, or an
// array of numbers 0..255.
using Value = std::variant<std::monostate, double, std::string, Bytes>;

// What a native function answers: a plain object with these properties, in
// this order, or a halt of the whole run with a reason.
struct Reply {
  std::vector<std::pair<std::string, Value>> object;
  std::optional<std::string> halt;
};

using Native = std::function<Reply(std::span<const Arg> args)>;

// The longest completion text taken from a script, in UTF-16 code units. A
// result is a small record: a longer text would only be copied, at up to
// three bytes a unit, on its way to a JSON decoder that refuses it anyway.
inline constexpr size_t kMaxCompletionLength = 16u << 20;

// The end of one script.
struct Outcome {
  // A syntax error or an uncaught exception, as text.
  platform::Error err;
  // Halted by Interrupt or by a native function's halt; no completion value.
  bool halted = false;
  std::string haltReason;
  // The completion value: undefined, or its text form (ToString, UTF-8 with
  // unpaired surrogates replaced). A value whose ToString throws, or whose
  // text is longer than kMaxCompletionLength, gives completionErr instead.
  bool undefinedCompletion = true;
  std::string completion;
  platform::Error completionErr;
};

class Vm {
 public:
  // A VM with its own thread and global object. Fails when the engine cannot
  // make a context.
  static std::expected<std::unique_ptr<Vm>, platform::Error> New();
  // Ends the VM's thread (after the script it may be running) and joins it.
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Binds `fn` as the global function `name`, replacing an earlier one of
  // that name; `signature` gives the argument conversions (see Arg).
  platform::Error Set(std::string_view name, std::string_view signature, Native fn);

  // Runs a script as a whole program on the VM's thread and waits for its
  // end. Global state stays for the next script. A pending halt (Interrupt
  // not yet cleared) stops the script at its first step.
  Outcome Run(std::string_view script);

  // Collects the garbage of earlier scripts (on the VM's thread, between
  // scripts): after a script that failed, for one that ran out of memory.
  void CollectGarbage();

  // From any thread: halt the running script at its next step (loops check
  // too, so `while(true){}` ends); natives called afterwards do not run. The
  // halt stays requested until ClearInterrupt.
  void Interrupt(std::string reason);
  void ClearInterrupt();
  bool Interrupted() const;

 private:
  struct Impl;
  explicit Vm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The integer conversion of Arg: truncation toward zero, saturating at the
// ends of the 64-bit range, NaN -> 0.
int64_t SaturatingInt64(double v);

}  // namespace qx_sdk_blockly::blockly_module::vm
