// Drives tests/support/fake_cloud/fake_cloud.js: a stand-in for the cloud
// remote-control service on a free loopback port (the npm socket.io server,
// a bare npm ws server, or a listener that never answers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lmf_lib/helpers/json/json.h"
#include "platform/process.h"

namespace tests::fake_cloud {

using Json = lmf_lib::helpers::json::Json;

struct Options {
  enum class Kind { kSocketIo, kRawWs, kHang } kind = Kind::kSocketIo;
  std::string certFile;  // with keyFile: serve TLS
  std::string keyFile;
  // Another Node peer speaking the same line protocol (events on stdout,
  // commands on stdin, "listening" first), with its arguments.
  std::string script;
  std::vector<std::string> args;
};

class FakeCloud {
 public:
  // Starts the service and waits (bounded) until it listens; nullptr when
  // it does not start (the reason goes to the test's output).
  static std::unique_ptr<FakeCloud> Start(const Options& opts = {});
  ~FakeCloud();

  int port() const { return port_; }
  // Sends one command line.
  void Command(const Json& cmd);
  // The next event (in order) that satisfies `match`, consuming the events
  // before it; nullopt after `timeout`.
  std::optional<Json> WaitEvent(const std::function<bool(const Json&)>& match,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<Json> WaitEvent(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Events received and not consumed yet named `name`, without waiting.
  int Count(const std::string& name);

 private:
  FakeCloud() = default;
  void OnLine(std::string_view line);

  std::unique_ptr<platform::Process> proc_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> events_;
};

// A CA and a server certificate for `names` (DNS names), made with the
// openssl tool in `dir`: dir/ca.pem, dir/server.pem, dir/server.key.
bool MakeTestCertificates(const std::string& dir, const std::string& dnsName);

}  // namespace tests::fake_cloud
