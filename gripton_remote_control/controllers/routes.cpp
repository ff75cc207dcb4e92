/*
 * Holds one constant table that pairs each path with its handler, and derives everything else from
 * it. The multiplexer is filled by walking the table, and the check for state-changing paths
 * searches the same table after a short list of reads. A route added to the table is therefore
 * served and counted as state-changing at once, unless its path also joins that list.
 */
#include "gripton_remote_control/controllers/routes.h"

#include <algorithm>

#include "gripton_remote_control/controllers/handlers.h"
#include "gripton_remote_control/controllers/http/static_files.h"

namespace gripton_remote_control::controllers {
namespace {

using C = CGriptonRemoteControl;
using V = CVideoStream;
using A = DemoAPI;

constexpr Route kRoutes[] = {
    {"/", &C::ActionGUI},
    {"/blockly", &C::GUIBlockly},
    {"/blockly/models", &C::ActionDeviceModelList},
    {"/handle", &C::Handle},
    {"/handle_python", &C::HandlePython},
    {"/python/stop", &C::PythonStop},
    {"/blockly/stop", &C::BlocklyStop},
    {"/session", &C::ActionInitSession},
    {"/position", &C::ActionPositionServoDrive},
    {"/position/clear", &C::ActionClearPositionServoDrive},
    {"/connection/check", &C::ActionCheckConnection},
    {"/connection/control", &C::ActionInitControlConnection},
    {"/connection/feedback", &C::ActionInitFeedbackConnection},
    {"/connection/systemfeedback", &C::ActionInitSystemFeedbackConnection},
    {"/update/settings", &C::ActionUpdateSettings},
    {"/update/system_settings", &C::ActionUpdateSystemSettings},
    {"/update/gamepad_settings", &C::ActionUpdateGamePadSettings},
    {"/get/gamepad_settings", &C::ActionGetGamePadSettings},
    {"/vexo/start_position", &A::GriptonStartPosition},
    {"/vexo/demo_easy", &A::GriptonDemoEasy},
    {"/vexo/demo_hard", &A::GriptonDemoHard},
    {"/vexo/demo_cycle", &A::Cycle},
    {"/vexo/stop_cycle", &A::Stop},
    {"/connection/currentfeedback", &C::ActionInitFeedbackCurrent},
    {"/connection/ledfeedback", &C::ActionInitFeedbackLed},
    {"/service/connect", &C::ServiceConnect},
    {"/service/disconnect", &C::ServiceDisconnect},
    {"/video_stream/init", &V::InitVideoStreamManager},
    {"/video_stream/state", &V::GetStreamState},
    {"/video_stream/default_state", &V::SetDefaultChooseState},
    {"/video_stream/start", &V::StartStream},
    {"/video_stream/stop", &V::StopStream},
    {"/video_stream/change", &V::ChangeStream},
};
// Adding or removing a route stops the build until this count is changed too.
static_assert(std::size(kRoutes) == 33);

}  // namespace

// The span views a constant array of static storage, so it stays valid for the whole run.
std::span<const Route> RouteTable() { return kRoutes; }

bool ChangesState(std::string_view path) {
  static constexpr std::string_view kReads[] = {
      "/", "/blockly", "/blockly/models", "/get/gamepad_settings", "/video_stream/state", "/connection/check",
  };
  // Reads are ruled out first, since they stand in the table as well and would match below.
  if (std::find(std::begin(kReads), std::end(kReads), path) != std::end(kReads)) return false;
  for (const Route& route : kRoutes) {
    // The match is exact: "/python/stop" gives true, while "/python/stop/" falls through to false.
    if (route.Path == path) return true;
  }
  // Paths outside the table, such as those under "/public/", count as changing nothing.
  return false;
}

http::ServeMux BuildMux(const std::string& baseDir) {
  http::ServeMux mux;
  mux.Handle("/public/", http::StripPrefix("/public", http::FileServer(baseDir + "/public/")));
  for (const Route& route : kRoutes) mux.Handle(std::string(route.Path), route.Handler);
  return mux;
}

}  // namespace gripton_remote_control::controllers
