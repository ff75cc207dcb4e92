/*
 * Turns each device command into a JSON object keyed by its field names. Assigning a fresh object
 * first discards whatever the target held, so only the keys written here remain.
 */
#include "gripton_remote_control/models/rcm/types/commands.h"

namespace gripton_remote_control::models::rcm::types {

void to_json(Json& j, const ServodriveCommand& v) {
  j = Json::object();
  j["ServodriveToken"] = v.ServodriveToken;
  j["SessionToken"] = v.SessionToken;
  // CommandType is written as it stands, so a word outside the known list still shows up
  // unchanged.
  j["CommandType"] = v.CommandType;
  j["Direction"] = v.Direction;
  j["SpeedPercent"] = v.SpeedPercent;
  j["IsEmergencyShutdown"] = v.IsEmergencyShutdown;
}

void to_json(Json& j, const LEDCommand& v) {
  j = Json::object();
  j["CommandType"] = v.CommandType;
  j["Color"] = v.Color;
  j["Token"] = v.Token;
}

void to_json(Json& j, const SensorCommand& v) {
  j = Json::object();
  j["CommandType"] = v.CommandType;
}

void to_json(Json& j, const CheckerCommand& v) {
  j = Json::object();
  j["CommandType"] = v.CommandType;
}

}  // namespace gripton_remote_control::models::rcm::types
