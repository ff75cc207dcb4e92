// Starts tests/support/fake_livekit/fake_livekit.js with an API key and
// secret (and optionally TLS); see that file for its commands and events.
#pragma once

#include <memory>
#include <string>

#include "tests/support/fake_cloud/fake_cloud.h"

namespace tests::fake_livekit {

using tests::fake_cloud::FakeCloud;
using tests::fake_cloud::Json;

inline std::unique_ptr<FakeCloud> StartFakeLivekit(const std::string& key, const std::string& secret,
                                                   const std::string& certFile = "", const std::string& keyFile = "") {
  tests::fake_cloud::Options o;
  o.script = FAKE_LIVEKIT_JS;
  o.args = {"--key", key, "--secret", secret};
  if (!certFile.empty()) o.args.insert(o.args.end(), {"--tls", certFile, keyFile});
  return FakeCloud::Start(o);
}

}  // namespace tests::fake_livekit
