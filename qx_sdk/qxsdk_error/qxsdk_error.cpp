/*
 * Builds SDK errors and reads them back. Constructing one records its cause, the creating thread's
 * stack and the time; MustParse later finds it in a chain and reduces it to a code and a text.
 * Comments are added to one copy and do not affect that result.
 */
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace qx_sdk::qxsdk_error {

std::string CaptureCallStack(size_t limit) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  std::string out;
  // backtrace_symbols returns a single malloc'd block that also holds the strings, so one free is
  // enough. It is null on failure, and the loop then prints raw addresses.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  // Frame 0 is this function.
  for (int i = 1; i < n && out.size() < limit; ++i) {
    if (symbols) {
      out += symbols.get()[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  // The loop stops only once a frame has reached or crossed the limit, so the last line may be cut
  // in the middle.
  if (out.size() > limit) out.resize(limit);
  // A stack dump carries no zero bytes at its ends.
  size_t b = out.find_first_not_of('\0');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('\0');
  return out.substr(b, e - b + 1);
}

std::string qxsdkErrorComment::String() const { return "Callstack: " + calledIn + "\nComment: " + comment; }

QXSDKError::QXSDKError(ErrorCode code, platform::Error initial)
    : code_(code),
      initialError_(std::move(initial)),
      callStack_(CaptureCallStack()),
      date_(std::chrono::system_clock::now()) {}

void QXSDKError::AppendCommentText(const void* pc, const std::source_location& where, std::string text) {
  std::string calledIn = std::to_string(reinterpret_cast<uintptr_t>(pc));
  calledIn += where.file_name();
  calledIn += std::to_string(where.line());
  calledIn += where.line() != 0 ? " true" : " false";
  comments_.push_back({std::move(calledIn), std::move(text)});
}

QXSDKError New(ErrorCode code, platform::Error initial) { return QXSDKError(code, std::move(initial)); }

QXSDKError New(ErrorCode code, std::string text) {
  return QXSDKError(code, platform::Error::New(std::move(text)));
}

std::pair<ErrorCode, std::string> MustParse(const platform::Error& err) {
  if (const auto* sdk = err.As<QXSDKError>()) {
    if (sdk->Code() == NoError) return {NoError, ""};
    return {sdk->Code(), sdk->InitialError().Message()};
  }
  return {UnknownError, ""};
}

}  // namespace qx_sdk::qxsdk_error
