// QR codes as PNG images in Base64, for the web interface.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>

#include "platform/error.h"

namespace lmf_lib::helpers {

struct QrCodeConfiguration {
  // What the code encodes.
  std::string Text;
  // Width and height of the image in pixels.
  int64_t ImageSize = 0;
  // Error correction: 0 low (~7 %), 1 medium (15 %), 2 high (25 %), 3 highest (30 %).
  int RecoveryLevel = 0;
};

// The PNG image of the code (dark modules on a light background, ImageSize by
// ImageSize pixels) in standard, padded Base64. A failure's text begins with
// a line break and names the operation that asked for the code (`caller`).
std::expected<std::string, platform::Error> GenerateQRCode(
    const QrCodeConfiguration& config, std::source_location caller = std::source_location::current());

}  // namespace lmf_lib::helpers
