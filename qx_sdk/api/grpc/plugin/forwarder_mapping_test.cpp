// The forwarder's mapping, compiled against recording stand-ins of the API
// functions: which function each method calls, with which arguments in which
// order, and how the results come back. The expectations come from the
// operation table (read here independently of the generator) and from the
// exceptions stated case by case.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qx_sdk/api/grpc/plugin/fake_main_api.h"
#include "qx_sdk/api/grpc/plugin/forwarder.h"
#include "qxsdk_client/proto/vexo_sdk_api_testing.h"

namespace qx_sdk::api::grpc::plugin {
namespace {

namespace fake = fake_main_api;
namespace pt = ::qxsdk_client::proto::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct TableRow {
  std::string method;
  std::set<std::string> layers;
  std::string api;
  std::set<std::string> options;  // the keys
};

// The options that shape the forwarder; the others concern other layers.
bool ShapesTheForwarder(const TableRow& row) {
  for (const char* key : {"api_args", "api_types", "read_into", "api_record", "print_after"}) {
    if (row.options.count(key)) return true;
  }
  return false;
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The table's rows: method | layers | messages | arguments | results | api | options.
std::vector<TableRow> ReadTable() {
  std::ifstream in(QXSDK_OPERATION_TABLE);
  EXPECT_TRUE(in) << QXSDK_OPERATION_TABLE;
  std::vector<TableRow> rows;
  for (std::string line; std::getline(in, line);) {
    if (Trim(line).empty() || Trim(line)[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream s(line);
    for (std::string col; std::getline(s, col, '|');) cols.push_back(Trim(col));
    if (cols.size() == 6) cols.emplace_back();  // empty options at the end of the line
    EXPECT_EQ(cols.size(), 7u) << line;
    if (cols.size() != 7) continue;
    TableRow row{cols[0], {}, cols[5], {}};
    std::stringstream layers(cols[1]);
    for (std::string l; layers >> l;) row.layers.insert(l);
    std::stringstream options(cols[6]);
    for (std::string o; std::getline(options, o, ';');) {
      if (!Trim(o).empty()) row.options.insert(Trim(o.substr(0, o.find('='))));
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<TableRow> PluginRows() {
  std::vector<TableRow> rows;
  for (auto& r : ReadTable()) {
    if (r.layers.count("plugin")) rows.push_back(r);
  }
  return rows;
}

// A Value as the stand-ins write arguments.
std::string ArgText(const pt::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_floating_point_v<T>) {
          std::ostringstream s;
          s << static_cast<double>(x);
          return s.str();
        } else {
          return std::to_string(+x);
        }
      },
      v);
}

std::string HexBytes(const std::string& b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(b[i]));
    s += (i ? " " : "") + std::string(hex);
  }
  return s + "]";
}

// Distinct argument values, so that a swap or a dropped argument shows.
std::vector<pt::Value> SampleArgs(const pt::MethodInfo& m) {
  std::vector<pt::Value> args;
  for (size_t i = 0; i < m.args.size(); ++i) {
    const auto n = static_cast<int>(i);
    switch (m.args[i]) {
      case pt::Kind::Int64:
      case pt::Kind::Int:
        args.emplace_back(std::in_place_type<int64_t>, 1000 + n);
        break;
      case pt::Kind::Uint64:
        args.emplace_back(std::in_place_type<uint64_t>, 20 + n);
        break;
      case pt::Kind::Uint8:
        args.emplace_back(std::in_place_type<uint8_t>, 200 + n);
        break;
      case pt::Kind::Bool:
        args.emplace_back(std::in_place_type<bool>, n % 2 == 0);
        break;
      case pt::Kind::Float32:
        args.emplace_back(std::in_place_type<float>, 1.5f + n);
        break;
      case pt::Kind::Float64:
        args.emplace_back(std::in_place_type<double>, 2.25 + n);
        break;
      case pt::Kind::Text:
        args.emplace_back(std::in_place_type<std::string>, "text" + std::to_string(n));
        break;
      case pt::Kind::Bytes:
        args.emplace_back(std::in_place_type<std::string>, std::string{'\x00', static_cast<char>(n), '\xff'});
        break;
    }
  }
  return args;
}

class ForwarderMappingTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::TakeCalls(); }
  void TearDown() override { fake::SetResponder({}); }

