/*
 * Tests the log demultiplexer, text stripping and configuration directly, and the container runner
 * and TLS client against a fake engine run as a Python child process. The runner's fixture starts
 * that engine on a socket in a temporary directory, waits for it to print "ready", and points each
 * runner at it and at a fake adapter list. The engine writes its requests to a log, which the
 * tests read back to check what was sent and in what order. Switching the outputs off is replaced
 * by a counter.
 */
#include "gripton_remote_control/program_handler/python/docker_python.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "gripton_remote_control/program_handler/python/native_python.h"
#include "platform/process.h"

namespace gripton_remote_control::program_handler::python {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;

// Builds one log frame: the stream number in byte 0, zeros in bytes 1 to 3, the payload length in
// bytes 4 to 7, highest first. Five bytes of payload give 0, 0, 0, 5.
std::string Frame(int stream, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  const auto n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + std::string(payload);
}

// The expected output is checked even where an error is expected, since payload bytes taken before
// the error must be kept. In the last case the full frame is 12 bytes; cutting it to 10 leaves the
// header and "ok".
TEST(LogDemuxer, FramesInPiecesOfAnySize) {
  struct Case {
    std::string name, stream, want;
    std::string err;  // of Feed or Finish
  } cases[] = {
      {"mixed streams in order", Frame(1, "out1\n") + Frame(2, "err\n") + Frame(1, "out2"), "out1\nerr\nout2", ""},
      {"zero-length frames", Frame(1, "") + Frame(2, "a") + Frame(1, "") + Frame(1, "b"), "ab", ""},
      {"stdin frame", Frame(0, "x"), "x", ""},
      {"payload holding a header-like text", Frame(1, std::string("\x01\0\0\0\0\0\0\x05", 8)),
       std::string("\x01\0\0\0\0\0\0\x05", 8), ""},
      {"empty stream", "", "", ""},
      {"unknown stream", Frame(1, "ok") + Frame(7, "x"), "ok", "Unrecognized input header: 7"},
      {"ends inside a header", Frame(1, "ok") + std::string("\x01\0\0", 3), "ok", "unexpected EOF"},
      {"ends inside a payload", Frame(1, "okay").substr(0, 10), "ok", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 3 bytes split headers and payloads, 8 matches the header size, and the
    // largest exceeds the streams here, so each arrives whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{1} << 20}) {
      LogDemuxer d(1 << 20);
      platform::Error err;
      // The last piece may be shorter, as substr clamps it. An empty stream skips Feed altogether
      // and tests Finish alone.
      for (std::size_t at = 0; at < c.stream.size() && !err; at += piece) err = d.Feed(std::string_view(c.stream).substr(at, piece));
      if (!err) err = d.Finish();
      EXPECT_EQ(d.Output(), c.want) << c.name << " in pieces of " << piece;
      EXPECT_EQ(err ? err.Message() : "", c.err) << c.name << " in pieces of " << piece;
      EXPECT_FALSE(d.Truncated());
    }
  }
}

// The limit falls inside the second frame: "0123" fits, then only "4" of "4567". Reaching it is no
// error, and the later frames must still be parsed for Finish to succeed.
TEST(LogDemuxer, KeepsReadingPastTheLimit) {
  LogDemuxer d(5);
  EXPECT_FALSE(d.Feed(Frame(1, "0123") + Frame(2, "4567") + Frame(1, "89")));
  EXPECT_FALSE(d.Finish());
  EXPECT_EQ(d.Output(), "01234");
  EXPECT_TRUE(d.Truncated());
}

// The third input gives its length, 16, because it starts with a zero byte that would otherwise
// end the string. Only the escape byte of a colour sequence goes, so "[31m" remains.
TEST(StripControlChars, KeepsTabLineFeedAndCarriageReturn) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb\nc\r\n", "a\tb\nc\r\n"},
      {std::string("\0\x01\x08|\x0b\x0c|\x0e\x1b[31m\x1f|\x7f", 16), "||[31m|"},
      {"кириллица ✓", "кириллица ✓"},
      {"\x80\xff", "\x80\xff"},  // bytes above 0x7F are not control characters here
  };
  for (const auto& c : cases) EXPECT_EQ(StripControlChars(c.in), c.want) << c.in;
}

