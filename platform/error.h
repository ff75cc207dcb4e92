// Error values: a nullable, cheaply copyable handle to an immutable error.
// An operation returns its result together with an Error; an empty Error
// means success. Errors wrap other errors and keep their identity, so callers
// can ask whether a particular error (or error type) is in the chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The interface every concrete error implements.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  // The error this one wraps, or nullptr.
  virtual std::shared_ptr<const ErrorBase> Unwrap() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorBase> e) : e_(std::move(e)) {}

  // A plain error with the given text.
  static Error New(std::string text);
  // An error whose text is `text` and which wraps `inner` (like Go's %w).
  static Error Wrap(std::string text, Error inner);

  explicit operator bool() const { return e_ != nullptr; }
  bool ok() const { return e_ == nullptr; }

  // The text of the error; "<nil>" for no error.
  std::string Message() const;

  Error Unwrap() const;
  // True when `target` (compared by identity) is this error or one it wraps.
  bool Is(const Error& target) const;
  // The first error in the chain of type T, or nullptr.
  template <class T>
  const T* As() const {
    for (auto cur = e_; cur; cur = cur->Unwrap()) {
      if (auto* t = dynamic_cast<const T*>(cur.get())) return t;
    }
    return nullptr;
  }
  const std::shared_ptr<const ErrorBase>& ptr() const { return e_; }

  friend bool operator==(const Error& a, const Error& b) { return a.e_ == b.e_; }

 private:
  std::shared_ptr<const ErrorBase> e_;
};

}  // namespace platform
