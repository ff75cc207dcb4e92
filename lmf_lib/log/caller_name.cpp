#include "lmf_lib/log/caller_name.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace lmf_lib::log {

namespace {

// Splits a qualified name at the "::" that are not inside <> or ().
std::vector<std::string_view> SplitScopes(std::string_view name) {
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t begin = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(') ++depth;
    else if ((c == '>' || c == ')') && depth > 0) --depth;
    else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(name.substr(begin, i - begin));
      begin = i + 2;
      ++i;
    }
  }
  parts.push_back(name.substr(begin));
  return parts;
}

// "Type<int>" -> "Type"; operators keep their spelling.
std::string_view WithoutTemplateArgs(std::string_view piece) {
  if (piece.starts_with("operator")) return piece;
  size_t lt = piece.find('<');
  return lt == std::string_view::npos ? piece : piece.substr(0, lt);
}

// Removes the ABI tags a demangled name carries ("name[abi:cxx11]()"): they
// are not part of the name.
std::string WithoutAbiTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t tag; (tag = s.find("[abi:", pos)) != std::string_view::npos;) {
    size_t end = s.find(']', tag);
    if (end == std::string_view::npos) break;
    out.append(s.substr(pos, tag - pos));
    pos = end + 1;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

std::string CallerNameOf(std::string_view signature) {
  const std::string untagged = WithoutAbiTags(signature);
  std::string_view s = untagged;
  if (size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  // A lambda is named after the function that contains it.
  if (size_t lambda = s.find("::<lambda"); lambda != std::string_view::npos) s = s.substr(0, lambda);
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return "";
  // The parameter list: from the '(' that matches the last ')'.
  int depth = 0;
  size_t open = std::string_view::npos;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    else if (s[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos || open == 0) return "";
  // The qualified name runs back to the first blank outside <> and (), which
  // separates it from the return type.
  size_t start = 0;
  depth = 0;
  for (size_t i = open; i-- > 0;) {
    char c = s[i];
    if (c == '>' || c == ')') ++depth;
    else if ((c == '<' || c == '(') && depth > 0) --depth;
    else if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  std::vector<std::string_view> parts = SplitScopes(s.substr(start, open - start));
  std::string out;
  if (parts.size() >= 2) {
    out.append(WithoutTemplateArgs(parts[parts.size() - 2]));
    out += "::";
  }
  std::string_view last = WithoutTemplateArgs(parts.back());
  if (last.empty()) return "";
  out.append(last);
  out += "() ";
  return out;
}

std::string CallerName(const std::source_location& where) { return CallerNameOf(where.function_name()); }

[[gnu::noinline]] std::string CallerNameBySkip(int skip) {
  if (skip < 0) return "n/a";
  try {
    // Frame 0 is this function itself.
    constexpr int kMaxDepth = 256;
    std::vector<void*> frames(static_cast<size_t>(kMaxDepth));
    int n = backtrace(frames.data(), kMaxDepth);
    if (skip >= n) return "n/a";
    Dl_info info{};
    // A return address points just past the call; step back into the caller.
    void* pc = static_cast<char*>(frames[static_cast<size_t>(skip)]) - (skip > 0 ? 1 : 0);
    if (dladdr(pc, &info) == 0 || info.dli_sname == nullptr) return "";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
    if (status != 0 || !demangled) return CallerNameOf(std::string(info.dli_sname) + "()");
    return CallerNameOf(demangled.get());
  } catch (...) {
    return "";
  }
}

}  // namespace lmf_lib::log
