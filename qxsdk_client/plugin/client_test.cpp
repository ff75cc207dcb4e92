// The host's Client against real plugin processes (test_plugin.cpp).
#include "qxsdk_client/plugin/client.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "platform/chan.h"
#include "platform/process.h"
#include "qxsdk_client/plugin/handshake.h"
#include "qxsdk_client/plugin/server.h"
#include "qxsdk_client/proto/VexoSdk.grpc.pb.h"

namespace qxsdk_client::plugin {
namespace {

using ::testing::HasSubstr;
using Stub = proto::VexoSdk::StubInterface;

// Upper bound for one NextLine call. A line that never comes then reads as "<no line>" and fails
// the comparison instead of hanging the test.
constexpr auto kLineWait = std::chrono::seconds(20);

// The host's side of the test plugin: a VexoSdk stub on the connection.
class StubPlugin final : public GRPCPlugin {
 public:
  // The test plugin's own process does the serving, so on this side only GRPCClient has work to
  // do.
  platform::Error GRPCServer(ServiceRegistrar&) override { return platform::Error::New("plugin side only"); }
  std::expected<std::any, platform::Error> GRPCClient(std::shared_ptr<grpc::Channel> conn) override {
    // The conversion to the interface type matters: Client::Dispense<Stub> casts the std::any to
    // exactly std::shared_ptr<Stub> and would refuse a pointer to the concrete stub.
    return std::shared_ptr<Stub>(proto::VexoSdk::NewStub(conn));
  }
};

// Carries the plugin's output from the framework's reader thread to the test, up to 64 waiting
// lines per stream. The callbacks in the configuration share ownership, so the queues live as long
// as a callback may still write to them.
struct Lines {
  platform::Chan<std::string> out{64};
  platform::Chan<std::string> err{64};
};

// The arguments choose what the test plugin does; with none it serves. Without `lines` both
// callbacks stay unset and the output is dropped.
ClientConfig Config(std::vector<std::string> args = {}, std::shared_ptr<Lines> lines = nullptr) {
  ClientConfig cfg;
  cfg.handshake = Handshake;
  cfg.plugins.emplace("vexosdk_grpc", std::make_shared<StubPlugin>());
  cfg.cmd = {QXSDK_TEST_PLUGIN};
  cfg.cmd.insert(cfg.cmd.end(), args.begin(), args.end());
  if (lines) {
    // Never block the reader: a full queue drops the line (and fails the test).
    cfg.stdout_line = [lines](std::string_view l) { lines->out.TrySend(std::string(l)); };
    cfg.stderr_line = [lines](std::string_view l) { lines->err.TrySend(std::string(l)); };
  }
  return cfg;
}

// ADD_FAILURE records the error but does not end the test, so a caller has to assert that the
// pointer is set before using it.
std::unique_ptr<Client> MustStart(ClientConfig cfg) {
  auto c = Client::Start(std::move(cfg));
  if (!c) ADD_FAILURE() << "start: " << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Returns null after recording a failure, as MustStart does. The stub keeps its own share of the
// channel and can still be called, and fail, after the plugin has ended.
std::shared_ptr<Stub> MustDispense(Client& c) {
  auto stub = c.Dispense<Stub>("vexosdk_grpc");
  if (!stub) ADD_FAILURE() << "dispense: " << stub.error().Message();
  return stub ? *stub : nullptr;
}

// The returned status tells only whether the call went through. An error of the SDK travels inside
// `rep`: for "toaster" the status is ok and the reply holds code 140001.
grpc::Status ModelList(Stub& stub, const std::string& type, proto::QX_SDK_Device_ModelListReturn& rep) {
  grpc::ClientContext ctx;
  // gRPC sets no deadline by itself, so without this a plugin that never answers would block the
  // test forever.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  proto::QX_SDK_Device_ModelListParams req;
  req.set_devicetype(type);
  return stub.QX_SDK_Device_ModelList(&ctx, req, &rep);
}

// The next line on `ch`, waiting boundedly.
std::string NextLine(const platform::Chan<std::string>& ch) {
  auto r = ch.RecvFor(kLineWait);
  return r ? *r : "<no line>";
}

// The few fields of a process's stat entry that are needed to find group members, children and
// zombies.
struct ProcStat {
  pid_t pid;
  char state;
  pid_t ppid;
  pid_t pgrp;
};

// Every process on the system, from /proc/<pid>/stat.
std::vector<ProcStat> AllProcesses() {
  std::vector<ProcStat> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // atoi gives 0 for entries such as "self" or "meminfo", so only the numbered process
    // directories pass.
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ')', so reading starts
    // after the last one. From "42 (a) b) S 1 42" the rest is "S 1 42": state S, parent 1, group
    // 42. A process that ended since readdir leaves the text empty, and the entry is skipped.
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(text.substr(close_paren + 2));
    ProcStat ps{pid, '?', 0, 0};
    rest >> ps.state >> ps.ppid >> ps.pgrp;
    out.push_back(ps);
  }
  closedir(d);
  return out;
}

// Live (not zombie) members of a process group, or children of a process.
std::vector<pid_t> LiveWhere(auto pred) {
  std::vector<pid_t> out;
  for (const auto& ps : AllProcesses()) {
    // A zombie has already ended and only waits to be reaped, so it does not count as left
    // running.
    if (ps.state != 'Z' && pred(ps)) out.push_back(ps.pid);
  }
  return out;
}

// A killed grandchild is reaped by init a moment later: wait, boundedly.
bool GroupGone(pid_t pgrp) {
  // 200 looks with 25 ms between them bound the wait at about five seconds, plus the time the
  // scans take.
  for (int i = 0; i < 200; ++i) {
    if (LiveWhere([&](const ProcStat& ps) { return ps.pgrp == pgrp; }).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Direct children only: a process started by a plugin has another parent and is found through its
// group instead.
std::vector<pid_t> OurChildren() {
  const pid_t self = getpid();
  return LiveWhere([&](const ProcStat& ps) { return ps.ppid == self; });
}

// lstat does not follow links, so a dangling link still counts as existing. Any failure of the
// call reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Follows one plugin through its whole life, from the private socket directory over calls and
// forwarded output to an orderly end that leaves nothing behind.
TEST(PluginClient, HandshakeCallsOutputAndGracefulStop) {
  auto lines = std::make_shared<Lines>();
  auto c = MustStart(Config({}, lines));
  ASSERT_TRUE(c);
  auto stub = MustDispense(*c);
  ASSERT_TRUE(stub);

  // The socket sits alone in a directory private to this user.
  const std::string sock = c->Address();
  const std::filesystem::path dir = std::filesystem::path(sock).parent_path();
  EXPECT_THAT(dir.filename().string(), ::testing::StartsWith(std::string(SocketDirPrefix)));
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask includes the setuid, setgid and sticky bits, so the mode must be 0700 exactly.
  // RemoveLeftovers asks the same before it deletes a directory.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  proto::QX_SDK_Device_ModelListReturn rep;
  ASSERT_TRUE(ModelList(*stub, "servodrive", rep).ok());
  EXPECT_EQ(rep.modellist(), "mg996r,sg90");
  EXPECT_EQ(rep.errorcode(), 0);
  rep.Clear();
  ASSERT_TRUE(ModelList(*stub, "toaster", rep).ok());
  EXPECT_EQ(rep.errorcode(), 140001);
  EXPECT_EQ(rep.errortext(), "unknown device type toaster");

  // What the plugin prints after its announcement reaches the host line by
  // line, although the plugin never flushes.
  for (int i = 0; i < 2; ++i) {
    // A ClientContext serves a single call, so each round makes a new one.
    grpc::ClientContext ctx;
    proto::QX_SDK_Sensor_VoltageSensor_VoltageReturn vrep;
    ASSERT_TRUE(stub->QX_SDK_Sensor_VoltageSensor_Voltage(&ctx, {}, &vrep).ok());
    EXPECT_FLOAT_EQ(vrep.result(), 5.25f);
    // Waiting inside the loop shows that the line arrives while the plugin is still running, and
    // not merely when its buffers are emptied at exit.
    EXPECT_EQ(NextLine(lines->out), "SKD: result");
  }
  {
    grpc::ClientContext ctx;
    proto::QX_SDK_InitSDKParams req;
    req.set_loglevel(1);
    proto::QX_SDK_InitSDKReturn irep;
    ASSERT_TRUE(stub->QX_SDK_InitSDK(&ctx, req, &irep).ok());
    std::string l;
    // gRPC itself may also write to standard error; find ours.
    for (int i = 0; i < 10 && l != "init log level 1"; ++i) l = NextLine(lines->err);
    EXPECT_EQ(l, "init log level 1");
  }

  // The end of its standard input stops the plugin cleanly.
  const pid_t pid = c->Pid();
  const platform::ExitStatus status = c->Shutdown(std::chrono::seconds(30));
  // Had the plugin outlasted the 30 seconds, Shutdown would have fallen back to Kill and the
  // status would carry SIGKILL. Success therefore means that it ended by itself.
  EXPECT_TRUE(status.Success()) << status.String();
  EXPECT_TRUE(c->Exited());
  EXPECT_FALSE(Exists(sock));
  EXPECT_FALSE(Exists(dir));
  // A zombie would still have its entry here, so its absence shows that the plugin was reaped.
  EXPECT_FALSE(Exists("/proc/" + std::to_string(pid)));

  // The connection is gone with it.
  rep.Clear();
  const grpc::Status after = ModelList(*stub, "servodrive", rep);
  EXPECT_FALSE(after.ok());
}

TEST(PluginClient, InterruptSignalLeavesThePluginServing) {
  auto c = MustStart(Config());
  ASSERT_TRUE(c);
  auto stub = MustDispense(*c);
  ASSERT_TRUE(stub);
  // The signal goes to the plugin's process alone; sent to the group id of the test it would hit
  // the test as well.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kill(c->Pid(), SIGINT), 0);
  proto::QX_SDK_Device_ModelListReturn rep;
  ASSERT_TRUE(ModelList(*stub, "servodrive", rep).ok());
  EXPECT_EQ(rep.modellist(), "mg996r,sg90");
  // Had SIGINT been fatal the plugin would end by the signal, not with 0.
  const platform::ExitStatus status = c->Shutdown(std::chrono::seconds(30));
  EXPECT_TRUE(status.Success()) << status.String();
}

// The request to stop comes as an ordinary call, whose own reply must still get back before the
// server goes away.
TEST(PluginClient, PluginAskedToStopEndsWithZero) {
  auto c = MustStart(Config());
  ASSERT_TRUE(c);
  auto stub = MustDispense(*c);
  ASSERT_TRUE(stub);
  const std::string sock = c->Address();
  {
    grpc::ClientContext ctx;
    proto::QX_SDK_DestroySDKReturn rep;
    ASSERT_TRUE(stub->QX_SDK_DestroySDK(&ctx, {}, &rep).ok());
  }
  // Its standard input is still open: it stopped because it was asked to.
  const platform::ExitStatus status = c->Shutdown(std::chrono::hours(1));
  EXPECT_TRUE(status.Success()) << status.String();
  EXPECT_FALSE(Exists(sock));
}

TEST(PluginClient, ShutdownLetsCallsInProgressAnswer) {
  // A turn that ends within the plugin's grace is answered; one that outlasts
  // it is cut off, and the plugin still ends cleanly once the turn is done.
  for (const int ms : {300, 3000}) {
    SCOPED_TRACE(ms);
    auto lines = std::make_shared<Lines>();
    auto c = MustStart(Config({}, lines));
    ASSERT_TRUE(c);
    auto stub = MustDispense(*c);
    ASSERT_TRUE(stub);
    grpc::Status call_status;
    proto::QX_SDK_Exec_ServoDrive_TurnReturn rep;
    // The call blocks until it is answered or cut off, so it needs a thread of its own while this
    // one shuts the plugin down. The status and reply are written there and read only after join.
    // Until then only EXPECT is used: an ASSERT would return early and destroy a joinable thread,
    // which terminates the program.
    std::thread caller([&] {
      grpc::ClientContext ctx;
      proto::QX_SDK_Exec_ServoDrive_TurnParams req;
      // The angle doubles as the length of the turn in milliseconds: 300 fits into the two seconds
      // the plugin gives calls in progress, 3000 does not.
      req.set_angle(ms);
      call_status = stub->QX_SDK_Exec_ServoDrive_Turn(&ctx, req, &rep);
    });
    // This line proves that the turn has begun. Without the wait, Shutdown could stop the server
    // before the call reached it, and the short turn would fail too.
    EXPECT_EQ(NextLine(lines->out), "turning " + std::to_string(ms));
    // The grace has to outlast the longer turn, because the process ends only after it; otherwise
    // Shutdown would kill the plugin and the status would not be a success.
    const platform::ExitStatus status = c->Shutdown(std::chrono::seconds(60));
    caller.join();
    EXPECT_TRUE(status.Success()) << status.String();
    if (ms < 1000) {
      EXPECT_TRUE(call_status.ok()) << call_status.error_message();
      EXPECT_EQ(rep.errortext(), "turned");
    } else {
      EXPECT_FALSE(call_status.ok());
    }
  }
}

TEST(PluginClient, KillEndsThePluginsWholeGroup) {
  auto c = MustStart(Config({"spawn-child"}));
  ASSERT_TRUE(c);
  auto stub = MustDispense(*c);
  ASSERT_TRUE(stub);
  const pid_t pid = c->Pid();
  const std::string sock = c->Address();
  // The plugin leads its own group, so its pid is also the group's id. Counting two members, the
  // plugin and its child, keeps the later GroupGone check from passing merely because no child was
  // ever started.
  ASSERT_EQ(LiveWhere([&](const ProcStat& ps) { return ps.pgrp == pid; }).size(), 2u);

  const platform::ExitStatus status = c->Kill();
  EXPECT_EQ(status.signal, SIGKILL) << status.String();
  EXPECT_TRUE(c->Exited());
  EXPECT_FALSE(Exists("/proc/" + std::to_string(pid)));
  EXPECT_TRUE(GroupGone(pid));
  // A killed plugin cannot tidy up; the host removes its socket directory.
  EXPECT_FALSE(Exists(sock));
  EXPECT_FALSE(Exists(std::filesystem::path(sock).parent_path()));

  proto::QX_SDK_Device_ModelListReturn rep;
  const grpc::Status after = ModelList(*stub, "servodrive", rep);
  // Calls do not wait for a connection by default, so with nobody on the socket this fails as
  // unavailable instead of running into its deadline.
  EXPECT_EQ(after.error_code(), grpc::StatusCode::UNAVAILABLE) << after.error_message();
  // Killing again is harmless.
  EXPECT_EQ(c->Kill().signal, SIGKILL);
}

TEST(PluginClient, DestroyingTheClientKillsThePlugin) {
  auto c = MustStart(Config());
  ASSERT_TRUE(c);
  const pid_t pid = c->Pid();
  // The destructor calls Kill, which waits until the process is reaped. The entry in /proc is
  // therefore gone at once and needs no polling.
  c.reset();
  EXPECT_FALSE(Exists("/proc/" + std::to_string(pid)));
}

TEST(PluginClient, RefusedStartsSayWhyAndLeaveNoProcess) {
  // The last three members have defaults, so a row gives only what it changes: otherwise each wait
  // lasts up to ten seconds and the cookie is the right one.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
    std::chrono::milliseconds announce_timeout{10000};
    std::chrono::milliseconds connect_timeout{10000};
    std::string cookie = Handshake.cookie_value;
  };
  // The announcement is checked before any connection is tried, so the paths under /tmp/x need not
  // exist. "nobody listening" passes those checks and fails at the connection. The rows that exit
  // also expect the plugin's standard error, which is quoted after the exit status.
  const Case cases[] = {
      {"garbage", {"announce", "hello there"}, "unrecognized plugin announcement \"hello there\""},
      {"six fields", {"announce", "1|1|unix|/tmp/x/plugin.sock|grpc|"}, "unrecognized plugin announcement"},
      {"core version", {"announce", "2|1|unix|/tmp/x/plugin.sock|grpc"},
       "incompatible core plugin protocol version: plugin speaks 2, host speaks 1"},
      {"app version", {"announce", "1|7|unix|/tmp/x/plugin.sock|grpc"},
       "incompatible plugin protocol version: plugin speaks 7, host speaks 1"},
      {"tcp", {"announce", "1|1|tcp|127.0.0.1:1234|grpc"}, "unsupported plugin network \"tcp\""},
      {"netrpc", {"announce", "1|1|unix|/tmp/x/plugin.sock|netrpc"}, "unsupported plugin protocol \"netrpc\""},
      {"nobody listening", {"announce", "1|1|unix|/nonexistent-dir/plugin.sock|grpc"},
       "socket /nonexistent-dir/plugin.sock did not accept the connection within 300ms", std::chrono::milliseconds(10000),
       std::chrono::milliseconds(300)},
      {"never announces", {"silent"}, "did not announce itself within 300ms", std::chrono::milliseconds(300)},
      {"exits", {"exit", "3"}, "exited before announcing itself (exit status 3): failing on purpose"},
      {"wrong cookie", {}, "exited before announcing itself (exit status 1): This binary is a plugin.",
       std::chrono::milliseconds(10000), std::chrono::milliseconds(10000), "nope!"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientConfig cfg = Config(tc.args);
    cfg.start_timeout = tc.announce_timeout;
    cfg.connect_timeout = tc.connect_timeout;
    // Config made a copy of Handshake, so the changed cookie reaches only this start. The plugin
    // gets it through its environment.
    cfg.handshake.cookie_value = tc.cookie;
    auto c = Client::Start(std::move(cfg));
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Message(), HasSubstr(tc.want));
    // A failing Start destroys its half-made Client before it returns, which kills and reaps the
    // plugin, so no child may be left even right after the call.
    EXPECT_THAT(OurChildren(), ::testing::IsEmpty());
  }

  ClientConfig missing = Config();
  missing.cmd = {"/nonexistent/qxsdk.bin"};
  auto c = Client::Start(std::move(missing));
  ASSERT_FALSE(c);
  // No process came into being, so the runner's error is passed on as it is, without the plugin's
  // name in front.
  EXPECT_EQ(c.error().Message(), "fork/exec /nonexistent/qxsdk.bin: no such file or directory");
}

TEST(PluginClient, DispenseOnlyKnownNamesAndTypes) {
  auto c = MustStart(Config());
  ASSERT_TRUE(c);
  // The lookup wants the whole key: "vexosdk" does not find "vexosdk_grpc".
  auto unknown = c->Dispense("vexosdk");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown plugin type: \"vexosdk\"");
  // The stored object is a std::shared_ptr<Stub>, so the cast to another type yields null, which
  // Dispense reports as an error value instead of throwing.
  auto wrong = c->Dispense<std::string>("vexosdk_grpc");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), HasSubstr("not of the requested type"));
  // Every dispense makes a new object on the same connection.
  auto a = c->Dispense<Stub>("vexosdk_grpc");
  auto b = c->Dispense<Stub>("vexosdk_grpc");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
}

TEST(PluginServe, WithoutTheCookieOnlyTheNotice) {
  // The cast gives the list one element type; a bare nullptr next to string literals could not be
  // deduced. Null leaves the variable out, which differs from setting it to an empty value.
  for (const char* env_cookie : {static_cast<const char*>(nullptr), "", "Qx5dk", "Qx5dK "}) {
    SCOPED_TRACE(env_cookie ? env_cookie : "<absent>");
    platform::ProcessOptions opts;
    opts.argv = {QXSDK_TEST_PLUGIN};
    opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    if (env_cookie) opts.env->push_back(Handshake.cookie_key + "=" + env_cookie);
    const platform::CommandResult r = platform::RunCommand(std::move(opts), std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, NotAPluginHostNotice);
    // Without the cookie nothing may appear on standard output, where a host would read it as an
    // announcement.
    EXPECT_EQ(r.stdout_text, "");
  }
}

TEST(PluginServe, StandardInputAtItsEndStopsServing) {
  // A plugin whose host never kept its standard input open serves nobody.
  platform::ProcessOptions opts;
  opts.argv = {QXSDK_TEST_PLUGIN};
  opts.extra_env = {Handshake.cookie_key + "=" + Handshake.cookie_value};
  // The null device is at its end from the first read, which the plugin takes for a host that
  // closed the pipe.
  opts.stdin_mode = platform::StdinMode::kNull;
  const platform::CommandResult r = platform::RunCommand(std::move(opts), std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  // The plugin still announces itself before it stops. If there were no line break, find would
  // return npos and substr would take the whole text.
  auto ann = ParseAnnouncement(r.stdout_text.substr(0, r.stdout_text.find('\n')), Handshake);
  ASSERT_TRUE(ann) << ann.error().Message();
  // No Client takes part here, so the plugin itself must have removed its socket and the
  // directory.
  EXPECT_FALSE(Exists(ann->address));
  EXPECT_FALSE(Exists(std::filesystem::path(ann->address).parent_path()));
}

// The plugin runs under the preloaded hardware simulation in the system
// tests; the framework must work there too.
TEST(PluginServe, ServesUnderTheHardwareSimulationPreload) {
  const char* preload = "/usr/lib/x86_64-linux-gnu/libumockdev-preload.so.0";
  if (!Exists(preload)) GTEST_SKIP() << "umockdev is not installed";
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/umockdev-testbed-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  auto lines = std::make_shared<Lines>();
  ClientConfig cfg = Config({}, lines);
  // The handshake cookie is not lost by this assignment: StartImpl adds it after these entries.
  cfg.extra_env = {std::string("LD_PRELOAD=") + preload, std::string("UMOCKDEV_DIR=") + tmpl};
  auto c = MustStart(std::move(cfg));
  ASSERT_TRUE(c);
  auto stub = MustDispense(*c);
  ASSERT_TRUE(stub);
  for (int i = 0; i < 20; ++i) {
    proto::QX_SDK_Device_ModelListReturn rep;
    ASSERT_TRUE(ModelList(*stub, "servodrive", rep).ok());
    EXPECT_EQ(rep.modellist(), "mg996r,sg90");
  }
  grpc::ClientContext ctx;
  proto::QX_SDK_Sensor_VoltageSensor_VoltageReturn vrep;
  ASSERT_TRUE(stub->QX_SDK_Sensor_VoltageSensor_Voltage(&ctx, {}, &vrep).ok());
  EXPECT_EQ(NextLine(lines->out), "SKD: result");
  const platform::ExitStatus status = c->Shutdown(std::chrono::seconds(30));
  EXPECT_TRUE(status.Success()) << status.String();
  // Removed only once Shutdown has returned, because the plugin was pointed at this directory for
  // as long as it ran.
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace qxsdk_client::plugin
