/*
 * Runs a Node script as a child process and exchanges lines with it: JSON lines on its stdout
 * become queued events, and commands go to its stdin. Start launches the child and takes the port
 * from its "listening" event. OnLine appends to the queue under the mutex and wakes WaitEvent,
 * which consumes events from the front. MakeTestCertificates stands apart and creates the files
 * that the TLS options can name.
 */
#include "tests/support/fake_cloud/fake_cloud.h"

#include <cstdio>

namespace tests::fake_cloud {

std::unique_ptr<FakeCloud> FakeCloud::Start(const Options& opts) {
  std::unique_ptr<FakeCloud> fc(new FakeCloud());
  platform::ProcessOptions po;
  po.argv = {"/usr/bin/node", opts.script.empty() ? std::string(FAKE_CLOUD_JS) : opts.script};
  po.argv.insert(po.argv.end(), opts.args.begin(), opts.args.end());
  if (opts.kind == Options::Kind::kRawWs) po.argv.push_back("--raw");
  if (opts.kind == Options::Kind::kHang) po.argv.push_back("--hang");
  if (!opts.certFile.empty()) {
    po.argv.insert(po.argv.end(), {"--tls", opts.certFile, opts.keyFile});
  }
  po.extra_env = {std::string("NODE_PATH=") + FAKE_CLOUD_NODE_PATH};
  po.stdin_mode = platform::StdinMode::kPipe;
  // The callback keeps a raw pointer, which stays valid when the unique_ptr is moved because the
  // object itself does not move.
  FakeCloud* self = fc.get();
  po.stdout_line = [self](std::string_view line) { self->OnLine(line); };
  po.stderr_line = [](std::string_view line) { std::fprintf(stderr, "fake_cloud: %.*s\n", int(line.size()), line.data()); };
  auto p = platform::Process::Start(std::move(po));
  if (!p) {
    std::fprintf(stderr, "fake_cloud: %s\n", p.error().Message().c_str());
    return nullptr;
  }
  fc->proc_ = std::move(*p);
  auto ev = fc->WaitEvent("listening", std::chrono::seconds(20));
  // Returning here destroys fc, whose destructor also ends the child that did not report in time.
  if (!ev) return nullptr;
  fc->port_ = (*ev)["port"].get<int>();
  return fc;
}

FakeCloud::~FakeCloud() {
  // proc_ is null when the launch failed. Otherwise the child gets five seconds to exit after its
  // stdin closes, then its group gets signal 9.
  if (proc_) {
    proc_->CloseStdin();
    if (!proc_->WaitFor(std::chrono::seconds(5))) proc_->KillGroup(9);
    proc_->Wait();
  }
}

void FakeCloud::OnLine(std::string_view line) {
  auto j = lmf_lib::helpers::json::Parse(line);
  // Output that is not JSON goes to the test's stderr and does not become an event.
  if (!j) {
    std::fprintf(stderr, "fake_cloud (stdout): %.*s\n", int(line.size()), line.data());
    return;
  }
  std::lock_guard lock(mu_);
  events_.push_back(std::move(*j));
  cv_.notify_all();
}

void FakeCloud::Command(const Json& cmd) {
  auto text = lmf_lib::helpers::json::Dump(cmd);
  if (text) proc_->WriteStdin(*text + "\n");
}

std::optional<Json> FakeCloud::WaitEvent(const std::function<bool(const Json&)>& match,
                                         std::chrono::milliseconds timeout) {
  // One fixed deadline covers all rounds, so unrelated events that wake the wait do not prolong
  // it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      // The predicate runs with mu_ held, so it must not call Count or WaitEvent on this object.
      if (match(*it)) {
        Json j = std::move(*it);
        // With a, b, c queued, a match on b leaves only c; a later wait for a needs a new one.
        events_.erase(events_.begin(), it + 1);
        return j;
      }
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // An event can be queued between the timeout and the moment the lock is held again, so the
      // queue is searched once more.
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (match(*it)) {
          Json j = std::move(*it);
          events_.erase(events_.begin(), it + 1);
          return j;
        }
      }
      return std::nullopt;
    }
  }
}

std::optional<Json> FakeCloud::WaitEvent(const std::string& name, std::chrono::milliseconds timeout) {
  return WaitEvent([&name](const Json& j) { return j.contains("event") && j["event"] == name; }, timeout);
}

int FakeCloud::Count(const std::string& name) {
  std::lock_guard lock(mu_);
  int n = 0;
  // Each match adds 1. Events that a WaitEvent skipped over are already gone and do not count.
  for (const auto& e : events_) n += e.contains("event") && e["event"] == name;
  return n;
}

bool MakeTestCertificates(const std::string& dir, const std::string& dnsName) {
  auto run = [](std::vector<std::string> argv) {
    platform::ProcessOptions po;
    po.argv = std::move(argv);
    auto p = platform::Process::Start(std::move(po));
    if (!p) return false;
    auto st = (*p)->Wait();
    if (!st.Success()) std::fprintf(stderr, "openssl: %s\n", (*p)->Stderr().c_str());
    return st.Success();
  };
  // These extensions are applied when the server certificate is signed; TLS clients compare the
  // host name with subjectAltName.
  const std::string ext = dir + "/ext.cnf";
  if (FILE* f = std::fopen(ext.c_str(), "w")) {
    std::fprintf(f, "subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n", dnsName.c_str());
    std::fclose(f);
  } else {
    return false;
  }
  // The order matters: the CA comes first, then the server key and request, then the signing that
  // needs both. The first failure stops the chain. The keys have no passphrase, so they load
  // without a prompt.
  return run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
              "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"}) &&
         run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + dnsName, "-keyout",
              dir + "/server.key", "-out", dir + "/server.csr"}) &&
         run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
              "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", dir + "/server.pem"});
}

}  // namespace tests::fake_cloud
