#include "gripton_remote_control/controllers/http/origin.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace gripton_remote_control::controllers::http {
namespace {

Request With(std::string host, std::initializer_list<std::pair<const char*, const char*>> headers) {
  Request r;
  r.Method = "GET";
  r.Host = std::move(host);
  for (const auto& [k, v] : headers) r.Headers.Add(k, v);
  return r;
}

TEST(SameOriginRequest, BrowserSignalsFirstThenOriginThenReferer) {
  struct Case {
    const char* name;
    Request r;
    bool allowed;
  } cases[] = {
      {"a program: no page at all", With("arm:8080", {}), true},
      {"the page's own fetch", With("arm:8080", {{"Sec-Fetch-Site", "same-origin"}}), true},
      // A typed address or a link from another program: no page of ours.
      {"a typed address", With("arm:8080", {{"Sec-Fetch-Site", "none"}}), false},
      {"another site's image", With("arm:8080", {{"Sec-Fetch-Site", "cross-site"}}), false},
      {"another port of the same host", With("arm:8080", {{"Sec-Fetch-Site", "same-site"}}), false},
      {"the browser's word over a matching origin",
       With("arm:8080", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://arm:8080"}}), false},
      {"own origin", With("arm:8080", {{"Origin", "http://arm:8080"}}), true},
      {"other origin", With("arm:8080", {{"Origin", "http://evil.example"}}), false},
      {"opaque origin", With("arm:8080", {{"Origin", "null"}}), false},
      {"own page as referrer", With("arm:8080", {{"Referer", "http://arm:8080/index?x=1"}}), true},
      {"own host as referrer, no path", With("arm:8080", {{"Referer", "http://arm:8080"}}), true},
      {"other page as referrer", With("arm:8080", {{"Referer", "http://evil.example/arm:8080/"}}), false},
      {"referrer with credentials", With("arm:8080", {{"Referer", "http://arm:8080@evil.example/"}}), false},
      {"referrer on loopback, server's port", With("127.0.0.1:8080", {{"Referer", "http://localhost:8080/"}}), true},
      {"malformed referrer", With("arm:8080", {{"Referer", "arm:8080"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOriginRequest(c.r, "8080"), c.allowed) << c.name;
}

// What reaches a device that is no trustworthy origin (a name or LAN
// address over http): the browser sends no fetch metadata there, no Origin
// on a GET, and a referrer policy drops the Referer.
TEST(SameOriginRequest, BrowserWithoutProofIsRefusedScriptsPass) {
  constexpr const char* kChromium =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.0.0 Safari/537.36";
  struct Case {
    const char* name;
    Request r;
    bool allowed;
  } cases[] = {
      {"an image of another site",
       With("arm.local:8080", {{"User-Agent", kChromium}, {"Accept", "image/avif,image/webp,image/*,*/*;q=0.8"}}),
       false},
      {"a frame, form or link of another site",
       With("arm.local:8080", {{"User-Agent", kChromium}, {"Upgrade-Insecure-Requests", "1"},
                               {"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}}),
       false},
      {"a no-cors fetch or HEAD", With("192.168.1.20:8080", {{"User-Agent", kChromium}, {"Accept", "*/*"}}), false},
      {"another browser's user agent", With("arm.local:8080", {{"User-Agent", "mozilla/5.0 (rv:120.0) Gecko"}}),
       false},
      {"a navigation whatever the user agent", With("arm.local:8080", {{"Upgrade-Insecure-Requests", "1"}}), false},
      {"asks for a page", With("arm.local:8080", {{"Accept", "text/html"}}), false},
      {"asks for an image", With("arm.local:8080", {{"Accept", "image/png"}}), false},
      {"fetch metadata without the site", With("arm.local:8080", {{"Sec-Fetch-Mode", "no-cors"}}), false},
      {"client hints", With("arm.local:8080", {{"Sec-CH-UA-Mobile", "?0"}}), false},
      {"the device's own page", With("arm.local:8080", {{"User-Agent", kChromium}, {"X-Gripton-Page", "1"}}),
       true},
      {"the page's header, any case", With("arm.local:8080", {{"user-agent", kChromium}, {"x-gripton-page", ""}}),
       true},
      {"the page's header cannot outweigh another site's origin",
       With("arm.local:8080", {{"X-Gripton-Page", "1"}, {"Origin", "http://evil.example"}}), false},
      {"the page's header cannot outweigh another site's referrer",
       With("arm.local:8080", {{"X-Gripton-Page", "1"}, {"Referer", "http://evil.example/"}}), false},
      {"the page's header cannot outweigh the browser's word",
       With("arm.local:8080", {{"X-Gripton-Page", "1"}, {"Sec-Fetch-Site", "cross-site"}}), false},
      {"the page's referrer", With("arm.local:8080", {{"User-Agent", kChromium}, {"Referer", "http://arm.local:8080/"}}),
       true},
      {"curl", With("arm.local:8080", {{"User-Agent", "curl/7.88.1"}, {"Accept", "*/*"}}), true},
      {"python requests",
       With("arm.local:8080", {{"User-Agent", "python-requests/2.28.1"}, {"Accept", "*/*"},
                               {"Accept-Encoding", "gzip, deflate"}}),
       true},
      {"python urllib", With("arm.local:8080", {{"User-Agent", "Python-urllib/3.11"}}), true},
      {"a WebSocket of another site", With("arm.local:8080", {{"Upgrade", "websocket"}, {"Origin", "null"}}), false},
      {"the page's own WebSocket", With("arm.local:8080", {{"Upgrade", "websocket"}, {"Origin", "http://arm.local:8080"},
                                                           {"User-Agent", kChromium}}),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOriginRequest(c.r, "8080"), c.allowed) << c.name;
}

TEST(SameOriginRequest, ListedOriginsActLikeTheOwnPage) {
  const OriginList listed(" http://Editor.lan:3000/ , https://ide.example:443, null, *, ftp://x, http://a/b,");
  struct Case {
    const char* name;
    Request r;
    bool allowed;
  } cases[] = {
      {"listed, the browser says cross-site",
       With("arm:8080", {{"Origin", "http://editor.lan:3000"}, {"Sec-Fetch-Site", "cross-site"}}), true},
      {"listed, its preflight", With("arm:8080", {{"Origin", "http://editor.lan:3000"},
                                                  {"Access-Control-Request-Method", "POST"}}),
       true},
      {"listed without its default port", With("arm:8080", {{"Origin", "https://ide.example"}}), true},
      {"another port of a listed host", With("arm:8080", {{"Origin", "http://editor.lan:3001"}}), false},
      {"another scheme of a listed origin", With("arm:8080", {{"Origin", "https://editor.lan:3000"}}), false},
      {"an opaque origin is never listed", With("arm:8080", {{"Origin", "null"}}), false},
      {"a wildcard is no origin", With("arm:8080", {{"Origin", "*"}}), false},
      {"the listed page's image carries no origin",
       With("arm:8080", {{"Referer", "http://editor.lan:3000/"}, {"User-Agent", "Mozilla/5.0"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOriginRequest(c.r, "8080", listed), c.allowed) << c.name;
  // With nothing listed, the same origin is another site's.
  EXPECT_FALSE(SameOriginRequest(With("arm:8080", {{"Origin", "http://editor.lan:3000"}}), "8080", OriginList("")));
  EXPECT_TRUE(listed.Contains("HTTP://EDITOR.LAN:3000"));
  EXPECT_FALSE(listed.Contains("http://editor.lan:3000/path"));
}

TEST(HostNames, AddressesLocalNamesAndConfiguredOnes) {
  const HostNames names(" arm.lan , Gripton.Example. ,", "bench-pc");
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8080", true},  {"192.168.1.20", true},        {"[::1]:8080", true},
      {"[fe80::1]", true},       {"localhost:8080", true},      {"LOCALHOST", true},
      {"bench-pc:8080", true},   {"bench-pc.local", true},      {"arm.lan:80", true},
      {"arm.lan.", true},        {"gripton.example", true},     {"", true},
      {"attacker.test:8080", false}, {"arm.lan.attacker.test", false}, {"127.0.0.1.nip.io", false},
      {"[not-an-address]", false}, {"999.1.1.1", false},        {"a:b:c", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(names.Allowed(host), allowed) << host;
}

}  // namespace
}  // namespace gripton_remote_control::controllers::http
