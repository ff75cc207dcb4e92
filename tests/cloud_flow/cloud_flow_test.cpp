// The remote-control manager's cloud link end to end: the manager's
// connector to the fake cloud service (the npm socket.io server), the mode
// manager and the program handler with the real Python and Blockly runners,
// the start-position script on the simulated I2C bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/models/rcm/manager/manager.h"
#include "gripton_remote_control/models/rcm/manager/video_stream_link.h"
#include "gripton_remote_control/models/scm/scm.h"
#include "gripton_remote_control/program_handler/python/native_python.h"
#include "tests/support/fake_cloud/fake_cloud.h"
#include "tests/support/sim_i2c/sim_i2c.h"

namespace gripton_remote_control::models::rcm {
namespace {

namespace fs = std::filesystem;
namespace ct = app_context::context_types;
namespace sc = lmf_lib::channel_client::service_connector;
namespace msg = lmf_lib::channel_client::message;
using namespace std::chrono_literals;
using lmf_lib::helpers::json::Json;
using tests::fake_cloud::FakeCloud;
using video_translator::video_translator_types::StreamState;

// A working directory with conf/conf.ini (the repository's, pointed at the
// fake service, with the given program time-out in both settings).
class ConfDir {
 public:
  ConfDir(int port, int executeTimeout) {
    dir_ = fs::temp_directory_path() / ("grc-cloud-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "conf");
    std::ifstream in(std::string(GRC_SOURCE_DIR) + "/conf/conf.ini");
    std::stringstream text;
    text << in.rdbuf();
    std::string conf = text.str();
    conf = std::regex_replace(conf, std::regex(R"(\nHost(\s*)= localhost)"), "\nHost$1= 127.0.0.1");
    conf = std::regex_replace(conf, std::regex(R"(\nPort(\s*)= 3000)"), "\nPort$1= " + std::to_string(port));
    conf = std::regex_replace(conf, std::regex(R"(\nExecuteTimeout(\s*)= 60)"),
                              "\nExecuteTimeout$1= " + std::to_string(executeTimeout));
    // The user's setting is the limit programs get (and the one told to the service).
    conf = std::regex_replace(conf, std::regex(R"(\nProgramExecuteTimeout(\s*)= 60)"),
                              "\nProgramExecuteTimeout$1= " + std::to_string(executeTimeout));
    std::ofstream(dir_ / "conf" / "conf.ini") << conf;
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~ConfDir() {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_, old_;
};

// The video stream manager as the cloud messages see it: it answers viewers
// through the mode manager, as the real one does.
class FakeVideo : public IVideoStreamLink {
 public:
  std::pair<StreamState, platform::Error> GetStreamState() override {
    StreamState s;
    s.State = broadcasting ? 1 : 0;
    return {s, {}};
  }
  platform::Error StopStream() override {
    ++stops;
    broadcasting = false;
    return {};
  }
  void SendConnectionAccepted() override {
    (void)scm::GetSCM().ConnectionAccepted(scm::VIDEO_STREAM,
                                           scm::VideoStreamContext{"room-1234", {{"publisher_a_0"}}, ""});
  }
  void SendConnectionDenied(std::string_view message) override {
    (void)scm::GetSCM().ConnectionDenied(scm::VIDEO_STREAM,
                                         scm::VideoStreamConnectionDeniedMessage{std::string(message)});
  }
  void Forget() override { ++forgets; }
  std::atomic<bool> broadcasting{false};
  std::atomic<int> stops{0};
  std::atomic<int> forgets{0};
};

class CloudFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sc::Instance()) GTEST_SKIP() << "the connector is process-wide; run each test on its own (ctest does)";
    // The native runner takes the first "python" on the search path: the
    // system's, as on the arm's computer (not a version manager's shim);
    // the SDK finds i2cdetect there too.
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    fc_ = FakeCloud::Start();
    ASSERT_TRUE(fc_);
  }

  void TearDown() override {
    SetVideoStreamLookup(nullptr);
    if (auto c = sc::Instance()) (void)c->Disconnect();
    ctx_.Cancel();
    // No program task outlives the test (its start-position run included).
    if (manager_ && manager_->programHandler()) manager_->programHandler()->WaitPrograms();
    conf_.reset();
  }

