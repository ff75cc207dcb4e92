/*
 * Checks the exact wire text of feedback records and commands, the trimming of wrapped errors, the
 * sharing of one serialized record across threads, and the nil start of the queues. The JSON tests
 * compare whole strings, so a change in key names, key order, number format or escaping makes them
 * fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gripton_remote_control/models/rcm/types/commands.h"
#include "gripton_remote_control/models/rcm/types/feedback.h"
#include "gripton_remote_control/models/rcm/types/service_message.h"
#include "lmf_lib/helpers/json/json.h"

namespace gripton_remote_control::models::rcm::types {
namespace {

// A failed serialization is reported without stopping the test, and the empty string returned then
// fails the caller's comparison too.
template <class T>
std::string Wire(const T& v) {
  auto text = lmf_lib::helpers::json::Marshal(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(FeedbackJson, SparseRecordWritesAllKeysWithNullForAbsentLists) {
  Feedback f;
  f.Event = event::GAMEPAD_CONNECT;
  f.TypeMessage = type_message::Device;
  // An untouched status is written as 0, which is Status::ERROR, while error type 0 means no
  // error; a producer reporting success has to set the status itself.
  EXPECT_EQ(Wire(f),
            R"({"servo_drive_token":"","angle":0,"speed_percent":0,"status":0,)"
            R"("error":{"type":0,"header":"","text":""},"event":"GAMEPAD_CONNECT","type_message":"Device",)"
            R"("user_settings":{"gui_theme":"","gui_type":"","servo_drive_constaint":0,"sound_effect":false,)"
            R"("servodrive_count":0,"servo_model":"","program_execute_timeout":0},)"
            R"("speed_options":{"Direction":0},"session_token":"",)"
            R"("gamepad_config":{"autodetect":false,"selected_device_name":"","device_names_list":null,)"
            R"("selected_alias":{"Buttons":null,"Axes":null},"default":"","aliases":null},)"
            R"("current_timer":0,"current_value":0,"led_command":{"command_type":"","color":{"R":0,"G":0,"B":0}},)"
            R"("service_connector_context":{"status":0,"token":"","link":"","qrcode":"",)"
            R"("is_available_new_version":false,"new_version_download_link":"","device_model":"",)"
            R"("disconnect_reason":""},"message":"",)"
            R"("video_stream_state":{"state":0,"sources":null,"main_source_id":0}})");
}

TEST(FeedbackJson, FilledRecord) {
  namespace ct = app_context::context_types;
  Feedback f;
  f.ServoDriveToken = "sd-1";
  f.Angle = -5;
  f.SpeedPercent = 40;
  f.Status = Status::SUCCESS;
  f.Error = {TypeError::MAX_RIGHT_ANGLE, "", "выход <за> рамки & \xff"};
  f.Event = event::ANGLE_OUT_OF_RANGE;
  f.TypeMessage = type_message::User;
  f.UserSettings = ct::FullSettings{"dark", "simple", 2, true, 6, "mg996r", 30};
  f.SpeedOptions.Direction = SpeedDirection::PositiveDirection;
  f.SessionToken = "sess";
  f.GamepadConfig.Autodetect = true;
  f.GamepadConfig.SelectedDeviceName = "pad";
  f.GamepadConfig.DeviceNamesList = {"pad"};
  // Only Buttons is filled here and only Axes in the alias below, so each object shows one filled
  // map beside one null.
  f.GamepadConfig.SelectedAlias.Buttons = {{"A", 0}};
  f.GamepadConfig.Default = "pad";
  f.GamepadConfig.Aliases["pad"].Axes = {{"X", 1}};
  f.CurrentTimer = std::chrono::seconds(5);
  // Has to come out as 0.1; widened to double first, it would print as 0.10000000149011612.
  f.Current = 0.1f;
  f.LedCommand = {"SET_COLOR", drivers::led::light_measurement::Red};
  // Written as -1, so readers of "status" must allow for negative numbers.
  f.ServiceConnectorContext.Status = ct::ServiceConnectorStatus::Error;
  f.ServiceConnectorContext.DisconnectReason = "нет связи";
  f.Message = "m";
  f.VideoStreamState = {1, {{3, "cam", 640, 480, true}}, 3};
  EXPECT_EQ(Wire(f),
            R"({"servo_drive_token":"sd-1","angle":-5,"speed_percent":40,"status":1,)"
            R"("error":{"type":2,"header":"","text":"выход \u003cза\u003e рамки \u0026 \ufffd"},)"
            R"("event":"ANGLE_OUT_OF_RANGE","type_message":"User",)"
            R"("user_settings":{"gui_theme":"dark","gui_type":"simple","servo_drive_constaint":2,"sound_effect":true,)"
            R"("servodrive_count":6,"servo_model":"mg996r","program_execute_timeout":30},)"
            R"("speed_options":{"Direction":2},"session_token":"sess",)"
            R"("gamepad_config":{"autodetect":true,"selected_device_name":"pad","device_names_list":["pad"],)"
            R"("selected_alias":{"Buttons":{"A":0},"Axes":null},"default":"pad",)"
            R"("aliases":{"pad":{"Buttons":null,"Axes":{"X":1}}}},)"
            R"("current_timer":5,"current_value":0.1,)"
            R"("led_command":{"command_type":"SET_COLOR","color":{"R":200,"G":0,"B":0}},)"
            R"("service_connector_context":{"status":-1,"token":"","link":"","qrcode":"",)"
            R"("is_available_new_version":false,"new_version_download_link":"","device_model":"",)"
            R"("disconnect_reason":"нет связи"},"message":"m",)"
            R"("video_stream_state":{"state":1,"sources":[{"id":3,"name":"cam","width":640,"height":480,)"
            R"("selected":true}],"main_source_id":3}})");
}

TEST(CommandJson, FieldNamesAsKeys) {
  // Positional initialisers: swapping the two leading strings in the struct would still compile,
  // and only the expected text would show it.
  ServodriveCommand s{"sd", "sess", std::string(servodrive_command::SWITCH_OFF), 1, 55, true};
  EXPECT_EQ(Wire(s),
            R"({"ServodriveToken":"sd","SessionToken":"sess","CommandType":"SWITCH_OFF","Direction":1,)"
            R"("SpeedPercent":55,"IsEmergencyShutdown":true})");
  LEDCommand l{std::string(led_command::FLASHING), drivers::led::light_measurement::Blue, "sd"};
  // The keys are capitalised here, unlike the "command_type" and "color" that a feedback record
  // uses for its LED part.
  EXPECT_EQ(Wire(l), R"({"CommandType":"FLASHING","Color":{"R":0,"G":0,"B":200},"Token":"sd"})");
  EXPECT_EQ(Wire(SensorCommand{std::string(sensor_command::READ_CURRENT)}), R"({"CommandType":"READ_CURRENT"})");
  EXPECT_EQ(Wire(CheckerCommand{std::string(checker_command::CHECK_STATE)}), R"({"CommandType":"CHECK_STATE"})");
}

TEST(LastErrorPart, TakesTextAfterLastSeparator) {
  EXPECT_EQ(LastErrorPart("a | b | c"), "c");
  EXPECT_EQ(LastErrorPart("whole"), "whole");
  // The separator ends the text, so the part after it starts exactly at the end and is empty.
  EXPECT_EQ(LastErrorPart("ends | "), "");
  EXPECT_EQ(LastErrorPart(""), "");
}

// Copies of a shared record are the one record: its wire form is made once,
// whichever thread asks first, and is the record's own form.
TEST(SharedFeedback, OneWireFormForEveryCopy) {
  Feedback f;
  f.Event = "ROTATE";
  f.Angle = 12;
  const SharedFeedback record(f);
  // Eight handles, still one record: copying adds an owner and duplicates no feedback.
  std::vector<SharedFeedback> copies(8, record);
  // Sized up front so that each thread writes only its own slot, which needs no lock.
  std::vector<const std::string*> seen(copies.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < copies.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the vectors can be
    // captured by reference because the threads are joined before they go away.
    readers.emplace_back([&, i] { seen[i] = &*copies[i].Wire(); });
  }
  // Joining comes before the comparison, as the slots may be read only once their writers have
  // finished.
  for (auto& t : readers) t.join();
  // Compares addresses, not text: equal strings made separately by each thread would fail here.
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  // The record was built from a copy of f, so f is still intact and can be serialized afresh for
  // comparison.
  EXPECT_EQ(*record.Wire(), *lmf_lib::helpers::json::Marshal(f));
  EXPECT_EQ(&*copies[3], &*record);
  EXPECT_EQ(copies[3]->Angle, 12);
  // An empty handle may only be tested, copied or assigned; reading a record or wire form through
  // it would dereference a null pointer.
  EXPECT_FALSE(SharedFeedback());
}

// Default-made messages and clients carry real nil queues, so a holder can tell with IsNil() which
// ones have been set.
TEST(ServiceMessage, QueuesStartNil) {
  ServiceMessage m;
  EXPECT_TRUE(m.Body.Client.IsNil());
  EXPECT_EQ(m.Body.WS, nullptr);
  BasicFeedbackClient c;
  EXPECT_TRUE(c.Feedback.IsNil());
  EXPECT_TRUE(c.ServiceMessage.IsNil());
  EXPECT_TRUE(c.SessionManager.IsNil());
  EXPECT_TRUE(c.ChanDispatcher.IsNil());
}

}  // namespace
}  // namespace gripton_remote_control::models::rcm::types
