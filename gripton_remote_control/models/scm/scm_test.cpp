/*
 * Checks the mode manager in two settings. Without a connector, the tests look at states, error
 * texts and the JSON keys alone. With one, the fixture connects the real connector to a local fake
 * cloud, and the test compares each envelope received with the exact expected text. There the
 * calls form one sequence: contexts stored by earlier steps show up in later messages, and each
 * message sent is taken with Next before the following one.
 */
#include "gripton_remote_control/models/scm/scm.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_cloud/fake_cloud.h"

namespace gripton_remote_control::models::scm {
namespace {

using namespace std::chrono_literals;
namespace sc = lmf_lib::channel_client::service_connector;
using tests::fake_cloud::FakeCloud;
using video_translator::video_translator_types::VideoCamera;

TEST(ModeManager, StatesContextsAndErrorsWithoutALink) {
  // No connector at all: every send fails, no state change is rolled back.
  auto m = NewStateControlManager("60", [] { return std::shared_ptr<sc::IConnector>(); });
  for (auto mode : {PROGRAMMING, VIDEO_STREAM, REMOTE_DESKTOP}) {
    auto [state, err] = m->GetState(mode);
    EXPECT_EQ(state, Disabled);
    EXPECT_FALSE(err);
  }
  // The cause is appended to the operation's own text; only the programming mode has the "в JSON"
  // wording.
  auto err = m->Enable(PROGRAMMING);
  EXPECT_EQ(err.Message(), "сообщение о включении: не удалось отправить сообщение в JSON: подключение не существует");
  EXPECT_EQ(m->Enable(VIDEO_STREAM).Message(),
            "сообщение о включении: не удалось отправить сообщение: подключение не существует");
  EXPECT_EQ(m->GetState(PROGRAMMING).first, Enabled);
  EXPECT_EQ(m->GetState(VIDEO_STREAM).first, Enabled);
  // Without an open connection a disable changes nothing and succeeds.
  EXPECT_FALSE(m->Disable(VIDEO_STREAM));
  // The missing link is noticed before the name is, so this succeeds while Enable("X") below
  // fails.
  EXPECT_FALSE(m->Disable("NO_SUCH_MODE"));
  EXPECT_EQ(m->GetState(VIDEO_STREAM).first, Enabled);

  // Names are case-sensitive. Disabled here only accompanies the error and says nothing about a
  // mode.
  auto [state, gerr] = m->GetState("programming");
  EXPECT_EQ(state, Disabled);
  EXPECT_EQ(gerr.Message(), "полученный режим не найден");
  EXPECT_EQ(m->Enable("X").Message(), "полученный режим не найден");
  EXPECT_EQ(m->Update("X", ProgrammingContext{"1"}).Message(), "полученный режим не найден");

  // Each mode takes only its own record.
  const VideoStreamContext video{"room-1", {}, ""};
  EXPECT_EQ(m->Update(PROGRAMMING, video).Message(), "не удалось привести тип контекста режима");
  EXPECT_EQ(m->Update(VIDEO_STREAM, ProgrammingContext{"1"}).Message(), "не удалось привести тип контекста режима");
  EXPECT_EQ(m->Update(REMOTE_DESKTOP, video).Message(), "не удалось привести тип контекста режима");
  // The record is checked before the send, so the type error is reported and not the missing
  // connection.
  EXPECT_EQ(m->ConnectionAccepted(VIDEO_STREAM, std::monostate{}).Message(), "не удалось привести тип контекста режима");
  EXPECT_EQ(m->ConnectionDenied(VIDEO_STREAM, video).Message(), "не удалось привести тип контекста режима");
  // With no connector any send would fail, so success shows that none was tried.
  EXPECT_FALSE(m->Update(PROGRAMMING, ProgrammingContext{"90"})) << "stored, nothing sent";

  // Unlike Disable, this needs no connection to change the states.
  m->DisableAllModes();
  for (auto mode : {PROGRAMMING, VIDEO_STREAM, REMOTE_DESKTOP}) EXPECT_EQ(m->GetState(mode).first, Disabled);
}

TEST(ModeManager, PayloadKeys) {
  // The key begins with the Cyrillic small letter es, U+0441 (0xD1 0x81).
  const Json j = ProgrammingEnableMessage{{"60"}};
  // The escape \x81 ends at "o", which is not a hex digit, so the bytes are D1 81 followed by
  // "ontext".
  EXPECT_EQ(lmf_lib::helpers::json::Dump(j).value(), "{\"\xD1\x81ontext\":{\"execute_timeout\":\"60\"}}");
  // The look-alike key spelled with a Latin "c" must be absent.
  EXPECT_EQ(j.find("context"), j.end());
  const Json r = RemoteDesktopEnableMessage{{"rd-1"}};
  EXPECT_EQ(lmf_lib::helpers::json::Dump(r).value(), "{\"\xD1\x81ontext\":{\"remote_desktop_id\":\"rd-1\"}}");
}

// The mode messages as the real socket.io service receives them.
class ModeMessages : public ::testing::Test {
 protected:
  // The order matters: the server starts first because its port goes into the configuration, and
  // its "connection" event supplies the sid that the client's identifier is compared with.
  void SetUp() override {
    if (sc::Instance()) GTEST_SKIP() << "the connector is process-wide; run each test on its own (ctest does)";
    fc_ = FakeCloud::Start();
    ASSERT_TRUE(fc_);
    sc::Config cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = std::to_string(fc_->port());
    cfg.DeviceType = "GRIPTON_DEVICE";
    cfg.NetworkProtocol = "SOCKET_IO";
    cfg.SoftwareVersion = "1.0.0";
    cfg.ProtocolVersion = "1.0.0";
    conn_ = sc::InitConnector(platform::Context(), cfg);
    ASSERT_TRUE(conn_);
    // Connect returns an error object, so false means success.
    ASSERT_FALSE(conn_->Connect());
    auto ev = fc_->WaitEvent("connection");
    ASSERT_TRUE(ev);
    sid_ = (*ev)["sid"];
    // The client may learn its identifier after the server has seen the connection. Up to 500
    // polls of 10 ms give it about 5 seconds, and the loop ends as soon as the identifier is set.
    for (int i = 0; i < 500 && conn_->GetChannelIdentifier().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(conn_->GetChannelIdentifier(), sid_);
  }
  void TearDown() override {
    // The connector is null when SetUp skipped or stopped early, since TearDown runs even then.
    // The result is dropped because a test may have disconnected already.
    if (conn_) (void)conn_->Disconnect();
  }

  // The next envelope the service received: its data type and data text;
  // checks the header on the way.
  std::pair<std::string, std::string> Next() {
    auto ev = fc_->WaitEvent("data");
    if (!ev) {
      ADD_FAILURE() << "no message";
      // An empty pair makes the caller's comparison fail too, instead of reading an event that did
      // not come.
      return {};
    }
    // Refers into `ev`, so it is valid only inside this call; the returned strings are copies.
    const Json& env = (*ev)["envelope"];
    EXPECT_EQ(env["header"]["message_type"], "business");
    EXPECT_EQ(env["header"]["sender"], sid_);
    // Sender and destination are the same: the manager addresses messages to its own channel
    // identifier.
    EXPECT_EQ(env["header"]["destination"], Json::array({sid_}));
    EXPECT_EQ(env["business_message"]["group_message"], "MODE_GROUP");
    return {env["business_message"]["data_type"], env["business_message"]["data"]};
  }

  // Members are destroyed in reverse order, so the fixture releases its connector pointer before
  // the server.
  std::unique_ptr<FakeCloud> fc_;
  std::shared_ptr<sc::IConnector> conn_;
  std::string sid_;
};

TEST_F(ModeMessages, GoldenPayloadsInOrder) {
  auto m = NewStateControlManager("60", [] { return sc::Instance(); });
  const VideoStreamContext video{"room-42", {VideoCamera{"publisher_x_0"}, VideoCamera{"publisher_x_2"}}, ""};
  using P = std::pair<std::string, std::string>;

  ASSERT_FALSE(m->Enable(PROGRAMMING));
  EXPECT_EQ(Next(), P("PROGRAMMING_ENABLE", "{\"сontext\":{\"execute_timeout\":\"60\"}}"));
  // A context of the wrong record stores nothing: the next enable still says 60.
  EXPECT_TRUE(m->Update(PROGRAMMING, video));
  ASSERT_FALSE(m->Enable(PROGRAMMING));
  EXPECT_EQ(Next(), P("PROGRAMMING_ENABLE", "{\"сontext\":{\"execute_timeout\":\"60\"}}"));
  // Sends nothing, so there is no Next here; the new value shows in the enable that follows.
  ASSERT_FALSE(m->Update(PROGRAMMING, ProgrammingContext{"90"}));
  ASSERT_FALSE(m->Enable(PROGRAMMING));
  EXPECT_EQ(Next(), P("PROGRAMMING_ENABLE", "{\"сontext\":{\"execute_timeout\":\"90\"}}"));

  ASSERT_FALSE(m->Enable(VIDEO_STREAM));
  EXPECT_EQ(Next(), P("VIDEO_STREAM_ENABLE", ""));
  // An empty main camera is "none" in an update, but stays empty when a
  // viewer is admitted.
  ASSERT_FALSE(m->Update(VIDEO_STREAM, video));
  EXPECT_EQ(Next(), P("VIDEO_STREAM_UPDATE",
                      R"({"room_name":"room-42","cameras":[{"participant_name":"publisher_x_0"},)"
                      R"({"participant_name":"publisher_x_2"}],"main_camera_name":"none"})"));
  ASSERT_FALSE(m->ConnectionAccepted(VIDEO_STREAM, video));
  EXPECT_EQ(Next(), P("CONNECTION_ACCEPTED",
                      R"({"room_name":"room-42","cameras":[{"participant_name":"publisher_x_0"},)"
                      R"({"participant_name":"publisher_x_2"}],"main_camera_name":""})"));
  // "ANY" is no mode, yet the call succeeds because the name is not looked at. The empty camera
  // list is sent as [] and not left out.
  ASSERT_FALSE(m->ConnectionAccepted("ANY", VideoStreamContext{"room-42", {}, "publisher_x_0"}));
  EXPECT_EQ(Next(), P("CONNECTION_ACCEPTED", R"({"room_name":"room-42","cameras":[],"main_camera_name":"publisher_x_0"})"));
  ASSERT_FALSE(m->ConnectionDenied(VIDEO_STREAM, VideoStreamConnectionDeniedMessage{"Отказано в доступе"}));
  EXPECT_EQ(Next(), P("CONNECTION_DENIED", R"({"message":"Отказано в доступе"})"));

  ASSERT_FALSE(m->Update(REMOTE_DESKTOP, RemoteDesktopContext{"rd<1>"}));
  EXPECT_EQ(Next(), P("REMOTE_DESKTOP_UPDATE", R"({"remote_desktop_id":"rd\u003c1\u003e"})"));
  // The id comes from the update just before, now nested under the context key.
  ASSERT_FALSE(m->Enable(REMOTE_DESKTOP));
  EXPECT_EQ(Next(), P("REMOTE_DESKTOP_ENABLE", R"({"сontext":{"remote_desktop_id":"rd\u003c1\u003e"}})"));

  // The mode constants are string views, which do not convert to std::string implicitly, hence the
  // explicit construction.
  for (auto [mode, type] : {P(std::string(VIDEO_STREAM), "VIDEO_STREAM_DISABLE"),
                            P(std::string(REMOTE_DESKTOP), "REMOTE_DESKTOP_DISABLE"),
                            P(std::string(PROGRAMMING), "PROGRAMMING_DISABLE")}) {
    ASSERT_FALSE(m->Disable(mode));
    EXPECT_EQ(Next(), P(type, ""));
    EXPECT_EQ(m->GetState(mode).first, Disabled);
  }

  // DisableAllModes sends nothing; after the link ends a disable is a no-op.
  ASSERT_FALSE(m->Enable(VIDEO_STREAM));
  EXPECT_EQ(Next().first, "VIDEO_STREAM_ENABLE");
  // From here Disable returns early and leaves the video mode Enabled; only DisableAllModes clears
  // it.
  ASSERT_FALSE(conn_->Disconnect());
  EXPECT_FALSE(m->Disable(VIDEO_STREAM));
  EXPECT_EQ(m->GetState(VIDEO_STREAM).first, Enabled);
  m->DisableAllModes();
  EXPECT_EQ(m->GetState(VIDEO_STREAM).first, Disabled);
  // Next has taken each earlier envelope, so zero left over means the last two calls sent nothing.
  EXPECT_EQ(fc_->Count("data"), 0);
}

}  // namespace
}  // namespace gripton_remote_control::models::scm