TEST(DockerConfig, FromEnvironment) {
  // Makes a lookup that owns its variables, so the returned pointers stay valid while it lives; an
  // unset variable gives null, as getenv does.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* k) -> const char* {
      auto it = vars.find(k);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  };
  auto c = DockerConfigFromEnv(env({}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "unix:///var/run/docker.sock");
  EXPECT_FALSE(c->tls);
  EXPECT_EQ(c->apiVersion, "");

  // A certificate directory without DOCKER_TLS_VERIFY still means verified TLS.
  c = DockerConfigFromEnv(env({{"DOCKER_HOST", "tcp://10.0.0.2:2376"}, {"DOCKER_CERT_PATH", "/certs"},
                               {"DOCKER_API_VERSION", "1.40"}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "tcp://10.0.0.2:2376");
  EXPECT_TRUE(c->tls);
  EXPECT_EQ(c->certPath, "/certs");
  EXPECT_EQ(c->apiVersion, "1.40");

  // With verification asked for but no certificate directory named, the directory falls back to
  // .docker under HOME.
  c = DockerConfigFromEnv(env({{"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/home/u"}}));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->tls);
  EXPECT_EQ(c->certPath, "/home/u/.docker");

  // A host without a scheme is refused when the client is made, before any request.
  EXPECT_FALSE(DockerClient::New(DockerClientConfig{.host = "bogus"}));
}

// A uniquely named directory that is deleted with its contents at the end of the scope, so tests
// do not see each other's files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "docker_python_XXXXXX").string();
    // mkdtemp overwrites the X's in place, hence the writable local string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error code form is used so that a failed cleanup does not throw from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A null name makes an adapter directory without a name file, the case the search must skip.
void Adapter(const fs::path& dir, const std::string& dev, const char* name) {
  fs::create_directories(dir / dev);
  if (name) std::ofstream(dir / dev / "name") << name << "\n";
}

// Two adapters match and i2c-4 is made first, so getting i2c-3 shows that the entries are sorted.
// The other two cover a foreign name and a missing name file.
TEST(DockerPython, FindsTheCh341Adapter) {
  TempDir sys;
  Adapter(sys.path(), "i2c-0", "SMBus I801 adapter at efa0");
  Adapter(sys.path(), "i2c-1", nullptr);
  Adapter(sys.path(), "i2c-4", "i2c-ch341-usb at bus 001 device 009");
  Adapter(sys.path(), "i2c-3", "i2c-ch341-usb at bus 001 device 004");
  DockerPython py(DockerPythonOptions{.i2cDevDir = sys.path().string()});
  auto [name, err] = py.getFilenameCH341();
  EXPECT_FALSE(err);
  EXPECT_EQ(name, "i2c-3") << "entries in name order";

  TempDir none;
  Adapter(none.path(), "i2c-0", "SMBus I801 adapter at efa0");
  std::tie(name, err) = DockerPython(DockerPythonOptions{.i2cDevDir = none.path().string()}).getFilenameCH341();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("не обнаружено i2c устройство"));

  // A list that cannot be read gives a different error from a list without a match.
  std::tie(name, err) = DockerPython(DockerPythonOptions{.i2cDevDir = "/nonexistent"}).getFilenameCH341();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("чтение списка i2c устройств"));
}

