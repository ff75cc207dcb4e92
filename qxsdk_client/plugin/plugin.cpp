/*
 * Turns an announcement into its one-line text and back. The two directions are not symmetric:
 * formatting joins the fields unchecked, while parsing splits the line, converts the two versions
 * and stops at the first mismatch with an error. A caller therefore gets either an announcement
 * that passed each check or an error, not a partly filled one.
 */
#include "qxsdk_client/plugin/plugin.h"

#include <charconv>
#include <vector>

#include "platform/gofmt.h"

namespace qxsdk_client::plugin {
namespace {

// Keeps empty fields, so n separators give n + 1 parts: "1||x" gives "1", "" and "x", and an empty
// input gives one empty part. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A plain decimal number, nothing around it.
bool ParseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  // from_chars stops at the first non-digit, so "12x" yields 12 and only the end check refuses it.
  // A leading minus is accepted; a plus, a space or an overflowing value fails.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string FormatAnnouncement(const Announcement& a) {
  return std::to_string(a.core_protocol_version) + "|" + std::to_string(a.app_protocol_version) + "|" + a.network +
         "|" + a.address + "|" + a.protocol;
}

std::expected<Announcement, platform::Error> ParseAnnouncement(std::string_view line,
                                                                const HandshakeConfig& handshake) {
  using platform::Error;
  using platform::GoSprintf;
  const auto parts = Split(line, '|');
  // Makes the indexing below valid. A '|' inside the socket path gives a sixth part and is refused
  // here.
  if (parts.size() != 5) {
    return std::unexpected(Error::New(GoSprintf(
        "unrecognized plugin announcement %q: want core-version|app-version|network|address|protocol", line)));
  }
  Announcement a;
  if (!ParseInt(parts[0], a.core_protocol_version)) {
    return std::unexpected(
        Error::New(GoSprintf("unrecognized plugin announcement %q: core protocol version %q is not a number", line,
                             parts[0])));
  }
  if (a.core_protocol_version != CoreProtocolVersion) {
    return std::unexpected(Error::New(
        GoSprintf("incompatible core plugin protocol version: plugin speaks %d, host speaks %d",
                  a.core_protocol_version, CoreProtocolVersion)));
  }
  if (!ParseInt(parts[1], a.app_protocol_version)) {
    return std::unexpected(
        Error::New(GoSprintf("unrecognized plugin announcement %q: plugin protocol version %q is not a number", line,
                             parts[1])));
  }
  if (a.app_protocol_version != handshake.protocol_version) {
    return std::unexpected(
        Error::New(GoSprintf("incompatible plugin protocol version: plugin speaks %d, host speaks %d",
                             a.app_protocol_version, handshake.protocol_version)));
  }
  // Copies the views into strings, so the result does not depend on the line's storage.
  a.network = parts[2];
  a.address = parts[3];
  a.protocol = parts[4];
  if (a.network != "unix") {
    return std::unexpected(Error::New(GoSprintf("unsupported plugin network %q: only unix sockets are used", a.network)));
  }
  if (a.address.empty() || a.address.front() != '/') {
    return std::unexpected(Error::New(GoSprintf("plugin announced socket path %q: want an absolute path", a.address)));
  }
  if (a.protocol != "grpc") {
    return std::unexpected(Error::New(GoSprintf("unsupported plugin protocol %q: only grpc is spoken", a.protocol)));
  }
  return a;
}

}  // namespace qxsdk_client::plugin
