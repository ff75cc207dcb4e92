#include "lmf_lib/helpers/os_error.h"

#include <cstring>
#include <string>

namespace lmf_lib::helpers {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

platform::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return platform::Error::New(std::move(text));
}

platform::Error SyscallError(std::string_view op, int err) {
  std::string text(op);
  text += ": ";
  text += ErrnoText(err);
  return platform::Error::New(std::move(text));
}

}  // namespace lmf_lib::helpers