  fake::Call OnlyCall() {
    auto calls = fake::TakeCalls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? fake::Call{} : calls.front();
  }

  VexoSdkApi api;
};

TEST_F(ForwarderMappingTest, EveryPluginRowHasAMethodAndNoMore) {
  std::vector<std::string> expected;
  for (const auto& r : PluginRows()) expected.push_back(r.method);
  ASSERT_EQ(expected.size(), 99u);
  EXPECT_EQ(std::vector<std::string>(kForwarderMethods.begin(), kForwarderMethods.end()), expected);

  // The interface's 96 plus the GPIO adapter's three, which no rpc reaches.
  const auto& rpcs = ::qxsdk_client::proto::kVexoSdkApiMethods;
  std::set<std::string> extra(kForwarderMethods.begin(), kForwarderMethods.end());
  for (auto m : rpcs) EXPECT_EQ(extra.erase(std::string(m)), 1u) << m;
  EXPECT_EQ(extra, (std::set<std::string>{"QX_SDK_Connector_GPIO_Extend", "QX_SDK_Connector_GPIO_ExtendToModel",
                                          "QX_SDK_Connector_GPIO_chardev_SetChipPath"}));
}

// Every interface method calls the API function the table names, once, and
// gives back its results, text and code with no call error. Methods without
// options hand their arguments over unchanged and in order.
TEST_F(ForwarderMappingTest, EachMethodCallsItsApiFunction) {
  std::map<std::string, TableRow> rows;
  for (auto& r : PluginRows()) rows[r.method] = r;
  fake::SetResponder([](const fake::Call& call) {
    return fake::Reply{{"1", "2", "3", "4"}, "", "text of " + call.api, 200001};
  });
  size_t plain = 0;
  for (const auto& m : pt::Methods()) {
    SCOPED_TRACE(std::string(m.name));
    const TableRow& row = rows.at(std::string(m.name));
    const auto args = SampleArgs(m);
    const pt::Reply reply = pt::Invoke(api, m.name, args);
    const fake::Call call = OnlyCall();
    EXPECT_EQ(call.api, row.api);
    EXPECT_EQ(reply.errorText, "text of " + row.api);
    EXPECT_EQ(reply.errorCode, 200001);
    EXPECT_FALSE(reply.callError);
    if (ShapesTheForwarder(row)) continue;  // stated one by one below
    ++plain;
    std::vector<std::string> want;
    for (size_t i = 0; i < args.size(); ++i) {
      want.push_back(m.args[i] == pt::Kind::Bytes ? HexBytes(std::get<std::string>(args[i])) : ArgText(args[i]));
    }
    EXPECT_EQ(call.args, want);
    ASSERT_EQ(reply.results.size(), m.results.size());
    for (size_t i = 0; i < m.results.size(); ++i) {
      const std::string got = ArgText(reply.results[i]);
      EXPECT_EQ(got, m.results[i] == pt::Kind::Bool ? "true" : std::to_string(i + 1)) << m.result_names[i];
    }
  }
  // 96 less the rows with forwarder options: four addresses, three reads,
  // SetPortFreq, Voltage and Sense.
  EXPECT_EQ(plain, pt::Methods().size() - 10);
}

TEST_F(ForwarderMappingTest, SetPortFreqHandsPortAndFreqToTheirParameters) {
  // The API takes the frequency before the port.
  api.QX_SDK_Sigmod_PWM_SetPortFreq(7, /*port=*/3, /*freq=*/50);
  const auto call = OnlyCall();
  EXPECT_EQ(call.api, "QX_SDK_sigmod_PWM_SetPortFreq");
  EXPECT_THAT(call.args, ElementsAre("7", "50", "3"));
}

TEST_F(ForwarderMappingTest, LinkAddressesAreCutToTheApisEightBits) {
  api.QX_SDK_LinkPWMToController(1, 2, 0x140);
  EXPECT_THAT(OnlyCall().args, ElementsAre("1", "2", "64"));
  api.QX_SDK_LinkVoltageSensorToController(1, 2, 0x41);
  EXPECT_THAT(OnlyCall().args, ElementsAre("1", "2", "65"));
  api.QX_SDK_LinkGPIOI2CAdapterToController(1, 2, 0x127);
  EXPECT_THAT(OnlyCall().args, ElementsAre("1", "2", "39"));
  api.QX_SDK_Connector_GPIO_I2C_SetAddr(5, 0x1FF);
  EXPECT_THAT(OnlyCall().args, ElementsAre("5", "255"));
}

// The three byte reads: a fresh buffer of the asked length in place of the
// length, the API's count dropped, the whole buffer returned whatever the
// outcome.
TEST_F(ForwarderMappingTest, ByteReadsReturnTheWholeBuffer) {
  using Read = std::function<std::pair<Bytes, int64_t>(int64_t len)>;
  const std::vector<std::pair<std::string, Read>> reads = {
      {"QX_SDK_connector_i2c_ReadBytes",
       [&](int64_t len) {
         auto r = api.QX_SDK_Connector_I2C_ReadBytes(3, 0x27, len);
         return std::pair(r.buf, r.errorCode);
       }},
      {"QX_SDK_sigmod_PWM_ReadRegBytes",
       [&](int64_t len) {
         auto r = api.QX_SDK_Sigmod_PWM_ReadRegBytes(3, 0x27, len);
         return std::pair(r.buf, r.errorCode);
       }},
      {"QX_SDK_sensor_VoltageSensor_ReadRegBytes",
       [&](int64_t len) {
         auto r = api.QX_SDK_Sensor_VoltageSensor_ReadRegBytes(3, 0x27, len);
         return std::pair(r.buf, r.errorCode);
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    // The device delivers two bytes and the read fails: four bytes all the same.
    fake::SetResponder([](const fake::Call&) { return fake::Reply{{"2"}, "\x0a\x0b", "short read", 211004}; });
    auto [buf, code] = read(4);
    EXPECT_EQ(buf, std::string("\x0a\x0b\x00\x00", 4));
    EXPECT_EQ(code, 211004);
    auto call = OnlyCall();
    EXPECT_EQ(call.api, name);
    EXPECT_THAT(call.args, ElementsAre("3", "39", "buffer(4)"));

    fake::SetResponder({});
    std::tie(buf, code) = read(0);
    EXPECT_THAT(buf, IsEmpty());
    EXPECT_THAT(OnlyCall().args, ElementsAre("3", "39", "buffer(0)"));

    // No valid length: refused before the API is called.
    for (int64_t bad : {int64_t{-1}, int64_t{1} << 40}) {
      std::tie(buf, code) = read(bad);
      EXPECT_THAT(buf, IsEmpty());
      EXPECT_EQ(code, 1);
      EXPECT_THAT(fake::TakeCalls(), IsEmpty());
    }
  }
}

TEST_F(ForwarderMappingTest, SenseMapsTheRecordByMemberName) {
  // The stand-in's record takes the results in the order Voltage, Shunt,
  // Current, Power and declares its members in another.
  fake::SetResponder([](const fake::Call&) { return fake::Reply{{"5", "0.25", "0.75", "3.5"}}; });
  auto r = api.QX_SDK_Sensor_VoltageSensor_Sense(4);
  EXPECT_EQ(OnlyCall().api, "QX_SDK_sensor_VoltageSensor_Sense");
  EXPECT_FLOAT_EQ(r.voltage, 5);
  EXPECT_FLOAT_EQ(r.voltageShunt, 0.25);
  EXPECT_FLOAT_EQ(r.current, 0.75);
  EXPECT_FLOAT_EQ(r.power, 3.5);
}

TEST_F(ForwarderMappingTest, OnlyTheVoltageReadingWritesItsLine) {
  fake::SetResponder([](const fake::Call& call) {
    return call.api == "QX_SDK_sensor_VoltageSensor_Voltage" ? fake::Reply{{"4.5"}, "", "read failed", 231004}
                                                              : fake::Reply{};
  });
  ::testing::internal::CaptureStdout();
  auto v = api.QX_SDK_Sensor_VoltageSensor_Voltage(1);
  api.QX_SDK_Sensor_VoltageSensor_Sense(1);
  api.QX_SDK_Sensor_VoltageSensor_VoltageShunt(1);
  api.QX_SDK_Sensor_VoltageSensor_Current(1);
  api.QX_SDK_Sensor_VoltageSensor_Power(1);
  api.QX_SDK_Sensor_VoltageSensor_Voltage(1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "SKD: result\nSKD: result\n");
  EXPECT_EQ(v.errorCode, 231004);
  EXPECT_FLOAT_EQ(v.result, 4.5);
}

TEST_F(ForwarderMappingTest, GpioAdapterMethodsCallTheirApiFunctions) {
  fake::SetResponder([](const fake::Call&) { return fake::Reply{{"9"}}; });
  EXPECT_EQ(api.QX_SDK_Connector_GPIO_Extend(9).descriptor, 9);
  auto call = OnlyCall();
  EXPECT_EQ(call.api, "QX_SDK_Connector_GPIO_Extend");
  EXPECT_THAT(call.args, ElementsAre("9"));

  auto r = api.QX_SDK_Connector_GPIO_ExtendToModel(9, "chardev", "/dev/gpiochip1");
  EXPECT_TRUE(r.ok());
  call = OnlyCall();
  EXPECT_EQ(call.api, "QX_SDK_Connector_GPIO_ExtendToModel");
  EXPECT_THAT(call.args, ElementsAre("9", "chardev", "/dev/gpiochip1"));

  fake::SetResponder([](const fake::Call&) { return fake::Reply{{}, "", "not chardev", 100002}; });
  auto s = api.QX_SDK_Connector_GPIO_chardev_SetChipPath(9, "/dev/gpiochip2");
  EXPECT_EQ((std::pair(s.errorText, s.errorCode)), (std::pair(std::string("not chardev"), int64_t{100002})));
  EXPECT_FALSE(s.callError);
  call = OnlyCall();
  EXPECT_EQ(call.api, "QX_SDK_Connector_GPIO_chardev_SetChipPath");
  EXPECT_THAT(call.args, ElementsAre("9", "/dev/gpiochip2"));
}

// A fault inside an operation becomes code 1 with its text, never a call
// error or an exception; the voltage line is written all the same.
TEST_F(ForwarderMappingTest, AFaultBecomesCodeOne) {
  // The fault is reported to the panic log in the working directory.
  const auto dir = std::filesystem::temp_directory_path() / ("forwarder_fault_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  fake::SetResponder([](const fake::Call&) -> fake::Reply { throw std::out_of_range("index out of range [5]"); });
  ::testing::internal::CaptureStdout();
  auto v = api.QX_SDK_Sensor_VoltageSensor_Voltage(1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  auto b = api.QX_SDK_Connector_I2C_ReadBytes(1, 2, 3);
  std::ifstream log(dir / "log.txt");
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);

  // The panic log echoes its report on standard output; the line comes last.
  EXPECT_THAT(out, ::testing::EndsWith("\nSKD: result\n"));
  EXPECT_THAT(logged, ::testing::StartsWith("index out of range [5] \n\n "));
  EXPECT_EQ((std::pair(v.errorText, v.errorCode)), (std::pair(std::string("index out of range [5]"), int64_t{1})));
  EXPECT_FALSE(v.callError);
  EXPECT_EQ(b.errorCode, 1);
  EXPECT_EQ(b.buf, std::string(3, '\0'));
}

}  // namespace
}  // namespace qx_sdk::api::grpc::plugin
