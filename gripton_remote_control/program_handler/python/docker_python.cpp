/*
 * Runs one Python program in a container with two tasks that share the members. The first finds
 * the adapter, creates the container, registers a wait, starts it, waits for its end and turns its
 * log into message lines. The second blocks until the first closes a channel, then removes the
 * container and may switch the outputs off. That close is also what orders the reads of the id,
 * exit code and run error after their writes. One object therefore serves one HandleProgram call
 * at a time.
 */
#include "gripton_remote_control/program_handler/python/docker_python.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/program_handler/python/native_python.h"
#include "lmf_lib/log/caller_name.h"
#include "lmf_lib/log/errors.h"
#include "platform/task_group.h"

namespace gripton_remote_control::program_handler::python {
namespace {

using lmf_lib::helpers::json::Json;
using lmf_lib::log::CallerName;
using lmf_lib::log::Errorf;
using platform::Context;
using platform::Error;

// The text after the last line feed is kept as a line even when empty: "hello\n" gives {"hello",
// ""}, and an empty text gives {""}.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.emplace_back(text, start, nl - start);
  }
  out.emplace_back(text, start);
  return out;
}

// A fault inside a task is reported and the task counts as ended.
template <class F>
Error Guarded(std::string_view format, const std::string& caller, F&& body) {
  // The format needs two placeholders, the caller first and the fault's text second.
  try {
    return body();
  } catch (const std::exception& e) {
    std::fputs((platform::GoSprintf(format, caller, e.what()) + "\r\n").c_str(), stdout);
  } catch (...) {
    std::fputs((platform::GoSprintf(format, caller, "unknown exception") + "\r\n").c_str(), stdout);
  }
  std::fflush(stdout);
  return nullptr;
}

}  // namespace

std::pair<std::string, Error> DockerPython::getFilenameCH341() const {
  const std::string caller = CallerName();
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  // One error code serves both opening and advancing, so a failure in either ends the loop and is
  // reported below.
  for (std::filesystem::directory_iterator it(options_.i2cDevDir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return {"", Errorf("%s: чтение списка i2c устройств: %v", caller, Error::New(ec.message()))};
  // Directory order is unspecified, so sorting makes the choice repeatable. The order is that of
  // text: i2c-10 comes before i2c-3.
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    std::ifstream in(e / "name");
    // An adapter without a readable name is passed over, not treated as a failure.
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("i2c-ch341-usb") != std::string::npos) return {e.filename().string(), nullptr};
  }
  return {"", Errorf("%s: не обнаружено i2c устройство: %v", caller, nullptr)};
}

std::pair<std::string, Error> DockerPython::createContainer(const std::string& code) {
  const std::string caller = CallerName();
  // Looked up before the engine is asked for anything, so a missing adapter leaves no container
  // behind.
  auto [device, err] = getFilenameCH341();
  if (err) return {"", Errorf("%s: получение имени файла для устройства CH341: %w", caller, err)};
  const std::string path = "/dev/" + device;
  Json body = Json::object();
  body["Image"] = kContainerImage;
  // The code travels as a single argument with no shell between, so its quotes and line breaks
  // need no escaping.
  body["Cmd"] = Json::array({"python3", "-c", code});
  // Without a terminal the engine frames stdout and stderr in the log, which is the format
  // LogDemuxer reads.
  body["Tty"] = false;
  body["HostConfig"] = Json{{"Devices", Json::array({Json{{"PathOnHost", path},
                                                          {"PathInContainer", path},
                                                          {"CgroupPermissions", "wr"}}})}};
  // Creation is not cut short by the run's end: a container made is always
  // known, so the removal can find it.
  auto id = docker_->ContainerCreate(Context(), body);
  if (!id) return {"", Errorf("%s: создание контейнера Docker: %w", caller, id.error())};
  return {*id, nullptr};
}

Error DockerPython::runContainer(const Context& ctx) {
  const std::string caller = CallerName();
  // Registered before the start, so a quick exit is not missed.
  auto wait = docker_->ContainerWait(ctx, containerId_, "next-exit");
  // "next-exit" matters above: a created container counts as not running, so a wait for that state
  // would be answered before the program began.
  if (auto err = docker_->ContainerStart(ctx, containerId_)) {
    return Errorf("%s: старт контейнера %s: %w", caller, containerId_, err);
  }
  std::optional<ContainerWaitResult> res;
  std::optional<Error> werr;
  platform::Select(platform::RecvCase(wait->Result(), &res), platform::RecvCase(wait->Err(), &werr));
  if (!res && !werr) {
    // Both closed: whichever held the value was taken by the other case.
    if (auto r = wait->Result().TryRecv(); r.ok()) res = *r;
    // Each channel buffers one value, so a value sent before the close can still be taken here.
    if (auto e = wait->Err().TryRecv(); e.ok()) werr = *e;
  }
  if (werr && *werr) return Errorf("%s: выполнение python в контейнере %s: %w", caller, containerId_, *werr);
  if (res && !res->ErrorMessage.empty()) {
    return Errorf("%s: выполнение python в контейнере (ошибка выполнения) %s: %v", caller, containerId_,
                  res->ErrorMessage);
  }
  // Neither a status nor an error came, so the context's own error explains the end.
  if (!res) return Errorf("%s: выполнение python в контейнере %s: %v", caller, containerId_, ctx.Err());
  // A non-zero status is not an error here: the program's output is still its result, and
  // HandleProgram uses the status to decide about the outputs.
  exitCode_ = res->StatusCode;
  return nullptr;
}

