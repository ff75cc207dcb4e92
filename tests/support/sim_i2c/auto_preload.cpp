// Start-up hook of executables that link `sim_i2c`: the simulated devices can be opened only by a
// process that runs with umockdev's preload library, so an executable started without it is
// executed again, with the same arguments, under LD_PRELOAD=libumockdev-preload.so.0. This runs
// before main() and before any thread exists. SIM_I2C_NO_REEXEC=1 switches it off.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/sim_i2c/sim_i2c.h"

// Referenced by the link options of the `sim_i2c` target, so that this object is always linked in.
extern "C" {
int tests_sim_auto_preload_anchor = 0;

// Read by ThreadSanitizer while it starts up (see sim_i2c.h): it must not call instrumented code.
__attribute__((no_sanitize_thread)) const char* __tsan_default_suppressions() {
  return tests::sim::kTsanSuppressions;
}
}

namespace {

constexpr char kPreloadLibrary[] = "libumockdev-preload.so.0";
constexpr char kMarker[] = "SIM_I2C_REEXECED";

__attribute__((constructor(101))) void ReexecUnderPreload() {
  if (std::getenv("SIM_I2C_NO_REEXEC") != nullptr) return;
  if (void* handle = ::dlopen(kPreloadLibrary, RTLD_LAZY | RTLD_NOLOAD)) {
    ::dlclose(handle);
    ::unsetenv(kMarker);
    return;
  }
  if (std::getenv(kMarker) != nullptr) {
    // Executed again but the preload did not load (library missing): go on without it.
    std::fprintf(stderr, "sim_i2c: %s did not load; simulated devices are not reachable from this process\n",
                 kPreloadLibrary);
    ::unsetenv(kMarker);
    return;
  }
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    const size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (args.empty()) return;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string preload = kPreloadLibrary;
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') preload += std::string(":") + old;
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::setenv(kMarker, "1", 1);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime insists on coming first in the library list; here it comes second.
  std::string asan = "verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old != '\0') asan = std::string(old) + ":" + asan;
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "sim_i2c: cannot execute again under %s: %s\n", kPreloadLibrary, std::strerror(errno));
}

}  // namespace
