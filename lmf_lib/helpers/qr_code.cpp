/*
 * Turns a text into a QR code, paints its modules into a grayscale pixel buffer, compresses that
 * to PNG in memory and returns it as Base64. Encode runs these steps in order and stops at the
 * first failure; GenerateQRCode puts the caller's name in front of the error.
 */
#include "lmf_lib/helpers/qr_code.h"

#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "lmf_lib/helpers/os_error.h"
#include "lmf_lib/log/caller_name.h"
#include "lmf_lib/log/errors.h"

namespace lmf_lib::helpers {

namespace {

// Modules of light border around the code, as readers expect.
constexpr int kQuietZone = 4;

std::expected<QRecLevel, platform::Error> Level(int level) {
  switch (level) {
    case 0: return QR_ECLEVEL_L;
    case 1: return QR_ECLEVEL_M;
    case 2: return QR_ECLEVEL_Q;
    case 3: return QR_ECLEVEL_H;
    default: return std::unexpected(log::Errorf("unknown recovery level %d", level));
  }
}

std::expected<std::string, platform::Error> Encode(const QrCodeConfiguration& config) {
  auto level = Level(config.RecoveryLevel);
  if (!level) return std::unexpected(level.error());
  if (config.Text.empty()) return std::unexpected(platform::Error::New("no data to encode"));

  // A null result is explained through errno, so it is cleared first; a value left by an earlier
  // call could otherwise pass for the cause.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(config.Text.size()),
                        reinterpret_cast<const unsigned char*>(config.Text.data()), 0, *level),
      &QRcode_free);
  if (!code) {
    if (errno == ERANGE) return std::unexpected(platform::Error::New("content too long to encode"));
    return std::unexpected(SyscallError("qrencode", errno ? errno : EINVAL));
  }

  const int64_t modules = code->width + 2 * kQuietZone;
  const int64_t size = config.ImageSize;
  // The lower bound keeps scale at 1 or more; the upper one limits the buffer to 8192 * 8192
  // bytes, 64 MiB.
  if (size < modules || size > 8192) {
    return std::unexpected(log::Errorf("image size %d cannot hold a code of %d modules", size, modules));
  }
  // Modules stay whole pixels and the remainder widens the border. For 1000 pixels and 29 modules,
  // scale is 34 and the code takes 986; half of the spare 14 plus four border modules gives an
  // offset of 7 + 136 = 143.
  const int64_t scale = size / modules;
  const int64_t offset = (size - modules * scale) / 2 + kQuietZone * scale;

  std::vector<unsigned char> pixels(static_cast<size_t>(size * size), 0xFF);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Bit 0 of a module's byte is its colour, 1 being dark; the other bits describe its role in
      // the symbol.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int64_t dy = 0; dy < scale; ++dy) {
        unsigned char* row = &pixels[static_cast<size_t>((offset + y * scale + dy) * size + offset + x * scale)];
        std::fill(row, row + scale, 0x00);
      }
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t png_size = 0;
  // With a null buffer libpng only works out the size needed; the second call does the writing.
  if (!png_image_write_to_memory(&image, nullptr, &png_size, 0, pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return std::unexpected(platform::Error::New("png: " + msg));
  }
  std::vector<unsigned char> png(png_size);
  if (!png_image_write_to_memory(&image, png.data(), &png_size, 0, pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return std::unexpected(platform::Error::New("png: " + msg));
  }
  png.resize(png_size);

  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. Ten bytes need 17, and the resize to the returned 16 drops the NUL.
  std::string b64(4 * ((png.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), png.data(), static_cast<int>(png.size()));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

}  // namespace

std::expected<std::string, platform::Error> GenerateQRCode(const QrCodeConfiguration& config,
                                                           std::source_location caller) {
  auto out = Encode(config);
  if (!out) return std::unexpected(log::Errorf("\n%v : %v", log::CallerName(caller), out.error()));
  return out;
}

}  // namespace lmf_lib::helpers
