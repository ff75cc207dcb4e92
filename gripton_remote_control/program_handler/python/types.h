// The body of the local Python route.
#pragma once

#include <string>

#include "lmf_lib/helpers/json/json.h"

namespace gripton_remote_control::program_handler::python {

struct Program {
  std::string Id;    // "id"
  std::string Code;  // "code": the Python source
};

inline void to_json(lmf_lib::helpers::json::Json& j, const Program& v) {
  j = lmf_lib::helpers::json::Json{{"id", v.Id}, {"code", v.Code}};
}
inline void from_json(const lmf_lib::helpers::json::Json& j, Program& v) {
  lmf_lib::helpers::json::Get(j, "id", v.Id);
  lmf_lib::helpers::json::Get(j, "code", v.Code);
}

}  // namespace gripton_remote_control::program_handler::python
