// The command line of the main program. It defines no options: the parser
// only refuses them (status 2) and answers the help options (status 0).
#pragma once

#include <string>
#include <vector>

namespace gripton_remote_control::service {

enum class CommandLine { Run, Help, Invalid };

// Parses `args` (args[0] is the program's name) like a standard option
// parser with an empty option set, writing the message and the usage line to
// standard error for Help and Invalid.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The exit status for a command line that is not Run.
inline int ExitStatus(CommandLine c) { return c == CommandLine::Help ? 0 : 2; }

}  // namespace gripton_remote_control::service
