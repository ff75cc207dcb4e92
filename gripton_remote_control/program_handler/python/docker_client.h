// A small client of the container engine's HTTP API (the Docker Engine API),
// enough to create, start, wait for, read the logs of and remove a container.
//
// Configured from the environment as the engine's own tools are: DOCKER_HOST
// (unix:///var/run/docker.sock by default, or tcp://host:port),
// DOCKER_API_VERSION (fixes the version; otherwise it is negotiated with the
// engine on first use), DOCKER_CERT_PATH and DOCKER_TLS_VERIFY (TLS with
// ca.pem, cert.pem and key.pem). Whenever TLS is used, the engine's
// certificate and host name are verified.
//
// Every call takes a context; its end aborts the request in flight.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lmf_lib/helpers/json/json.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"

namespace gripton_remote_control::program_handler::python {

struct DockerClientConfig {
  std::string host = "unix:///var/run/docker.sock";
  std::string apiVersion;  // empty: negotiate
  bool tls = false;
  std::string certPath;  // directory of ca.pem, cert.pem, key.pem
};

// The configuration the environment gives (`getenv` is the lookup used).
std::expected<DockerClientConfig, platform::Error> DockerConfigFromEnv(
    const std::function<const char*(const char*)>& getenv = ::getenv);

// The engine's answer to a wait.
struct ContainerWaitResult {
  int64_t StatusCode = 0;
  std::string ErrorMessage;  // "Error": {"Message"}; empty when none
};

class DockerClient {
 public:
  // The newest API version this client speaks.
  static constexpr std::string_view kMaxAPIVersion = "1.41";

  static std::expected<std::unique_ptr<DockerClient>, platform::Error> New(DockerClientConfig config);
  static std::expected<std::unique_ptr<DockerClient>, platform::Error> FromEnv();
  ~DockerClient();
  DockerClient(const DockerClient&) = delete;
  DockerClient& operator=(const DockerClient&) = delete;

  // The version in use (after negotiation).
  std::string APIVersion();

  // POST /containers/create with the given body; the new container's id.
  std::expected<std::string, platform::Error> ContainerCreate(const platform::Context& ctx,
                                                              const lmf_lib::helpers::json::Json& body);
  platform::Error ContainerStart(const platform::Context& ctx, const std::string& id);

  // A wait in progress: registered with the engine when ContainerWait returns.
  class Wait {
   public:
    ~Wait();
    // One of them gets a value; both are closed afterwards.
    platform::RecvChan<ContainerWaitResult> Result() const { return result_; }
    platform::RecvChan<platform::Error> Err() const { return err_; }

   private:
    friend class DockerClient;
    Wait() = default;
    platform::Context ctx_;
    platform::Chan<ContainerWaitResult> result_{1};
    platform::Chan<platform::Error> err_{1};
    std::thread thread_;
  };
  // POST /containers/{id}/wait?condition=...; returns once the engine has
  // answered with its headers (the wait is then registered) or the request
  // has failed (the failure then waits in Err()).
  std::unique_ptr<Wait> ContainerWait(const platform::Context& ctx, const std::string& id,
                                      std::string_view condition);

  // GET /containers/{id}/logs with both streams, not following; the raw
  // (multiplexed) body goes to `onData` as it arrives.
  platform::Error ContainerLogs(const platform::Context& ctx, const std::string& id,
                                const std::function<void(std::string_view)>& onData);

  // DELETE /containers/{id}, by force when `force`.
  platform::Error ContainerRemove(const platform::Context& ctx, const std::string& id, bool force);

  void Close() {}

 private:
  explicit DockerClient(DockerClientConfig config);
  struct Reply {
    long status = 0;
    std::string body;  // unless streamed
  };
  // One HTTP request. `onHeaders` runs once the status and headers are in;
  // `onData`, when given, takes the body instead of Reply::body.
  std::expected<Reply, platform::Error> Do(const platform::Context& ctx, std::string_view method,
                                           const std::string& path, const std::string* body,
                                           const std::function<void(long status)>& onHeaders = nullptr,
                                           const std::function<void(std::string_view)>& onData = nullptr,
                                           bool versioned = true);
  platform::Error Negotiate(const platform::Context& ctx);
  std::string BaseURL() const;

  DockerClientConfig config_;
  std::string socketPath_;  // unix sockets
  std::string hostPort_;    // tcp

  std::mutex mu_;
  bool negotiated_ = false;  // guarded by mu_
  std::string version_;      // guarded by mu_
};

// The frames of a log stream of a container without a terminal: 8-byte
// headers (stream byte, three zeros, big-endian length) and payloads, fed
// in pieces of any size. The payloads are kept, up to `limit` bytes.
class LogDemuxer {
 public:
  explicit LogDemuxer(std::size_t limit) : limit_(limit) {}
  // Fails on a header that names no stream; nothing is taken after that.
  platform::Error Feed(std::string_view data);
  // Fails when the stream ended inside a frame.
  platform::Error Finish() const;
  const std::string& Output() const { return out_; }
  bool Truncated() const { return truncated_; }

 private:
  std::size_t limit_;
  std::string out_;
  bool truncated_ = false;
  unsigned char header_[8] = {};
  std::size_t headerLen_ = 0;
  std::size_t payloadLeft_ = 0;
  platform::Error err_;
};

// Deletes every control character but tab, line feed and carriage return.
std::string StripControlChars(std::string_view text);

}  // namespace gripton_remote_control::program_handler::python