// The fake engine (checked against the real Docker client library) on a
// socket of a temporary directory, and a CH341 adapter in a fake sysfs.
class DockerPythonEngine : public testing::Test {
 protected:
  void SetUp() override {
    Adapter(dir_.path() / "sys", "i2c-3", "i2c-ch341-usb at bus 001 device 004");
    sock_ = (dir_.path() / "docker.sock").string();
    log_ = (dir_.path() / "requests.log").string();
    platform::Chan<std::string> lines(16);
    platform::ProcessOptions o;
    o.argv = {"/usr/bin/python3", FAKE_DOCKER_ENGINE, "--socket", sock_, "--log", log_};
    // The pipe is how the engine is told to stop: TearDown closes it and then waits for the exit.
    o.stdin_mode = platform::StdinMode::kPipe;
    o.stderr_mode = platform::OutputMode::kInherit;
    o.stdout_line = [lines](std::string_view l) { lines.TrySend(std::string(l)); };
    auto p = platform::Process::Start(std::move(o));
    ASSERT_TRUE(p) << p.error().Message();
    engine_ = std::move(*p);
    // Without this wait a test could connect before the engine is listening.
    auto ready = lines.RecvFor(30s);
    ASSERT_TRUE(ready.ok() && *ready == "ready");
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no process to stop.
    if (engine_) {
      engine_->CloseStdin();
      engine_->WaitFor(30s);
    }
  }
  // An empty host means the fixture's own engine. The runner's callback points back to the
  // fixture, so it must not outlive the test.
  DockerPython Runner(std::string host = "") {
    return DockerPython(DockerPythonOptions{.i2cDevDir = (dir_.path() / "sys").string(),
                                            .client = DockerClientConfig{.host = host.empty() ? "unix://" + sock_ : host},
                                            .outputsOff = [this] {
                                              ++offs_;
                                              return platform::Error();
                                            }});
  }
  // The log grows over the whole test, so with several runs the last entry belongs to the latest
  // one.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      // Container ids vary: keep the shape.
      out.push_back(std::regex_replace(line, std::regex("[0-9a-f]{64}"), "ID"));
    }
    return out;
  }
  static ProgramMessageToDevice Program(std::string code) {
    ProgramMessageToDevice p;
    p.ProgramId = "c1";
    p.Language = "python";
    p.Python.Code = std::move(code);
    return p;
  }

  TempDir dir_;
  std::string sock_, log_;
  std::atomic<int> offs_{0};  // switch-offs of the outputs asked for
  std::unique_ptr<platform::Process> engine_;
};

