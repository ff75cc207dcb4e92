/*
 * Carries a script's call to its binding core and the outcome back to the VM. SetFunction
 * registers a function that ends in Invoke, which runs the core on a Call and turns its result
 * into a Data and Error object. A core reaches the SDK through Api, which throws to halt the
 * program when the client is gone or is no longer the one the run began with.
 */
#include "qx_sdk_blockly/blockly_module/interpreter/methods/frame.h"

#include <charconv>
#include <limits>

#include "qx_sdk_blockly/app/wrapper/client.h"

namespace qx_sdk_blockly::blockly_module::interpreter::methods {
namespace {

// Carries a halt from deep in a core to the frame; never leaves Invoke.
struct HaltRun {
  std::string reason;
};

vm::Value ToValue(const Data& d) {
  // Script numbers are doubles, so integers beyond 2^53 may be rounded.
  if (const auto* i = std::get_if<int64_t>(&d)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(&d)) return *f;
  if (const auto* b = std::get_if<vm::Bytes>(&d)) return *b;
  return std::monostate{};
}

// strconv.ParseInt(s, 16, 64): optional sign, hexadecimal digits only; out
// of range saturates; anything else is not a number (0).
int64_t ParseHex(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    // The shift below would lose the top four bits. Scanning goes on regardless, because a later
    // invalid character must still give 0.
    if (v > (std::numeric_limits<uint64_t>::max() >> 4)) overflow = true;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (overflow || v > kMax + 1) return std::numeric_limits<int64_t>::min();
    // 2^63 has no positive int64_t form to negate, so the minimum is returned directly.
    return v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  }
  if (overflow || v > kMax) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

}  // namespace

qxsdk_client::proto::VexoSdkApi& Call::Api() {
  auto client = app::wrapper::Client();
  if (!client) Halt("SDK client has been reset");
  // An expired weak pointer locks to null and so also counts as replaced.
  if (client != run_.client.lock()) Halt("SDK client has been replaced since the program started");
  // Keeps the client alive while the core uses the returned reference, even if the slot is emptied
  // meanwhile.
  held_ = std::move(client);
  return *held_->VexoSdkApi;
}

void Call::Halt(std::string reason) { throw HaltRun{std::move(reason)}; }

vm::Reply Invoke(const Run& run, const Binding& binding, std::span<const vm::Arg> args) {
  vm::Reply reply;
  // Checked before the core runs, so a stopped program starts no further SDK call.
  if (run.vm != nullptr && run.vm->Interrupted()) {
    reply.halt = std::string(kProgramStopped);
    return reply;
  }
  Call call(run, args);
  try {
    binding.core(call);
  } catch (const HaltRun& h) {
    // A halt drops whatever result the core had stored.
    reply.halt = h.reason;
    return reply;
  }
  reply.object.emplace_back("Data", ToValue(call.result.Data));
  reply.object.emplace_back("Error", call.result.Error);
  return reply;
}

platform::Error Method::SetFunction() {
  // The registered function holds its own copy of the run and does not refer to this Method; the
  // binding it points to must outlive it.
  Run run = run_;
  const Binding* binding = &binding_;
  auto err = run_.vm->Set(binding_.name, binding_.signature,
                          [run, binding](std::span<const vm::Arg> args) { return Invoke(run, *binding, args); });
  if (err) return platform::Error::New("error vm.Set " + std::string(binding_.name) + ": " + err.Message());
  return {};
}

bool ParseColor(std::string_view text, Rgb& out) {
  // Five characters are the least for which substr(5) does not throw; blue is then empty and reads
  // as 0. "#ff8000" gives 255, 128 and 0, and the first character is skipped unchecked.
  if (text.size() < 5) return false;
  out.r = ParseHex(text.substr(1, 2));
  out.g = ParseHex(text.substr(3, 2));
  out.b = ParseHex(text.substr(5));
  return true;
}

}  // namespace qx_sdk_blockly::blockly_module::interpreter::methods
