/*
 * Checks the line with which a plugin announces itself: five fields separated by '|', written by
 * FormatAnnouncement and read by ParseAnnouncement against the host's handshake. One test pins the
 * exact text and reads it back; the other feeds lines that must be refused with a message naming
 * the cause.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qxsdk_client/plugin/plugin.h"

namespace qxsdk_client::plugin {
namespace {

// The protocol version 3 differs from the core version 1, so mixing up the two fields would show.
const HandshakeConfig kHandshake{3, "KEY", "value"};

TEST(Announcement, FormattedLineReadsBack) {
  const Announcement a{CoreProtocolVersion, 3, "unix", "/tmp/plugin-abc/plugin.sock", "grpc"};
  const std::string line = FormatAnnouncement(a);
  EXPECT_EQ(line, "1|3|unix|/tmp/plugin-abc/plugin.sock|grpc");
  auto b = ParseAnnouncement(line, kHandshake);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->core_protocol_version, 1);
  EXPECT_EQ(b->app_protocol_version, 3);
  EXPECT_EQ(b->network, "unix");
  EXPECT_EQ(b->address, "/tmp/plugin-abc/plugin.sock");
  EXPECT_EQ(b->protocol, "grpc");
}

// Parsing trims nothing: a leading space spoils the number, an empty sixth field spoils the count,
// and a carriage return stays part of the last field, where the message shows it escaped.
TEST(Announcement, RefusedLines) {
  const struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"", "unrecognized plugin announcement \"\""},
      {"1|3|unix|/s|grpc|", "unrecognized plugin announcement"},
      {"1|3|unix|/s", "unrecognized plugin announcement"},
      {"x|3|unix|/s|grpc", "core protocol version \"x\" is not a number"},
      {" 1|3|unix|/s|grpc", "core protocol version \" 1\" is not a number"},
      {"2|3|unix|/s|grpc", "incompatible core plugin protocol version: plugin speaks 2, host speaks 1"},
      {"1|3a|unix|/s|grpc", "plugin protocol version \"3a\" is not a number"},
      {"1|4|unix|/s|grpc", "incompatible plugin protocol version: plugin speaks 4, host speaks 3"},
      {"1|3|tcp|127.0.0.1:4000|grpc", "unsupported plugin network \"tcp\""},
      {"1|3|unix||grpc", "plugin announced socket path \"\": want an absolute path"},
      {"1|3|unix|relative.sock|grpc", "plugin announced socket path \"relative.sock\""},
      {"1|3|unix|/s|netrpc", "unsupported plugin protocol \"netrpc\""},
      {"1|3|unix|/s|grpc\r", "unsupported plugin protocol \"grpc\\r\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    auto a = ParseAnnouncement(tc.line, kHandshake);
    ASSERT_FALSE(a);
    EXPECT_THAT(a.error().Message(), ::testing::HasSubstr(tc.want));
  }
}

}  // namespace
}  // namespace qxsdk_client::plugin