  // The manager as start-up makes it, with the system-events queue of the
  // test, and an open link.
  void Start(int executeTimeout = 60) {
    conf_ = std::make_unique<ConfDir>(fc_->port(), executeTimeout);
    ASSERT_FALSE(app_context::GetContext().Init());
    config::GriptonConfig wiring;
    wiring.SystemFeedback.Feedback = events_;
    manager_ = std::make_shared<remoteControlManager>(ctx_, wiring, nullptr, nullptr);
    manager_->InitServiceConnector();
    auto conn = sc::Instance();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Connect());
    auto ev = fc_->WaitEvent("connection");
    ASSERT_TRUE(ev);
    sid_ = (*ev)["sid"];
    // The connector's mode states and model at connection.
    EXPECT_EQ((*ev)["query"]["programmingMode"], "0");
    EXPECT_EQ((*ev)["query"]["realtimeControlMode"], "-1");
    EXPECT_EQ((*ev)["query"]["protocolVersion"], "1.0.0");
    for (int i = 0; i < 500 && conn->GetChannelIdentifier().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(conn->GetChannelIdentifier(), sid_);
  }

  void Push(const std::string& group, const std::string& type, const std::string& data,
            const std::string& sender = "svc-1", const std::string& tag = "") {
    Json env;
    msg::to_json(env, msg::Builder()->SetHeader("business", sender, {sid_}).SetData(group, type, data).Message());
    fc_->Command({{"cmd", "push"}, {"envelope", env}, {"ack", true}, {"tag", tag}});
  }

  // Opens a new link after the last one ended.
  void Reconnect() {
    auto conn = sc::Instance();
    ASSERT_FALSE(conn->Connect());
    auto ev = fc_->WaitEvent("connection");
    ASSERT_TRUE(ev);
    sid_ = (*ev)["sid"];
    for (int i = 0; i < 500 && conn->GetChannelIdentifier().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(conn->GetChannelIdentifier(), sid_);
  }

  // The next envelope the service received.
  Json NextData(std::chrono::milliseconds timeout = 20s) {
    auto ev = fc_->WaitEvent("data", timeout);
    if (!ev) {
      ADD_FAILURE() << "nothing reached the service";
      return Json();
    }
    EXPECT_EQ((*ev)["envelope"]["header"]["sender"], sid_);
    return (*ev)["envelope"];
  }

  // The next system event named `name`, skipping none: events come in order.
  types::Feedback NextEvent() {
    auto r = events_.RecvFor(20s);
    if (!r.ok()) {
      ADD_FAILURE() << "no system event";
      return {};
    }
    return *r;
  }

  // Connects the device as the service does after the handshake.
  void Details(const std::string& data) {
    Push("ROUTING_GROUP", "CONNECTION_DETAILS", data);
    auto env = NextData();
    EXPECT_EQ(env["business_message"]["group_message"], "MODE_GROUP");
    EXPECT_EQ(env["business_message"]["data_type"], "PROGRAMMING_ENABLE");
  }

  platform::Context ctx_ = platform::WithCancel(platform::Context::Background());
  std::unique_ptr<FakeCloud> fc_;
  std::unique_ptr<ConfDir> conf_;
  platform::Chan<types::Feedback> events_{64};
  std::shared_ptr<remoteControlManager> manager_;
  std::string sid_;
};

bool Blocked() {
  for (auto b : app_context::GetContext().GetBlockAction().Active()) {
    if (b == ct::BlockActionType::SERVICE_CONNECT) return true;
  }
  return false;
}

TEST_F(CloudFlow, ConnectionModelsViewersAndTheEndOfTheLink) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto& appContext = app_context::GetContext();

