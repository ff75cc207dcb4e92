/*
 * Moves the whole process into a fresh temporary directory and back again, so a relative log.txt
 * written in between lands there and can be read back.
 */
#include "qx_sdk/components/executor/testing/panic_log_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qx_sdk::components::executor::testing {

PanicLogDir::PanicLogDir(std::string_view prefix) : old_(std::filesystem::current_path()) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  dir_ = tmpl;
  std::filesystem::current_path(dir_);
}

PanicLogDir::~PanicLogDir() {
  // With an error code neither call throws; leaving first keeps the process out of a directory
  // being removed.
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
  std::filesystem::remove_all(dir_, ec);
}

std::string PanicLogDir::Log() const {
  std::ifstream in(dir_ / "log.txt");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qx_sdk::components::executor::testing
