// The generated lite-runtime messages and gRPC stubs, exercised over a real
// in-process channel.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qxsdk_client/proto/VexoSdk.grpc.pb.h"

namespace {

// Checks the generated messages and the gRPC stub in two ways: by encoding and decoding messages
// directly, and by sending calls to a server in the same process. FakeSdk answers two of the
// service's methods and reports bad input in the reply's errortext and errorcode while the call
// status stays OK. The stub test therefore looks at two layers, the Status for the call and the
// reply fields for its outcome.
TEST(VexoSdkProto, MessagesRoundTripOnTheWire) {
  proto::QX_SDK_Connector_I2C_WriteByteParams req;
  req.set_descriptor(7);
  req.set_addr(0x140);
  // Built from a count and a character because a "\0" literal would convert to an empty string;
  // the zero byte has to survive the round trip.
  req.set_value(std::string(1, '\0'));
  std::string wire;
  ASSERT_TRUE(req.SerializeToString(&wire));

  proto::QX_SDK_Connector_I2C_WriteByteParams back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.descriptor(), 7);
  EXPECT_EQ(back.addr(), 0x140u);
  EXPECT_EQ(back.value(), std::string(1, '\0'));

  // Defaults are absent from the encoding: an empty reply is zero bytes.
  proto::QX_SDK_InitSDKReturn ok;
  EXPECT_EQ(ok.SerializeAsString(), "");
  // The misspelt field name is part of the wire contract.
  proto::QX_SDK_Executor_ExtendReturn ext;
  ext.set_desrciptor(3);
  EXPECT_EQ(ext.desrciptor(), 3);
}

class FakeSdk final : public proto::VexoSdk::Service {
 public:
  grpc::Status QX_SDK_Connector_I2C_WriteByte(grpc::ServerContext*,
                                              const proto::QX_SDK_Connector_I2C_WriteByteParams* req,
                                              proto::QX_SDK_Connector_I2C_WriteByteReturn* rep) override {
    // Exactly one byte of 0x5a passes; an empty value already fails on the size test.
    if (req->value().size() != 1 || req->value()[0] != '\x5a') {
      rep->set_errortext("unexpected value");
      rep->set_errorcode(1);
    }
    // Stored for refused values too, so it holds the address of the last request received, not of
    // the last one accepted.
    last_addr = req->addr();
    return grpc::Status::OK;
  }

  grpc::Status QX_SDK_Exec_RGB_LED_GetColor(grpc::ServerContext*,
                                            const proto::QX_SDK_Exec_RGB_LED_GetColorParams* req,
                                            proto::QX_SDK_Exec_RGB_LED_GetColorReturn* rep) override {
    rep->set_r(10);
    rep->set_g(20);
    rep->set_b(30);
    // Descriptor 4 gives an empty text and code 0, any other the error pair; the colours are
    // filled in either way.
    rep->set_errortext(req->descriptor() == 4 ? "" : "wrong descriptor");
    rep->set_errorcode(req->descriptor() == 4 ? 0 : 200000);
    return grpc::Status::OK;
  }

  // Written by the handler and read by the test only after the blocking call has returned.
  uint64_t last_addr = 0;
};

TEST(VexoSdkProto, StubCallsServiceInProcess) {
  // Declared before the server, which keeps only a pointer to it, so that it is destroyed after
  // the server.
  FakeSdk service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  // The builder was given no listening port; the channel reaches the server object directly.
  auto stub = proto::VexoSdk::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

  {
    grpc::ClientContext ctx;
    proto::QX_SDK_Connector_I2C_WriteByteParams req;
    req.set_descriptor(1);
    req.set_addr(0x140);
    req.set_value(std::string(1, '\x5a'));
    proto::QX_SDK_Connector_I2C_WriteByteReturn rep;
    grpc::Status st = stub->QX_SDK_Connector_I2C_WriteByte(&ctx, req, &rep);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rep.errorcode(), 0);
    EXPECT_EQ(rep.errortext(), "");
    EXPECT_EQ(service.last_addr, 0x140u);
  }
  {
    // A ClientContext serves one call only, hence a new one in each block.
    grpc::ClientContext ctx;
    proto::QX_SDK_Exec_RGB_LED_GetColorParams req;
    req.set_descriptor(4);
    proto::QX_SDK_Exec_RGB_LED_GetColorReturn rep;
    grpc::Status st = stub->QX_SDK_Exec_RGB_LED_GetColor(&ctx, req, &rep);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rep.r(), 10);
    EXPECT_EQ(rep.g(), 20);
    EXPECT_EQ(rep.b(), 30);
    EXPECT_EQ(rep.errorcode(), 0);
  }
  {
    // An rpc the service does not implement fails as a call, not inside the reply.
    grpc::ClientContext ctx;
    proto::QX_SDK_InitSDKParams req;
    proto::QX_SDK_InitSDKReturn rep;
    grpc::Status st = stub->QX_SDK_InitSDK(&ctx, req, &rep);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  server->Shutdown();
}

}  // namespace
