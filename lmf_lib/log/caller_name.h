// Names of calling functions, as the prefix "Type::Method() " that many
// messages start with.
//
// Message prefixes come from source locations: a function that names itself
// calls CallerName() with no argument; a function that names its caller takes
// a `std::source_location caller = std::source_location::current()` parameter
// and passes it to CallerName(caller). Both are exact whatever the build
// inlines. CallerNameBySkip walks the runtime stack instead and can only name
// functions whose symbols are exported (shared libraries, -rdynamic
// executables); use it where a best-effort name will do.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace lmf_lib::log {

// "Type::Method() " from a compiler function signature such as
// "platform::Error cfg::AppContext::validate() const" or a demangled symbol.
// A plain function gives its innermost namespace and name ("log::Foo() ", or
// "Foo() " at global scope); a lambda is named after the function it is
// written in. An empty or unparsable signature gives "".
std::string CallerNameOf(std::string_view signature);

// The name of the function containing `where`; by default the function that
// calls CallerName.
std::string CallerName(const std::source_location& where = std::source_location::current());

// The name of the function `skip` frames above CallerNameBySkip (1 its caller,
// 2 that function's caller, ...); "n/a" when the stack has no such frame, ""
// when the frame's name cannot be found.
std::string CallerNameBySkip(int skip);

}  // namespace lmf_lib::log
