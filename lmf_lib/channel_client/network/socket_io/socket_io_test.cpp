/*
 * Compares the exact text of connection URLs and of disconnection reasons. Both come from plain
 * functions, so no connection is opened.
 */
#include "lmf_lib/channel_client/network/socket_io/socket_io.h"

#include <gtest/gtest.h>

namespace lmf_lib::channel_client::network::socket_io {
namespace {

TEST(SocketIoAdapterUrl, Cases) {
  // The modes use 0, 1 and -1, the three values that are sent, and the token is left empty, so the
  // first URL has no token parameter.
  ConnectionConfig base;
  base.Host = "h";
  base.Port = "80";
  base.ProtocolVersion = "1.0.0";
  base.SoftwareVersion = "2.1";
  base.ProgrammingMode = 0;
  base.VideoTranslationMode = 1;
  base.RemoteDesktopMode = -1;
  base.RealtimeControlMode = -1;
  base.DeviceModel = "m1";
  struct Case {
    const char* name;
    void (*change)(ConnectionConfig&);
    const char* url;
  };
  // The second entry also sets ProgrammingMode to 2, and its URL has no programmingMode. In the
  // third, the separators inside the device model are escaped, so they cannot split the query,
  // while "_" and "~" in the version stay as they are.
  const Case cases[] = {
      {"ordinary values", [](ConnectionConfig&) {},
       "ws://h:80/socket.io/?protocolVersion=1.0.0&softwareVersion=2.1&programmingMode=0&videoTranslationMode=1&"
       "remoteDesktopMode=-1&realtimeControlMode=-1&deviceModel=m1&"},
      {"secure, token first", [](ConnectionConfig& c) { c.Secure = true; c.TokenParam = "t"; c.ProgrammingMode = 2; },
       "wss://h:80/socket.io/?token=t&protocolVersion=1.0.0&softwareVersion=2.1&videoTranslationMode=1&"
       "remoteDesktopMode=-1&realtimeControlMode=-1&deviceModel=m1&"},
      {"escaped values", [](ConnectionConfig& c) { c.DeviceModel = "a b&c=d/é"; c.SoftwareVersion = "1.0_rc~1"; },
       "ws://h:80/socket.io/?protocolVersion=1.0.0&softwareVersion=1.0_rc~1&programmingMode=0&videoTranslationMode=1&"
       "remoteDesktopMode=-1&realtimeControlMode=-1&deviceModel=a%20b%26c%3Dd%2F%C3%A9&"},
      {"nothing to send",
       [](ConnectionConfig& c) {
         // The modes are just outside the range on both sides, 2 and -2. With the token already
         // empty nothing is left to send, and the "?" has to go as well.
         c.ProtocolVersion = c.SoftwareVersion = c.DeviceModel = "";
         c.ProgrammingMode = c.VideoTranslationMode = 2;
         c.RemoteDesktopMode = c.RealtimeControlMode = -2;
       },
       "ws://h:80/socket.io/"},
  };
  for (const auto& c : cases) {
    ConnectionConfig cfg = base;
    c.change(cfg);
    EXPECT_EQ(BuildURL(cfg), c.url) << c.name;
  }
}

TEST(SocketIoAdapterUrl, DisconnectionReason) {
  using helpers::json::Json;
  // Null and an empty array both mean that there is no reason, so not even the fixed prefix is
  // printed.
  EXPECT_EQ(DisconnectionReason(Json()), "");
  EXPECT_EQ(DisconnectionReason(Json::array()), "");
  EXPECT_EQ(DisconnectionReason(Json::array({"Wrong packet"})), "разрыв соединения: [Wrong packet]\n");
  // The number takes its JSON form and the string loses its quotes.
  EXPECT_EQ(DisconnectionReason(Json::array({"a", 1})), "разрыв соединения: [a 1]\n");
  // Values outside an array get no brackets; an object, as in the next check, keeps its JSON text.
  EXPECT_EQ(DisconnectionReason(Json("bye")), "разрыв соединения: bye\n");
  EXPECT_EQ(DisconnectionReason(Json{{"k", 1}}), "разрыв соединения: {\"k\":1}\n");
}

}  // namespace
}  // namespace lmf_lib::channel_client::network::socket_io