TEST_F(DockerPythonEngine, RunsAndRemovesTheContainer) {
  auto r = Runner().HandleProgram(platform::Context(), Program("print('hello')"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The empty second message comes from the line feed that print adds.
  EXPECT_EQ(r->Messages, (std::vector<std::string>{"hello", ""}));
  EXPECT_EQ(r->ErrorQxSDK, "");
  EXPECT_EQ(r->ProgramId, "c1");
  // The program was sent with "python"; the runner reports its own constant instead of echoing
  // that.
  EXPECT_EQ(r->Language, "Python");
  // The registered wait must stand before the start; in the other order a program that ends
  // quickly could be missed.
  EXPECT_THAT(Requests(), testing::ElementsAre("GET /_ping", "POST /containers/create",
                                                "POST /containers/ID/wait?condition=next-exit",
                                                "WAIT-REGISTERED ID next-exit", "POST /containers/ID/start",
                                                "GET /containers/ID/logs?stdout=1&stderr=1",
                                                "DELETE /containers/ID?force=1"));
}

// SystemExit with a text writes it to stderr and ends with status 1, yet the call succeeds. The
// flush gets the stdout line out before the stderr line, which fixes their order in the log.
TEST_F(DockerPythonEngine, ProgramFailureIsOutputNotAFailure) {
  auto r = Runner().HandleProgram(platform::Context(),
                                  Program("import sys\nprint('\\x1b[1mbold\\x07', flush=True)\nraise SystemExit('bye')"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Messages, (std::vector<std::string>{"[1mbold", "bye", ""}));
  EXPECT_EQ(r->ErrorQxSDK, "");

  auto tb = Runner().HandleProgram(platform::Context(), Program("raise ValueError('boom')"));
  ASSERT_TRUE(tb.has_value());
  ASSERT_TRUE(tb->Messages.has_value());
  EXPECT_EQ(tb->Messages->front(), "Traceback (most recent call last):");
  // The last message is the empty text after the final line feed, so the exception's line is the
  // one before it.
  EXPECT_EQ((*tb->Messages)[tb->Messages->size() - 2], "ValueError: boom");
}

// The removal uses a fresh context, so the request still goes out after the limit has passed.
TEST_F(DockerPythonEngine, TimeLimitFailsAndRemovesByForce) {
  auto r = Runner().HandleProgram(platform::WithTimeout(platform::Context(), 500ms),
                                  Program("import time\nwhile True: time.sleep(0.05)"));
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().Message();
  EXPECT_THAT(text, HasSubstr(": выполнение программы в контейнере: "));
  // Normally the limit ends the wait; on a slow machine it may already end
  // the start.
  EXPECT_THAT(text, testing::AnyOf(HasSubstr(": выполнение python в контейнере "), HasSubstr(": старт контейнера ")));
  EXPECT_THAT(text, testing::EndsWith("context deadline exceeded"));
  const auto reqs = Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back(), "DELETE /containers/ID?force=1");
  // A failed start or wait returns before the output is read.
  EXPECT_THAT(reqs, testing::Not(testing::Contains(HasSubstr("/logs"))));
}

// The outputs go off once the container has gone, after a program that
// failed or ran out of time; one that succeeds keeps them.
TEST_F(DockerPythonEngine, OutputsOffAfterFailureAndTimeLimit) {
  // SystemExit(3) is the telling case: HandleProgram gives a result, but the non-zero status still
  // switches the outputs off once.
  const struct {
    const char* code;
    std::chrono::milliseconds limit;  // 0: none
    int offs;
  } cases[] = {
      {"print('fine')", 0ms, 0},
      {"raise SystemExit(3)", 0ms, 1},
      {"raise ValueError('boom')", 0ms, 1},
      {"import time\nwhile True: time.sleep(0.05)", 500ms, 1},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the counter is cleared for each.
    offs_ = 0;
    // No limit has to mean a plain context, as a timeout of zero would be over at once.
    const platform::Context ctx =
        c.limit.count() ? platform::WithTimeout(platform::Context(), c.limit) : platform::Context();
    (void)Runner().HandleProgram(ctx, Program(c.code));
    EXPECT_EQ(offs_.load(), c.offs) << c.code;
    EXPECT_EQ(Requests().back(), "DELETE /containers/ID?force=1") << c.code;
  }
}

TEST_F(DockerPythonEngine, FailuresBeforeAnyContainer) {
  // No CH341 adapter: nothing is created.
  fs::remove_all(dir_.path() / "sys" / "i2c-3");
  auto r = Runner().HandleProgram(platform::Context(), Program("print(1)"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("не обнаружено i2c устройство"));
  EXPECT_THAT(r.error().Message(), HasSubstr("создание контейнера: "));
  // The adapter search fails before the creation request is built.
  EXPECT_THAT(Requests(), testing::Not(testing::Contains(HasSubstr("/containers"))));

  // An engine that is not there.
  Adapter(dir_.path() / "sys", "i2c-3", "i2c-ch341-usb at bus 001 device 004");
  // The adapter is back in place, so the run gets past the search and fails at the connection
  // instead.
  r = Runner("unix://" + (dir_.path() / "none.sock").string()).HandleProgram(platform::Context(), Program("print(1)"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("создание контейнера Docker: Cannot connect to the Docker daemon"));
  // Both failures leave the container id empty, which rules out the switch-off.
  EXPECT_EQ(offs_.load(), 0) << "no program ran";
}

// The engine behind TLS on a loopback port: its certificate must be the one
// the client trusts, for the name the client dialled.
TEST(DockerClientTLS, VerifiesTheEngineCertificate) {
  TempDir dir;
  // The certificates are self-signed, so each can serve as the authority that vouches for itself.
  // The name goes into subjectAltName too, where host name checks look.
  auto makeCert = [&](const std::string& name, const std::string& cn) {
    auto r = platform::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                   "/CN=" + cn, "-addext", "subjectAltName=DNS:" + cn, "-keyout",
                                   (dir.path() / (name + ".key")).string(), "-out",
                                   (dir.path() / (name + ".pem")).string()},
                                  60s);
    ASSERT_FALSE(r.err) << r.stderr_text;
  };
  makeCert("server", "localhost");
  // Has the same name as "server" but another key, so a refusal can only be a matter of trust.
  // "wrongname" is the reverse: trusted, but for another host.
  makeCert("other", "localhost");
  makeCert("wrongname", "engine.example");

  // Starts an engine and returns its port, or -1 on failure. The process is handed to the caller's
  // pointer so that it outlives this call.
  auto serve = [&](const std::string& name, std::unique_ptr<platform::Process>& engine) -> int {
    platform::Chan<std::string> lines(4);
    platform::ProcessOptions o;
    o.argv = {"/usr/bin/python3", FAKE_DOCKER_ENGINE, "--tls-cert", (dir.path() / (name + ".pem")).string(),
              "--tls-key", (dir.path() / (name + ".key")).string()};
    o.stdin_mode = platform::StdinMode::kPipe;
    o.stdout_line = [lines](std::string_view l) { lines.TrySend(std::string(l)); };
    auto p = platform::Process::Start(std::move(o));
    if (!p) return -1;
    engine = std::move(*p);
    auto ready = lines.RecvFor(30s);
    if (!ready.ok() || ready->rfind("ready ", 0) != 0) return -1;
    // Skips the six characters of "ready "; the rest of the line is the port.
    return std::stoi(ready->substr(6));
  };
  auto trusting = [&](const std::string& ca) {
    const fs::path certs = dir.path() / ("trust-" + ca);
    fs::create_directories(certs);
    // copy_file throws if the target exists, so each authority may be used once per test.
    fs::copy_file(dir.path() / (ca + ".pem"), certs / "ca.pem");
    return certs.string();
  };
  // Any answer of the engine proves the TLS session came up.
  auto call = [](const std::string& host, const std::string& certs) {
    // A fixed API version leaves out the negotiation, so the removal is the first request over
    // TLS.
    auto c = DockerClient::New(DockerClientConfig{.host = host, .apiVersion = "1.41", .tls = true, .certPath = certs});
    if (!c) return c.error().Message();
    return (*c)->ContainerRemove(platform::WithTimeout(platform::Context(), 30s), "nope", true).Message();
  };

  std::unique_ptr<platform::Process> good, wrong;
  const int port = serve("server", good);
  ASSERT_GT(port, 0);
  const std::string host = "tcp://localhost:" + std::to_string(port);
  // The engine's own refusal is the success here: it can only be read once the handshake has
  // passed.
  EXPECT_EQ(call(host, trusting("server")), "Error response from daemon: No such container: nope");
  EXPECT_THAT(call(host, trusting("other")), HasSubstr("error during connect")) << "an untrusted certificate";

  const int wport = serve("wrongname", wrong);
  ASSERT_GT(wport, 0);
  EXPECT_THAT(call("tcp://localhost:" + std::to_string(wport), trusting("wrongname")),
              HasSubstr("error during connect"))
      << "a trusted certificate for another name";
  // Closing stdin tells both engines to end.
  for (auto* e : {&good, &wrong}) (*e)->CloseStdin();
}

}  // namespace
}  // namespace gripton_remote_control::program_handler::python
