// GRPCClient and GRPCServer against each other over a real gRPC server on a
// Unix socket, with the recording fake as the server's implementation.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qxsdk_client/proto/grpc_client.h"
#include "qxsdk_client/proto/grpc_server.h"
#include "qxsdk_client/proto/rpc_support.h"
#include "qxsdk_client/proto/vexo_sdk_api_testing.h"

namespace {

namespace qp = qxsdk_client::proto;
namespace qt = qxsdk_client::proto::testing;
using qt::Kind;
using qt::Value;

// A value of the kind that differs for every method `m` and position `p`, so
// that a swapped, dropped or defaulted argument or result shows.
Value Synth(Kind kind, size_t m, size_t p) {
  const auto i = static_cast<int64_t>(m), j = static_cast<int64_t>(p);
  switch (kind) {
    case Kind::Int64:
    case Kind::Int:
      return Value(std::in_place_type<int64_t>, -5'000'000'000 + i * 1'000'003 + j * 7919);
    case Kind::Uint64:
      return Value(std::in_place_type<uint64_t>, 0x1'0000'0000ull + static_cast<uint64_t>(i * 31 + j));
    case Kind::Uint8:
      return Value(std::in_place_type<uint8_t>, static_cast<uint8_t>(0x80 + i * 3 + j));
    case Kind::Bool:
      return Value(std::in_place_type<bool>, true);
    case Kind::Float32:
      return Value(std::in_place_type<float>, static_cast<float>(i) + 0.25f * static_cast<float>(j + 1));
    case Kind::Float64:
      return Value(std::in_place_type<double>, static_cast<double>(i) * 1.5 + static_cast<double>(j) + 0.125);
    case Kind::Text:
      return Value(std::in_place_type<std::string>, "t" + std::to_string(i) + "." + std::to_string(j) + " \u00fc");
    case Kind::Bytes:
      return Value(std::in_place_type<std::string>,
                   std::string{'\0', static_cast<char>(i), '\xff', static_cast<char>(j)});
  }
  return Value();
}

std::vector<Value> SynthAll(const std::vector<Kind>& kinds, size_t m, size_t base) {
  std::vector<Value> out;
  for (size_t j = 0; j < kinds.size(); ++j) out.push_back(Synth(kinds[j], m, base + j));
  return out;
}

std::vector<Value> Zeros(const std::vector<Kind>& kinds) {
  std::vector<Value> out;
  for (Kind k : kinds) out.push_back(qt::ZeroValue(k));
  return out;
}

size_t IndexOf(std::string_view method) {
  const auto& ms = qt::Methods();
  for (size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].name == method) return i;
  }
  throw std::invalid_argument("no method " + std::string(method));
}

// Holds handlers until opened; shared with the handlers, which may outlive
// the test body.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Await() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class RpcAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxsdk_rpc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    target_ = "unix:" + dir_ + "/sock";
    fake_ = std::make_shared<qt::RecordingVexoSdkApi>();
    service_ = std::make_unique<qp::GRPCServer>(fake_);
    grpc::ServerBuilder builder;
    builder.AddListeningPort(target_, grpc::InsecureServerCredentials());
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
    client_ = std::make_unique<qp::GRPCClient>(channel_);
    stub_ = ::proto::VexoSdk::NewStub(channel_);
  }

  void TearDown() override {
    gate_->Open();
    StopServer();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void StopServer() {
    if (!server_) return;
    server_->Shutdown();
    server_->Wait();
    server_.reset();
  }

  std::string dir_, target_;
  std::shared_ptr<qt::RecordingVexoSdkApi> fake_;
  std::unique_ptr<qp::GRPCServer> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<qp::GRPCClient> client_;
  std::unique_ptr<::proto::VexoSdk::Stub> stub_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(RpcAdapters, TheInterfaceHasTheServicesRpcsInOrder) {
  const auto& ms = qt::Methods();
  ASSERT_EQ(ms.size(), 96u);
  ASSERT_EQ(qp::kVexoSdkApiMethods.size(), 96u);
  for (size_t i = 0; i < ms.size(); ++i) EXPECT_EQ(ms[i].name, qp::kVexoSdkApiMethods[i]);
  EXPECT_EQ(ms.front().name, "QX_SDK_InitSDK");
  EXPECT_EQ(ms.back().name, "QX_SDK_Sensor_DistanceSensor_Distance");
}

// Every method crosses the wire to the fake's method of the same name with its
// arguments in order, and its results, text and code come back in order.
TEST_F(RpcAdapters, EveryMethodReachesItsNamesakeAndReturnsItsResults) {
  fake_->SetResponder([](const qt::Call& call) {
    size_t m = IndexOf(call.method);
    const qt::MethodInfo& info = qt::Methods()[m];
    return qt::Reply{SynthAll(info.results, m, 100), "text of " + call.method, 200000 + static_cast<int64_t>(m), {}};
  });
  const auto& ms = qt::Methods();
  for (size_t m = 0; m < ms.size(); ++m) {
    SCOPED_TRACE(std::string(ms[m].name));
    std::vector<Value> args = SynthAll(ms[m].args, m, 0);
    qt::Reply reply = qt::Invoke(*client_, ms[m].name, args);
    ASSERT_FALSE(reply.callError) << reply.callError.Message();
    EXPECT_EQ(reply.results, SynthAll(ms[m].results, m, 100));
    EXPECT_EQ(reply.errorText, "text of " + std::string(ms[m].name));
    EXPECT_EQ(reply.errorCode, 200000 + static_cast<int64_t>(m));

    std::vector<qt::Call> calls = fake_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, ms[m].name);
    EXPECT_EQ(calls[0].args, args);
    fake_->ClearCalls();
  }
}

