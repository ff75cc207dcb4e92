/*
 * Generates time-based UUID text and cuts a token down to a view that lives only as long as the
 * caller's string.
 */
#include "gripton_remote_control/models/rcm/session/manager/token.h"

#include <uuid/uuid.h>

namespace gripton_remote_control::models::rcm::session::manager {

std::string NewToken() {
  uuid_t id;
  uuid_generate_time(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string_view TokenPrefix(std::string_view token) { return token.substr(0, 8); }

}  // namespace gripton_remote_control::models::rcm::session::manager
