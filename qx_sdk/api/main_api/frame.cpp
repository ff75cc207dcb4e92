/*
 * Turns the failures of operations into the code and text their results carry, and gives the
 * templates of the header their access to the registry. Two logs are kept apart: the call stack of
 * an SDK error goes to standard error, the report of a caught fault goes through logs::WriteLog.
 * An operation passes through here in order: lookup, kind test, then on failure the conversion,
 * which decides whether a stack is logged.
 */
#include "qx_sdk/api/main_api/frame.h"

#include <algorithm>

#include "lmf_lib/helpers/monitoring/monitoring.h"
#include "platform/gofmt.h"
#include "qx_sdk/core/registry/registry.h"
#include "qx_sdk/logs/logs.h"

namespace qx_sdk::api::main_api {

namespace qe = qx_sdk::qxsdk_error;

namespace {

// The process's standard error log: each entry starts with the local date and
// time.
lmf_lib::helpers::monitoring::TextLogger& stderrLog() {
  // Built on the first logged error and shared by all operations afterwards; the language makes
  // this first construction safe across threads.
  static lmf_lib::helpers::monitoring::TextLogger log(2, "");
  return log;
}

// How much of the faulting thread's stack a panic report keeps.
constexpr size_t kPanicStackLimit = 16384;

}  // namespace

Result CheckReadLength(int64_t length) {
  if (length >= 0 && length <= kMaxReadLength) return {};
  return {.errorText = platform::GoSprintf("read length %d is outside 0..%d", length, kMaxReadLength),
          .errorCode = qe::UnknownError};
}

std::pair<ErrorCode, std::string> handleErrorTrace(const platform::Error& err,
                                                   std::span<const ErrorCode> suppressStackCodes) {
  auto [code, text] = qe::MustParse(err);
  // An SDK error may itself carry code 0; it counts as success, and its text is dropped.
  if (code == qe::NoError) return {qe::NoError, ""};
  const auto* sdk = err.As<qe::QXSDKError>();
  // Both conditions matter: an SDK error that itself carries code 1 goes on and has its stack
  // logged.
  if (code == qe::UnknownError && sdk == nullptr) return {qe::UnknownError, err.Message()};
  if (std::find(suppressStackCodes.begin(), suppressStackCodes.end(), code) != suppressStackCodes.end()) {
    return {code, text};
  }
  if (sdk != nullptr) {
    // Trailing line feeds are cut so that the entry does not end in blank lines.
    std::string stack = sdk->CallStack();
    while (!stack.empty() && stack.back() == '\n') stack.pop_back();
    const platform::FmtArg entry[] = {platform::FmtArg(stack)};
    stderrLog().Println(entry);
  }
  return {code, text};
}

std::pair<ErrorCode, std::string> HandleErrorTrace(const platform::Error& err) { return handleErrorTrace(err, {}); }

namespace internal {

// Runs after the fault was caught, outside the try block of handlePanic, so an exception leaving
// it would end the process through noexcept.
void ReportPanic(const std::string& what) noexcept {
  try {
    logs::WriteLog(platform::GoSprintf("%v \n\n %v", what, qe::CaptureCallStack(kPanicStackLimit)));
  } catch (...) {
    // No memory left to report with: the operation still answers code 1.
  }
}

std::string UnknownFaultText() {
  // Gives a type only while an exception is being handled, so this has to be called from within
  // the catch block.
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown fault";
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter. If demangling
  // fails, the raw type name is used instead.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return platform::GoSprintf("unknown fault of type %s", status == 0 && name ? name.get() : t->name());
}

}  // namespace internal

std::pair<std::shared_ptr<components::base::IComponent>, platform::Error> Lookup(Descriptor d) {
  return core::registry::Registry()->Get(d);
}

platform::Error InvalidComponentType(const char* text) { return qe::New(qe::ErrCodeInvalidComponentType, text); }

platform::Error Replace(Descriptor d, std::shared_ptr<components::base::IComponent> next) {
  return core::registry::Registry()->Update(d, std::move(next));
}

}  // namespace qx_sdk::api::main_api