  Push("ROUTING_GROUP", "CONNECTION_DETAILS",
       R"({"token":"1234","is_available_new_version":true,"new_version":"2.0","new_version_download_link":"http://dl"})");
  auto env = NextData();
  EXPECT_EQ(env["header"]["destination"], Json::array({sid_}));
  EXPECT_EQ(env["business_message"]["data_type"], "PROGRAMMING_ENABLE");
  EXPECT_EQ(env["business_message"]["data"], "{\"сontext\":{\"execute_timeout\":\"60\"}}");
  auto ev = NextEvent();
  EXPECT_EQ(ev.Event, "SERVICE_RC_CHANGE_STATUS");
  EXPECT_EQ(ev.TypeMessage, "Device");
  EXPECT_EQ(ev.ServiceConnectorContext.Status, ct::ServiceConnectorStatus::CONNECTED);
  EXPECT_EQ(ev.ServiceConnectorContext.Token, "1234");
  EXPECT_TRUE(ev.ServiceConnectorContext.IsAvailableNewVersion);
  EXPECT_EQ(ev.ServiceConnectorContext.NewVersionDowloadLink, "http://dl");
  EXPECT_TRUE(Blocked());
  EXPECT_EQ(scm::GetSCM().GetState(scm::PROGRAMMING).first, scm::Enabled);

  // Without a model list the asker gets an error; with one, the list: each
  // to the asker only.
  Push("PROGRAMING_GROUP", "QX_SDK_MODELS_LIST_REQUEST", "", "svc-A");
  env = NextData();
  EXPECT_EQ(env["header"]["destination"], Json::array({"svc-A"}));
  EXPECT_EQ(env["business_message"]["group_message"], "SERVICE_ERROR_GROUP");
  EXPECT_EQ(env["business_message"]["data_type"], "PROGRAM_ERROR");
  EXPECT_EQ(env["business_message"]["data"],
            "список моделей при запросе списка моделей от удаленного сервиса не был сформирован");
  // Viewers: nothing answers while there is no video stream manager (the
  // model list that follows shows it was handled: one message at a time);
  // then the manager admits or refuses through the mode manager.
  Push("VIDEO_GROUP", "CONNECTION_REQUEST", "");
  manager_->setModelList(std::make_shared<const drivers::ModelList>(
      drivers::ModelList{{"i2c_adapter ch341,cp2112", "pwm pca9685"}}));
  Push("PROGRAMING_GROUP", "QX_SDK_MODELS_LIST_REQUEST", "", "svc-B");
  env = NextData();
  EXPECT_EQ(env["header"]["destination"], Json::array({"svc-B"}));
  EXPECT_EQ(env["business_message"]["group_message"], "PROGRAMING_GROUP");
  EXPECT_EQ(env["business_message"]["data_type"], "MODEL_LIST_RESPONSE");
  EXPECT_EQ(env["business_message"]["data"],
            R"({"models":["i2c_adapter ch341,cp2112","pwm pca9685"],"is_success":true,"error_text":""})");

  auto video = std::make_shared<FakeVideo>();
  SetVideoStreamLookup([video] { return video; });
  Push("VIDEO_GROUP", "CONNECTION_REQUEST", "");
  env = NextData();
  EXPECT_EQ(env["business_message"]["group_message"], "MODE_GROUP");
  EXPECT_EQ(env["business_message"]["data_type"], "CONNECTION_ACCEPTED");
  EXPECT_EQ(env["business_message"]["data"],
            R"({"room_name":"room-1234","cameras":[{"participant_name":"publisher_a_0"}],"main_camera_name":""})");
  Push("VIDEO_GROUP", "CONNECTION_DENIED", "");
  env = NextData();
  EXPECT_EQ(env["business_message"]["data_type"], "CONNECTION_DENIED");
  EXPECT_EQ(env["business_message"]["data"], R"({"message":"Отказано в доступе"})");

  EXPECT_EQ(fc_->Count("data"), 0) << "nothing else was sent";

  // The link drops: the local end-of-link message disconnects the state,
  // lifts the block and stops the broadcast; the modes stay.
  video->broadcasting = true;
  fc_->Command({{"cmd", "drop"}});
  ev = NextEvent();
  EXPECT_EQ(ev.Event, "SERVICE_RC_CHANGE_STATUS");
  EXPECT_EQ(ev.ServiceConnectorContext.Status, ct::ServiceConnectorStatus::DISCONNECTED);
  EXPECT_EQ(ev.ServiceConnectorContext.Token, "");
  // The broadcast is stopped last, after the block is lifted, and then the
  // manager is forgotten.
  for (int i = 0; i < 500 && video->forgets == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(video->stops, 1);
  EXPECT_EQ(video->forgets, 1);
  EXPECT_FALSE(Blocked());
  EXPECT_EQ(appContext.GetServiceConnectorState().Status, ct::ServiceConnectorStatus::DISCONNECTED);
  EXPECT_EQ(scm::GetSCM().GetState(scm::PROGRAMMING).first, scm::Enabled);

  // A route's failure reaches the feedback clients.
  manager_->ErrorCallbacks(platform::Error::New("не удалось подключить устройство"));
  ev = NextEvent();
  EXPECT_EQ(ev.Event, "SERVICE_RC_ERROR");
  EXPECT_EQ(ev.ServiceConnectorContext.Status, ct::ServiceConnectorStatus::Error);
  EXPECT_EQ(ev.Error.Text, "не удалось подключить устройство");
}

TEST_F(CloudFlow, ValidationErrorClosesTheLink) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A new program time-out reaches the next "PROGRAMMING_ENABLE".
  auto user = app_context::GetContext().GetUserSettings();
  user.ProgramExecuteTimeout = 90;
  ASSERT_FALSE(manager_->UpdateUserSettings(user));
  EXPECT_EQ(NextEvent().Event, "SETTING_UPDATE");
  // Details that are not JSON still connect, with an empty token.
  Push("ROUTING_GROUP", "CONNECTION_DETAILS", "not json");
  auto env = NextData();
  EXPECT_EQ(env["business_message"]["data_type"], "PROGRAMMING_ENABLE");
  EXPECT_EQ(env["business_message"]["data"], "{\"сontext\":{\"execute_timeout\":\"90\"}}");
  auto ev = NextEvent();
  EXPECT_EQ(ev.Event, "SERVICE_RC_CHANGE_STATUS");
  EXPECT_EQ(ev.ServiceConnectorContext.Status, ct::ServiceConnectorStatus::CONNECTED);
  EXPECT_EQ(ev.ServiceConnectorContext.Token, "");
  Details(R"({"token":"777"})");
  ev = NextEvent();
  EXPECT_EQ(ev.ServiceConnectorContext.Token, "777");
  EXPECT_TRUE(Blocked());

  Push("ROUTING_GROUP", "VALIDATION_ERROR", "device is not valid", "svc-1", "validation");
  // The service hears back before the link closes.
  auto ack = fc_->WaitEvent([](const Json& e) { return e["event"] == "ack" && e["tag"] == "validation"; });
  ASSERT_TRUE(ack);
  EXPECT_TRUE((*ack)["err"].is_null()) << ack->dump();
  EXPECT_EQ((*ack)["reply"]["acknowledgement_message"]["status"], 0) << ack->dump();
  ASSERT_TRUE(fc_->WaitEvent("disconnect"));
  // Its own two events, then those of the local end of the link.
  ev = NextEvent();
  EXPECT_EQ(ev.Event, "SERVICE_RC_CHANGE_STATUS");
  EXPECT_EQ(ev.ServiceConnectorContext.Status, ct::ServiceConnectorStatus::DISCONNECTED);
  EXPECT_EQ(ev.ServiceConnectorContext.Token, "") << "a refused token is not offered any more";
  ev = NextEvent();
  EXPECT_EQ(ev.Event, "SERVICE_VALIDATION_ERROR");
  EXPECT_EQ(ev.Error.Text, "device is not valid");
  ev = NextEvent();
  EXPECT_EQ(ev.Event, "SERVICE_RC_CHANGE_STATUS");
  EXPECT_FALSE(Blocked());
  EXPECT_EQ(sc::Instance()->GetChannelIdentifier(), "");

  // Details handled after their link has gone change nothing.
  manager_->ReceiveMessage(
      ctx_, msg::Builder()->SetHeader("business", "svc-1", {sid_}).SetData("ROUTING_GROUP", "CONNECTION_DETAILS",
                                                                          R"({"token":"late"})").Message());
  EXPECT_EQ(app_context::GetContext().GetServiceConnectorState().Status, ct::ServiceConnectorStatus::DISCONNECTED);
  EXPECT_EQ(app_context::GetContext().GetServiceConnectorState().Token, "");
  EXPECT_FALSE(Blocked());
  EXPECT_FALSE(events_.TryRecv().ok());
}

// Checks a "PROGRAM_RESULT" envelope against its sender, id and key order; gives the result.
Json ResultOf(const Json& env, const std::string& sender, const std::string& id) {
  EXPECT_EQ(env["header"]["destination"], Json::array({sender}));
  EXPECT_EQ(env["business_message"]["group_message"], "PROGRAMING_GROUP");
  EXPECT_EQ(env["business_message"]["data_type"], "PROGRAM_RESULT");
  auto r = lmf_lib::helpers::json::Parse(env["business_message"]["data"].get<std::string>());
  if (!r) {
    ADD_FAILURE() << "result is not JSON";
    return Json();
  }
  std::vector<std::string> keys;
  for (auto& [k, _] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"program_id", "time_elapsed", "python_result", "blockly_result", "messages",
                                            "language", "error_qx_sdk", "error_js"}));
  EXPECT_EQ((*r)["program_id"], id);
  return *r;
}

std::string Program(const std::string& id, const std::string& language, const std::string& python,
                    const std::string& blockly = "") {
  Json p = Json::object();
  p["program_id"] = id;
  p["blockly"] = {{"code", blockly}, {"xml_workspace", "<xml/>"}};
  p["python"] = {{"code", python}};
  p["language"] = language;
  return p.dump();
}

TEST_F(CloudFlow, ProgramsComeBackToTheirSender) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Details(R"({"token":"1"})");
  Push("PROGRAMING_GROUP", "PROGRAM", Program("py-1", "python", "print('привет')\nprint(2 + 3)"), "svc-py");
  auto r = ResultOf(NextData(60s), "svc-py", "py-1");
  EXPECT_EQ(r["language"], "Python");
  EXPECT_EQ(r["error_qx_sdk"], "");
  EXPECT_EQ(r["messages"], Json::array({"привет", "5", ""}));

