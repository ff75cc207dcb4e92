#include <chrono>
#include <fstream>
#include <sstream>

#include "gripton_remote_control/controllers/handlers.h"
#include "lmf_lib/helpers/executable_path.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::controllers {

// The main page as it lies in "public/dist/index.html".
void CGriptonRemoteControl::ActionGUI(ResponseWriter& w, Request& r) {
  auto [dir, err] = lmf_lib::helpers::ExecutablePath("public/dist/index.html");
  std::ifstream in(dir + "/public/dist/index.html", std::ios::binary);
  if (err || !in) {
    http::Error(w, "Internal Server Error", 500);
    return;
  }
  std::ostringstream page;
  page << in.rdbuf();
  w.set("Content-Type", "text/html; charset=utf-8");
  w.Write(page.str());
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