Error DockerPython::writeResultFromContainerOutput(const Context& ctx, ProgramResultMessageFromDevice& result) {
  const std::string caller = CallerName();
  LogDemuxer demux(kOutputLimit);
  Error ferr;
  auto err = docker_->ContainerLogs(ctx, containerId_, [&](std::string_view chunk) {
    // After the first bad header later chunks are ignored, so the first error is the one reported.
    if (!ferr) ferr = demux.Feed(chunk);
  });
  if (!err) err = ferr;
  if (!err) err = demux.Finish();
  if (err) return Errorf("%s: чтение вывода контейнера %s: %w", caller, containerId_, err);
  // Stripped after demultiplexing, because the frame headers themselves consist largely of control
  // bytes.
  std::string text = StripControlChars(demux.Output());
  if (demux.Truncated()) {
    // Puts the truncation notice on a line of its own: "abc" becomes "abc", then the notice.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += kOutputTruncatedText;
  }
  result.Messages = SplitLines(text);
  return nullptr;
}

Error DockerPython::shutdownContainer(const Context& ctx) {
  const std::string caller = CallerName();
  // An empty id means creation did not succeed, so there is nothing to remove.
  if (containerId_.empty()) return nullptr;
  if (auto err = docker_->ContainerRemove(ctx, containerId_, true)) {
    return Errorf("%s: удаление контейнера %s: %w", caller, containerId_, err);
  }
  return nullptr;
}

std::expected<ProgramResultMessageFromDevice, Error> DockerPython::HandleProgram(
    const Context& ctx, const ProgramMessageToDevice& program) {
  const std::string caller = CallerName();
  ProgramResultMessageFromDevice result;
  result.ProgramId = program.ProgramId;
  result.Language = std::string(LanguagePython);

  auto client = options_.client ? DockerClient::New(*options_.client) : DockerClient::FromEnv();
  if (!client) return std::unexpected(Errorf("%s: инициализация клиента Docker: %w", caller, client.error()));
  docker_ = std::move(*client);
  struct CloseClient {
    DockerPython* self;
    ~CloseClient() {
      self->docker_->Close();
      self->docker_.reset();
    }
  } closeClient{this};

  // Declared after closeClient, and waited for below, so the client outlives the requests of both
  // tasks.
  platform::TaskGroup group(ctx);
  const Context runCtx = platform::WithCancel(group.context());
  platform::Chan<std::monostate> runEnded;

  // A reused runner must not keep the previous id: if creation failed, the second task would try
  // to remove the old container.
  containerId_.clear();
  exitCode_ = 0;
  Error runErr;  // the run's outcome, set before runEnded closes
  group.Go([&](const Context&) -> Error {
    // The destructor runs after runErr is assigned, on success and failure alike; without the
    // close the second task would block forever.
    struct End {
      Context c;
      platform::Chan<std::monostate> ended;
      ~End() {
        c.Cancel();
        ended.Close();
      }
    } end{runCtx, runEnded};
    runErr = Guarded("%s: критическая ошибка (паника) при выполнении Python-программы в контейнере: %v", caller,
                     [&]() -> Error {
                       auto [id, err] = createContainer(program.Python.Code);
                       if (err) return Errorf("%s: создание контейнера: %w", caller, err);
                       // Stored before the start, so a container that fails to start is removed
                       // too.
                       containerId_ = id;
                       if (auto rerr = runContainer(runCtx)) {
                         return Errorf("%s: выполнение контейнера %s: %w", caller, containerId_, rerr);
                       }
                       if (auto werr = writeResultFromContainerOutput(runCtx, result)) {
                         return Errorf("%s: чтение вывода контейнера %s: %w", caller, containerId_, werr);
                       }
                       return nullptr;
                     });
    return runErr;
  });
  group.Go([&](const Context&) -> Error {
    // Nothing is sent on this channel; the close is the signal.
    runEnded.Recv();
    return Guarded(
        "%s: критическая ошибка (паника) при завершении Python-программы в контейнере: %v", caller, [&]() -> Error {
          // Removal is not cut short by the run's end or the time limit.
          Error err = shutdownContainer(Context());
          // A program that failed, was stopped or ran out of time
          // may have left a motor turning: with its container gone
          // nothing can switch them on again.
          if (!containerId_.empty() && (runErr || exitCode_ != 0) && options_.outputsOff) {
            // Exit status 3 gets here with no run error, a timeout with a run error and status 0.
            // A failed switch-off is logged and does not change the outcome.
            if (Error offErr = options_.outputsOff()) {
              logger::Error().Err(offErr).Msg("Обработка программы python: выходы не выключены после программы");
            }
          }
          if (err) return Errorf("%s: завершение контейнера %s: %w", caller, containerId_, err);
          return nullptr;
        });
  });
  // The tasks hold references to locals of this function, so it must not return before both have
  // ended.
  if (auto err = group.Wait()) {
    return std::unexpected(Errorf("%s: выполнение программы в контейнере: %w", caller, err));
  }
  return result;
}

}  // namespace gripton_remote_control::program_handler::python
