// For tests: the number of threads this process has now.
#pragma once

#include <fstream>
#include <string>

namespace platform::test_support {

inline int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace platform::test_support
