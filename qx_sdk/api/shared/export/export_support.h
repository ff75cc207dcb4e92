// What the generated C exports of libqxsdk share: the boundary every export
// runs in, the conversions of C arguments, the copy of texts into the
// caller's 1000-byte buffers, the out-parameters and the byte buffers handed
// out to the caller.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx_sdk/api/main_api/main_api.h"
#include "qx_sdk/qxsdk_error/qxsdk_error.h"

namespace qx_sdk::api::shared::export_support {

// Size of the caller's error-text and model-list buffers.
inline constexpr size_t kTextBufferSize = 1000;

// Writes `text` into a caller's buffer of kTextBufferSize bytes: its first n
// bytes (n its length, at most 999, so a longer text is cut even inside a
// multi-byte character), then NUL bytes in every place from n up to and
// including 999. A null buffer is left alone.
void CopyText(char* buffer, std::string_view text) noexcept;

// A failed export: the text goes into the caller's buffer, the code is the
// export's result.
int Failed(int64_t code, std::string_view text, char* errorTextC) noexcept;

// The caller's NUL-terminated text, copied; NULL reads as the empty text.
std::string Text(const char* text);

// A copy of the `length` bytes at `address` (none for a length of 0 or
// less). A null address with bytes to read throws std::invalid_argument.
std::vector<uint8_t> BytesAt(unsigned long long address, int length);
// The byte at `address`; a null address throws std::invalid_argument.
uint8_t ByteAt(unsigned long long address);

// Whether a read export may hand out a buffer of `length` bytes: code 1 for
// 0 or less, and the API's own limit above (main_api::CheckReadLength).
main_api::Result CheckHandOutLength(int64_t length);

// A zero-filled buffer from the C allocator, to be handed to the caller.
// Released here unless HandTo() gave it away: an export that fails after
// allocating leaves nothing behind.
class HandedOut {
 public:
  explicit HandedOut(size_t size);  // throws std::bad_alloc
  ~HandedOut();
  HandedOut(const HandedOut&) = delete;
  HandedOut& operator=(const HandedOut&) = delete;

  std::span<uint8_t> Bytes() { return {data_, size_}; }
  // Stores the buffer's address in *out; the caller owns it from then on and
  // releases it with QX_SDK_FreeMemorySDK.
  void HandTo(unsigned long long* out) noexcept;

 private:
  uint8_t* data_;
  size_t size_;
};

// Out-parameters (written on success only; a null pointer is skipped).
// Integers are cut to the C int, the float64 distance narrowed to float.
inline void Put(int* out, int64_t value) noexcept {
  if (out != nullptr) *out = static_cast<int>(value);
}
inline void Put(bool* out, bool value) noexcept {
  if (out != nullptr) *out = value;
}
inline void Put(float* out, double value) noexcept {
  if (out != nullptr) *out = static_cast<float>(value);
}

// Thread cancellation stays off while an export runs: a cancellation
// request acted on inside the SDK (in a synchronous command's wait, say)
// would unwind into the noexcept export and end the whole process. A pending
// request takes effect at the caller's next cancellation point.
class NoCancellation {
 public:
  NoCancellation() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~NoCancellation() { pthread_setcancelstate(old_, nullptr); }
  NoCancellation(const NoCancellation&) = delete;
  NoCancellation& operator=(const NoCancellation&) = delete;

 private:
  int old_ = PTHREAD_CANCEL_ENABLE;
};

// The text of the exception being handled.
std::string CurrentFaultText() noexcept;

// The boundary of one export: runs `body`, which gives the export's result;
// anything it throws becomes code 1 with the fault's text.
template <class Body>
int Export(char* errorTextC, Body&& body) noexcept {
  NoCancellation no_cancellation;
  try {
    return body();
  } catch (...) {
    return Failed(qxsdk_error::UnknownError, CurrentFaultText(), errorTextC);
  }
}

}  // namespace qx_sdk::api::shared::export_support
