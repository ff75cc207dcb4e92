/*
 * Sends one POST on a fresh curl handle, gathers the reply in memory and turns every outcome into
 * an error or an answer. Two callbacks run inside the transfer: one stores the body up to a limit,
 * the other polls the caller's context. Afterwards the causes are checked from the most specific
 * to the least: cancellation, oversized reply, transport failure, HTTP status. *answer is written
 * only on success.
 */
#include "gripton_remote_control/video_translator/livekit_client/twirp.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace gripton_remote_control::video_translator::livekit_client {

namespace {

// Far above any answer of the room service; a server that sends more has the
// call fail instead of filling the device's memory.
constexpr size_t kMaxReply = size_t{16} << 20;

struct Received {
  std::string body;
  bool tooLarge = false;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  // The limit is 16 << 20 = 16777216 bytes: a body of exactly that size passes, one byte more ends
  // the call.
  if (r->body.size() + size * n > kMaxReply) {
    r->tooLarge = true;
    return 0;  // ends the transfer
  }
  r->body.append(data, size * n);
  return size * n;
}

// Ends the transfer once the caller's context is done.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const platform::Context*>(user)->Err() ? 1 : 0;
}

platform::Error TwirpError(long status, const std::string& body) {
  // The false turns off exceptions, so a body that is not JSON, such as a proxy's HTML page, falls
  // through to the plain status text.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("code") && j["code"].is_string()) {
    const std::string msg = j.contains("msg") && j["msg"].is_string() ? j["msg"].get<std::string>() : "";
    return platform::Error::New("twirp error " + j["code"].get<std::string>() + ": " + msg);
  }
  return platform::Error::New("twirp error internal: unexpected HTTP status " + std::to_string(status));
}

}  // namespace

platform::Error TwirpPost(const platform::Context& ctx, const std::string& url, const Header& header,
                          const std::string& body, std::string* answer) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (auto err = ctx.Err()) return err;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return platform::Error::New("could not make an HTTP client");
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/protobuf");
  // curl_slist_append copies the string, so the temporary may go. The list itself must live until
  // the transfer ends.
  for (const auto& [k, v] : header) list = curl_slist_append(list, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  Received received;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // The explicit size keeps zero bytes in a binary body from cutting it short. curl does not copy
  // the body.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Without this curl never calls Progress, and a cancelled context would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return ctx.Err();
  // Checked before rc, which would only report a general write error.
  if (received.tooLarge) {
    return platform::Error::New("twirp error internal: reply larger than " + std::to_string(kMaxReply) + " bytes");
  }
  if (rc != CURLE_OK) return platform::Error::New(std::string("twirp error internal: ") + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return TwirpError(status, received.body);
  *answer = std::move(received.body);
  return nullptr;
}

}  // namespace gripton_remote_control::video_translator::livekit_client
