// A fresh working directory for a test whose code may write the panic log
// (a path relative to the working directory). Made in the constructor, left
// and removed in the destructor, so a fixture member covers the whole test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qx_sdk::components::executor::testing {

class PanicLogDir {
 public:
  // Makes /tmp/<prefix>_XXXXXX and enters it.
  explicit PanicLogDir(std::string_view prefix);
  ~PanicLogDir();
  PanicLogDir(const PanicLogDir&) = delete;
  PanicLogDir& operator=(const PanicLogDir&) = delete;

  // The panic log's content ("" when there is none).
  std::string Log() const;

 private:
  std::filesystem::path old_, dir_;
};

}  // namespace qx_sdk::components::executor::testing
