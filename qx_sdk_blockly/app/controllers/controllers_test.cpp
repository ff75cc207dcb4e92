/*
 * Runs the handlers against a real interpreter whose SDK client is built over a recording fake, so
 * scripts run without a device. A test passes a JSON body through Call, which wraps it in a
 * Request and hands it to HandleWith. Envelope then checks the framing of the reply and parses it.
 * The interpreter and the bindings reach the same client by two routes, the fixture's client_ and
 * the process-wide wrapper slot, so setup and teardown both empty that slot.
 */
#include "qx_sdk_blockly/app/controllers/controllers.h"

#include <gtest/gtest.h>

#include <thread>

#include "gripton_remote_control/program_handler/blockly/interpreter/interpreter.h"
#include "lmf_lib/helpers/json/json.h"
#include "qx_sdk_blockly/app/wrapper/client.h"
#include "qxsdk_client/proto/vexo_sdk_api_testing.h"

namespace qx_sdk_blockly::app::controllers {
namespace {

namespace interp = gripton_remote_control::program_handler::blockly::interpreter;
namespace pt = qxsdk_client::proto::testing;
using namespace std::chrono_literals;
using lmf_lib::helpers::json::Json;

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wrapper::SetClient(nullptr);
    fake_ = std::make_shared<pt::RecordingVexoSdkApi>();
    // The first callback makes the client on demand and the second drops it. Both capture this, so
    // the interpreter must be gone before the fixture's members are.
    interpreter_ = std::make_unique<interp::BlocklyInterpreter>(interp::SdkClientAccess{
        [this] {
          std::lock_guard lk(mu_);
          if (!client_) client_ = std::make_shared<qxsdk_client::launcher::ClientRPC>(nullptr, fake_);
          // The slot has to hold the very client returned here: Call::Api halts a program when the
          // two differ.
          if (!wrapper::Client()) wrapper::SetClient(client_);
          return client_;
        },
        [this] {
          std::lock_guard lk(mu_);
          client_.reset();
          wrapper::SetClient(nullptr);
        }});
  }
  void TearDown() override {
    // The interpreter goes first, while the client and mutex its callbacks use still exist.
    interpreter_.reset();
    wrapper::SetClient(nullptr);
  }

  Reply Call(std::string body, std::chrono::steady_clock::duration limit = 30s,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.Method = "POST";
    req.Headers = std::move(headers);
    req.ReadBody = [body] { return std::expected<std::string, platform::Error>(body); };
    Reply reply;
    HandleWith(*interpreter_, limit, reply, req);
    return reply;
  }

  static Json Envelope(const Reply& reply) {
    EXPECT_FALSE(reply.Body.empty());
    EXPECT_EQ(reply.Body.back(), '\n');
    auto parsed = lmf_lib::helpers::json::Parse(reply.Body);
    EXPECT_TRUE(parsed.has_value()) << reply.Body;
    return parsed.value_or(Json());
  }

  std::shared_ptr<pt::RecordingVexoSdkApi> fake_;
  // Guards client_, which both access callbacks read and change.
  std::mutex mu_;
  std::shared_ptr<qxsdk_client::launcher::ClientRPC> client_;
  std::unique_ptr<interp::BlocklyInterpreter> interpreter_;
};

