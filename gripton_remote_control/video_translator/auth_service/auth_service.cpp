/*
 * Trades a room name, a channel id and a camera number for an access token with one HTTP POST.
 * GetToken checks the input, reads the service's address from the configuration source, encodes
 * the body and hands it to post, which drives curl in a loop so that the context can be checked
 * between steps. The curl callbacks gather the reply in a Transfer on post's stack, and post turns
 * it into an Outcome. Status 200 is decoded as a token reply and any other status as a refusal.
 */
#include "gripton_remote_control/video_translator/auth_service/auth_service.h"

#include <curl/curl.h>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/video_translator/video_translator_types/video_errors.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::video_translator::auth_service {

namespace {

namespace vtt = video_translator_types;
namespace json = lmf_lib::helpers::json;
using platform::Error;
using platform::GoSprintf;

// One list of names serves both directions: `v` binds to a const object when writing and to a
// mutable one when reading, so the two cannot drift apart.
constexpr auto kPublisherDataFields = [](auto& v, auto&& f) {
  f("room_name", v.RoomName);
  f("channel_id", v.ChannelId);
  f("source_id", v.SourceId);
};

// GetToken decides by the HTTP status and the token alone; "status" and "error_text" are read but
// do not affect its result.
constexpr auto kTokenResponseFields = [](auto& v, auto&& f) {
  f("protocol_version", v.ProtocolVersion);
  f("status", v.Status);
  f("error_text", v.ErrorText);
  f("data", v.Data);
};

// The failures of one request, each with its log message and the text the
// returned error carries.
struct Step {
  const char* log;
  // A format with a single %v, which takes the cause.
  const char* wrap;
};
constexpr Step kConfigStep{
    "Получение токена вещателя: не удалось получить ссылку на auth_server из конфига",
    "получение токена вещателя: не удалось получить ссылку на auth_server из конфига: %v"};
constexpr Step kEncodeStep{
    "Получение токена вещателя: не удалось маршаллить данные для получения токена комнаты",
    "получение токена вещателя: не удалось маршаллить данные для получения токена комнаты: %v"};
constexpr Step kRequestStep{"Получение токена вещателя: не удалось создать запрос на auth_server",
                            "получение токена вещателя: не удалось создать запрос на auth_server: %v"};
constexpr Step kSendStep{"Получение токена вещателя: не удалось отправить запрос на auth_server",
                         "получение токена вещателя: не удалось отправить запрос на auth_server: %v"};
// The phrase stands twice in the wrapped text, and the tests compare it in full.
constexpr Step kReadStep{
    "Получение токена вещателя: не удалось считать ответ на запрос токена вещания",
    "получение токена вещателя: не удалось считать ответ на запрос токена вещания: не удалось считать ответ на "
    "запрос токена вещания: %v"};
constexpr Step kTokenDecodeStep{
    "Получение токена вещателя: не удалось unmarshall tokenResponse на запрос токена вещания",
    "получение токена вещателя: не удалось unmarshall tokenResponse на запрос токена вещания: %v"};
constexpr Step kErrorDecodeStep{
    "Получение токена вещателя: не удалось unmarshall errorResponse на запрос токена вещания",
    "получение токена вещателя: не удалось unmarshall errorResponse на запрос токена вещания: %v"};

// The log gets the bare cause under the step's own message, while the caller gets an error that
// matches ErrTokenAuthPublisherJWT, with an empty token beside it.
std::pair<std::string, Error> fail(const Step& step, const Error& cause) {
  logger::Error().Err(cause).Msg(step.log);
  return {"", vtt::WrapError(vtt::ErrTokenAuthPublisherJWT, GoSprintf(step.wrap, cause))};
}

// The names of the empty request fields, each followed by a blank.
std::string validate(std::string_view roomName, std::string_view channelId, int64_t sourceId) {
  std::string missing;
  if (roomName.empty()) missing += "room_name ";
  if (channelId.empty()) missing += "channel_id ";
  // Zero is a valid camera number, so only negative ones count as missing. An empty room with
  // channel "chan" and camera -1 gives "room_name source_id ", the last blank included.
  if (sourceId < 0) missing += "source_id ";
  return missing;
}

// The JSON reader's syntax errors quote the text last read, which can be a
// piece of the token: the quote is left out, since these texts are logged.
Error withoutQuotedInput(const Error& err) {
  std::string text = err.Message();
  const auto start = text.find("; last read: '");
  if (start == std::string::npos) return err;
  // Searched from the back, because the quoted input may itself contain this marker; the first
  // match could leave part of the quote in the text.
  const auto end = text.rfind("'; expected");
  // Cuts from the marker through the closing quote: "x; last read: 'ab'; expected y" has start 1
  // and end 17, so 17 characters go and "x; expected y" remains. Without a usable end marker
  // everything from start on is dropped.
  text.erase(start, end == std::string::npos || end < start ? std::string::npos : end + 1 - start);
  return Error::New(std::move(text));
}

// A reply body into `out`; anything but an object (or null) is refused.
template <class T>
Error decode(const std::string& body, T& out, const char* typeName) {
  auto parsed = json::Parse(body);
  if (!parsed) return withoutQuotedInput(parsed.error());
  if (!parsed->is_object() && !parsed->is_null()) {
    return Error::New(GoSprintf("json: cannot unmarshal %s into %s", parsed->type_name(), typeName));
  }
  // Converting a member of the wrong type throws; the exception is turned into an Error here, and
  // its text goes through the same filter as a syntax error.
  try {
    parsed->get_to(out);
  } catch (const std::exception& e) {
    return withoutQuotedInput(Error::New(std::string("json: ") + e.what()));
  }
  return {};
}

// A token reply is a few kilobytes; a larger one is refused as it arrives.
constexpr size_t kMaxReply = 1 << 20;

// Shared by post and both callbacks through curl's user pointer. The callbacks run inside
// curl_multi_perform on the calling thread, so no lock is needed, but the object must outlive the
// transfer.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  bool tooLarge = false;
  bool redirectLocation = false;  // the current response names a Location
  bool headersDone = false;       // a final response's headers have arrived
};

