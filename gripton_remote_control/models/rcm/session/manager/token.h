// Tokens of sessions and components: version-1 UUIDs in canonical text form.
#pragma once

#include <string>
#include <string_view>

namespace gripton_remote_control::models::rcm::session::manager {

std::string NewToken();

// What a log line may show of a token: its first eight characters.
std::string_view TokenPrefix(std::string_view token);

}  // namespace gripton_remote_control::models::rcm::session::manager
