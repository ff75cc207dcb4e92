#include "qxsdk_client/plugin/client.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "platform/gofmt.h"

namespace qxsdk_client::plugin {

using platform::Error;
using platform::GoSprintf;

namespace {

// Bounds the wait for output once the plugin has exited: a descendant that
// left its group could otherwise hold the pipes open forever.
constexpr auto kOutputWaitAfterExit = std::chrono::seconds(1);
// How much of the plugin's standard error a start failure quotes.
constexpr std::size_t kStderrTailLimit = 2048;

std::string DurationText(platform::Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

// Where the plugin's output goes; shared with the process runner's thread.
struct Client::Output {
  std::function<void(std::string_view)> stdout_line;
  std::function<void(std::string_view)> stderr_line;
  // The first line of standard output is the announcement, not output.
  bool announced = false;  // runner thread only
  platform::Chan<std::string> announcement{1};

  std::mutex mu;
  bool started = false;     // guarded by mu: stop keeping the tail
  std::string stderr_tail;  // guarded by mu

  void OnStdout(std::string_view line) {
    if (!announced) {
      announced = true;
      announcement.TrySend(std::string(line));
      return;
    }
    if (stdout_line) stdout_line(line);
  }

  void OnStderr(std::string_view line) {
    {
      std::lock_guard lk(mu);
      if (!started) {
        stderr_tail.append(line);
        stderr_tail.push_back('\n');
        if (stderr_tail.size() > kStderrTailLimit) stderr_tail.erase(0, stderr_tail.size() - kStderrTailLimit);
      }
    }
    if (stderr_line) stderr_line(line);
  }

  std::string Tail() {
    std::lock_guard lk(mu);
    started = true;
    std::string tail = std::move(stderr_tail);
    stderr_tail.clear();
    while (!tail.empty() && tail.back() == '\n') tail.pop_back();
    return tail;
  }
};

std::expected<std::unique_ptr<Client>, Error> Client::Start(ClientConfig cfg) {
  try {
    return StartImpl(std::move(cfg));
  } catch (const std::exception& e) {
    return std::unexpected(Error::New(GoSprintf("start plugin: %s", e.what())));
  }
}

std::expected<std::unique_ptr<Client>, Error> Client::StartImpl(ClientConfig cfg) {
  if (cfg.cmd.empty()) return std::unexpected(Error::New("start plugin: no command"));
  if (cfg.handshake.cookie_key.empty()) return std::unexpected(Error::New("start plugin: the handshake has no cookie key"));
  const std::string name = cfg.cmd.front();

  std::unique_ptr<Client> c(new Client);
  c->plugins_ = std::move(cfg.plugins);
  c->output_ = std::make_shared<Output>();
  c->output_->stdout_line = std::move(cfg.stdout_line);
  c->output_->stderr_line = std::move(cfg.stderr_line);

  platform::ProcessOptions opts;
  opts.argv = std::move(cfg.cmd);
  opts.extra_env = std::move(cfg.extra_env);
  opts.extra_env.push_back(cfg.handshake.cookie_key + "=" + cfg.handshake.cookie_value);
  opts.dir = std::move(cfg.dir);
  // Kept open for the plugin's whole life: its end tells the plugin to stop,
  // also when the host dies without a word.
  opts.stdin_mode = platform::StdinMode::kPipe;
  opts.stdout_mode = platform::OutputMode::kPipe;
  opts.stderr_mode = platform::OutputMode::kPipe;
  std::shared_ptr<Output> out = c->output_;
  opts.stdout_line = [out](std::string_view line) { out->OnStdout(line); };
  opts.stderr_line = [out](std::string_view line) { out->OnStderr(line); };
  opts.wait_delay = kOutputWaitAfterExit;

  auto proc = platform::Process::Start(std::move(opts));
  if (!proc) return std::unexpected(proc.error());
  c->proc_ = std::move(*proc);

  // A failure from here on kills the plugin (the Client's destructor).
  auto exited_error = [&](std::string_view when) {
    const platform::ExitStatus st = c->proc_->Wait();
    std::string text = GoSprintf("plugin %s exited %s (%s)", name, when, st.String());
    const std::string tail = c->output_->Tail();
    if (!tail.empty()) text += ": " + tail;
    return Error::New(text);
  };

  std::optional<std::string> line;
  const auto sel = platform::SelectFor(cfg.start_timeout, platform::RecvCase(c->output_->announcement, &line),
                                       platform::RecvCase(c->proc_->Done()));
  if (sel.fired(1)) return std::unexpected(exited_error("before announcing itself"));
  if (!sel.fired(0) || !line) {
    return std::unexpected(Error::New(
        GoSprintf("plugin %s did not announce itself within %s", name, DurationText(cfg.start_timeout))));
  }
  auto ann = ParseAnnouncement(*line, cfg.handshake);
  if (!ann) return std::unexpected(Error::Wrap(GoSprintf("plugin %s: %v", name, ann.error()), ann.error()));
  c->address_ = ann->address;

  grpc::ChannelArguments args;
  // A connection of its own, never shared with a channel to an earlier plugin.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The SDK's replies are as large as the buffers the host asks for.
  args.SetMaxReceiveMessageSize(-1);
  c->channel_ = grpc::CreateCustomChannel("unix:" + c->address_, grpc::InsecureChannelCredentials(), args);
  const auto connect_deadline = std::chrono::system_clock::now() + cfg.connect_timeout;
  if (!c->channel_->WaitForConnected(connect_deadline)) {
    if (c->Exited()) return std::unexpected(exited_error("before accepting the connection"));
    return std::unexpected(Error::New(GoSprintf("plugin %s: socket %s did not accept the connection within %s", name,
                                                c->address_, DurationText(cfg.connect_timeout))));
  }
  c->output_->Tail();  // started: stop keeping standard error
  return c;
}

Client::~Client() {
  if (proc_) Kill();
}

std::expected<std::any, Error> Client::Dispense(std::string_view name) {
  const auto it = plugins_.find(name);
  if (it == plugins_.end() || !it->second) {
    return std::unexpected(Error::New(GoSprintf("unknown plugin type: %q", name)));
  }
  try {
    return it->second->GRPCClient(channel_);
  } catch (const std::exception& e) {
    return std::unexpected(Error::New(GoSprintf("plugin %q: %s", name, e.what())));
  } catch (...) {
    return std::unexpected(Error::New(GoSprintf("plugin %q: unknown exception", name)));
  }
}

bool Client::Exited() const { return proc_->Done().TryRecv().status == platform::ChanStatus::kClosed; }

platform::ExitStatus Client::Kill() {
  // Once the plugin is reaped its id may be reused, so only a live plugin's
  // group is signalled.
  if (!Exited()) proc_->KillGroup(SIGKILL);
  const platform::ExitStatus st = proc_->Wait();
  RemoveLeftovers();
  return st;
}

platform::ExitStatus Client::Shutdown(platform::Clock::duration grace) {
  {
    std::lock_guard lk(stdin_mu_);
    proc_->CloseStdin();
  }
  if (auto st = proc_->WaitFor(grace)) {
    RemoveLeftovers();
    return *st;
  }
  return Kill();
}

void Client::RemoveLeftovers() const {
  // A plugin removes its socket when it stops serving; one that was killed
  // cannot. The path comes from the plugin, so only what has exactly the
  // shape the plugin makes is removed: our own socket in our own private
  // directory of the plugin's naming.
  if (address_.empty()) return;
  const auto slash = address_.rfind('/');
  const std::string dir = address_.substr(0, slash);
  if (address_.substr(slash + 1) != SocketFileName) return;
  if (dir.substr(dir.rfind('/') + 1).rfind(SocketDirPrefix, 0) != 0) return;
  struct stat sock_st {}, dir_st {};
  if (::lstat(address_.c_str(), &sock_st) != 0 || !S_ISSOCK(sock_st.st_mode) || sock_st.st_uid != ::geteuid()) return;
  if (::lstat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode) || dir_st.st_uid != ::geteuid() ||
      (dir_st.st_mode & 07777) != 0700) {
    return;
  }
  ::unlink(address_.c_str());
  ::rmdir(dir.c_str());  // only if nothing else is inside
}

}  // namespace qxsdk_client::plugin
