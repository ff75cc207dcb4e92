// Error conversion, the fault boundary and the kind tests, with test-only
// components stored in the registry.
#include "qx_sdk/api/main_api/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <stdexcept>

#include "qx_sdk/api/main_api/api_test_support.h"
#include "qx_sdk/components/sensor/distance/distance.h"
#include "qx_sdk/components/sensor/voltage/voltage.h"

namespace qx_sdk::api::main_api {
namespace {

using namespace testing;  // NOLINT: the API test support
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace qe = qx_sdk::qxsdk_error;
namespace base = components::base;
namespace voltage = components::sensor::voltage;
namespace distance = components::sensor::distance;

// A voltage sensor whose readings fault in the ways a component can: an
// exception while holding its own lock, an exception of no standard type, an
// empty reference; and one reading that fails as an SDK error.
class FaultySensor final : public base::Level<base::Sensor>, public voltage::ISensor {
 public:
  using Level::Level;

  // Index 5 in a vector of 3 makes at() throw std::out_of_range while the lock guard is alive, so
  // the unwinding has to release mu.
  std::pair<voltage::Volt, platform::Error> Voltage() override {
    std::lock_guard lock(mu);
    std::vector<int> list(3);
    return {static_cast<float>(list.at(5)), {}};
  }
  // Fails when Voltage left the lock held.
  std::pair<voltage::Amper, platform::Error> Current() override {
    // Trying instead of waiting turns a lock left behind into a failed expectation rather than a
    // test that hangs.
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock) return {0, platform::Error::New("the sensor's lock is still held")};
    return {1.5f, {}};
  }
  // An int is no std::exception, so it reaches the catch-all branch of the boundary, where the
  // text is made from the type's name.
  std::pair<voltage::Watt, platform::Error> Power() override { throw 42; }
  std::pair<voltage::SensorReadings, platform::Error> Sense() override {
    std::shared_ptr<voltage::SensorReadings> none;
    // Deref throws NilReference before a result pair exists; dereferencing the empty pointer
    // directly would be undefined behaviour and could not be caught.
    return {Deref(none), {}};
  }
  std::pair<voltage::Volt, platform::Error> VoltageShunt() override {
    // Returned, not thrown: this takes the path of error conversion, which logs a stack to
    // standard error and leaves the panic log alone.
    return {0, qe::New(voltage::ErrCodeReadBytesFromI2CFailed, "shunt register unreadable")};
  }
  std::pair<int64_t, platform::Error> ReadRegBytes(uint8_t, std::span<uint8_t>) override {
    // A platform error with no SDK error in it, which is answered with code 1 and logged nowhere.
    return {0, platform::Error::New("plain failure")};
  }
  std::pair<int64_t, platform::Error> SetProperties(double, double, double, uint8_t, uint8_t) override {
    return {0, {}};
  }
  std::pair<int64_t, platform::Error> WriteRegBytes(uint8_t, std::span<const uint8_t>) override { return {0, {}}; }

 private:
  std::mutex mu;
};

// A distance sensor that fails with a given SDK code.
class MissingEcho final : public base::Level<distance::DistanceSensor>, public distance::IDistanceSensor {
 public:
  using Level::Level;
  // The test changes this between calls; 0 makes the reading succeed, any other value is returned
  // as the SDK error's code.
  qe::ErrorCode code = distance::ErrCodeEchoTimeout;
  std::pair<distance::Centimeter, platform::Error> Distance() override {
    if (code == 0) return {123.456, {}};
    return {0, qe::New(code, "echo missing")};
  }
};

// Gives each test a fresh FaultySensor in the registry, reached through its descriptor, so that
// the faults cross the real API functions.
class FrameTest : public APITest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, as Store relies on the API test support.
    APITest::SetUp();
    faulty_ = Store([](Descriptor d) {
      return std::make_shared<FaultySensor>(std::make_shared<base::Sensor>(base::BasicComponent::New(d)));
    });
  }
  Descriptor faulty_ = -1;
};

// One log entry: date, time, one space, then text that must begin with a visible character, so an
// empty stack does not match. The class [\s\S] also spans line feeds, which a plain dot would not,
// and the entry must end in a line feed.
const std::regex kStackEntry(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S[\s\S]*\n$)");

TEST_F(FrameTest, AFaultBecomesCodeOneAndOneReport) {
  ::testing::internal::CaptureStdout();
  auto r = QX_SDK_sensor_VoltageSensor_Voltage(faulty_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.errorCode, 1);
  const std::string& what = r.errorText;
  // The library words this message itself, so the test looks just for the index and takes the
  // whole text from the result for the comparison with the report.
  EXPECT_THAT(what, HasSubstr("5"));  // std::vector::at names the index
  const std::string report = PanicLog();
  EXPECT_THAT(report, StartsWith(what + " \n\n "));
  EXPECT_GT(report.size(), what.size() + 5);  // the thread's stack follows
  // The separator between text and stack occurs once in each report, so finding the same position
  // from both ends means that a single report was written.
  EXPECT_EQ(report.find(" \n\n "), report.rfind(" \n\n "));  // one report

  // The lock the fault interrupted was released: the component goes on.
  auto current = QX_SDK_sensor_VoltageSensor_Current(faulty_);
  EXPECT_EQ(Of(current), kOk);
  EXPECT_EQ(current.result, 1.5f);
}