// A reply whose fields all hold their defaults is empty on the wire; the
// client reads every result as zero, false or empty.
TEST_F(RpcAdapters, DefaultReplyFieldsReadAsZero) {
  const auto& ms = qt::Methods();
  for (size_t m = 0; m < ms.size(); ++m) {
    SCOPED_TRACE(std::string(ms[m].name));
    qt::Reply reply = qt::Invoke(*client_, ms[m].name, SynthAll(ms[m].args, m, 0));
    ASSERT_FALSE(reply.callError) << reply.callError.Message();
    EXPECT_EQ(reply.results, Zeros(ms[m].results));
    EXPECT_EQ(reply.errorText, "");
    EXPECT_EQ(reply.errorCode, 0);
  }
  auto ok = client_->QX_SDK_Sensor_VoltageSensor_Sense(3);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.voltage, 0.0f);
  EXPECT_EQ(ok.power, 0.0f);
}

TEST_F(RpcAdapters, PluginGoneGivesZeroResultsAndACallError) {
  StopServer();
  const auto& ms = qt::Methods();
  for (size_t m = 0; m < ms.size(); ++m) {
    SCOPED_TRACE(std::string(ms[m].name));
    qt::Reply reply = qt::Invoke(*client_, ms[m].name, SynthAll(ms[m].args, m, 0));
    ASSERT_TRUE(reply.callError);
    EXPECT_NE(reply.callError.Message(), "");
    const auto* rpc = reply.callError.As<qp::RpcError>();
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(reply.results, Zeros(ms[m].results));
    EXPECT_EQ(reply.errorText, "");
    EXPECT_EQ(reply.errorCode, 0);
  }
  EXPECT_TRUE(fake_->Calls().empty());
  auto r = client_->QX_SDK_InitSDK(1);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.errorCode, 0);
}

