/*
 * Pins down which control messages decode and which are refused, calling the decoder directly on
 * literal payloads. Accepted ones are checked for the values they yield, refused ones only for the
 * failure itself.
 */
#include "gripton_remote_control/models/rcm/types/control_device_event.h"

#include <gtest/gtest.h>

namespace gripton_remote_control::models::rcm::types {
namespace {

TEST(ControlDeviceEvent, DecodesFieldsIgnoringKeyCase) {
  auto e = DecodeControlDeviceEvent(
      R"({"SERVO_DRIVE_TOKEN":"sd","Event_Type":"ROTATE","direction":1,"speed_percent":-7,)"
      R"("session_token":"s","other":[1,2]})");
  ASSERT_TRUE(e) << e.error().Message();
  // Compares the whole event, so the unknown "other" key must leave no trace. The initialisers are
  // positional and follow the field order of the struct.
  EXPECT_EQ(*e, (ControlDeviceEvent{"sd", "ROTATE", 1, -7, "s"}));
}

TEST(ControlDeviceEvent, Table) {
  struct Case {
    const char* payload;
    bool ok;
    int direction = 0;
    int64_t speed = 0;
  };
  // Limits come in pairs: 255 passes and 256 fails, INT64_MAX passes and one more fails. 1e2 fails
  // although it equals 100.
  const Case cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"direction":255})", true, 255},
      {R"({"direction":0,"speed_percent":9223372036854775807})", true, 0, INT64_MAX},
      {R"({"direction":null,"event_type":null})", true},
      {R"({"direction":256})", false},
      {R"({"direction":-1})", false},
      {R"({"direction":"1"})", false},
      {R"({"direction":true})", false},
      {R"({"direction":1.5})", false},
      {R"({"direction":1e2})", false},
      {R"({"speed_percent":1.5})", false},
      {R"({"speed_percent":1e2})", false},
      {R"({"speed_percent":9223372036854775808})", false},
      {R"({"speed_percent":"10"})", false},
      {R"({"event_type":5})", false},
      {R"({"session_token":{}})", false},
      {"[]", false},
      {"not json", false},
      {"", false},
      {R"({"direction":1)", false},
  };
  for (const auto& c : cases) {
    auto e = DecodeControlDeviceEvent(c.payload);
    EXPECT_EQ(e.has_value(), c.ok) << c.payload;
    // Checking e first keeps a failed result from being dereferenced.
    if (e && c.ok) {
      EXPECT_EQ(e->Direction.value, c.direction) << c.payload;
      EXPECT_EQ(e->SpeedPercent, c.speed) << c.payload;
    }
  }
}

TEST(ControlDeviceEvent, InvalidUtf8IsReplaced) {
  // An ordinary literal, since a raw one would keep \xff as four characters. The bad byte becomes
  // U+FFFD, the bytes ef bf bd.
  auto e = DecodeControlDeviceEvent("{\"event_type\":\"RO\xffTATE\"}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->EventType, "RO\xef\xbf\xbdTATE");
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::types