TEST_F(FrameTest, FaultsOfEveryKind) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Of(QX_SDK_sensor_VoltageSensor_Power(faulty_)), Outcome(1, "unknown fault of type int"));
  EXPECT_EQ(Of(QX_SDK_sensor_VoltageSensor_Sense(faulty_)),
            Outcome(1, "invalid memory address or nil pointer dereference"));
  ::testing::internal::GetCapturedStdout();
  // One report each, joined by one line feed.
  const std::string log = PanicLog();
  EXPECT_THAT(log, StartsWith("unknown fault of type int \n\n "));
  // The leading line feed shows that the second report was appended after the first and did not
  // replace it.
  EXPECT_THAT(log, HasSubstr("\ninvalid memory address or nil pointer dereference \n\n "));
}

TEST_F(FrameTest, SDKErrorsLogTheirCallStack) {
  ::testing::internal::CaptureStderr();
  auto r = QX_SDK_sensor_VoltageSensor_VoltageShunt(faulty_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Of(r), Outcome(231002, "shunt register unreadable"));
  EXPECT_TRUE(std::regex_match(err, kStackEntry)) << err;
  // An SDK error is an ordinary failure, so nothing may reach the panic log.
  EXPECT_EQ(PanicLog(), "");

  // A failure that is not an SDK error is reported with its own text and not logged.
  uint8_t buf[4];
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Of(QX_SDK_sensor_VoltageSensor_ReadRegBytes(faulty_, 1, buf)), Outcome(1, "plain failure"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(FrameTest, TheDistanceKeepsItsExpectedMissesQuiet) {
  auto sensor = std::make_shared<MissingEcho>(
      std::make_shared<distance::DistanceSensor>(std::make_shared<base::Sensor>(base::BasicComponent::New(0))));
  // The registry gets the same shared object the test holds, so setting sensor->code below changes
  // what the next API call meets. The descriptor handed to the factory is ignored.
  const Descriptor d = Store([&](Descriptor) { return sensor; });
  const struct {
    qe::ErrorCode code;
    // Whether a call stack is expected on standard error. The code and text must reach the caller
    // in either case.
    bool logged;
  } cases[] = {{232006, false}, {232007, false}, {232005, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    sensor->code = c.code;
    ::testing::internal::CaptureStderr();
    auto r = QX_SDK_Sensor_DistanceSensor_Distance(d);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Of(r), Outcome(c.code, "echo missing"));
    EXPECT_EQ(!err.empty(), c.logged) << err;
  }
  // With the failures done, the same sensor must still deliver a reading, unrounded.
  sensor->code = 0;
  auto ok = QX_SDK_Sensor_DistanceSensor_Distance(d);
  EXPECT_EQ(Of(ok), kOk);
  EXPECT_EQ(ok.dist, 123.456);
}

TEST(HandleErrorTrace, Classifies) {
  EXPECT_EQ(HandleErrorTrace(platform::Error::New("disk full")), Outcome(1, "disk full"));
  // Code 0 wins over the text: the result is plain success, and "ignored" does not appear in it.
  EXPECT_EQ(HandleErrorTrace(qe::New(0, "ignored")), kOk);
  const platform::Error wrapped = qe::New(130001, "error binding PWM to adapter: ComponentNotFound");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(HandleErrorTrace(wrapped), Outcome(130001, "error binding PWM to adapter: ComponentNotFound"));
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  // The same error is converted a second time, now with its code in the suppressed list: the code
  // stays 130001, but standard error stays empty.
  const ErrorCode quiet[] = {130001};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(handleErrorTrace(wrapped, quiet).first, 130001);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(CheckReadLength, Bounds) {
  for (int64_t ok : {0, 1, 8192}) EXPECT_TRUE(CheckReadLength(ok).ok()) << ok;
  // The list type is spelled out because the literals differ in type, int next to 64-bit values,
  // and would not deduce to one. Values next to both limits and the extremes of the type are
  // tried.
  for (int64_t bad : std::initializer_list<int64_t>{-1, 8193, INT64_MIN, INT64_MAX}) {
    auto r = CheckReadLength(bad);
    EXPECT_EQ(r.errorCode, 1) << bad;
    EXPECT_THAT(r.errorText, HasSubstr("outside 0..8192")) << bad;
  }
}

TEST(Results, OkOnlyForCodeZero) {
  EXPECT_TRUE(Result{}.ok());
  // An empty text does not make a success; the code alone decides.
  EXPECT_FALSE((Result{.errorText = "", .errorCode = 1}.ok()));
  EXPECT_FALSE((DescriptorResult{.descriptor = 3, .errorText = "x", .errorCode = 110002}.ok()));
  // Positional: values, then the text, then the code.
  auto [on, off, text, code] = DutyCycleResult{.on = 1, .off = 2, .errorText = "t", .errorCode = 9};
  EXPECT_EQ(std::tie(on, off, text, code), std::make_tuple(1, 2, "t", 9));

  // The length is given because the second byte is 0, where a plain C string would end after one
  // byte.
  std::string bytes("\x01\x00\xFF", 3);
  EXPECT_EQ(AsBytes(bytes).size(), 3u);
  // The view is of unsigned bytes: 0xFF reads as 255, where a signed char would give -1.
  EXPECT_EQ(AsBytes(bytes)[2], 0xFF);
  // The writable view shares the string's memory, so the write shows up in the string itself.
  AsWritableBytes(bytes)[1] = 7;
  EXPECT_EQ(bytes[1], 7);
}

}  // namespace
}  // namespace qx_sdk::api::main_api