TEST_F(RpcAdapters, SingleBytesAndAddresses) {
  // A zero byte travels as one byte and arrives as 0.
  auto w = client_->QX_SDK_Connector_I2C_WriteByte(7, 0x40, 0);
  ASSERT_TRUE(w.ok()) << w.callError.Message() << w.errorText;
  auto pw = client_->QX_SDK_Sigmod_PWM_WriteByte(8, 0, 0xff);
  ASSERT_TRUE(pw.ok());
  std::vector<qt::Call> calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<Value>{int64_t{7}, uint8_t{0x40}, uint8_t{0}}));
  EXPECT_EQ(calls[1].args, (std::vector<Value>{int64_t{8}, uint8_t{0}, uint8_t{0xff}}));
  fake_->ClearCalls();

  // An address wider than a byte: the I2C adapter rpcs use its low 8 bits, the
  // link rpcs and SetAddr pass it whole.
  {
    grpc::ClientContext ctx;
    ::proto::QX_SDK_Connector_I2C_OpenParams req;
    req.set_descriptor(1);
    req.set_addr(0x140);
    ::proto::QX_SDK_Connector_I2C_OpenReturn rep;
    ASSERT_TRUE(stub_->QX_SDK_Connector_I2C_Open(&ctx, req, &rep).ok());
  }
  {
    grpc::ClientContext ctx;
    ::proto::QX_SDK_Connector_I2C_WriteBytesParams req;
    req.set_descriptor(1);
    req.set_addr(0x1ff);
    req.set_buf(std::string("\x01\x00\x02", 3));
    req.set_len(3);
    ::proto::QX_SDK_Connector_I2C_WriteBytesReturn rep;
    ASSERT_TRUE(stub_->QX_SDK_Connector_I2C_WriteBytes(&ctx, req, &rep).ok());
  }
  {
    grpc::ClientContext ctx;
    ::proto::QX_SDK_LinkPWMToControllerParams req;
    req.set_pwmdescriptor(2);
    req.set_controllerdescriptor(1);
    req.set_addr(0x140);
    ::proto::QX_SDK_LinkPWMToControllerReturn rep;
    ASSERT_TRUE(stub_->QX_SDK_LinkPWMToController(&ctx, req, &rep).ok());
  }
  {
    grpc::ClientContext ctx;
    ::proto::QX_SDK_Connector_GPIO_I2C_SetAddrParams req;
    req.set_descriptor(4);
    req.set_addr(0x10020);
    ::proto::QX_SDK_Connector_GPIO_I2C_SetAddrReturn rep;
    ASSERT_TRUE(stub_->QX_SDK_Connector_GPIO_I2C_SetAddr(&ctx, req, &rep).ok());
  }
  calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "QX_SDK_Connector_I2C_Open");
  EXPECT_EQ(calls[0].args, (std::vector<Value>{int64_t{1}, uint8_t{0x40}}));
  EXPECT_EQ(calls[1].args,
            (std::vector<Value>{int64_t{1}, uint8_t{0xff}, std::string("\x01\x00\x02", 3), int64_t{3}}));
  EXPECT_EQ(calls[2].method, "QX_SDK_LinkPWMToController");
  EXPECT_EQ(calls[2].args, (std::vector<Value>{int64_t{2}, int64_t{1}, uint64_t{0x140}}));
  EXPECT_EQ(calls[3].args, (std::vector<Value>{int64_t{4}, uint64_t{0x10020}}));
}

TEST_F(RpcAdapters, ColourComesBackAsRedGreenBlue) {
  fake_->SetResponder([](const qt::Call& call) {
    qt::Reply r;
    if (call.method == "QX_SDK_Exec_RGB_LED_GetColor") r.results = {int64_t{10}, int64_t{20}, int64_t{30}};
    return r;
  });
  auto c = client_->QX_SDK_Exec_RGB_LED_GetColor(5);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.r, 10);
  EXPECT_EQ(c.g, 20);
  EXPECT_EQ(c.b, 30);
}

// A request whose one-byte field is empty cannot be served: it is answered
// with code 1 and a text, the operation is not called, and the server goes on.
TEST_F(RpcAdapters, EmptyOneByteRequestFieldIsAnsweredWithCode1) {
  {
    grpc::ClientContext ctx;
    ::proto::QX_SDK_Connector_I2C_WriteByteParams req;
    req.set_descriptor(1);
    req.set_addr(0x40);
    ::proto::QX_SDK_Connector_I2C_WriteByteReturn rep;
    ASSERT_TRUE(stub_->QX_SDK_Connector_I2C_WriteByte(&ctx, req, &rep).ok());
    EXPECT_EQ(rep.errorcode(), 1);
    EXPECT_NE(rep.errortext().find("value"), std::string::npos) << rep.errortext();
  }
  {
    grpc::ClientContext ctx;
    ::proto::QX_SDK_Sigmod_PWM_ReadRegByteParams req;
    req.set_descriptor(1);
    ::proto::QX_SDK_Sigmod_PWM_ReadRegByteReturn rep;
    ASSERT_TRUE(stub_->QX_SDK_Sigmod_PWM_ReadByte(&ctx, req, &rep).ok());
    EXPECT_EQ(rep.errorcode(), 1);
    EXPECT_NE(rep.errortext().find("reg"), std::string::npos) << rep.errortext();
    EXPECT_EQ(rep.value(), std::string(1, '\0'));  // a ReadByte reply always carries its byte
  }
  EXPECT_TRUE(fake_->Calls().empty());
  EXPECT_TRUE(client_->QX_SDK_InitSDK(1).ok());
  EXPECT_EQ(fake_->Calls().size(), 1u);
}

