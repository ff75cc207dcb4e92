/*
 * Tests the generator from the outside: the Base64 result is decoded, its PNG header checked, and
 * the image read back by the separate program zbarimg, which must be installed for the test to
 * pass. The failure cases compare the entire message, prefix included.
 */
#include "lmf_lib/helpers/qr_code.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace lmf_lib::helpers {
namespace {

namespace fs = std::filesystem;

std::string DecodeBase64(const std::string& b64) {
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts the padding as data.
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  // For "QQ==" the decoder returns 3; taking off the two padding characters leaves the one real
  // byte.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// PNG stores its integers with the highest byte first. Going through uint8_t keeps bytes from 0x80
// up from being sign-extended where char is signed.
uint32_t BigEndian32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// What a real reader finds in the PNG image.
std::string Scan(const std::string& png) {
  std::string path = (fs::temp_directory_path() / "qrXXXXXX").string();
  // mkstemp creates the file and replaces the X's in path itself, so the stream below opens the
  // same file by name.
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::binary) << png;
  std::string out;
  // If the reader is absent or finds no code, the result stays empty and the caller's comparison
  // fails.
  if (FILE* p = popen(("zbarimg --quiet --raw '" + path + "' 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  fs::remove(path);
  return out;
}

TEST(GenerateQRCode, LinkReadsBackAtTheRequestedSize) {
  struct Case {
    std::string text;
    int64_t size;
    int level;
  } cases[] = {
      {"https://rc.example.com/device/connect?pin=Zx81-qA_0c9e", 1000, 3},
      {"http://10.0.0.5:8080/link?pin=123456", 1000, 0},
      {"https://example.org/a?pin=" + std::string(300, 'k'), 1000, 3},
      {"x?pin=1", 97, 1},
  };
  for (const auto& c : cases) {
    auto b64 = GenerateQRCode({.Text = c.text, .ImageSize = c.size, .RecoveryLevel = c.level});
    ASSERT_TRUE(b64.has_value()) << b64.error().Message();
    EXPECT_EQ(b64->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(b64->size() % 4, 0u);
    std::string png = DecodeBase64(*b64);
    // Signature, chunk length and chunk type fill the first 16 bytes, width and height the next 8,
    // so the reads below stay in range.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(BigEndian32(png, 16), c.size);  // IHDR width
    EXPECT_EQ(BigEndian32(png, 20), c.size);  // IHDR height
    // zbarimg ends each result with a line break.
    EXPECT_EQ(Scan(png), c.text + "\n");
  }
}

TEST(GenerateQRCode, FailureNamesTheAskingOperation) {
  // The last case shows the border being counted: "x" fits the smallest code, 21 modules wide, and
  // 4 on either side make 29.
  struct Case {
    QrCodeConfiguration config;
    std::string cause;
  } cases[] = {
      {{.Text = std::string(8000, 'a'), .ImageSize = 1000, .RecoveryLevel = 3}, "content too long to encode"},
      {{.Text = "x", .ImageSize = 1000, .RecoveryLevel = 7}, "unknown recovery level 7"},
      {{.Text = "x", .ImageSize = 10, .RecoveryLevel = 0}, "image size 10 cannot hold a code of 29 modules"},
  };
  for (const auto& c : cases) {
    auto r = GenerateQRCode(c.config);
    ASSERT_FALSE(r.has_value());
    // The default caller argument is evaluated at the call, hence the test body's name. CallerName
    // ends in a blank and the format adds another before the colon.
    EXPECT_EQ(r.error().Message(),
              "\nGenerateQRCode_FailureNamesTheAskingOperation_Test::TestBody()  : " + c.cause);
  }
}

}  // namespace
}  // namespace lmf_lib::helpers
