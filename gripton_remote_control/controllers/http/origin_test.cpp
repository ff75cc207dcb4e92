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
      {"a typed address", With("arm:8080", {{"Sec-Fetch-Site", "none"}}), true},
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
