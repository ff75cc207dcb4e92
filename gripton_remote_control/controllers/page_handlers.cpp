// The two pages of the web interface, rendered from their templates (read
// anew on every request), and the event stream that tells the page the
// server is there.
#include <charconv>
#include <chrono>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gripton_remote_control/app_context/app_context.h"
#include "gripton_remote_control/controllers/handlers.h"
#include "gripton_remote_control/controllers/html_template/html_template.h"
#include "gripton_remote_control/controllers/reply.h"
#include "lmf_lib/helpers/executable_path.h"
#include "platform/gofmt.h"
#include "qx_sdk_blockly/app/config/config.h"

namespace gripton_remote_control::controllers {
namespace {

struct PageTexts {
  std::string_view file;             // under the base directory
  std::string_view templateName;
  std::string_view noPath;           // logged when the base directory is not found
  std::string_view noFile;           // status 500 and logged
  std::string_view renderReply;      // status 500, with the rendering error's text
  std::string_view renderLog;
};

constexpr PageTexts kIndex{
    "public/dist/index.html",
    "index",
    "Ошибка получения пути к index.html при запросе на получение GUI приложения",
    "Ошибка получения файла gui при запросе на получение GUI приложения",
    "Ошибка рендеринга графического интерфейса при запросе на получение GUI приложения: %v",
    "Ошибка рендеринга графического интерфейса при запросе на получение GUI приложения",
};

constexpr PageTexts kBlockly{
    "public/dist/blockly.html",
    "blockly",
    "Ошибка получения пути к blockly.html при запросе на получение GUI Blockly",
    "Ошибка получения файла gui при запросе на получение GUI Blockly",
    "Ошибка рендеринга графического интерфейса: %v",
    "Ошибка рендеринга графического интерфейса",
};

// The template file's text; nullopt (after replying) when it cannot be had.
std::optional<std::string> ReadPage(ResponseWriter& w, const PageTexts& t) {
  auto [dir, err] = lmf_lib::helpers::ExecutablePath(t.file);
  if (err) {
    LogError(err, t.noPath);
    return std::nullopt;
  }
  const std::string path = dir + "/" + std::string(t.file);
  std::string text;
  bool failed = true;
  int cause = ENOENT;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[16384];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    failed = std::ferror(f) != 0;
    cause = failed ? errno : 0;
    std::fclose(f);
  } else {
    cause = errno;
  }
  if (failed) {
    LogError(platform::Error::New("read " + path + ": " + std::strerror(cause)), t.noFile);
    w.WriteHeader(500);
    ReplyFailed(w, t.noFile);
    return std::nullopt;
  }
  return text;
}

void RenderPage(ResponseWriter& w, const PageTexts& t, const std::string& text, const Json& data) {
  std::string page;
  platform::Error err;
  auto tmpl = html_template::Template::Parse(std::string(t.file.substr(t.file.rfind('/') + 1)), text);
  if (!tmpl) {
    err = tmpl.error();
  } else {
    err = tmpl->ExecuteTemplate(page, t.templateName, data);
  }
  if (err) {
    LogError(err, t.renderLog);
    // What was rendered before the failure counts as sent: the status then
    // stays 200 and the envelope follows the partial page.
    const auto envelope = lmf_lib::response::FailedError(platform::GoSprintf(std::string(t.renderReply), err.Message()));
    if (page.empty()) {
      w.WriteHeader(500);
      Reply(w, envelope);
      return;
    }
    w.set("Content-Type", "text/html; charset=utf-8");
    w.Write(page);
    if (auto body = envelope.Body()) w.Write(*body);
    return;
  }
  w.set("Content-Type", "text/html; charset=utf-8");
  w.Write(page);
}

// The Blockly page's parameters as the template reads them: records as
// objects keyed by their field names.
Json BlocklyParams(int64_t port) {
  namespace cfg = qx_sdk_blockly::app::config;
  cfg::AppConfig c;
  c.Basic.ClientHost = "localhost";
  c.Basic.ClientPort = port;
  c.Basic.Mode = cfg::QXSDK_CLIENT;
  const auto& b = c.Basic;
  Json basic = {{"Port", b.Port},
                {"ClientHost", b.ClientHost},
                {"ClientPort", b.ClientPort},
                {"CommentServiceHost", b.CommentServiceHost},
                {"CommentServicePort", b.CommentServicePort},
                {"Mode", b.Mode},
                {"RemoteAccessDefaultToken", b.RemoteAccessDefaultToken},
                {"RemoteAccessPort", b.RemoteAccessPort},
                {"RemoteAccessHost", b.RemoteAccessHost},
                {"LivekitAuthUrl", b.LivekitAuthUrl}};
  Json stream = {{"Enable", c.Stream.Enable},
                 {"ConstraintWidth", c.Stream.ConstraintWidth},
                 {"ConstraintHeight", c.Stream.ConstraintHeight}};
  const auto& e = c.ExclusiveAccess;
  Json exclusive = {{"ExclusiveAccessDuration", e.ExclusiveAccessDuration.count()},
                    {"Countdown", e.Countdown.count()},
                    {"SessionLiveTime", e.SessionLiveTime.count()},
                    {"SessionDeadTime", e.SessionDeadTime.count()}};
  const auto& s = c.StartPositions;
  Json start = {{"ArrowA", s.ArrowA}, {"ArrowB", s.ArrowB}, {"BaseSD", s.BaseSD},
                {"Claw", s.Claw},     {"ClawRotate", s.ClawRotate}, {"ClawUpDown", s.ClawUpDown}};
  return Json{{"ApplicationContext",
               {{"Basic", basic}, {"Stream", stream}, {"ExclusiveAccess", exclusive}, {"StartPositions", start}}}};
}

}  // namespace

void CGriptonRemoteControl::ActionGUI(ResponseWriter& w, Request& r) {
  auto text = ReadPage(w, kIndex);
  if (!text) return;
  RenderPage(w, kIndex, *text, nullptr);
}

void CGriptonRemoteControl::GUIBlockly(ResponseWriter& w, Request& r) {
  auto text = ReadPage(w, kBlockly);
  if (!text) return;
  const std::string port = app_context::GetContext().GetSettings().Port;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    constexpr std::string_view kText = "Ошибка парсинга порта при запросе на получение GUI Blockly";
    LogError(platform::Error::New("strconv.Atoi: parsing \"" + port + "\": invalid syntax"), kText);
    w.WriteHeader(500);
    ReplyFailed(w, kText);
    return;
  }
  RenderPage(w, kBlockly, *text, BlocklyParams(value));
}

// An event stream telling the page that the server is there: one event at
// once and one every 5 s, until the client goes or the server stops.
void CGriptonRemoteControl::ActionCheckConnection(ResponseWriter& w, Request& r) {
  w.set("Content-Type", "text/event-stream");
  w.set("Cache-Control", "no-cache");
  w.set("Connection", "keep-alive");
  const std::string event = platform::GoSprintf("retry: %v\ndata: %v \n", 5000, "Server available") + "\n";
  for (;;) {
    w.Write(event);
    if (!w.Flush()) return;
    const auto res = r.Ctx.Done().RecvFor(std::chrono::seconds(5));
    if (res.status != platform::ChanStatus::kTimedOut) return;
  }
}

}  // namespace gripton_remote_control::controllers
