/*
 * Builds an Error from a format and its arguments in one of two ways, picked by whether the format
 * holds a percent sign; in the formatted way, the scan in WrappedArg decides whether the result
 * also wraps one of the arguments.
 */
#include "lmf_lib/log/errors.h"

namespace lmf_lib::log {

namespace {

// The argument that the first %w of `format` refers to, if any.
const platform::FmtArg* WrappedArg(std::string_view format, std::span<const platform::FmtArg> args) {
  size_t argi = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && std::string_view("+- 0#.123456789").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size()) break;
    // A doubled percent sign uses up no argument, so argi stays as it is.
    if (format[j] == '%') {
      i = j;
      continue;
    }
    // For "outer %d: %w" the %d has moved argi to 1, so the second argument is returned.
    if (format[j] == 'w') return argi < args.size() ? &args[argi] : nullptr;
    ++argi;
    i = j;
  }
  return nullptr;
}

}  // namespace

Error ErrorfV(std::string_view format, std::span<const platform::FmtArg> args) {
  if (format.find('%') == std::string_view::npos) {
    std::vector<platform::FmtArg> list(args.begin(), args.end());
    std::string text(format);
    text += "[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) text += ' ';
      text += platform::GoFormatValue(list[i]);
    }
    text += "]";
    return Error::New(std::move(text));
  }
  std::string text = platform::GoSprintfV(format, args);
  if (const auto* w = WrappedArg(format, args); w && w->kind() == platform::FmtArg::Kind::Err) {
    return Error::Wrap(std::move(text), w->err());
  }
  return Error::New(std::move(text));
}

}  // namespace lmf_lib::log
