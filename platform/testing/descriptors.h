// For tests: the descriptors this process has open now.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace platform::test_support {

// Each as "<number> -> <what it refers to>", without the one this listing
// itself holds open.
inline std::set<std::string> OpenDescriptors() {
  namespace fs = std::filesystem;
  const fs::path own = fs::path("/proc") / std::to_string(::getpid()) / "fd";
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec);
    if (target == own) continue;
    out.insert(e.path().filename().string() + " -> " + target.string());
  }
  return out;
}

}  // namespace platform::test_support
