// The handlers of the route table. Each is (reply, request); the records are
// empty, their methods static.
#pragma once

#include "gripton_remote_control/controllers/http/http.h"

namespace gripton_remote_control::controllers {

using http::Request;
using http::ResponseWriter;

// Declares the HTTP handlers as static functions with one common signature, so a route table can
// hold them as plain function pointers with no object to create. A handler reads the request and
// writes its whole answer through the writer, headers before body. State that outlasts a request,
// such as the settings and the arm's manager, is fetched from elsewhere.
struct CGriptonRemoteControl {
  static void ActionGUI(ResponseWriter& w, Request& r);
  static void GUIBlockly(ResponseWriter& w, Request& r);
  static void ActionDeviceModelList(ResponseWriter& w, Request& r);
  static void Handle(ResponseWriter& w, Request& r);
  static void HandlePython(ResponseWriter& w, Request& r);
  static void PythonStop(ResponseWriter& w, Request& r);
  // Answers 500 when the stop fails, since the program may still be driving an output.
  static void BlocklyStop(ResponseWriter& w, Request& r);
  static void ActionInitSession(ResponseWriter& w, Request& r);
  static void ActionPositionServoDrive(ResponseWriter& w, Request& r);
  static void ActionClearPositionServoDrive(ResponseWriter& w, Request& r);
  static void ActionCheckConnection(ResponseWriter& w, Request& r);
  static void ActionInitControlConnection(ResponseWriter& w, Request& r);
  static void ActionInitFeedbackConnection(ResponseWriter& w, Request& r);
  static void ActionInitSystemFeedbackConnection(ResponseWriter& w, Request& r);
  static void ActionUpdateSettings(ResponseWriter& w, Request& r);
  static void ActionUpdateSystemSettings(ResponseWriter& w, Request& r);
  static void ActionUpdateGamePadSettings(ResponseWriter& w, Request& r);
  static void ActionGetGamePadSettings(ResponseWriter& w, Request& r);
  static void ActionInitFeedbackCurrent(ResponseWriter& w, Request& r);
  static void ActionInitFeedbackLed(ResponseWriter& w, Request& r);
  static void ServiceConnect(ResponseWriter& w, Request& r);
  static void ServiceDisconnect(ResponseWriter& w, Request& r);
};

struct CVideoStream {
  static void InitVideoStreamManager(ResponseWriter& w, Request& r);
  static void GetStreamState(ResponseWriter& w, Request& r);
  static void SetDefaultChooseState(ResponseWriter& w, Request& r);
  static void StartStream(ResponseWriter& w, Request& r);
  static void StopStream(ResponseWriter& w, Request& r);
  static void ChangeStream(ResponseWriter& w, Request& r);
};

// The demo routes' handlers.
struct DemoAPI {
  // Moves four servos, adds ClawRotate when the count is 5 or 6 and ClawUpDown when it is 6, and
  // ends at the first failure.
  static void GriptonStartPosition(ResponseWriter& w, Request& r);
  // Holds its request until the demo ends; a demo requested meanwhile is refused.
  static void GriptonDemoEasy(ResponseWriter& w, Request& r);
  static void GriptonDemoHard(ResponseWriter& w, Request& r);
  static void Cycle(ResponseWriter& w, Request& r);
  // Has to arrive as a separate request, because the playing demo occupies its own request's
  // thread.
  static void Stop(ResponseWriter& w, Request& r);
};

}  // namespace gripton_remote_control::controllers