  Push("PROGRAMING_GROUP", "PROGRAM",
       Program("bl-1", "Blockly", "", "results.messages.push('из blockly'); return JSON.stringify(results);"),
       "svc-bl");
  r = ResultOf(NextData(60s), "svc-bl", "bl-1");
  EXPECT_EQ(r["language"], "Blockly");
  EXPECT_EQ(r["error_js"], "");
  EXPECT_EQ(r["messages"], Json::array({"из blockly"}));

  // No runner for the language: nothing comes back.
  Push("PROGRAMING_GROUP", "PROGRAM", Program("lua-1", "Lua", "print(1)"), "svc-lua");
  Push("PROGRAMING_GROUP", "PROGRAM", Program("py-2", "PYTHON", "print(7)"), "svc-py");
  r = ResultOf(NextData(60s), "svc-py", "py-2");
  EXPECT_EQ(r["messages"], Json::array({"7", ""}));
}

TEST_F(CloudFlow, ProgramOverItsTimeLimitAndTheArmBackAtItsStart) {
  auto tb = tests::sim::Testbed::Create();
  ASSERT_TRUE(tb) << tb.error();
  auto& bus = (*tb)->AddBus({.number = 3});
  auto& pwm = bus.AddPca9685(0x40);
  ASSERT_NO_FATAL_FAILURE(Start(5));
  Details(R"({"token":"1"})");
  (*tb)->ClearFrames();

  Push("PROGRAMING_GROUP", "PROGRAM", Program("slow-1", "Python", "import time\nwhile True:\n    time.sleep(0.05)\n"),
       "svc-slow");
  auto r = ResultOf(NextData(60s), "svc-slow", "slow-1");
  EXPECT_EQ(r["error_qx_sdk"], std::string(program_handler::python::kTimeLimitText));

  // The start-position script drives the five servo outputs to the middle
  // of their range (then, given the time, every output to 0).
  auto servoPortsDriven = [&] {
    std::set<int> driven;
    for (const auto& f : (*tb)->Frames()) {
      if (f.address != 0x40 || f.direction != tests::sim::Direction::kWrite || f.bytes.size() != 5) continue;
      const int reg = f.bytes[0];
      if (reg < tests::sim::Pca9685::kLed0OnL || (reg - tests::sim::Pca9685::kLed0OnL) % 4 != 0) continue;
      const int ch = (reg - tests::sim::Pca9685::kLed0OnL) / 4;
      const int off = f.bytes[3] | (f.bytes[4] << 8);
      if (ch < 5 && (off & 0x0FFF) > 0) driven.insert(ch);
    }
    return driven.size();
  };
  for (int i = 0; i < 3000 && servoPortsDriven() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(servoPortsDriven(), 5u) << testing::PrintToString(tests::sim::ToStrings((*tb)->Frames()));
  (void)pwm;
  // The script may still be talking to the bus (it pauses before switching
  // the outputs off): the bus stays up until the process ends.
  (void)tb->release();
}

// The next "PROGRAM_RESULT" the service receives whose program is not in
// `skip`; gives its program id ("" when none came).
std::string NextResultId(FakeCloud& fc, const std::set<std::string>& skip, Json* result = nullptr,
                         std::chrono::milliseconds timeout = 60s) {
  for (int i = 0; i < 10; ++i) {
    auto ev = fc.WaitEvent("data", timeout);
    if (!ev) return "";
    const Json& b = (*ev)["envelope"]["business_message"];
    if (b["data_type"] != "PROGRAM_RESULT") continue;
    auto r = lmf_lib::helpers::json::Parse(b["data"].get<std::string>());
    if (!r) return "";
    const std::string id = (*r)["program_id"];
    if (skip.count(id)) continue;
    if (result) *result = *r;
    return id;
  }
  return "";
}

TEST_F(CloudFlow, ProgramsRunSideBySide) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Details(R"({"token":"1"})");
  const std::string flag = (fs::temp_directory_path() / ("grc-cloud-flag-" + std::to_string(::getpid()))).string();
  fs::remove(flag);
  // The first waits (up to 10 s) for what the second does.
  Push("PROGRAMING_GROUP", "PROGRAM",
       Program("wait-1", "Python",
               "import os, time\nfor i in range(200):\n    if os.path.exists('" + flag +
                   "'):\n        break\n    time.sleep(0.05)\nprint('saw' if os.path.exists('" + flag +
                   "') else 'alone')"),
       "svc-a");
  Push("PROGRAMING_GROUP", "PROGRAM", Program("make-1", "Python", "open('" + flag + "', 'w').close()\nprint('made')"),
       "svc-b");
  std::map<std::string, Json> results;
  for (int i = 0; i < 2; ++i) {
    Json r;
    const std::string id = NextResultId(*fc_, {}, &r);
    ASSERT_FALSE(id.empty());
    results[id] = r;
  }
  fs::remove(flag);
  EXPECT_EQ(results["make-1"]["messages"], Json::array({"made", ""}));
  EXPECT_EQ(results["wait-1"]["messages"], Json::array({"saw", ""})) << "the second ran beside the first";
  EXPECT_EQ(results["wait-1"]["error_qx_sdk"], "");
}

