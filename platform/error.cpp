/*
 * Builds immutable error objects behind the nullable Error handle: New makes a leaf, Wrap makes a
 * node that shares ownership of the wrapped error, and Unwrap and Is follow those links inward.
 */
#include "platform/error.h"

namespace platform {
namespace {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorBase {
 public:
  WrapError(std::string t, std::shared_ptr<const ErrorBase> inner) : text_(std::move(t)), inner_(std::move(inner)) {}
  std::string Message() const override { return text_; }
  std::shared_ptr<const ErrorBase> Unwrap() const override { return inner_; }

 private:
  std::string text_;
  std::shared_ptr<const ErrorBase> inner_;
};

}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error Error::Wrap(std::string text, Error inner) {
  return Error(std::make_shared<WrapError>(std::move(text), inner.e_));
}

std::string Error::Message() const { return e_ ? e_->Message() : std::string("<nil>"); }

Error Error::Unwrap() const { return e_ ? Error(e_->Unwrap()) : Error(); }

// Compares pointers, not texts, so errors from two New calls with equal text do not match. An
// empty target matches only an empty error, not the end of a chain.
bool Error::Is(const Error& target) const {
  if (!target.e_) return !e_;
  for (auto cur = e_; cur; cur = cur->Unwrap()) {
    if (cur == target.e_) return true;
  }
  return false;
}

}  // namespace platform
