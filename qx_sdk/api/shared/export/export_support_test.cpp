/*
 * Pins down what a C caller can observe at the export boundary: exact buffer contents, result
 * codes and who frees a buffer. The text tests start from a buffer full of 0xFF, so a place left
 * unwritten shows up as a byte that is not NUL. The boundary is driven with lambdas that throw or
 * return, and the byte readers with the address of a local array turned into an integer.
 */
#include "qx_sdk/api/shared/export/export_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qx_sdk::api::shared::export_support {
namespace {

using Buffer = std::array<char, kTextBufferSize>;

Buffer Filled() {
  Buffer b;
  b.fill('\xFF');
  return b;
}

// The text copy at the lengths around the cut: n bytes of text, then NUL up
// to and including byte 999.
TEST(CopyText, WritesAllThousandBytes) {
  // 998 and 999 fit whole, 1000 is the first length to lose a byte, and 1500 loses 501.
  for (size_t length : {size_t{0}, size_t{17}, size_t{998}, size_t{999}, size_t{1000}, size_t{1500}}) {
    SCOPED_TRACE(length);
    std::string text(length, 'a');
    // A running alphabet instead of one letter, so bytes copied from a wrong offset would not
    // compare equal.
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    Buffer b = Filled();
    CopyText(b.data(), text);
    const size_t kept = std::min<size_t>(length, 999);
    EXPECT_EQ(std::string(b.data(), kept), text.substr(0, kept));
    for (size_t i = kept; i < b.size(); ++i) ASSERT_EQ(b[i], '\0') << "byte " << i;
  }
}

TEST(CopyText, CutsInsideAMultiByteCharacter) {
  // 998 ASCII bytes then "é" (C3 A9): byte 998 keeps C3, byte 999 is NUL.
  std::string text(998, 'x');
  text += "\xC3\xA9tail";
  Buffer b = Filled();
  CopyText(b.data(), text);
  EXPECT_EQ(static_cast<unsigned char>(b[998]), 0xC3);
  EXPECT_EQ(b[999], '\0');
}

TEST(Failed, WritesTheTextAndNeverReportsSuccess) {
  Buffer b = Filled();
  EXPECT_EQ(Failed(211012, "busy", b.data()), 211012);
  EXPECT_EQ(std::string(b.data()), "busy");
  EXPECT_EQ(Failed(0, "odd", b.data()), 1);
}

TEST(Export, TurnsAnythingThrownIntoCodeOne) {
  Buffer b = Filled();
  EXPECT_EQ(Export(b.data(), []() -> int { throw std::runtime_error("boom"); }), 1);
  EXPECT_EQ(std::string(b.data()), "boom");
  b = Filled();
  // An int is no std::exception, so the catch-all branch supplies its fixed text.
  EXPECT_EQ(Export(b.data(), []() -> int { throw 42; }), 1);
  EXPECT_EQ(std::string(b.data()), "unknown fault in the C export");
  b = Filled();
  EXPECT_EQ(Export(b.data(), []() -> int { return 0; }), 0);
  // A body that returns normally leaves the error buffer untouched: the filler is still there.
  EXPECT_EQ(b[0], '\xFF');
}

TEST(BytesAt, CopiesTheCallersBytes) {
  const uint8_t src[] = {1, 2, 3};
  const auto address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(src));
  EXPECT_EQ(BytesAt(address, 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(BytesAt(address, 0).empty());
  EXPECT_TRUE(BytesAt(0, -5).empty());
  EXPECT_THROW(BytesAt(0, 1), std::invalid_argument);
  EXPECT_EQ(ByteAt(address + 2), 3);
  EXPECT_THROW(ByteAt(0), std::invalid_argument);
}

TEST(CheckHandOutLength, RefusesNonPositiveAndOversizedLengths) {
  EXPECT_EQ(CheckHandOutLength(0).errorCode, 1);
  EXPECT_EQ(CheckHandOutLength(0).errorText, "read length 0 must be greater than 0");
  EXPECT_EQ(CheckHandOutLength(-3).errorCode, 1);
  EXPECT_TRUE(CheckHandOutLength(1).ok());
  EXPECT_TRUE(CheckHandOutLength(main_api::kMaxReadLength).ok());
  // The limit is inclusive: kMaxReadLength passes and one byte more is refused.
  EXPECT_EQ(CheckHandOutLength(main_api::kMaxReadLength + 1).errorCode, 1);
}

TEST(HandedOut, BelongsToTheCallerOnlyOnceHandedOver) {
  unsigned long long address = 0;
  {
    // The inner scope destroys the HandedOut before the bytes are read back, which shows that the
    // buffer outlives it.
    HandedOut buffer(4);
    ASSERT_EQ(buffer.Bytes().size(), 4u);
    for (uint8_t b : buffer.Bytes()) EXPECT_EQ(b, 0);
    buffer.Bytes()[3] = 9;
    buffer.HandTo(&address);
  }
  ASSERT_NE(address, 0u);
  auto* bytes = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  EXPECT_EQ(bytes[3], 9);
  std::free(bytes);
}

}  // namespace
}  // namespace qx_sdk::api::shared::export_support