TEST_F(CloudFlow, NothingStartsAfterTheLinkIsSwitchedOff) {
  ASSERT_NO_FATAL_FAILURE(Start(8));
  Details(R"({"token":"1"})");
  EXPECT_EQ(NextEvent().Event, "SERVICE_RC_CHANGE_STATUS");
  // The interpreter made once, so the next script starts without delay.
  Push("PROGRAMING_GROUP", "PROGRAM",
       Program("bl-warm", "Blockly", "", "results.messages.push('warm'); return JSON.stringify(results);"), "svc-a");
  EXPECT_EQ(NextResultId(*fc_, {}), "bl-warm");
  // A Blockly script that runs to its time limit (once it has begun before
  // the switch-off), and one waiting behind it.
  Push("PROGRAMING_GROUP", "PROGRAM", Program("bl-loop", "Blockly", "", "while (true) {}"), "svc-a");
  Push("PROGRAMING_GROUP", "PROGRAM",
       Program("bl-waiting", "Blockly", "", "results.messages.push('ran'); return JSON.stringify(results);"), "svc-a");
  // The waiting one has arrived once the manager has seen what follows it.
  Push("PROGRAMING_GROUP", "QX_SDK_MODELS_LIST_REQUEST", "", "svc-m");
  auto env = NextData();
  EXPECT_EQ(env["business_message"]["group_message"], "SERVICE_ERROR_GROUP");

  // The user switches the link off, and on again.
  ASSERT_FALSE(sc::Instance()->Disconnect());
  ASSERT_TRUE(fc_->WaitEvent("disconnect"));
  auto ev = NextEvent();
  EXPECT_EQ(ev.Event, "SERVICE_RC_CHANGE_STATUS");
  EXPECT_EQ(ev.ServiceConnectorContext.Status, ct::ServiceConnectorStatus::DISCONNECTED);
  // The block is lifted just after the event.
  for (int i = 0; i < 500 && Blocked(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Blocked());
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  // The running script ended with its link (nobody was left for its
  // result); the one that waited on the old link never runs after it: the
  // first result on the new link is the new program's.
  Push("PROGRAMING_GROUP", "PROGRAM",
       Program("bl-new", "Blockly", "", "results.messages.push('new'); return JSON.stringify(results);"), "svc-n");
  Json r;
  EXPECT_EQ(NextResultId(*fc_, {}, &r), "bl-new");
  EXPECT_EQ(r["messages"], Json::array({"new"}));
}

// A program refused while eight hold their places is answered at once with
// the reason; once the user has switched the link off and on, the new link's
// programs run (the old link's ended with it).
TEST_F(CloudFlow, ARefusedProgramIsAnsweredAndANewLinkHasRoom) {
  ASSERT_NO_FATAL_FAILURE(Start(60));
  Details(R"({"token":"1"})");
  EXPECT_EQ(NextEvent().Event, "SERVICE_RC_CHANGE_STATUS");
  // One script runs, seven wait for the interpreter: eight places held.
  for (int i = 0; i < static_cast<int>(program_handler::kMaxPrograms); ++i) {
    Push("PROGRAMING_GROUP", "PROGRAM", Program("long-" + std::to_string(i), "Blockly", "", "while (true) {}"), "svc-a");
  }
  Push("PROGRAMING_GROUP", "PROGRAM", Program("ninth", "Python", "print('ran')"), "svc-9");
  auto r = ResultOf(NextData(), "svc-9", "ninth");
  EXPECT_EQ(r["error_qx_sdk"], "программа ninth отклонена: уже выполняются или ожидают запуска 8 программ");
  EXPECT_EQ(r["language"], "Python");
  EXPECT_TRUE(r["messages"].is_null());

  ASSERT_FALSE(sc::Instance()->Disconnect());
  ASSERT_TRUE(fc_->WaitEvent("disconnect"));
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  Push("PROGRAMING_GROUP", "PROGRAM", Program("new-1", "Python", "print('new')"), "svc-n");
  Json result;
  EXPECT_EQ(NextResultId(*fc_, {}, &result), "new-1");
  EXPECT_EQ(result["messages"], Json::array({"new", ""}));
  EXPECT_EQ(result["error_qx_sdk"], "");
}

TEST_F(CloudFlow, TheTimeLimitToldIsTheOneApplied) {
  ASSERT_NO_FATAL_FAILURE(Start(60));
  auto user = app_context::GetContext().GetUserSettings();
  user.ProgramExecuteTimeout = 2;
  ASSERT_FALSE(manager_->UpdateUserSettings(user));
  EXPECT_EQ(NextEvent().Event, "SETTING_UPDATE");
  Push("ROUTING_GROUP", "CONNECTION_DETAILS", R"({"token":"1"})");
  auto env = NextData();
  EXPECT_EQ(env["business_message"]["data"], "{\"сontext\":{\"execute_timeout\":\"2\"}}");
  Push("PROGRAMING_GROUP", "PROGRAM", Program("six-1", "Python", "import time\ntime.sleep(6)\nprint('done')"),
       "svc-t");
  auto r = ResultOf(NextData(60s), "svc-t", "six-1");
  EXPECT_EQ(r["error_qx_sdk"], std::string(program_handler::python::kTimeLimitText));
}

TEST_F(CloudFlow, TheServicesDisconnectionClosesTheLink) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Details(R"({"token":"55"})");
  EXPECT_EQ(NextEvent().ServiceConnectorContext.Status, ct::ServiceConnectorStatus::CONNECTED);
  Push("ROUTING_GROUP", "DISCONNECTION_DETAILS", "устройство отключено сервисом", "svc-1", "bye");
  auto ack = fc_->WaitEvent([](const Json& e) { return e["event"] == "ack" && e["tag"] == "bye"; });
  ASSERT_TRUE(ack);
  EXPECT_TRUE((*ack)["err"].is_null()) << ack->dump();
  ASSERT_TRUE(fc_->WaitEvent("disconnect")) << "the link is closed with the state";
  auto ev = NextEvent();
  EXPECT_EQ(ev.Event, "SERVICE_RC_CHANGE_STATUS");
  EXPECT_EQ(ev.ServiceConnectorContext.Status, ct::ServiceConnectorStatus::DISCONNECTED);
  EXPECT_EQ(ev.ServiceConnectorContext.DisconnectReason, "устройство отключено сервисом");
  // The end of the link itself follows and keeps the service's reason.
  ev = NextEvent();
  EXPECT_EQ(ev.Event, "SERVICE_RC_CHANGE_STATUS");
  EXPECT_EQ(ev.ServiceConnectorContext.DisconnectReason, "устройство отключено сервисом");
  for (int i = 0; i < 500 && Blocked(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Blocked());
  EXPECT_EQ(sc::Instance()->GetChannelIdentifier(), "");
  // Switching on again opens a new link.
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  Details(R"({"token":"56"})");
  EXPECT_EQ(NextEvent().ServiceConnectorContext.Token, "56");
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm
