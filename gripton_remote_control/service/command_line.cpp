/*
 * Looks at the arguments from index 1 and settles the result on the first one: each pass of the
 * loop either leaves it or returns. A plain argument, a lone "-" and "--" all lead to Run.
 */
#include "gripton_remote_control/service/command_line.h"

#include <cstdio>
#include <string_view>

namespace gripton_remote_control::service {
namespace {

void Usage(const std::string& program) { std::fprintf(stderr, "Usage of %s:\n", program.c_str()); }

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string() : args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first argument that is no option
    size_t minuses = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the options
      minuses = 2;
    }
    std::string_view name = s.substr(minuses);
    // Catches forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %.*s\n", static_cast<int>(s.size()), s.data());
      Usage(program);
      return CommandLine::Invalid;
    }
    // The value is dropped, so "--help=1" still asks for help.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (name == "help" || name == "h") {
      Usage(program);
      return CommandLine::Help;
    }
    // One dash is printed even if two were typed.
    std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
    Usage(program);
    return CommandLine::Invalid;
  }
  return CommandLine::Run;
}

}  // namespace gripton_remote_control::service
