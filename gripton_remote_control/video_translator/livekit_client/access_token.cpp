/*
 * Turns a key, a secret and a video grant into a signed JWT. The header and the claims are encoded
 * separately and joined with a dot; the HMAC-SHA256 of that text, encoded the same way, becomes
 * the third part. The clock is read on each call, so the validity period starts when the token is
 * made.
 */
#include "gripton_remote_control/video_translator/livekit_client/access_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace gripton_remote_control::video_translator::livekit_client {

namespace {

// Each three bytes become four characters; one byte left over gives two and two give three. "M"
// (0x4D) yields the indexes 19 and 16, so "TQ". Empty input gives an empty text.
std::string Base64Url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts a negative char would sign-extend and spoil the neighbouring bits.
    const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (i + 2 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    for (int s : {18, 12, 6}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  return out;  // unpadded, as JWTs are
}

// Only true flags and a non-empty room are written, so a missing claim stands for false or unset.
nlohmann::ordered_json GrantClaims(const VideoGrant& g) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto flag = [&j](const char* key, bool v) {
    if (v) j[key] = true;
  };
  flag("roomCreate", g.RoomCreate);
  flag("roomList", g.RoomList);
  flag("roomRecord", g.RoomRecord);
  flag("roomAdmin", g.RoomAdmin);
  flag("roomJoin", g.RoomJoin);
  if (!g.Room.empty()) j["room"] = g.Room;
  flag("canPublish", g.CanPublish);
  flag("canSubscribe", g.CanSubscribe);
  flag("canPublishData", g.CanPublishData);
  flag("hidden", g.Hidden);
  flag("recorder", g.Recorder);
  return j;
}

}  // namespace

const platform::Error& ErrKeysMissing() {
  static const platform::Error e = platform::Error::New("missing API key or secret key");
  return e;
}

std::expected<std::string, platform::Error> AccessToken::ToJWT() const {
  if (apiKey_.empty() || apiSecret_.empty()) return std::unexpected(ErrKeysMissing());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  nlohmann::ordered_json claims = nlohmann::ordered_json::object();
  claims["iss"] = apiKey_;
  claims["nbf"] = now;
  claims["exp"] = now + validFor_.count();
  if (!identity_.empty()) claims["sub"] = identity_;
  claims["video"] = GrantClaims(grant_);
  // The signature covers exactly these characters, so the same string is both signed and returned.
  const std::string signingInput =
      Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), apiSecret_.data(), int(apiSecret_.size()),
            reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &macLen)) {
    return std::unexpected(platform::Error::New("could not sign the access token"));
  }
  // The MAC is raw bytes that may include zeros, hence the explicit length; its 32 bytes encode to
  // 43 characters.
  return signingInput + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

}  // namespace gripton_remote_control::video_translator::livekit_client
