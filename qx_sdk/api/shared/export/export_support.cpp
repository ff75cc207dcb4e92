/*
 * Carries faults, texts and byte buffers across a C boundary. Failed() writes its text through
 * CopyText() into the caller's fixed buffer, and the header's Export() hands it the text that
 * CurrentFaultText() draws from the exception in flight. BytesAt() and ByteAt() throw on a null
 * address, so an export has to call them inside that boundary. No state is kept between calls.
 */
#include "qx_sdk/api/shared/export/export_support.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/gofmt.h"

namespace qx_sdk::api::shared::export_support {

void CopyText(char* buffer, std::string_view text) noexcept {
  if (buffer == nullptr) return;
  // n stops at 999, so the memset below has at least one byte to clear: 17 bytes of text leave 983
  // NULs, 1500 bytes leave one.
  const size_t n = text.size() < kTextBufferSize - 1 ? text.size() : kTextBufferSize - 1;
  std::memcpy(buffer, text.data(), n);
  std::memset(buffer + n, 0, kTextBufferSize - n);
}

int Failed(int64_t code, std::string_view text, char* errorTextC) noexcept {
  CopyText(errorTextC, text);
  // A failure always reads as one to the caller, whatever the code.
  return code == 0 ? static_cast<int>(qxsdk_error::UnknownError) : static_cast<int>(code);
}

std::string Text(const char* text) { return text == nullptr ? std::string() : std::string(text); }

std::vector<uint8_t> BytesAt(unsigned long long address, int length) {
  // Tested before the address, so a null address with nothing to read gives an empty vector
  // instead of a throw.
  if (length <= 0) return {};
  if (address == 0) throw std::invalid_argument("buffer address is 0");
  const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  return std::vector<uint8_t>(bytes, bytes + length);
}

uint8_t ByteAt(unsigned long long address) {
  if (address == 0) throw std::invalid_argument("buffer address is 0");
  return *reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

main_api::Result CheckHandOutLength(int64_t length) {
  if (length <= 0) {
    return {.errorText = platform::GoSprintf("read length %d must be greater than 0", length),
            .errorCode = qxsdk_error::UnknownError};
  }
  return main_api::CheckReadLength(length);
}

HandedOut::HandedOut(size_t size) : data_(static_cast<uint8_t*>(std::calloc(size, 1))), size_(size) {
  if (data_ == nullptr) throw std::bad_alloc();
}

HandedOut::~HandedOut() { std::free(data_); }

void HandedOut::HandTo(unsigned long long* out) noexcept {
  if (out == nullptr) return;  // nobody to own it: released with this object
  *out = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data_));
  // Clearing the pointer is what gives up ownership: the destructor then frees null, which does
  // nothing.
  data_ = nullptr;
}

std::string CurrentFaultText() noexcept {
  try {
    try {
      // Rethrows the exception in flight to learn its type, so call this only from inside a catch
      // block; with none in flight, the process ends.
      throw;
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown fault in the C export";
    }
  } catch (...) {
    return {};  // the text itself could not be made (out of memory)
  }
}

}  // namespace qx_sdk::api::shared::export_support
