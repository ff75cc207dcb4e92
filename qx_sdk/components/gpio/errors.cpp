#include "qx_sdk/components/gpio/errors.h"

#include <cstring>

namespace qx_sdk::components::gpio {

std::string ErrnoText(int err) {
  if (err == 0) return "<nil>";
  char buf[256];
  // GNU strerror_r: the text may or may not be in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace qx_sdk::components::gpio