// An exception from the implementation does not cross the RPC boundary: the
// reply says code 1 with its text, and the server keeps serving.
TEST_F(RpcAdapters, ExceptionInTheImplementationBecomesCode1) {
  fake_->SetResponder([](const qt::Call& call) -> qt::Reply {
    if (call.method != "QX_SDK_InitSDK") throw std::runtime_error("fault in " + call.method);
    return {};
  });
  auto d = client_->QX_SDK_CreateBasic();
  EXPECT_FALSE(d.callError);
  EXPECT_EQ(d.errorCode, 1);
  EXPECT_EQ(d.errorText, "fault in QX_SDK_CreateBasic");
  auto b = client_->QX_SDK_Connector_I2C_ReadByte(1, 0x40);
  EXPECT_FALSE(b.callError) << b.callError.Message();
  EXPECT_EQ(b.errorCode, 1);
  EXPECT_EQ(b.readedByte, 0);
  EXPECT_TRUE(client_->QX_SDK_InitSDK(1).ok());
}

// A call error from the implementation becomes an error status; the client
// sees a call error carrying its text, with zero results and code 0.
TEST_F(RpcAdapters, CallErrorOfTheImplementationBecomesAnErrorStatus) {
  fake_->SetResponder([](const qt::Call&) {
    qt::Reply r;
    r.results = {int64_t{9}};
    r.errorText = "dropped";
    r.errorCode = 5;
    r.callError = platform::Error::New("implementation unavailable");
    return r;
  });
  auto d = client_->QX_SDK_CreateBasic();
  ASSERT_TRUE(d.callError);
  EXPECT_NE(d.callError.Message().find("implementation unavailable"), std::string::npos) << d.callError.Message();
  ASSERT_NE(d.callError.As<qp::RpcError>(), nullptr);
  EXPECT_EQ(d.callError.As<qp::RpcError>()->code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(d.descriptor, 0);
  EXPECT_EQ(d.errorText, "");
  EXPECT_EQ(d.errorCode, 0);
}

// The adapters hold no shared mutable state: many threads calling at once
// each get their own answer.
TEST_F(RpcAdapters, ConcurrentCallsGetTheirOwnAnswers) {
  fake_->SetResponder([](const qt::Call& call) {
    qt::Reply r;
    r.results = {std::get<int64_t>(call.args[0]) * 2};
    return r;
  });
  constexpr int kThreads = 8, kCalls = 50;
  std::vector<std::future<int>> wrong;
  for (int t = 0; t < kThreads; ++t) {
    wrong.push_back(std::async(std::launch::async, [this, t] {
      int bad = 0;
      for (int i = 0; i < kCalls; ++i) {
        int64_t d = t * 1000 + i;
        auto r = client_->QX_SDK_Exec_ServoDrive_GetCurrentAngle(d);
        if (!r.ok() || r.angle != d * 2) ++bad;
      }
      return bad;
    }));
  }
  for (auto& f : wrong) EXPECT_EQ(f.get(), 0);
  EXPECT_EQ(fake_->Calls().size(), static_cast<size_t>(kThreads * kCalls));
}

// The optional call timeout (for emergency paths) ends a call the plugin does
// not answer; without one the client waits.
TEST_F(RpcAdapters, CallTimeoutEndsAnUnansweredCall) {
  // The handler may start only after the client has given up and the test
  // body has returned (a loaded machine delays it past the deadline), so the
  // gate it waits at belongs to the fixture, which opens it before stopping
  // the server.
  fake_->SetResponder([gate = gate_](const qt::Call&) {
    gate->Await();
    return qt::Reply{};
  });
  qp::GRPCClient hurried(channel_, std::chrono::milliseconds(100));
  auto r = hurried.QX_SDK_Sigmod_PWM_ResetAll(1);
  gate_->Open();
  ASSERT_TRUE(r.callError);
  ASSERT_NE(r.callError.As<qp::RpcError>(), nullptr);
  EXPECT_EQ(r.callError.As<qp::RpcError>()->code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(r.errorCode, 0);
}

}  // namespace
