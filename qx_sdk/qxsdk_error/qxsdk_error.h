// The SDK's error value: a numeric code from one vocabulary for the whole SDK,
// the failure's text (its initial cause), the creating thread's call stack and
// the creation time. It travels as a platform::Error; find it with
// err.As<QXSDKError>() or classify any error with MustParse.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/gofmt.h"

namespace qx_sdk::qxsdk_error {

using ErrorCode = int64_t;

inline constexpr ErrorCode NoError = 0;
// A failure that is not an SDK error.
inline constexpr ErrorCode UnknownError = 1;

// Core codes 1F00NN: F is the package (0 entry and API, 1 registry, 2 builder,
// 3 link dispatcher, 4 model list). Component codes 2GDMNN live with their
// components.
inline constexpr ErrorCode ErrCodeUndefinedInitMode = 100001;
inline constexpr ErrorCode ErrCodeInvalidComponentType = 100002;
inline constexpr ErrorCode ErrCodeBufferLengthIsLargerThanBufferSize = 100003;

inline constexpr ErrorCode ErrCodeComponentRegisterNotDefined = 110001;
inline constexpr ErrorCode ErrCodeComponentNotFound = 110002;
inline constexpr ErrorCode ErrCodeComponentDescriptorIsAlreadyTaken = 110003;
inline constexpr ErrorCode ErrCodeComponentConstructorError = 110004;
inline constexpr ErrorCode ErrCodeComponentRegistryIsNotEmpty = 110005;
inline constexpr ErrorCode ErrCodeInvalidDescriptor = 110006;

inline constexpr ErrorCode ErrCodeGroupDoesNotExist = 120001;
inline constexpr ErrorCode ErrCodeFailedToCreateDeviceTypeLevelComponent = 120002;
inline constexpr ErrorCode ErrCodeFailedToCreateDeviceModelLevelComponent = 120003;
inline constexpr ErrorCode ErrCodeFailedToSaveDeviceTypeLevelComponentToRegistry = 120004;
inline constexpr ErrorCode ErrCodeFailedToSaveBaseComponentToRegistry = 120005;
inline constexpr ErrorCode ErrCodeFailedToSaveDeviceModelLevelComponentToRegistry = 120006;
inline constexpr ErrorCode ErrCodeCouldNotSaveGroupLevelComponentToRegistry = 120007;
inline constexpr ErrorCode ErrCodeUnknownDeviceType = 120008;
inline constexpr ErrorCode ErrCodeUnknownDeviceModel = 120009;

inline constexpr ErrorCode errCodeErrorBindingPWMtoAdapter = 130001;
inline constexpr ErrorCode errCodeSpecifiedComponentHasNoBindFunctionality = 130002;
inline constexpr ErrorCode errCodeSpecifiedComponentDoesNotSupportBindProtocol = 130003;
inline constexpr ErrorCode ErrCodeErrorLinkingServoToPWM = 130004;
inline constexpr ErrorCode ErrCodeErrorLinkingServoToPWMonPort = 130005;
inline constexpr ErrorCode ErrCodeErrorLinkingSensorToAdapter = 130006;
inline constexpr ErrorCode ErrCodeErrorLinkingGPIOI2CToAdapter = 130007;

inline constexpr ErrorCode ErrCodeInvalidDeviceType = 140001;

// Longest call stack an SDK error keeps, in bytes.
inline constexpr size_t kCallStackLimit = 2048;

// The calling thread's stack as text, one frame a line, cut at `limit` bytes.
std::string CaptureCallStack(size_t limit = kCallStackLimit);

struct qxsdkErrorComment {
  std::string calledIn;
  std::string comment;

  // "Callstack: " + calledIn + "\nComment: " + comment.
  std::string String() const;
};

// A format text together with the place it was written, for AppendComment.
struct CommentFormat {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  CommentFormat(const S& f, std::source_location where = std::source_location::current())
      : format(f), where(where) {}
  std::string_view format;
  std::source_location where;
};

class QXSDKError final : public platform::ErrorBase {
 public:
  QXSDKError(ErrorCode code, platform::Error initial);

  ErrorCode Code() const { return code_; }
  platform::Error InitialError() const { return initialError_; }
  // The cause's text: an SDK error prints as its cause.
  std::string Error() const { return initialError_.Message(); }
  std::string CallStack() const { return callStack_; }
  const std::vector<qxsdkErrorComment>& Comments() const { return comments_; }
  std::chrono::system_clock::time_point Date() const { return date_; }

  // Adds one comment: the format expanded with Go-style verbs; calledIn is
  // the calling site's code address in decimal, its file and line, " true".
  // This changes only this copy; errors already handed out stay as they were.
  template <class... A>
  [[gnu::noinline]] void AppendComment(CommentFormat f, const A&... args) {
    AppendCommentText(__builtin_return_address(0), f.where, platform::GoSprintf(f.format, args...));
  }

  std::string Message() const override { return Error(); }
  std::shared_ptr<const platform::ErrorBase> Unwrap() const override { return initialError_.ptr(); }

  // A shared copy of this value as a general error.
  operator platform::Error() const { return platform::Error(std::make_shared<QXSDKError>(*this)); }

 private:
  void AppendCommentText(const void* pc, const std::source_location& where, std::string text);

  ErrorCode code_;
  std::vector<qxsdkErrorComment> comments_;
  platform::Error initialError_;
  std::string callStack_;
  std::chrono::system_clock::time_point date_;
};

// A new SDK error with the given code and cause, the current thread's call
// stack, the current time and no comments. Converts to platform::Error.
QXSDKError New(ErrorCode code, platform::Error initial);
// The same with a plain error of `text` as the cause.
QXSDKError New(ErrorCode code, std::string text);

// The code and text of an error: an SDK error anywhere in the chain gives its
// code and its cause's text ((0, "") for code 0); any other error, or none,
// gives (UnknownError, "").
std::pair<ErrorCode, std::string> MustParse(const platform::Error& err);

}  // namespace qx_sdk::qxsdk_error
