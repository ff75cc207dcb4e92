/*
 * Pins the envelope byte for byte, and what Write leaves in a Beast reply when encoding works and
 * when it fails. The expected strings fix member order, escaping and the compact form.
 */
#include "lmf_lib/response/response.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <cmath>

namespace lmf_lib::response {
namespace {

namespace http = boost::beast::http;

TEST(Response, EnvelopeBytes) {
  struct Case {
    Response r;
    std::string want;
  } cases[] = {
      {Success(), R"({"protocol_version":"1.0.0","status":1,"error_text":"","data":null})"},
      {Success(""), R"({"protocol_version":"1.0.0","status":1,"error_text":"","data":""})"},
      {Success(Json{{"b", 0.1f}, {"a", "<&>"}}),
       R"({"protocol_version":"1.0.0","status":1,"error_text":"","data":{"b":0.1,"a":"\u003c\u0026\u003e"}})"},
      {FailedError(""), R"({"protocol_version":"1.0.0","status":0,"error_text":"","data":null})"},
      {FailedError("нет <сессии> & \xff", platform::Error::New("cause text")),
       R"({"protocol_version":"1.0.0","status":0,"error_text":"нет \u003cсессии\u003e \u0026 \ufffd","data":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.JSON().value(), c.want);
    EXPECT_EQ(c.r.Body().value(), c.want + "\n");
    // Marshal must give the same bytes as the hand-written JSON(), so the two cannot drift apart
    // unnoticed.
    EXPECT_EQ(helpers::json::Marshal(c.r).value(), c.want);
  }
}

// Captures what the process writes to standard output while `fn` runs.
template <class F>
std::string CaptureStdout(F fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

TEST(Response, WriteSetsContentTypeAndBody) {
  http::response<http::string_body> reply;
  Success(Json::array({1, 2})).Write(reply);
  EXPECT_EQ(reply[http::field::content_type], "application/json");
  EXPECT_EQ(reply.body(), R"({"protocol_version":"1.0.0","status":1,"error_text":"","data":[1,2]})");
}

TEST(Response, UnencodableDataWritesNoBody) {
  // JSON has no form for NaN, so this forces the encoder to fail.
  Response r = Success(Json{{"v", std::nan("")}});
  EXPECT_FALSE(r.JSON().has_value());
  EXPECT_FALSE(r.Body().has_value());
  http::response<http::string_body> reply;
  std::string out = CaptureStdout([&] { r.Write(reply); });
  EXPECT_EQ(out, "Ошибка WriteJson json: unsupported value: NaN \n");
  // Write sets the header before it encodes, so the content type is there although the body stayed
  // empty.
  EXPECT_EQ(reply[http::field::content_type], "application/json");
  EXPECT_EQ(reply.body(), "");
}

}  // namespace
}  // namespace lmf_lib::response