// Called by curl for each header line of every response, redirects and interim replies included,
// so the flags must follow the current response.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A status line opens a new response. What the previous hop left is cleared, so a failure before
  // the next headers are complete counts as a failure to send.
  if (line.starts_with("HTTP/")) {
    t->headersDone = false;
    t->redirectLocation = false;
  } else if (line.size() >= 9 && json::EqualFold(line.substr(0, 9), "location:")) {
    t->redirectLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // The blank line closes the headers, and only now are both code and Location known. A 302 with
    // a Location is followed and so not final; a 302 without one is final, as is a 200. A 100 is
    // below the bound.
    const bool followed = code >= 300 && code < 400 && t->redirectLocation;
    t->headersDone = code >= 200 && !followed;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Checked before appending, so the body never grows past the limit; exactly 1048576 bytes are
  // still accepted.
  if (t->body.size() + size * count > kMaxReply) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, size * count);
  return size * count;
}

// The URL as error texts show it: a password in it is masked.
std::string shownURL(CURLU* url) {
  // Works on a copy, since the request itself still needs the real password.
  CURLU* copy = curl_url_dup(url);
  char* password = nullptr;
  if (curl_url_get(copy, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) {
    curl_free(password);
    curl_url_set(copy, CURLUPART_PASSWORD, "xxxxx", 0);
  }
  char* text = nullptr;
  std::string out;
  if (curl_url_get(copy, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = text;
    curl_free(text);
  }
  curl_url_cleanup(copy);
  return out;
}

// When `err` is set, `body` may hold a partial reply, and `status` stays 0 if no response arrived.
struct Outcome {
  long status = 0;
  std::string body;
  Error err;                 // the request failed
  bool duringBody = false;   // ... after the reply's headers had arrived
};

// Borrows `url` and `body`: curl does not copy the posted data, so both must stay alive until the
// return. The caller frees `url`.
Outcome post(const platform::Context& ctx, CURLU* url, const std::string& body, std::chrono::milliseconds timeout) {
  Outcome out;
  const std::string shown = shownURL(url);
  Transfer t;
  t.easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (t.easy == nullptr || multi == nullptr) {
    if (t.easy != nullptr) curl_easy_cleanup(t.easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    out.err = Error::New(GoSprintf("Post %q: out of memory", shown));
    return out;
  }
  char errorBuffer[CURL_ERROR_SIZE] = "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A header with no value removes curl's own Expect, so the body is sent without waiting for an
  // interim 100 reply.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(t.easy, CURLOPT_CURLU, url);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
  // An ftp address parses as a URL but fails here, at the sending step.
  curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(t.easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(t.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Bounds the whole transfer, redirects included; curl takes 0 as no limit.
  curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(t.easy, CURLOPT_POST, 1L);
  curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_multi_add_handle(multi, t.easy);

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      out.err = Error::New(GoSprintf("Post %q: transfer failed", shown));
      break;
    }
    // The only transfer has ended. This is tested before the context, so a reply that is already
    // complete wins over a cancellation.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      // Tested first, because curl itself would report the aborted transfer only as a write error.
      if (t.tooLarge) {
        out.err = Error::New(GoSprintf("Post %q: reply larger than %d bytes", shown, static_cast<int64_t>(kMaxReply)));
      } else if (result != CURLE_OK) {
        // The buffer holds the more detailed text but may be left empty, and then the general text
        // for the code is used.
        const char* reason = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
        out.err = Error::New(GoSprintf("Post %q: %s", shown, reason));
      }
      break;
    }
    if (auto cancelled = ctx.Err()) {
      out.err = Error::Wrap(GoSprintf("Post %q: %s", shown, cancelled.Message()), cancelled);
      break;
    }
    // Bounded so that a cancellation is seen soon.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Must be read before the handle is cleaned up; this also runs after a failure or cancellation.
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &out.status);
  out.duringBody = t.headersDone;
  out.body = std::move(t.body);
  // The easy handle leaves the multi handle before either is destroyed, and the header list is
  // freed last because curl uses it without copying.
  curl_multi_remove_handle(multi, t.easy);
  curl_easy_cleanup(t.easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return out;
}

}  // namespace

void to_json(Json& j, const PublisherData& v) {
  j = Json::object();
  json::WriteFields(j, v, kPublisherDataFields);
}
void from_json(const Json& j, PublisherData& v) { json::ReadFields(j, v, kPublisherDataFields); }
void from_json(const Json& j, Data& v) { json::Get(j, "token", v.Token); }
void from_json(const Json& j, TokenResponse& v) { json::ReadFields(j, v, kTokenResponseFields); }
void from_json(const Json& j, ErrorResponse& v) { json::Get(j, "error", v.Error); }

// The application context is reached inside the lambda, so constructing the service does not touch
// it.
AuthService::AuthService()
    : AuthService([] { return app_context::GetContext().GetVideoConfig(); }) {}

AuthService::AuthService(VideoConfigSource config, std::chrono::milliseconds timeout)
    : config_(std::move(config)), timeout_(timeout) {}

std::pair<std::string, Error> AuthService::GetToken(std::string_view roomName, std::string_view channelId,
                                                    int64_t sourceId) const {
  // A background context is never cancelled, so only the service's own time limit ends this
  // request.
  return GetToken(platform::Context::Background(), roomName, channelId, sourceId);
}

std::pair<std::string, Error> AuthService::GetToken(const platform::Context& ctx, std::string_view roomName,
                                                    std::string_view channelId, int64_t sourceId) const {
  if (auto missing = validate(roomName, channelId, sourceId); !missing.empty()) {
    // Returned without logging, unlike the failures that go through fail.
    return {"", vtt::WrapError(vtt::ErrTokenAuthPublisherEmptyFiled, missing)};
  }
  const auto config = config_();
  if (!config) return fail(kConfigStep, config.error());
  const auto body = json::Marshal(PublisherData{std::string(roomName), std::string(channelId), sourceId});
  if (!body) return fail(kEncodeStep, body.error());

  CURLU* url = curl_url();
  if (url == nullptr) return fail(kRequestStep, Error::New("out of memory"));
  // With no flags set, curl demands a scheme, so an empty address or "not a url" is rejected
  // before anything is sent.
  if (const CURLUcode rc = curl_url_set(url, CURLUPART_URL, config->AuthUrl.c_str(), 0); rc != CURLUE_OK) {
    curl_url_cleanup(url);
    return fail(kRequestStep, Error::New(GoSprintf("parse %q: %s", config->AuthUrl, curl_url_strerror(rc))));
  }
  // Taken before the transfer starts, so that the check after decoding covers both.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  Outcome reply = post(ctx, url, *body, timeout_);
  curl_url_cleanup(url);
  // Whether the final headers had arrived decides between a reading and a sending failure.
  if (reply.err) return fail(reply.duringBody ? kReadStep : kSendStep, reply.err);

  // Only 200 counts as success; a 201 is handled as a refusal below.
  if (reply.status == 200) {
    TokenResponse response;
    if (auto err = decode(reply.body, response, "tokenResponse")) return fail(kTokenDecodeStep, err);
    // The reading and decoding belong to the same bound as the request.
    if (std::chrono::steady_clock::now() > deadline) {
      return fail(kReadStep, Error::New("the reply took longer than the request's time limit"));
    }
    // A reply without a token cannot join a room: it is the service's failure.
    if (response.Data.Token.empty()) return fail(kTokenDecodeStep, Error::New("the reply carries no token"));
    return {std::move(response.Data.Token), {}};
  }
  ErrorResponse response;
  if (auto err = decode(reply.body, response, "errorResponse")) return fail(kErrorDecodeStep, err);
  // The service's own words become the error text. There is no separate step message, so the error
  // is logged alone.
  Error refused = vtt::WrapError(vtt::ErrTokenAuthPublisherJWT, response.Error);
  logger::Error().Err(refused).Send();
  return {"", refused};
}

}  // namespace gripton_remote_control::video_translator::auth_service
