/*
 * Starts from a record that passes and breaks it to check the port range, the exact error texts
 * and the order of the rules. Texts that carry the caller's name are obtained through Checker,
 * which gives that name a fixed value.
 */
#include "lmf_lib/channel_client/service_connector/config.h"

#include <gtest/gtest.h>

#include <string>

namespace lmf_lib::channel_client::service_connector {
namespace {

// Sets just the five fields that Validate looks at; the rest keep their defaults.
Config Valid() {
  Config c;
  c.Host = "rc.example.org";
  c.Port = "443";
  c.DeviceType = "GRIPTON_DEVICE";
  c.NetworkProtocol = "SOCKET_IO";
  c.SoftwareVersion = "1.2.0";
  return c;
}

// Validate() takes its caller from a default argument, which is evaluated where the call is
// written. Calling it from this function makes the texts start with "Checker::validate()"; a
// direct call from a test body would give another name.
struct Checker {
  // Stands in for the configuration object, whose name the texts carry.
  static std::string validate(const Config& c) { return c.Validate().Message(); }
};

TEST(ConfigValidate, AcceptsAValidRecord) { EXPECT_TRUE(Valid().Validate().ok()); }

TEST(ConfigValidate, PortRange) {
  // Holds the nearest values outside the range, 0 and 65536, besides a leading zero, spaces,
  // signs, a letter and the empty string.
  const char* bad[] = {"0", "65536", "080", " 80", "", "80 ", "+80", "99999", "6553a", "-1"};
  for (const char* p : bad) {
    Config c = Valid();
    c.Port = p;
    // The two spaces before the dash are intended: the format supplies one and the caller's name
    // brings the other. The refused port is repeated unchanged, spaces included.
    EXPECT_EQ(Checker::validate(c),
              std::string("Checker::validate()  - Поле Port не прошло валидацию. Текущее значение: ") + p)
        << "port '" << p << "'";
  }
  // From 9999 on, these are mostly the upper ends of the pattern's alternatives, where a wrong
  // digit class would show first.
  const char* good[] = {"1", "9", "80", "9999", "10000", "59999", "64999", "65499", "65529", "65535"};
  for (const char* p : good) {
    Config c = Valid();
    c.Port = p;
    EXPECT_TRUE(c.Validate().ok()) << "port '" << p << "'";
  }
}

TEST(ConfigValidate, RulesInOrder) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* text;
  };
  // Entries that break two fields fix the order, because only the earlier rule's text may appear.
  // The lower-case "socket_io" shows that the protocol is compared with regard to case.
  const Case cases[] = {
      {"empty host", [](Config& c) { c.Host.clear(); }, "Checker::validate()  - Поле Host - не заполнено"},
      {"port before host", [](Config& c) { c.Host.clear(); c.Port = "0"; },
       "Checker::validate()  - Поле Port не прошло валидацию. Текущее значение: 0"},
      {"network protocol", [](Config& c) { c.NetworkProtocol = "socket_io"; },
       "ошибка валидации допустимых значений NetworkProtocol. Текущее значение: socket_io"},
      {"protocol before device type", [](Config& c) { c.NetworkProtocol = ""; c.DeviceType = ""; },
       "ошибка валидации допустимых значений NetworkProtocol. Текущее значение: "},
      {"device type", [](Config& c) { c.DeviceType = "OTHER"; },
       "ошибка валидации допустимых значений DeviceType. Текущее значение: OTHER"},
      {"software version", [](Config& c) { c.SoftwareVersion.clear(); },
       "ошибка валидации SoftwareVersion не лолжно быть путстым"},
      {"device type before version", [](Config& c) { c.SoftwareVersion.clear(); c.DeviceType = "X"; },
       "ошибка валидации допустимых значений DeviceType. Текущее значение: X"},
  };
  for (const auto& c : cases) {
    Config cfg = Valid();
    c.change(cfg);
    EXPECT_EQ(Checker::validate(cfg), c.text) << c.name;
  }
}

}  // namespace
}  // namespace lmf_lib::channel_client::service_connector