// Covers requests that fail before or while the script compiles. In the last row the trailing `//
// x` causes the syntax error, since a plain return statement runs in SuccessCarriesTheResult.
TEST_F(HandleTest, FailureTexts) {
  struct Row {
    std::string body;
    std::string textPrefix;
  } rows[] = {
      {"", "Отсутствуют параметры запроса"},
      {"{not json", "Handle: Ошибка расшифровки JSON: "},
      {R"({"code":"return JSON.stringify(results); // x"})", "javascript error vm.Run: SyntaxError"},
  };
  for (const auto& row : rows) {
    const Json env = Envelope(Call(row.body));
    EXPECT_EQ(env["protocol_version"], "1.0.0");
    EXPECT_EQ(env["status"], 0) << row.body;
    // Searching backwards from position 0 can match only at 0, so this is a starts-with test; the
    // parser's and the engine's own wording after the prefix stays free.
    EXPECT_EQ(env["error_text"].get<std::string>().rfind(row.textPrefix, 0), 0u) << env["error_text"];
    EXPECT_TRUE(env["data"].is_null());
  }
  // A failed body read is answered with its text.
  Request req;
  req.ReadBody = [] { return std::expected<std::string, platform::Error>(std::unexpected(platform::Error::New("reset by peer"))); };
  Reply reply;
  HandleWith(*interpreter_, 30s, reply, req);
  EXPECT_EQ(Envelope(reply)["error_text"], "reset by peer");
  // A preflight has no body.
  Request options;
  // ReadBody stays unset here, and calling an empty std::function throws, so the handler has to
  // answer without relying on it.
  options.Method = "OPTIONS";
  Reply preflight;
  HandleWith(*interpreter_, 30s, preflight, options);
  EXPECT_EQ(Envelope(preflight)["error_text"], "Отсутствуют параметры запроса");
}

// The script returns JSON text, yet data holds the parsed object rather than a string. The
// request's id "1" does not become program_id, which stays empty.
TEST_F(HandleTest, SuccessCarriesTheResult) {
  const Json env = Envelope(Call(R"({"id":"1","code":"return JSON.stringify({messages: ['hi']});","xmlWorkspace":"<x/>"})"));
  EXPECT_EQ(env["status"], 1);
  EXPECT_EQ(env["error_text"], "");
  EXPECT_EQ(env["data"]["messages"], Json::array({"hi"}));
  EXPECT_EQ(env["data"]["program_id"], "");
  EXPECT_EQ(env["data"]["language"], "");
}

TEST_F(HandleTest, TimeLimitStopsTheScript) {
  // The loop has no end of its own, so a reply can come only through the 300 ms limit.
  const Json env = Envelope(Call(R"({"code":"PWM_ResetAll(1); while(true){}"})", 300ms));
  EXPECT_EQ(env["status"], 0);
  EXPECT_EQ(env["error_text"], std::string(kTimeLimitReached));
  // Reuses the same interpreter to show that a run cut off by the limit does not block or spoil
  // the next one.
  EXPECT_EQ(Envelope(Call(R"({"code":"return null;"})"))["status"], 1);
}

TEST_F(HandleTest, CrossOriginHeaders) {
  struct Row {
    std::string origin;
    std::string host;
    bool allowed;
  } rows[] = {
      {"http://localhost:8080", "device:8080", true},
      {"http://127.0.0.1", "device:8080", true},
      {"https://127.1.2.3:443", "", true},
      {"http://[::1]:3000", "", true},
      {"http://192.168.1.5:8080", "192.168.1.5:8080", true},
      {"http://192.168.1.5:9999", "192.168.1.5:8080", false},
      {"http://evil.example", "192.168.1.5:8080", false},
      {"http://localhost.evil.example", "", false},
      {"http://127.0.0.1.evil.example", "", false},
      {"null", "", false},
      {"", "device", false},
      {"file://", "", false},
  };
  for (const auto& row : rows) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty origin in the table stands for a request without the header.
    if (!row.origin.empty()) headers.emplace_back("Origin", row.origin);
    // Lower case on purpose: the handler must find the field whatever its case.
    headers.emplace_back("host", row.host);
    const Reply reply = Call("", 30s, headers);
    // A permitted origin is echoed word for word, not answered with "*"; a refused one reads back
    // as "".
    EXPECT_EQ(reply.Get("Access-Control-Allow-Origin"), row.allowed ? row.origin : "") << row.origin;
    EXPECT_EQ(reply.Get("Access-Control-Allow-Headers"), "Content-Type");
  }
}

// Error converts to true on failure, so EXPECT_FALSE means that stopping succeeded, here without
// this test having started a script. Unlike Handle, Stop admits every origin.
TEST(Stop, HeadersAndNoBody) {
  Reply reply;
  EXPECT_FALSE(Stop(reply, Request{}));
  EXPECT_EQ(reply.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply.Get("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_TRUE(reply.Body.empty());
}

TEST(RenderJson, LineFeedAndEmptyLineOnFailure) {
  Reply reply;
  renderJson(reply, Json::object({{"a", 1}}));
  EXPECT_EQ(reply.Body, "{\"a\":1}\n");
  // NaN has no JSON form. The reply is reused, so the bare line feed also shows that renderJson
  // replaces the body instead of appending to it.
  renderJson(reply, Json(std::nan("")));
  EXPECT_EQ(reply.Body, "\n");
}

}  // namespace
}  // namespace qx_sdk_blockly::app::controllers
